#pragma once

#include "imaging/imaging.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the facade in imaging.h asks of the code that does the pixel work.
// That code links libvips and lives in a module of its own, loaded on first
// use, so that a program starts without mapping libvips and the hundred
// libraries behind it. Only the facade and the module include this header;
// both come from one build, so C++ types and exceptions cross between them.
namespace tovra::imaging {

using Handle = std::shared_ptr<const Picture::Impl>;

/// One picture as the module holds it. The facade has checked the arguments;
/// failures are thrown as `tovra::Error`.
struct Picture::Impl {
  virtual ~Impl() = default;

  virtual Format format() const = 0;
  virtual Size size() const = 0;
  virtual int orientation() const = 0;
  virtual bool has_alpha() const = 0;
  virtual bool has_icc_profile() const = 0;
  virtual std::uint64_t decoded_bytes() const = 0;

  virtual Handle upright() const = 0;
  virtual Handle to_srgb() const = 0;
  virtual Handle rgba8() const = 0;
  virtual Handle rgb8() const = 0;
  virtual Handle resized(Size target) const = 0;
  /// The `size` pixels whose top-left corner is at (left, top).
  virtual Handle cropped(int left, int top, Size size) const = 0;
  /// `top` comes from the same module.
  virtual Handle composited(const Impl& top, int x, int y) const = 0;
  virtual void decode_all() const = 0;
  virtual Handle materialized() const = 0;
  virtual std::optional<int> smallest_alpha() const = 0;

  virtual QByteArray png(int compression, PngFilter filter) const = 0;
  virtual QByteArray jpeg(int quality, bool full_chroma) const = 0;
  /// `format` is PNG, JPEG or WebP; `quality` 1 to 100.
  virtual QByteArray delivery(Format format, int quality) const = 0;
  virtual QImage to_qimage() const = 0;
};

/// The pictures the module makes from nothing or from files and bytes.
class Backend {
public:
  virtual Handle open(const std::filesystem::path& path, Access access) const = 0;
  virtual Handle from_bytes(const QByteArray& bytes, const std::string& name, Access access) const = 0;
  virtual Handle thumbnail(const std::filesystem::path& path, Size box) const = 0;
  /// The same image as `open(path, Access::once)->upright()->to_srgb()->
  /// to_qimage()`, read with less memory at the peak.
  virtual QImage read_once(const std::filesystem::path& path) const = 0;
  virtual Handle solid(Size size, Rgb colour) const = 0;
  virtual Handle text(const std::vector<Paragraph>& paragraphs, const std::string& font, int width) const = 0;
  virtual Handle grid(const std::vector<Handle>& cells, int across, int gap, Rgb background) const = 0;

protected:
  ~Backend() = default;
};

/// The one symbol the module exports, as `extern "C"`: it starts libvips
/// once (later calls only return the backend) and returns the backend, or
/// null when `interface` is not the `TOVRA_IMAGING_INTERFACE` the module was
/// built with. Throws `tovra::Error` when libvips cannot start.
inline constexpr const char* MODULE_ENTRY = "tovra_imaging_backend";
using ModuleEntry = const Backend* (*)(const char* interface, const char* argv0);

/// The module, loaded and started on first use; throws `tovra::Error` as
/// `load_module` does.
const Backend& backend();

/// Loads the module at `module` with RTLD_NOW | RTLD_LOCAL and starts it.
/// Throws `tovra::Error` with one sentence when it cannot be loaded, is not
/// the imaging module, or comes from another build.
const Backend& load_module(const std::filesystem::path& module, const char* argv0);

}  // namespace tovra::imaging

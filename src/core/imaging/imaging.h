#pragma once

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The one boundary to libvips. No vips type leaves this module; every libvips
// failure leaves it as a one-sentence `tovra::Error`.
namespace tovra::imaging {

/// The only image formats the system reads.
enum class Format { png, jpeg, webp, tiff };

/// File extension without the dot: "png", "jpg", "webp", "tiff".
std::string extension(Format format);
/// "image/png", "image/jpeg", "image/webp", "image/tiff".
std::string mime_type(Format format);

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

/// An 8-bit sRGB colour.
struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

/// One paragraph of set text: plain text (nothing in it is read as markup)
/// in one colour, wrapped to the width it is set in.
struct Paragraph {
  std::string text;
  Rgb colour;
  bool bold = false;
};

/// The smallest size of `source`'s shape that covers `target`: scaled by
/// the larger of the two ratios, so one side fits exactly and the other
/// overhangs (never less than the target's).
Size covering_size(Size source, Size target);

/// How the pixels of an opened file will be read.
enum class Access {
  /// Any number of times, in any order.
  repeated,
  /// Exactly once, as in `upright().to_srgb().to_qimage()`: decoded in strips
  /// as they are consumed rather than whole up front, which saves the memory
  /// of one decoded copy and some time. A file whose orientation needs its
  /// rows out of order is opened as `repeated` instead.
  once,
};

/// A header claiming more pixels than this is refused before any pixel
/// memory is allocated.
inline constexpr long long MAX_PIXELS = 200'000'000;
/// So is one whose pixels would take more bytes than this decoded (bands ×
/// bytes per sample × pixels): the largest 8-bit RGBA picture allowed.
inline constexpr long long MAX_DECODED_BYTES = MAX_PIXELS * 4;

/// Loads the imaging module and starts libvips once per process (later calls
/// do nothing), blocking the loaders libvips marks as unsafe for untrusted
/// input. The first picture operation does this itself when nothing has;
/// calling it earlier takes the cost off that operation. A module that
/// cannot be loaded is reported by the picture operations. Thread-safe.
void initialise(const char* argv0);

/// A decoded image, evaluated lazily by libvips; copies are cheap and share
/// pixels. Every operation returns a new picture. Not thread-affine, but one
/// picture must not be used from two threads at once.
class Picture {
public:
  /// Opens a file, sniffing its content: only PNG, JPEG, WebP and TIFF are
  /// accepted (the first page of a multi-page TIFF). Reads the header only;
  /// truncated or corrupt data fails when pixels are first needed, never
  /// giving a half-decoded picture.
  static Picture open(const std::filesystem::path& path, Access access = Access::repeated);
  /// The same for bytes in memory; `name` appears in error sentences.
  static Picture from_bytes(const QByteArray& bytes, const std::string& name, Access access = Access::repeated);
  /// A file decoded straight at a size for display: scaled down to fit
  /// inside `box` keeping its ratio (never enlarged), upright and in sRGB.
  /// Formats with shrink-on-load (JPEG, WebP) decode at the smaller size,
  /// the others in strips, so the full-size pixels are never held. Same
  /// formats, checks and errors as `open`.
  static Picture thumbnail(const std::filesystem::path& path, Size box);
  /// A uniform 8-bit sRGB picture of `size` in the colour (r, g, b); reports
  /// itself as PNG.
  static Picture solid(Size size, int red, int green, int blue);
  /// The paragraphs set one below another in `font` (a family and a size in
  /// pixels, as "sans 15"), each wrapped to `width`: 8-bit RGBA, transparent
  /// where there is no ink, as tall as the text needs. Characters the font
  /// lacks come from the system's fallback fonts.
  static Picture text(const std::vector<Paragraph>& paragraphs, const std::string& font, int width);
  /// Pictures of one size in rows of `across`, left to right and top to
  /// bottom, `gap` pixels apart on `background`; 8-bit sRGB.
  static Picture grid(const std::vector<Picture>& cells, int across, int gap, Rgb background);

  Format format() const;
  /// Size as stored, before any EXIF orientation.
  Size size() const;
  /// The EXIF orientation tag, 1 when absent or out of range.
  int orientation() const;
  /// Size as shown: the stored size with the quarter turns of the EXIF
  /// orientation applied (5 to 8 swap width and height), from the header.
  Size upright_size() const;
  bool has_alpha() const;
  /// True when the file carries a non-empty ICC profile.
  bool has_icc_profile() const;
  /// The memory the pixels take once decoded, from the header alone: width ×
  /// height × bands × bytes per sample.
  std::uint64_t decoded_bytes() const;

  /// EXIF orientation applied (and the tag dropped).
  Picture upright() const;
  /// The embedded profile converted to sRGB (perceptual), alpha kept; a
  /// picture without a profile is returned unchanged.
  Picture to_srgb() const;
  /// 8-bit sRGB with an alpha band (opaque when there was none).
  Picture rgba8() const;
  /// 8-bit sRGB without alpha.
  Picture rgb8() const;
  /// Exactly `target` pixels, Lanczos 3; alpha is premultiplied while
  /// resampling so transparent edges keep their colour.
  Picture resized(Size target) const;
  /// Scaled down, keeping the aspect ratio, to fit inside `box`; never
  /// enlarged.
  Picture fitted_within(Size box) const;

  /// Scaled (Lanczos) to `covering_size(size(), target)`, then
  /// centre-cropped to exactly `target`; may enlarge.
  Picture covered(Size target) const;

  /// `top` laid over this picture with its top-left corner at (x, y),
  /// blended by its alpha when it has one; what falls outside is cut off.
  /// 8-bit sRGB of this picture's size, with an alpha band only when this
  /// picture has one.
  Picture composited(const Picture& top, int x, int y) const;

  /// Decodes every pixel once, keeping none, so damaged data fails here
  /// rather than in a later step.
  void decode_all() const;
  /// The pixels computed once and held in memory, so steps repeated on the
  /// result do not decode and resample the source again.
  Picture materialized() const;

  /// The smallest 8-bit alpha value, or nothing when there is no alpha.
  std::optional<int> smallest_alpha() const;

  /// How PNG rows are predicted before they are compressed.
  enum class PngFilter {
    none,
    /// Each row from the one above: about a third smaller for photographic
    /// content at fast levels, and no slower, since less is compressed.
    up,
  };
  /// PNG bytes; `compression` 0 (fast, large) to 9 (slow, small).
  QByteArray png(int compression = 6, PngFilter filter = PngFilter::none) const;
  /// JPEG bytes; `full_chroma` keeps 4:4:4 instead of subsampling.
  QByteArray jpeg(int quality, bool full_chroma) const;
  /// Bytes to hand over outside the system, in `format` (PNG, JPEG or
  /// WebP): 8-bit sRGB carrying the sRGB profile and no other metadata (no
  /// EXIF, XMP, IPTC or comments). The pixels are taken as sRGB already, so
  /// convert an embedded profile first (`to_srgb`). JPEG and WebP at
  /// `quality` (1 to 100); JPEG has no alpha, so a transparent picture is
  /// laid on white; PNG ignores `quality` and compresses as far as it can.
  QByteArray delivery(Format format, int quality) const;

  /// An RGBA8888 image tagged sRGB owning its pixels; decodes everything.
  QImage to_qimage() const;

  struct Impl;

private:
  explicit Picture(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tovra::imaging

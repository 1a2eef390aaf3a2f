// The facade's side of the imaging module: finds and loads the module once,
// and hands every picture operation to it.
#include "imaging/backend.h"
#include "imaging/imaging.h"

#include "errors.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace tovra::imaging {

namespace {

// The module is found from where this program is, never from the working
// directory or the environment: a program of the build tree loads the
// build's module, an installed one the module installed with it.
std::filesystem::path module_path() {
  std::error_code ec;
  // The kernel's link names the program file itself, however it was started. Neither branch below
  // can be decided without it, so a failure here is an error and not a guess.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Images cannot be read because this program could not tell where it is installed.");
  const std::filesystem::path build_tree = std::filesystem::weakly_canonical(TOVRA_IMAGING_BUILD_TREE, ec);
  // Paths are compared name by name, not as text: for a build tree /work/build, the program
  // /work/build/bin/app matches, while /work/build2/app differs at "build2" and counts as
  // installed. The four-iterator `mismatch` stops at the end of the shorter path. A build tree
  // that cannot be resolved also leads to the installed place.
  if (!ec && std::mismatch(build_tree.begin(), build_tree.end(), program.begin(), program.end()).first ==
                 build_tree.end())
    return TOVRA_IMAGING_BUILD_MODULE;
  return program.parent_path() / TOVRA_IMAGING_INSTALLED_MODULE;
}

// The argument of `initialise`, for whichever call loads the module first.
std::atomic<const char*> program_name{nullptr};

}  // namespace

// The functions that make a picture from nothing, from a file or from bytes come through here. The
// methods of an existing picture go straight to its `impl_`.
const Backend& backend() {
  // Loaded once, by the first thread that gets here; a failure is thrown to
  // that caller, and the next call tries again.
  static const Backend& loaded = load_module(module_path(), program_name.load());
  return loaded;
}

// On success the library stays open for the rest of the process: the returned backend and the code
// of every picture made by it live inside the module, so closing the handle would leave them
// dangling.
const Backend& load_module(const std::filesystem::path& module, const char* argv0) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw Error(std::string("Images cannot be read because the imaging module could not be loaded (") + dlerror() +
                ").");
  // Two different failures end up as a null `loaded`: the symbol is absent, or the entry function
  // answers null because the interface strings differ. `entry` tells them apart when the sentence
  // is chosen below.
  const auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle, MODULE_ENTRY));
  const Backend* loaded = entry ? entry(TOVRA_IMAGING_INTERFACE, argv0) : nullptr;
  if (!loaded) {
    dlclose(handle);
    throw Error("Images cannot be read because " + module.string() +
                (entry ? " is an imaging module from another build." : " is not the imaging module."));
  }
  return *loaded;
}

// The result has no leading dot. The switch has no default, so a compiler with switch warnings on
// points out a format added to the enum but not here.
std::string extension(Format format) {
  switch (format) {
    case Format::png: return "png";
    case Format::jpeg: return "jpg";
    case Format::webp: return "webp";
    case Format::tiff: return "tiff";
  }
  return "png";
}

std::string mime_type(Format format) {
  switch (format) {
    case Format::png: return "image/png";
    case Format::jpeg: return "image/jpeg";
    case Format::webp: return "image/webp";
    case Format::tiff: return "image/tiff";
  }
  return "image/png";
}

void initialise(const char* argv0) {
  const char* unset = nullptr;
  // Only the first call that passes a name stores it; the exchange fails once the pointer is set.
  // The pointer itself is kept, not the text, so `argv0` must stay valid until the module has been
  // loaded.
  program_name.compare_exchange_strong(unset, argv0);
  // A module that cannot be loaded is reported by the first picture
  // operation, where the caller shows the sentence; here it would have no
  // one to go to.
  try {
    backend();
  } catch (const Error&) {
  }
}

// Copies of a picture share one constant `Impl`; an operation gives a new picture and leaves this
// one as it was.
Picture::Picture(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Picture Picture::open(const std::filesystem::path& path, Access access) {
  return Picture(backend().open(path, access));
}

// The box is checked before `backend()`, so a wrong argument is reported without loading the
// module.
Picture Picture::thumbnail(const std::filesystem::path& path, Size box) {
  if (box.width < 1 || box.height < 1) throw Error("An image can only be fitted into a positive size.");
  return Picture(backend().thumbnail(path, box));
}

Picture Picture::from_bytes(const QByteArray& bytes, const std::string& name, Access access) {
  return Picture(backend().from_bytes(bytes, name, access));
}

Picture Picture::solid(Size size, int red, int green, int blue) {
  if (size.width < 1 || size.height < 1) throw Error("An image must have a positive size.");
  return Picture(backend().solid(size, {red, green, blue}));
}

Picture Picture::text(const std::vector<Paragraph>& paragraphs, const std::string& font, int width) {
  if (width < 1) throw Error("Text can only be set in a positive width.");
  return Picture(backend().text(paragraphs, font, width));
}

Picture Picture::grid(const std::vector<Picture>& cells, int across, int gap, Rgb background) {
  if (cells.empty() || across < 1) throw Error("A grid needs at least one picture and one column.");
  std::vector<Handle> impls;
  impls.reserve(cells.size());
  // Only the shared handles are copied, not pixels, and the cells keep their order.
  for (const Picture& cell : cells) impls.push_back(cell.impl_);
  return Picture(backend().grid(impls, across, gap, background));
}

Format Picture::format() const { return impl_->format(); }

Size Picture::size() const { return impl_->size(); }

int Picture::orientation() const { return impl_->orientation(); }

Size Picture::upright_size() const {
  Size size = impl_->size();
  // Orientations 5 to 8 include a quarter turn, so the sides change places: 4000 × 3000 stored
  // with orientation 6 stands upright as 3000 × 4000. Values 1 to 4 only mirror or turn by half
  // and keep the size.
  if (impl_->orientation() >= 5) std::swap(size.width, size.height);
  return size;
}

bool Picture::has_alpha() const { return impl_->has_alpha(); }

bool Picture::has_icc_profile() const { return impl_->has_icc_profile(); }

std::uint64_t Picture::decoded_bytes() const { return impl_->decoded_bytes(); }

Picture Picture::upright() const { return Picture(impl_->upright()); }

Picture Picture::to_srgb() const { return Picture(impl_->to_srgb()); }

Picture Picture::rgba8() const { return Picture(impl_->rgba8()); }

Picture Picture::rgb8() const { return Picture(impl_->rgb8()); }

Picture Picture::resized(Size target) const {
  if (target.width < 1 || target.height < 1) throw Error("An image can only be resized to a positive size.");
  return Picture(impl_->resized(target));
}

// Never enlarges: a picture already inside the box is returned as it is, sharing its pixels. A box
// with a side below 1 always ends in the error of `resized`.
Picture Picture::fitted_within(Size box) const {
  const Size current = size();
  if (current.width <= box.width && current.height <= box.height) return *this;
  // The smaller ratio wins, so both sides fit: 4000 × 3000 into 1000 × 1000 gives min(0.25, 0.333)
  // = 0.25 and a size of 1000 × 750.
  const double scale = std::min(static_cast<double>(box.width) / current.width,
                                static_cast<double>(box.height) / current.height);
  // A very thin picture could round to nothing: 5000 × 1 at scale 0.02 has a height of 0.02, which
  // is raised to 1.
  const Size target{std::max(1, static_cast<int>(std::lround(current.width * scale))),
                    std::max(1, static_cast<int>(std::lround(current.height * scale)))};
  return resized({std::min(target.width, box.width), std::min(target.height, box.height)});
}

Size covering_size(Size source, Size target) {
  // An empty source has no ratio to keep, and the divisions below need sides above zero.
  if (source.width < 1 || source.height < 1) return target;
  // The larger ratio wins, so no side falls short: 1000 × 500 over 300 × 300 gives max(0.3, 0.6) =
  // 0.6 and a size of 600 × 300. The `max` with the target keeps that true after rounding.
  const double scale = std::max(static_cast<double>(target.width) / source.width,
                                static_cast<double>(target.height) / source.height);
  return {std::max(target.width, static_cast<int>(std::lround(source.width * scale))),
          std::max(target.height, static_cast<int>(std::lround(source.height * scale)))};
}

Picture Picture::covered(Size target) const {
  if (target.width < 1 || target.height < 1) throw Error("An image can only be resized to a positive size.");
  // The crop depends on `covering_size` giving at least the target on both sides. The surplus is
  // cut evenly: at 600 × 300 for 300 × 300, 150 columns go from each side. With an odd surplus the
  // halving rounds down, so the extra pixel goes from the right or the bottom.
  const Size scaled = covering_size(size(), target);
  return Picture(
      impl_->resized(scaled)->cropped((scaled.width - target.width) / 2, (scaled.height - target.height) / 2, target));
}

Picture Picture::composited(const Picture& top, int x, int y) const {
  return Picture(impl_->composited(*top.impl_, x, y));
}

void Picture::decode_all() const { impl_->decode_all(); }

Picture Picture::materialized() const { return Picture(impl_->materialized()); }

std::optional<int> Picture::smallest_alpha() const { return impl_->smallest_alpha(); }

QByteArray Picture::png(int compression, PngFilter filter) const { return impl_->png(compression, filter); }

QByteArray Picture::jpeg(int quality, bool full_chroma) const { return impl_->jpeg(quality, full_chroma); }

QByteArray Picture::delivery(Format format, int quality) const {
  if (format == Format::tiff) throw Error("Deliverables are written as PNG, JPEG or WebP.");
  // Checked for PNG as well, so a caller must pass a quality from 1 to 100 whatever the format.
  if (quality < 1 || quality > 100) throw Error("The quality must be between 1 and 100.");
  return impl_->delivery(format, quality);
}

QImage Picture::to_qimage() const { return impl_->to_qimage(); }

}  // namespace tovra::imaging

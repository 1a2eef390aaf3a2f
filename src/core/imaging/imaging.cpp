/*
 * Opens, transforms and encodes images with libvips, once `initialise` has started the library. A
 * source is first recognised by its content and measured from its header, then held as a lazy
 * image in an `Impl` that is not changed afterwards; each operation wraps a further step in a new
 * one. Pixels are mostly computed when something asks for them, such as an encoder, `decode_all`,
 * `materialized` or `to_qimage`, so damage in a file may show only there. libvips failures are
 * caught as `VError` and rethrown as one-sentence errors carrying the picture's name.
 */
#include "imaging/imaging.h"

#include "errors.h"

#include <vips/vips8>

#include <QColorSpace>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace tovra::imaging {

using vips::VError;
using vips::VImage;

// A `VImage` is a counted reference to a pipeline, so copying one copies no pixels. `format` is
// the format of the source and passes unchanged through every derived picture; it says nothing of
// the present bands or depth.
struct Picture::Impl {
  VImage image;
  Format format;
  std::string name;  // for error sentences: the file name, never a full path
};

namespace {

// The first two names are only compared with what sniffing reports. The third is the name of the
// operation that `from_bytes` calls.
struct LoaderEntry {
  const char* file_loader;
  const char* buffer_loader;
  const char* buffer_operation;
  Format format;
};

// Loader class names as libvips reports them after sniffing the content.
constexpr std::array<LoaderEntry, 4> ACCEPTED_LOADERS{{
    {"VipsForeignLoadPngFile", "VipsForeignLoadPngBuffer", "pngload_buffer", Format::png},
    {"VipsForeignLoadJpegFile", "VipsForeignLoadJpegBuffer", "jpegload_buffer", Format::jpeg},
    {"VipsForeignLoadWebpFile", "VipsForeignLoadWebpBuffer", "webpload_buffer", Format::webp},
    {"VipsForeignLoadTiffFile", "VipsForeignLoadTiffBuffer", "tiffload_buffer", Format::tiff},
}};

// Gives null both when libvips knows no loader for the content and when it names one outside the
// table, so a format libvips could read is still refused unless it is listed. The pointer leads
// into the constant table and stays valid.
const LoaderEntry* accepted_loader(const char* loader, bool from_buffer) {
  if (!loader) return nullptr;
  const std::string name = loader;
  for (const auto& entry : ACCEPTED_LOADERS)
    if (name == (from_buffer ? entry.buffer_loader : entry.file_loader)) return &entry;
  return nullptr;
}

[[noreturn]] void refuse_format(const std::string& name) {
  throw Error(name + " is not a PNG, JPEG, WebP or TIFF image.");
}

[[noreturn]] void undecodable(const std::string& name) {
  // libvips adds its messages to one buffer; left there, this failure's text would turn up in the
  // report of a later one.
  vips_error_clear();
  throw Error(name + " could not be decoded as an image; it may be damaged or incomplete.");
}

// A libvips call frees the options it is given, so each load needs a fresh set and a returned one
// must not be used twice.
vips::VOption* load_options() {
  // Any decoder error, a truncated file included, fails the load instead of
  // leaving grey rows in a picture that looks complete.
  return VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// Every factor is widened before multiplying, as the product soon outgrows an int. For 4000 × 3000
// pixels, three 8-bit bands take 36,000,000 bytes and four 16-bit bands 96,000,000.
std::uint64_t bytes_of(const VImage& image) {
  return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
         static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
}

void check_pixel_count(const VImage& image, const std::string& name) {
  // Bytes as well as pixels: the same pixels at 16 bits and with alpha take
  // eight times the memory of 8-bit grey.
  const long long pixels = static_cast<long long>(image.width()) * image.height();
  // Width, height, bands and depth come from the header, so an oversized picture is refused before
  // its pixels are decoded. A picture exactly at either limit still passes.
  if (pixels > MAX_PIXELS || bytes_of(image) > static_cast<std::uint64_t>(MAX_DECODED_BYTES))
    throw Error(name + " is too large to open (" + std::to_string(image.width()) + " × " +
                std::to_string(image.height()) + " pixels).");
}

// A missing tag and a value outside 1 to 8 both count as 1, upright, so callers need no case for a
// broken tag.
int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  const int value = image.get_int(VIPS_META_ORIENTATION);
  return value >= 1 && value <= 8 ? value : 1;
}

bool has_profile(const VImage& image) {
  // Asking for a field that is not there throws, so its presence is tested first. An empty profile
  // counts as none, which makes `to_srgb` leave the picture alone.
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return false;
  size_t length = 0;
  image.get_blob(VIPS_META_ICC_NAME, &length);
  return length > 0;
}

}  // namespace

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

// Must run before any other libvips call. The first call does the work and its `argv0` is the one
// used; threads arriving meanwhile wait for it. If libvips does not start, the process ends here
// instead of throwing.
void initialise(const char* argv0) {
  static std::once_flag once;
  std::call_once(once, [argv0] {
    if (VIPS_INIT(argv0 ? argv0 : "tovra-vorid") != 0) vips_error_exit("libvips failed to start");
    // Turns off the operations that libvips itself marks as untrusted, for the whole process.
    vips_block_untrusted_set(TRUE);
    // The operation cache is keyed by file name; a master edited on disk
    // between two reads must not come back as the old pixels.
    vips_cache_set_max(0);
  });
}

Picture::Picture(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {
// The loader of a file that is one of the accepted formats by its content;
// anything else is refused before libvips reads further.
const LoaderEntry& sniffed_loader(const std::filesystem::path& path, const std::string& name) {
  // A missing file, a folder or a FIFO ends here, before the sniffing opens it; with `ec` given, a
  // failed look-up is just false. A symbolic link to a regular file passes.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error(name + " is not an image file that can be read.");
  const LoaderEntry* loader = accepted_loader(vips_foreign_find_load(path.c_str()), false);
  // A failed search leaves a message in the libvips buffer. `refuse_format` does not clear it, so
  // it is done here.
  vips_error_clear();
  if (!loader) refuse_format(name);
  return *loader;
}
}  // namespace

Picture Picture::open(const std::filesystem::path& path, Access access) {
  const std::string name = path.filename().string();
  const std::string file = path.string();
  const LoaderEntry* loader = &sniffed_loader(path, name);
  try {
    // This load serves the header: size and orientation must be known before the way of reading is
    // chosen. A file cut short further down can still pass here and fail when its pixels are read.
    VImage image = VImage::new_from_file(file.c_str(), load_options());
    check_pixel_count(image, name);
    // Upright or mirrored left to right, the rows are consumed top to bottom;
    // any other orientation reads them out of order, which a strip-by-strip
    // decoder cannot serve.
    const int orientation = orientation_of(image);
    // Orientation 6, common in phone photos, keeps the first, random-access image even for
    // `Access::once`. A sequential picture can be gone through only once from top to bottom, so
    // its caller must not read the pixels a second time.
    if (access == Access::once && (orientation == 1 || orientation == 2))
      image = VImage::new_from_file(file.c_str(), load_options()->set("access", VIPS_ACCESS_SEQUENTIAL));
    return Picture(std::make_shared<const Impl>(Impl{image, loader->format, name}));
  } catch (const VError&) {
    undecodable(name);
  }
}

Picture Picture::thumbnail(const std::filesystem::path& path, Size box) {
  if (box.width < 1 || box.height < 1) throw Error("An image can only be fitted into a positive size.");
  const std::string name = path.filename().string();
  const std::string file = path.string();
  const LoaderEntry& loader = sniffed_loader(path, name);
  try {
    // The limits apply to the full-size source, not to the small result, so a huge file is refused
    // even for a tiny box.
    check_pixel_count(VImage::new_from_file(file.c_str(), load_options()), name);
    // Shrink-on-load where the format has it (JPEG, WebP, pyramidal TIFF),
    // otherwise a strip-by-strip decode: the full-size pixels are never held.
    VImage image = VImage::thumbnail(file.c_str(), box.width,
                                     VImage::option()
                                         ->set("height", box.height)
                                         ->set("size", VIPS_SIZE_DOWN)
                                         ->set("fail_on", VIPS_FAIL_ON_ERROR));
    // The turn is applied already; a tag left behind would be applied twice.
    image = image.copy();
    // The copy made just above has metadata of its own; an image that others may share must not
    // have its fields removed.
    image.remove(VIPS_META_ORIENTATION);
    // The profile is applied after shrinking, so the conversion runs on the few pixels left.
    // `VIPS_SIZE_DOWN` means 4000 × 3000 in a 400 × 400 box becomes 400 × 300, while 200 × 100
    // stays as it is.
    return Picture(std::make_shared<const Impl>(Impl{image, loader.format, name})).to_srgb();
  } catch (const VError&) {
    undecodable(name);
  }
}

// `name` is used only in error sentences, as bytes have no file name of their own. The content is
// sniffed as for a file, but matched against the buffer loaders.
Picture Picture::from_bytes(const QByteArray& bytes, const std::string& name, Access access) {
  const LoaderEntry* loader = accepted_loader(
      vips_foreign_find_load_buffer(bytes.constData(), static_cast<size_t>(bytes.size())), true);
  vips_error_clear();
  if (!loader) refuse_format(name);
  // libvips decodes lazily from the buffer it is given, so it gets a copy of
  // its own that lives exactly as long as the image needs it.
  std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
      vips_blob_copy(bytes.constData(), static_cast<size_t>(bytes.size())),
      [](VipsBlob* held) { vips_area_unref(VIPS_AREA(held)); });
  try {
    VImage image;
    // The call fills `image` through the "out" option. The image takes its own reference to the
    // blob, so it stays readable after `blob` lets go at the end of this function.
    VImage::call(loader->buffer_operation, load_options()->set("buffer", blob.get())->set("out", &image));
    check_pixel_count(image, name);
    // As in `open`: rows in order can be decoded in strips.
    const int orientation = orientation_of(image);
    // The second load reads the same blob, so the encoded bytes are not copied again.
    if (access == Access::once && (orientation == 1 || orientation == 2))
      VImage::call(loader->buffer_operation, load_options()
                                                 ->set("buffer", blob.get())
                                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                 ->set("out", &image));
    return Picture(std::make_shared<const Impl>(Impl{image, loader->format, name}));
  } catch (const VError&) {
    undecodable(name);
  }
}

Picture Picture::solid(Size size, int red, int green, int blue) {
  if (size.width < 1 || size.height < 1) throw Error("An image must have a positive size.");
  try {
    // Black is zero in every band, so 0 × 1 + red leaves just the colour; the cast clips a value
    // such as 300 to 255. The last copy only relabels the image as sRGB, the mark `srgb8` looks
    // for when deciding whether to convert.
    VImage image = VImage::black(size.width, size.height, VImage::option()->set("bands", 3))
                       .linear({1.0, 1.0, 1.0}, {double(red), double(green), double(blue)})
                       .cast(VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return Picture(std::make_shared<const Impl>(Impl{image, Format::png, "generated image"}));
  } catch (const VError&) {
    undecodable("generated image");
  }
}

Format Picture::format() const { return impl_->format; }

// The size as stored, with the orientation tag not yet applied.
Size Picture::size() const { return {impl_->image.width(), impl_->image.height()}; }

int Picture::orientation() const { return orientation_of(impl_->image); }

bool Picture::has_alpha() const { return impl_->image.has_alpha(); }

bool Picture::has_icc_profile() const { return has_profile(impl_->image); }

// What the pixels take uncompressed at the present size, bands and depth, not the length of the
// file.
std::uint64_t Picture::decoded_bytes() const { return bytes_of(impl_->image); }

namespace {
// Runs one libvips step, turning its failure into the picture's sentence.
template <typename Step>
Picture::Impl derive(const Picture::Impl& from, Step&& step) {
  // The source is left as it was, and its format and name go on to the result. Most steps only
  // extend the pipeline, so what is caught here is mainly a step that cannot be set up; errors in
  // the pixels surface when they are read.
  try {
    return Picture::Impl{step(from.image), from.format, from.name};
  } catch (const VError&) {
    undecodable(from.name);
  }
}
}  // namespace

namespace {
std::string hex(Rgb colour) {
  char text[8];
  // Clamping keeps each channel at two digits, so the text is always seven characters and fits
  // with its terminator: (300, 128, -5) gives #FF8000.
  std::snprintf(text, sizeof text, "#%02X%02X%02X", std::clamp(colour.red, 0, 255), std::clamp(colour.green, 0, 255),
                std::clamp(colour.blue, 0, 255));
  return text;
}
}  // namespace

Picture Picture::text(const std::vector<Paragraph>& paragraphs, const std::string& font, int width) {
  if (width < 1) throw Error("Text can only be set in a positive width.");
  // libvips sets Pango markup: every text is escaped, so nothing a record
  // holds can change the styling.
  std::string markup;
  for (const Paragraph& paragraph : paragraphs) {
    // An empty paragraph adds neither text nor a line break, so it leaves no blank line.
    if (paragraph.text.empty()) continue;
    // The escaped copy is allocated by GLib and must be released with `g_free`. The length -1
    // reads up to the terminating null.
    std::unique_ptr<gchar, void (*)(gpointer)> escaped(g_markup_escape_text(paragraph.text.c_str(), -1), g_free);
    if (!markup.empty()) markup += '\n';
    markup += "<span foreground=\"" + hex(paragraph.colour) + "\"" + (paragraph.bold ? " weight=\"bold\"" : "") +
              ">" + escaped.get() + "</span>";
  }
  try {
    // With nothing to set, the result is a single transparent pixel, so callers still get a valid
    // picture with alpha. Otherwise `width` is where lines wrap; short text gives a narrower
    // image.
    VImage image = markup.empty()
                       ? VImage::black(1, 1, VImage::option()->set("bands", 4))
                             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                       : VImage::text(markup.c_str(),
                                      VImage::option()->set("font", font.c_str())->set("width", width)->set("rgba", true));
    return Picture(std::make_shared<const Impl>(Impl{image, Format::png, "text"}));
  } catch (const VError&) {
    vips_error_clear();
    throw Error("The text could not be set; libvips needs its text support (Pango) for captions.");
  }
}

Picture Picture::grid(const std::vector<Picture>& cells, int across, int gap, Rgb background) {
  if (cells.empty() || across < 1) throw Error("A grid needs at least one picture and one column.");
  std::vector<VImage> images;
  // Each cell is brought to three 8-bit bands, to match the other cells and the three background
  // values; any alpha is dropped without blending.
  for (const Picture& cell : cells) images.push_back(cell.rgb8().impl_->image);
  try {
    // Cells fill row by row, each slot as large as the largest picture: five pictures with
    // `across` 2 make three rows, the last slot showing the background.
    VImage image = VImage::arrayjoin(images, VImage::option()
                                                 ->set("across", across)
                                                 ->set("shim", gap)
                                                 ->set("background", std::vector<double>{double(background.red),
                                                                                         double(background.green),
                                                                                         double(background.blue)}));
    return Picture(std::make_shared<const Impl>(Impl{image, Format::png, "grid"}));
  } catch (const VError&) {
    undecodable("grid");
  }
}

Picture Picture::upright() const {
  // `autorot` also removes the orientation tag, so calling this twice does not turn the picture
  // twice.
  return Picture(std::make_shared<const Impl>(derive(*impl_, [](const VImage& image) { return image.autorot(); })));
}

Picture Picture::to_srgb() const {
  // Without a profile there is nothing to convert from, so the same picture comes back, even one
  // that is not RGB; `srgb8` handles those by their interpretation.
  if (!has_icc_profile()) return *this;
  return Picture(std::make_shared<const Impl>(derive(*impl_, [](const VImage& image) {
    return image.icc_transform("srgb", VImage::option()
                                           ->set("embedded", true)
                                           ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                           ->set("depth", 8));
  })));
}

namespace {
VImage srgb8(const VImage& image) {
  VImage out = image;
  // Grey, CMYK or 16-bit input goes through the colour conversion; an image already 8-bit sRGB
  // passes untouched. The cast afterwards catches a result that is still not 8-bit, such as the
  // float output of blending. An embedded profile of an RGB picture is not applied here, so
  // `to_srgb` has to come first.
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR)
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  return out;
}
}  // namespace

Picture Picture::rgba8() const {
  return Picture(std::make_shared<const Impl>(derive(*impl_, [](const VImage& image) {
    VImage out = srgb8(image);
    // An opaque picture gets a full alpha band, so the result has four bands either way.
    if (!out.has_alpha()) out = out.bandjoin_const({255});
    return out;
  })));
}

Picture Picture::rgb8() const {
  return Picture(std::make_shared<const Impl>(derive(*impl_, [](const VImage& image) {
    VImage out = srgb8(image);
    // Alpha is cut off, not blended: a fully transparent pixel shows whatever colour was stored
    // under it.
    if (out.has_alpha()) out = out.extract_band(0, VImage::option()->set("n", out.bands() - 1));
    return out;
  })));
}

Picture Picture::resized(Size target) const {
  if (target.width < 1 || target.height < 1) throw Error("An image can only be resized to a positive size.");
  return Picture(std::make_shared<const Impl>(derive(*impl_, [target](const VImage& image) {
    // The two scales are independent, so the proportions change unless the caller keeps them, as
    // `fitted_within` and `covered` do: 4000 × 3000 to 1000 × 500 uses 0.25 and about 0.167.
    const double hscale = static_cast<double>(target.width) / image.width();
    const double vscale = static_cast<double>(target.height) / image.height();
    const bool alpha = image.has_alpha();
    // Colours are weighted by their alpha before neighbours are mixed; otherwise the hidden colour
    // of transparent pixels would bleed into the edges.
    VImage work = alpha ? image.premultiply() : image;
    work = work.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside the resampler can leave a pixel too many or too few.
    if (work.width() != target.width || work.height() != target.height)
      work = work.gravity(VIPS_COMPASS_DIRECTION_CENTRE, target.width, target.height,
                          VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // Undoing the weighting leaves floating-point values, so the original number format is
    // restored.
    if (alpha) work = work.unpremultiply().cast(image.format());
    return work;
  })));
}

Picture Picture::fitted_within(Size box) const {
  const Size current = size();
  if (current.width <= box.width && current.height <= box.height) return *this;
  // Taking the smaller ratio turns 1600 × 900 in an 800 × 800 box into 800 × 450, from min(0.5,
  // 0.889).
  const double scale = std::min(static_cast<double>(box.width) / current.width,
                                static_cast<double>(box.height) / current.height);
  const Size target{std::max(1, static_cast<int>(std::lround(current.width * scale))),
                    std::max(1, static_cast<int>(std::lround(current.height * scale)))};
  return resized({std::min(target.width, box.width), std::min(target.height, box.height)});
}

Picture Picture::covered(Size target) const {
  if (target.width < 1 || target.height < 1) throw Error("An image can only be resized to a positive size.");
  const Size current = size();
  // For 1600 × 900 over 1080 × 1080 the larger of 0.675 and 1.2 gives 1920 × 1080, leaving a
  // surplus in width only.
  const double scale = std::max(static_cast<double>(target.width) / current.width,
                                static_cast<double>(target.height) / current.height);
  // Rounding must not leave a side under the target, or the area taken below would reach outside
  // the picture.
  const Size scaled{std::max(target.width, static_cast<int>(std::lround(current.width * scale))),
                    std::max(target.height, static_cast<int>(std::lround(current.height * scale)))};
  const Picture big = resized(scaled);
  return Picture(std::make_shared<const Impl>(derive(*big.impl_, [&](const VImage& image) {
    // Takes the middle: from 1920 columns for 1080, the crop starts at (1920 - 1080) / 2 = 420.
    return image.extract_area((scaled.width - target.width) / 2, (scaled.height - target.height) / 2, target.width,
                              target.height);
  })));
}

// `x` and `y` place the top-left corner of `top` on this picture. The result keeps this picture's
// size, and what hangs over its edges is cut off.
Picture Picture::composited(const Picture& top, int x, int y) const {
  const VImage& over = top.impl_->image;
  return Picture(std::make_shared<const Impl>(derive(*impl_, [&](const VImage& image) {
    VImage base = srgb8(image);
    VImage layer = srgb8(over);
    if (!layer.has_alpha()) {
      // An opaque layer needs no blending and is simply inserted, but both images must have the
      // same bands, so it gets full alpha when the base has an alpha band.
      if (base.has_alpha()) layer = layer.bandjoin_const({255});
      return base.insert(layer, x, y);
    }
    VImage out = srgb8(base.composite2(layer, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", x)->set("y", y)));
    // Blending always adds alpha. Over an opaque base it is full everywhere, so dropping it loses
    // nothing and the base keeps its three bands.
    if (!base.has_alpha()) out = out.extract_band(0, VImage::option()->set("n", 3));
    return out;
  })));
}

// Finds damage that opening did not reach, because every pixel has to be decoded. On a picture
// opened with sequential access this uses up its one pass.
void Picture::decode_all() const {
  try {
    // avg() streams through every pixel without keeping them.
    (void)impl_->image.avg();
  } catch (const VError&) {
    undecodable(impl_->name);
  }
}

Picture Picture::materialized() const {
  return Picture(std::make_shared<const Impl>(derive(*impl_, [](const VImage& image) {
    // Runs the pipeline now and keeps the pixels in memory, so later reads neither repeat the
    // steps nor go back to the file.
    VipsImage* copy = vips_image_copy_memory(image.get_image());
    // The C function reports failure by null; throwing brings it to the handler in `derive`. The
    // `VImage` below takes over the reference in `copy`.
    if (!copy) throw VError();
    return VImage(copy);
  })));
}

std::optional<int> Picture::smallest_alpha() const {
  // No alpha band gives no value, which differs from 255: a band that is there but fully opaque.
  if (!has_alpha()) return std::nullopt;
  const Picture opaque_or_not = rgba8();
  try {
    // After `rgba8` the colours are bands 0 to 2 and alpha is band 3, whatever the source had.
    // Finding the minimum reads the whole picture.
    return static_cast<int>(opaque_or_not.impl_->image.extract_band(3).min());
  } catch (const VError&) {
    undecodable(impl_->name);
  }
}

namespace {
QByteArray to_bytes(const Picture::Impl& impl, const char* suffix, vips::VOption* options) {
  try {
    void* data = nullptr;
    size_t length = 0;
    // The suffix chooses the encoder, and the pending steps run here, so a damaged source is
    // reported at this point. The call also frees `options`.
    impl.image.write_to_buffer(suffix, &data, &length, options);
    QByteArray bytes(static_cast<const char*>(data), static_cast<qsizetype>(length));
    // The buffer belongs to GLib's allocator; the byte array above has made its own copy.
    g_free(data);
    return bytes;
  } catch (const VError&) {
    undecodable(impl.name);
  }
}
}  // namespace

// Stripping leaves out metadata, the colour profile and orientation tag included, so a picture
// relying on either needs `to_srgb` and `upright` before this.
QByteArray Picture::png(int compression, PngFilter filter) const {
  const int filters = filter == PngFilter::up ? VIPS_FOREIGN_PNG_FILTER_UP : VIPS_FOREIGN_PNG_FILTER_NONE;
  return to_bytes(*impl_, ".png",
                  VImage::option()->set("compression", compression)->set("filter", filters)->set("strip", true));
}

QByteArray Picture::jpeg(int quality, bool full_chroma) const {
  // Without `full_chroma`, libvips halves the colour resolution below quality 90 and keeps it from
  // 90 on. JPEG has no alpha; libvips flattens it onto black by default.
  return to_bytes(*impl_, ".jpg",
                  VImage::option()
                      ->set("Q", quality)
                      ->set("subsample_mode", full_chroma ? VIPS_FOREIGN_SUBSAMPLE_OFF : VIPS_FOREIGN_SUBSAMPLE_AUTO)
                      ->set("strip", true));
}

QImage Picture::to_qimage() const {
  // Four 8-bit bands in the order red, green, blue, alpha are exactly the layout of
  // `Format_RGBA8888`, which both ways of copying below depend on.
  const Picture rgba = rgba8();
  const VImage& source = rgba.impl_->image;
  QImage image(source.width(), source.height(), QImage::Format_RGBA8888);
  // Qt gives a null image when the pixels cannot be allocated.
  if (image.isNull()) throw Error("There is not enough memory to open " + impl_->name + ".");
  try {
    // libvips renders straight into the QImage's own rows: one copy of the
    // pixels instead of two.
    const auto row = static_cast<size_t>(source.width()) * 4;
    // A row of 101 pixels is 404 bytes. Only when the image's rows follow each other without
    // padding can libvips treat them as one block; otherwise each row is copied to its own start.
    if (static_cast<size_t>(image.bytesPerLine()) == row) {
      VImage target = VImage::new_from_memory(image.bits(), static_cast<size_t>(image.sizeInBytes()),
                                              source.width(), source.height(), 4, VIPS_FORMAT_UCHAR);
      // `target` merely wraps the memory of `image`, so writing to it fills the `QImage` directly.
      source.write(target);
    } else {
      size_t length = 0;
      auto* pixels = static_cast<unsigned char*>(source.write_to_memory(&length));
      for (int y = 0; y < source.height(); ++y) std::memcpy(image.scanLine(y), pixels + row * static_cast<size_t>(y), row);
      g_free(pixels);
    }
  } catch (const VError&) {
    undecodable(impl_->name);
  }
  // This only labels the pixels and converts nothing; the colours are right if `to_srgb` ran on a
  // picture with another profile.
  image.setColorSpace(QColorSpace(QColorSpace::SRgb));
  return image;
}

}  // namespace tovra::imaging

// The imaging module: every libvips call of the program. Built as a shared
// module of its own and loaded by the facade (imaging.h) on first use; no
// vips type leaves it, and every libvips failure leaves it as a one-sentence
// `tovra::Error`.
#include "imaging/backend.h"

#include "errors.h"

#include <vips/vips8>

#include <QColorSpace>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tovra::imaging {

using vips::VError;
using vips::VImage;

namespace {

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
  vips_error_clear();
  throw Error(name + " could not be decoded as an image; it may be damaged or incomplete.");
}

vips::VOption* load_options() {
  // Any decoder error, a truncated file included, fails the load instead of
  // leaving grey rows in a picture that looks complete.
  return VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR);
}

std::uint64_t bytes_of(const VImage& image) {
  return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
         static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
}

void check_pixel_count(const VImage& image, const std::string& name) {
  // Bytes as well as pixels: the same pixels at 16 bits and with alpha take
  // eight times the memory of 8-bit grey.
  const long long pixels = static_cast<long long>(image.width()) * image.height();
  if (pixels > MAX_PIXELS || bytes_of(image) > static_cast<std::uint64_t>(MAX_DECODED_BYTES))
    throw Error(name + " is too large to open (" + std::to_string(image.width()) + " × " +
                std::to_string(image.height()) + " pixels).");
}

int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  const int value = image.get_int(VIPS_META_ORIENTATION);
  return value >= 1 && value <= 8 ? value : 1;
}

bool has_profile(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return false;
  size_t length = 0;
  image.get_blob(VIPS_META_ICC_NAME, &length);
  return length > 0;
}

VImage srgb8(const VImage& image) {
  VImage out = image;
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB || out.format() != VIPS_FORMAT_UCHAR)
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
  return out;
}

// libvips's own sRGB profile.
QByteArray srgb_profile() {
  VipsBlob* profile = nullptr;
  if (vips_profile_load("srgb", &profile, nullptr) != 0) {
    vips_error_clear();
    throw Error("The sRGB colour profile of libvips could not be loaded.");
  }
  size_t length = 0;
  const void* data = vips_blob_get(profile, &length);
  QByteArray bytes(static_cast<const char*>(data), static_cast<qsizetype>(length));
  vips_area_unref(VIPS_AREA(profile));
  return bytes;
}

// A copy of `image` whose only metadata is the sRGB profile: every other
// field (EXIF, XMP, IPTC, comments, the profile it came with) removed.
VImage only_srgb_profile(const VImage& image) {
  const QByteArray profile = srgb_profile();
  VImage clean = image.copy();
  std::unique_ptr<gchar*, void (*)(gchar**)> fields(vips_image_get_fields(clean.get_image()), g_strfreev);
  // Only the fields that are metadata go: the header's own (width, bands,
  // …) are not held in that table and are never removed.
  for (gchar** field = fields.get(); *field; ++field) (void)vips_image_remove(clean.get_image(), *field);
  vips_image_set_blob_copy(clean.get_image(), VIPS_META_ICC_NAME, profile.constData(),
                           static_cast<size_t>(profile.size()));
  return clean;
}

void append_big_endian16(QByteArray& bytes, std::size_t value) {
  bytes.append(static_cast<char>((value >> 8) & 0xFF));
  bytes.append(static_cast<char>(value & 0xFF));
}

void put_little_endian(QByteArray& bytes, qsizetype at, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

QByteArray little_endian(std::uint32_t value, int count) {
  QByteArray bytes(count, '\0');
  put_little_endian(bytes, 0, value, count);
  return bytes;
}

// The profile as an APP2 "ICC_PROFILE" segment (one part: the sRGB profile
// is far below a segment's 64 KB), after the JFIF segment or else right
// after the start-of-image marker.
QByteArray with_jpeg_profile(QByteArray jpeg, const QByteArray& profile) {
  QByteArray segment("\xFF\xE2", 2);
  append_big_endian16(segment, 2 + 14 + static_cast<std::size_t>(profile.size()));
  segment.append("ICC_PROFILE\0\x01\x01", 14);
  segment.append(profile);
  qsizetype at = 2;
  if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0)
    at = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  jpeg.insert(at, segment);
  return jpeg;
}

// The WebP with the profile as its one metadata chunk: the container
// rebuilt in the extended form, "VP8X" (made when the saver wrote the simple
// form) flagging only the profile and alpha, then "ICCP", then the image's
// own chunks. EXIF and XMP chunks are dropped: this libvips writes EXIF into
// a WebP even when told to strip.
QByteArray with_webp_profile(const QByteArray& webp, const QByteArray& profile, Size size, bool alpha) {
  constexpr char ICC_FLAG = 0x20;
  constexpr char ALPHA_FLAG = 0x10;
  constexpr char ANIMATION_FLAG = 0x02;
  const auto chunk = [](const char* fourcc, const QByteArray& payload) {
    QByteArray made = QByteArray(fourcc, 4) + little_endian(static_cast<std::uint32_t>(payload.size()), 4) + payload;
    if (payload.size() % 2 != 0) made.append('\0');
    return made;
  };
  QByteArray flags_and_canvas(10, '\0');
  flags_and_canvas[0] = static_cast<char>(ICC_FLAG | (alpha ? ALPHA_FLAG : 0));
  put_little_endian(flags_and_canvas, 4, static_cast<std::uint32_t>(size.width - 1), 3);
  put_little_endian(flags_and_canvas, 7, static_cast<std::uint32_t>(size.height - 1), 3);
  QByteArray image_chunks;
  for (qsizetype at = 12; at + 8 <= webp.size();) {
    const QByteArray fourcc = webp.mid(at, 4);
    const auto length = static_cast<qsizetype>(static_cast<unsigned char>(webp[at + 4]) |
                                               static_cast<unsigned char>(webp[at + 5]) << 8 |
                                               static_cast<unsigned char>(webp[at + 6]) << 16 |
                                               static_cast<std::uint32_t>(static_cast<unsigned char>(webp[at + 7])) << 24);
    const qsizetype next = at + 8 + length + (length % 2);
    if (fourcc == "VP8X") {
      // Kept: what the saver's header says of alpha and animation.
      flags_and_canvas[0] = static_cast<char>(ICC_FLAG | (webp[at + 8] & (ALPHA_FLAG | ANIMATION_FLAG)));
    } else if (fourcc != "EXIF" && fourcc != "XMP " && fourcc != "ICCP") {
      image_chunks.append(webp.mid(at, next - at));
    }
    at = next;
  }
  QByteArray rebuilt = chunk("VP8X", flags_and_canvas) + chunk("ICCP", profile) + image_chunks;
  return "RIFF" + little_endian(static_cast<std::uint32_t>(rebuilt.size() + 4), 4) + "WEBP" + rebuilt;
}

class VipsPicture final : public Picture::Impl {
public:
  VipsPicture(VImage image, Format format, std::string name)
      : image_(std::move(image)), format_(format), name_(std::move(name)) {}

  static const VImage& image_of(const Picture::Impl& picture) {
    return static_cast<const VipsPicture&>(picture).image_;
  }

  const std::string& name() const { return name_; }

  Format format() const override { return format_; }
  Size size() const override { return {image_.width(), image_.height()}; }
  int orientation() const override { return orientation_of(image_); }
  bool has_alpha() const override { return image_.has_alpha(); }
  bool has_icc_profile() const override { return has_profile(image_); }
  std::uint64_t decoded_bytes() const override { return bytes_of(image_); }

  Handle upright() const override {
    return derive([](const VImage& image) { return image.autorot(); });
  }

  Handle to_srgb() const override {
    if (!has_icc_profile()) return shared();
    return derive([](const VImage& image) {
      return image.icc_transform("srgb", VImage::option()
                                             ->set("embedded", true)
                                             ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                             ->set("depth", 8));
    });
  }

  Handle rgba8() const override {
    return derive([](const VImage& image) {
      VImage out = srgb8(image);
      if (!out.has_alpha()) out = out.bandjoin_const({255});
      return out;
    });
  }

  Handle rgb8() const override {
    return derive([](const VImage& image) {
      VImage out = srgb8(image);
      if (out.has_alpha()) out = out.extract_band(0, VImage::option()->set("n", out.bands() - 1));
      return out;
    });
  }

  Handle resized(Size target) const override {
    return derive([target](const VImage& image) {
      const double hscale = static_cast<double>(target.width) / image.width();
      const double vscale = static_cast<double>(target.height) / image.height();
      const bool alpha = image.has_alpha();
      VImage work = alpha ? image.premultiply() : image;
      work = work.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
      // Rounding inside the resampler can leave a pixel too many or too few.
      if (work.width() != target.width || work.height() != target.height)
        work = work.gravity(VIPS_COMPASS_DIRECTION_CENTRE, target.width, target.height,
                            VImage::option()->set("extend", VIPS_EXTEND_COPY));
      if (alpha) work = work.unpremultiply().cast(image.format());
      return work;
    });
  }

  Handle cropped(int left, int top, Size size) const override {
    return derive([&](const VImage& image) { return image.extract_area(left, top, size.width, size.height); });
  }

  Handle composited(const Picture::Impl& top, int x, int y) const override {
    const VImage& over = image_of(top);
    return derive([&](const VImage& image) {
      VImage base = srgb8(image);
      VImage layer = srgb8(over);
      if (!layer.has_alpha()) {
        if (base.has_alpha()) layer = layer.bandjoin_const({255});
        return base.insert(layer, x, y);
      }
      VImage out = srgb8(base.composite2(layer, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", x)->set("y", y)));
      if (!base.has_alpha()) out = out.extract_band(0, VImage::option()->set("n", 3));
      return out;
    });
  }

  void decode_all() const override {
    try {
      // avg() streams through every pixel without keeping them.
      (void)image_.avg();
    } catch (const VError&) {
      undecodable(name_);
    }
  }

  Handle materialized() const override {
    return derive([](const VImage& image) {
      VipsImage* copy = vips_image_copy_memory(image.get_image());
      if (!copy) throw VError();
      return VImage(copy);
    });
  }

  std::optional<int> smallest_alpha() const override {
    if (!has_alpha()) return std::nullopt;
    const Handle opaque_or_not = rgba8();
    try {
      return static_cast<int>(image_of(*opaque_or_not).extract_band(3).min());
    } catch (const VError&) {
      undecodable(name_);
    }
  }

  QByteArray png(int compression, Picture::PngFilter filter) const override {
    const int filters = filter == Picture::PngFilter::up ? VIPS_FOREIGN_PNG_FILTER_UP : VIPS_FOREIGN_PNG_FILTER_NONE;
    return to_bytes(".png",
                    VImage::option()->set("compression", compression)->set("filter", filters)->set("strip", true));
  }

  QByteArray jpeg(int quality, bool full_chroma) const override {
    return to_bytes(".jpg", VImage::option()
                                ->set("Q", quality)
                                ->set("subsample_mode",
                                      full_chroma ? VIPS_FOREIGN_SUBSAMPLE_OFF : VIPS_FOREIGN_SUBSAMPLE_AUTO)
                                ->set("strip", true));
  }

  QByteArray delivery(Format format, int quality) const override {
    VImage image;
    try {
      image = srgb8(image_);
      // JPEG has no alpha: transparent pixels are laid on white rather than
      // showing whatever colour they hide.
      if (format == Format::jpeg && image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}))
                    .cast(VIPS_FORMAT_UCHAR);
      image = only_srgb_profile(image);
    } catch (const VError&) {
      undecodable(name_);
    }
    // The JPEG and WebP savers of this libvips write an EXIF block of their
    // own unless told to strip, and stripping drops the profile as well: they
    // strip, and the profile is put back into the bytes. The PNG saver writes
    // only what the image holds.
    const QByteArray profile = srgb_profile();
    switch (format) {
      case Format::jpeg:
        return with_jpeg_profile(encoded(image, ".jpg", VImage::option()
                                                            ->set("Q", quality)
                                                            ->set("optimize_coding", true)
                                                            ->set("strip", true)),
                                 profile);
      case Format::webp:
        return with_webp_profile(
            encoded(image, ".webp", VImage::option()->set("Q", quality)->set("effort", 6)->set("strip", true)),
            profile, Size{image.width(), image.height()}, image.has_alpha());
      case Format::png:
      case Format::tiff:
        break;
    }
    return encoded(image, ".png",
                   VImage::option()->set("compression", 9)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
  }

  QImage to_qimage() const override {
    const VImage source = image_of(*rgba8());
    QImage image(source.width(), source.height(), QImage::Format_RGBA8888);
    if (image.isNull()) throw Error("There is not enough memory to open " + name_ + ".");
    try {
      // libvips renders straight into the QImage's own rows: one copy of the
      // pixels instead of two.
      const auto row = static_cast<size_t>(source.width()) * 4;
      if (static_cast<size_t>(image.bytesPerLine()) == row) {
        VImage target = VImage::new_from_memory(image.bits(), static_cast<size_t>(image.sizeInBytes()),
                                                source.width(), source.height(), 4, VIPS_FORMAT_UCHAR);
        source.write(target);
      } else {
        size_t length = 0;
        auto* pixels = static_cast<unsigned char*>(source.write_to_memory(&length));
        for (int y = 0; y < source.height(); ++y)
          std::memcpy(image.scanLine(y), pixels + row * static_cast<size_t>(y), row);
        g_free(pixels);
      }
    } catch (const VError&) {
      undecodable(name_);
    }
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return image;
  }

private:
  Handle shared() const { return std::make_shared<const VipsPicture>(image_, format_, name_); }

  // Runs one libvips step, turning its failure into the picture's sentence.
  template <typename Step>
  Handle derive(Step&& step) const {
    try {
      return std::make_shared<const VipsPicture>(step(image_), format_, name_);
    } catch (const VError&) {
      undecodable(name_);
    }
  }

  QByteArray to_bytes(const char* suffix, vips::VOption* options) const { return encoded(image_, suffix, options); }

  QByteArray encoded(const VImage& image, const char* suffix, vips::VOption* options) const {
    try {
      void* data = nullptr;
      size_t length = 0;
      image.write_to_buffer(suffix, &data, &length, options);
      QByteArray bytes(static_cast<const char*>(data), static_cast<qsizetype>(length));
      g_free(data);
      return bytes;
    } catch (const VError&) {
      undecodable(name_);
    }
  }

  VImage image_;
  Format format_;
  std::string name_;  // for error sentences: the file name, never a full path
};

Handle picture(VImage image, Format format, std::string name) {
  return std::make_shared<const VipsPicture>(std::move(image), format, std::move(name));
}

// The loader of a file that is one of the accepted formats by its content;
// anything else is refused before libvips reads further.
const LoaderEntry& sniffed_loader(const std::filesystem::path& path, const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error(name + " is not an image file that can be read.");
  const LoaderEntry* loader = accepted_loader(vips_foreign_find_load(path.c_str()), false);
  vips_error_clear();
  if (!loader) refuse_format(name);
  return *loader;
}

// Spreads `count` packed RGB pixels, which fill the buffer from `count`
// bytes in (its last three quarters), to RGBA with an opaque alpha over the
// whole buffer, in place: front to back, so that every write lands on bytes
// already read. Four pixels at a time as three words in and four out
// (little-endian byte order), which is most of the speed.
void spread_to_rgba(unsigned char* pixels, std::size_t count) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint32_t OPAQUE = 0xFF000000u;
  constexpr std::uint32_t RGB = 0x00FFFFFFu;
  const unsigned char* rgb = pixels + count;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    std::uint32_t in[3];
    std::memcpy(in, rgb + 3 * i, sizeof in);
    const std::uint32_t out[4] = {(in[0] & RGB) | OPAQUE, ((in[0] >> 24) | (in[1] << 8)) | OPAQUE,
                                  ((in[1] >> 16) | (in[2] << 16)) | OPAQUE, (in[2] >> 8) | OPAQUE};
    std::memcpy(pixels + 4 * i, out, sizeof out);
  }
  for (; i < count; ++i) {
    const unsigned char rgba[4] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255};
    std::memcpy(pixels + 4 * i, rgba, sizeof rgba);
  }
}

// Pixels in memory mapped for them alone, given back to the system with the
// image, and in huge pages where the system gives them on request: a
// full-size picture is otherwise some fifteen thousand page faults, which
// cost more than writing the pixels.
class PixelMapping {
public:
  explicit PixelMapping(std::size_t bytes)
      : bytes_(bytes), start_(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (start_ != MAP_FAILED) (void)madvise(start_, bytes_, MADV_HUGEPAGE);
  }
  ~PixelMapping() {
    if (start_ != MAP_FAILED) munmap(start_, bytes_);
  }
  PixelMapping(const PixelMapping&) = delete;
  PixelMapping& operator=(const PixelMapping&) = delete;

  bool mapped() const { return start_ != MAP_FAILED; }
  unsigned char* bytes() const { return static_cast<unsigned char*>(start_); }

  // QImage's cleanup function for pixels it was given with their mapping.
  static void release(void* mapping) { delete static_cast<PixelMapping*>(mapping); }

private:
  std::size_t bytes_;
  void* start_;
};

std::string hex(Rgb colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", std::clamp(colour.red, 0, 255), std::clamp(colour.green, 0, 255),
                std::clamp(colour.blue, 0, 255));
  return text;
}

class VipsBackend final : public Backend {
public:
  Handle open(const std::filesystem::path& path, Access access) const override {
    const std::string name = path.filename().string();
    const std::string file = path.string();
    const LoaderEntry* loader = &sniffed_loader(path, name);
    try {
      VImage image = VImage::new_from_file(file.c_str(), load_options());
      check_pixel_count(image, name);
      // Upright or mirrored left to right, the rows are consumed top to
      // bottom; any other orientation reads them out of order, which a
      // strip-by-strip decoder cannot serve.
      const int orientation = orientation_of(image);
      if (access == Access::once && (orientation == 1 || orientation == 2))
        image = VImage::new_from_file(file.c_str(), load_options()->set("access", VIPS_ACCESS_SEQUENTIAL));
      return picture(image, loader->format, name);
    } catch (const VError&) {
      undecodable(name);
    }
  }

  QImage read_once(const std::filesystem::path& path) const override {
    Handle picture = open(path, Access::once)->upright()->to_srgb();
    const std::string name = static_cast<const VipsPicture&>(*picture).name();
    VImage rgb;
    try {
      rgb = srgb8(VipsPicture::image_of(*picture));
    } catch (const VError&) {
      undecodable(name);
    }
    if (rgb.bands() != 3) return picture->to_qimage();
    // The decoder can hold as much again as the pixels (a progressive JPEG
    // keeps every coefficient until its last row is out), so the pixels are
    // decoded as RGB into the last three quarters of the RGBA buffer, the
    // decoder is let go, and only then is the first quarter touched, as the
    // pixels spread to RGBA: a quarter less memory at the peak. The buffer
    // is mapped at its final size from the start: growing a mapping of the
    // RGB size moved it, which split its huge pages and made the spread,
    // run back to front over small pages, a quarter of the read.
    const auto count = static_cast<std::size_t>(rgb.width()) * static_cast<std::size_t>(rgb.height());
    auto mapping = std::make_unique<PixelMapping>(count * 4);
    if (!mapping->mapped()) throw Error("There is not enough memory to open " + name + ".");
    unsigned char* pixels = mapping->bytes();
    const int width = rgb.width();
    const int height = rgb.height();
    try {
      VImage target = VImage::new_from_memory(pixels + count, count * 3, width, height, 3, VIPS_FORMAT_UCHAR);
      rgb.write(target);
    } catch (const VError&) {
      undecodable(name);
    }
    rgb = VImage();
    picture.reset();
    spread_to_rgba(pixels, count);
    QImage image(pixels, width, height, static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888,
                 &PixelMapping::release, mapping.release());
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return image;
  }

  Handle thumbnail(const std::filesystem::path& path, Size box) const override {
    const std::string name = path.filename().string();
    const std::string file = path.string();
    const LoaderEntry& loader = sniffed_loader(path, name);
    try {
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
      image.remove(VIPS_META_ORIENTATION);
      return picture(image, loader.format, name)->to_srgb();
    } catch (const VError&) {
      undecodable(name);
    }
  }

  Handle from_bytes(const QByteArray& bytes, const std::string& name, Access access) const override {
    const LoaderEntry* loader = accepted_loader(
        vips_foreign_find_load_buffer(bytes.constData(), static_cast<size_t>(bytes.size())), true);
    vips_error_clear();
    if (!loader) refuse_format(name);
    // libvips decodes lazily from the buffer it is given, so the blob holds
    // a share of the caller's bytes (no copy: QByteArray's data is shared and
    // never written through this share) that lives exactly as long as the
    // image needs it.
    auto* share = new QByteArray(bytes);
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
        vips_blob_new(
            [](void*, void* area) {
              delete static_cast<QByteArray*>(static_cast<VipsArea*>(area)->client);
              return 0;
            },
            share->constData(), static_cast<size_t>(share->size())),
        [](VipsBlob* held) { vips_area_unref(VIPS_AREA(held)); });
    VIPS_AREA(blob.get())->client = share;
    try {
      VImage image;
      VImage::call(loader->buffer_operation, load_options()->set("buffer", blob.get())->set("out", &image));
      check_pixel_count(image, name);
      // As in `open`: rows in order can be decoded in strips.
      const int orientation = orientation_of(image);
      if (access == Access::once && (orientation == 1 || orientation == 2))
        VImage::call(loader->buffer_operation, load_options()
                                                   ->set("buffer", blob.get())
                                                   ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                   ->set("out", &image));
      return picture(image, loader->format, name);
    } catch (const VError&) {
      undecodable(name);
    }
  }

  Handle solid(Size size, Rgb colour) const override {
    try {
      VImage image =
          VImage::black(size.width, size.height, VImage::option()->set("bands", 3))
              .linear({1.0, 1.0, 1.0}, {double(colour.red), double(colour.green), double(colour.blue)})
              .cast(VIPS_FORMAT_UCHAR)
              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      return picture(image, Format::png, "generated image");
    } catch (const VError&) {
      undecodable("generated image");
    }
  }

  Handle text(const std::vector<Paragraph>& paragraphs, const std::string& font, int width) const override {
    // libvips sets Pango markup: every text is escaped, so nothing a record
    // holds can change the styling.
    std::string markup;
    for (const Paragraph& paragraph : paragraphs) {
      if (paragraph.text.empty()) continue;
      std::unique_ptr<gchar, void (*)(gpointer)> escaped(g_markup_escape_text(paragraph.text.c_str(), -1), g_free);
      if (!markup.empty()) markup += '\n';
      markup += "<span foreground=\"" + hex(paragraph.colour) + "\"" + (paragraph.bold ? " weight=\"bold\"" : "") +
                ">" + escaped.get() + "</span>";
    }
    try {
      VImage image =
          markup.empty()
              ? VImage::black(1, 1, VImage::option()->set("bands", 4))
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
              : VImage::text(markup.c_str(),
                             VImage::option()->set("font", font.c_str())->set("width", width)->set("rgba", true));
      return picture(image, Format::png, "text");
    } catch (const VError&) {
      vips_error_clear();
      throw Error("The text could not be set; libvips needs its text support (Pango) for captions.");
    }
  }

  Handle grid(const std::vector<Handle>& cells, int across, int gap, Rgb background) const override {
    std::vector<VImage> images;
    for (const Handle& cell : cells) images.push_back(VipsPicture::image_of(*cell->rgb8()));
    try {
      VImage image = VImage::arrayjoin(
          images, VImage::option()
                      ->set("across", across)
                      ->set("shim", gap)
                      ->set("background", std::vector<double>{double(background.red), double(background.green),
                                                              double(background.blue)}));
      return picture(image, Format::png, "grid");
    } catch (const VError&) {
      undecodable("grid");
    }
  }
};

// The folder this module was loaded from.
std::string module_folder() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&module_folder), &self) == 0 || !self.dli_fname) return {};
  return std::filesystem::path(self.dli_fname).parent_path().string();
}

// Drops a GLib log message.
void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void start(const char* argv0) {
  static std::once_flag once;
  std::call_once(once, [argv0] {
    // libvips, the codecs behind it and GLib report through GLib's log
    // ("VIPS-WARNING **: IHDR: CRC error" for a damaged PNG), straight to
    // standard error. Every failure that matters already leaves this module
    // as one sentence; the log would only print before it.
    g_log_set_default_handler(drop_log_message, nullptr);
    // libvips loads its optional modules (HEIF, JPEG XL, ImageMagick,
    // OpenSlide, PDF) from its install prefix as it starts. None reads a
    // format accepted here, and together they map some thirty more libraries
    // (about 6 MB resident). libvips takes its prefix from VIPSHOME, which
    // it sets itself when unset; this module's folder holds no modules.
    if (const std::string folder = module_folder(); !folder.empty()) g_setenv("VIPSHOME", folder.c_str(), FALSE);
    if (VIPS_INIT(argv0 ? argv0 : "tovra-vorid") != 0) {
      vips_error_clear();
      throw Error("The imaging library libvips could not be started.");
    }
    vips_block_untrusted_set(TRUE);
    // The operation cache is keyed by file name; a master edited on disk
    // between two reads must not come back as the old pixels.
    vips_cache_set_max(0);
  });
}

}  // namespace

}  // namespace tovra::imaging

extern "C" __attribute__((visibility("default"))) const tovra::imaging::Backend* tovra_imaging_backend(
    const char* interface, const char* argv0) {
  if (!interface || std::strcmp(interface, TOVRA_IMAGING_INTERFACE) != 0) return nullptr;
  tovra::imaging::start(argv0);
  static const tovra::imaging::VipsBackend backend;
  return &backend;
}

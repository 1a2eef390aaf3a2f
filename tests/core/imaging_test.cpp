#include "imaging/imaging.h"

#include "errors.h"
#include "support/error_message.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

namespace tovra::imaging {
namespace {

using test::test_image;

TEST(Imaging, HeaderFactsWithoutDecoding) {
  const Picture picture = Picture::open(test_image("jpeg_exif_orientation_6_landscape.jpg"));
  EXPECT_EQ(picture.format(), Format::jpeg);
  EXPECT_EQ(picture.size(), (Size{1200, 1800}));
  EXPECT_EQ(picture.orientation(), 6);
  EXPECT_EQ(picture.upright_size(), (Size{1800, 1200}));
  EXPECT_EQ(Picture::open(test_image("jpeg_exif_orientation_3_landscape.jpg")).upright_size(), (Size{1800, 1200}));
  EXPECT_FALSE(picture.has_icc_profile());
  EXPECT_TRUE(Picture::open(test_image("jpeg_icc_adobe_rgb.jpg")).has_icc_profile());
  EXPECT_EQ(Picture::open(test_image("jpeg_exif_orientation_0_invalid_landscape.jpg")).orientation(), 1);
}

TEST(Imaging, BytesAreSniffedNotTrustedByName) {
  // PNG bytes under a .jpg name are a PNG; GIF bytes are refused.
  const QByteArray png = Picture::open(test_image("png_rgba_8bit.png")).png(1);
  const Picture picture = Picture::from_bytes(png, "looks_like.jpg");
  EXPECT_EQ(picture.format(), Format::png);
  EXPECT_EQ(picture.size(), (Size{200, 150}));
  EXPECT_THROW(Picture::from_bytes(QByteArray("GIF89a\x01\x00\x01\x00", 10), "x.gif"), Error);
  EXPECT_THROW(Picture::from_bytes(QByteArray("<svg xmlns='http://www.w3.org/2000/svg'/>"), "x.svg"), Error);
}

TEST(Imaging, EncodersRoundTrip) {
  const Picture source = Picture::open(test_image("jpeg_icc_adobe_rgb.jpg")).upright().to_srgb();
  const Picture jpeg = Picture::from_bytes(source.rgb8().jpeg(95, true), "a.jpg");
  EXPECT_EQ(jpeg.format(), Format::jpeg);
  EXPECT_EQ(jpeg.size(), source.size());
  EXPECT_FALSE(jpeg.has_icc_profile());
  const Picture png = Picture::from_bytes(Picture::open(test_image("png_rgba_8bit.png")).png(6), "a.png");
  EXPECT_TRUE(png.has_alpha());
  EXPECT_EQ(png.smallest_alpha(), 0);
}

TEST(Imaging, ADeliveryCarriesTheSrgbProfileAndAJpegIsLaidOnWhite) {
  // Transparent corners, EXIF orientation 6 on the other file.
  const Picture transparent = Picture::open(test_image("png_rgba_8bit.png"));
  ASSERT_EQ(transparent.smallest_alpha(), 0);
  for (const Format format : {Format::jpeg, Format::png, Format::webp}) {
    const Picture delivered = Picture::from_bytes(transparent.delivery(format, 90), "delivery");
    EXPECT_EQ(delivered.format(), format);
    EXPECT_TRUE(delivered.has_icc_profile());
    EXPECT_EQ(delivered.has_alpha(), format != Format::jpeg);
  }
  const QImage white = Picture::from_bytes(transparent.delivery(Format::jpeg, 95), "a.jpg").to_qimage();
  EXPECT_GE(qRed(white.pixel(0, 0)), 250);
  EXPECT_GE(qBlue(white.pixel(0, 0)), 250);
  const QByteArray turned = Picture::open(test_image("webp_exif_orientation_6.webp")).upright().delivery(Format::webp, 80);
  EXPECT_EQ(Picture::from_bytes(turned, "b.webp").orientation(), 1);
  EXPECT_EQ(turned.indexOf("EXIF"), -1);
  EXPECT_EQ(covering_size({1000, 800}, {300, 250}), (Size{313, 250}));
  EXPECT_EQ(covering_size({290, 442}, {300, 250}), (Size{300, 457}));
}

TEST(Imaging, ResizeIsExactAndFitKeepsTheRatio) {
  const Picture photo = Picture::open(test_image("jpeg_exif_orientation_1_landscape.jpg"));
  EXPECT_EQ(photo.resized({1080, 1350}).to_qimage().size(), QSize(1080, 1350));
  EXPECT_EQ(photo.resized({333, 77}).to_qimage().size(), QSize(333, 77));
  EXPECT_EQ(photo.fitted_within({600, 600}).size(), (Size{600, 400}));
  EXPECT_EQ(photo.fitted_within({4096, 4096}).size(), (Size{1800, 1200}));  // never enlarged
  const Picture transparent = Picture::open(test_image("png_rgba_8bit.png")).resized({50, 40});
  EXPECT_TRUE(transparent.has_alpha());
  EXPECT_EQ(transparent.smallest_alpha(), 0);
}

// Reading once decodes in strips; the pixels must be exactly those of the
// whole-image decode, including the orientations that fall back to it and the
// progressive, interlaced, profiled and alpha files whose decoders buffer.
TEST(Imaging, ReadingOnceGivesTheSamePixels) {
  for (const std::string name :
       {"jpeg_large_photo_4272x2848_ccby.jpg", "jpeg_exif_orientation_2_portrait.jpg",
        "jpeg_exif_orientation_6_landscape.jpg", "jpeg_exif_orientation_3_portrait.jpg", "jpeg_icc_adobe_rgb.jpg",
        "jpeg_cmyk_no_profile.jpg", "png_interlaced_rgba.png", "png_icc_rgb_to_gbr_rgba.png", "png_rgba_16bit.png",
        "tiff_rgba_16bit_icc_srgb.tiff", "webp_exif_orientation_6.webp", "webp_lossy_alpha.webp"}) {
    const auto decode = [&](Access access) {
      return Picture::open(test_image(name), access).upright().to_srgb().to_qimage();
    };
    EXPECT_EQ(decode(Access::once), decode(Access::repeated)) << name;
  }
  EXPECT_THROW(Picture::open(test_image("jpeg_truncated_progressive.jpg"), Access::once).to_qimage(), Error);
}

// A PNG of a header alone: `width` × `height` at `depth` bits in the colour
// type (0 grey, 2 RGB, 6 RGBA), with an empty image stream. Enough for a
// header read; what a decompression bomb looks like before its pixels.
QByteArray png_header(quint32 width, quint32 height, int depth, int colour_type) {
  const auto crc = [](const QByteArray& data) {
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : data) {
      c ^= static_cast<unsigned char>(byte);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const auto be32 = [](quint32 v) {
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (24 - 8 * i));
    return bytes;
  };
  const auto chunk = [&](const char* type, const QByteArray& data) {
    const QByteArray body = QByteArray(type) + data;
    return be32(static_cast<quint32>(data.size())) + body + be32(crc(body));
  };
  QByteArray ihdr = be32(width) + be32(height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += QByteArray(3, '\0');
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", qCompress(QByteArray()).mid(4)) +
         chunk("IEND", {});
}

TEST(Imaging, AHeaderIsRefusedByTheBytesItWouldDecodeTo) {
  // Under the pixel limit, but 16-bit RGBA would take 1.5 GB.
  EXPECT_EQ(test::error_message([] { Picture::from_bytes(png_header(14000, 14000, 16, 6), "bomb.png"); }),
            "bomb.png is too large to open (14000 × 14000 pixels).");
  // The same pixels as 8-bit grey are 196 MB: read, and counted as such.
  const Picture grey = Picture::from_bytes(png_header(14000, 14000, 8, 0), "grey.png");
  EXPECT_EQ(grey.size(), (Size{14000, 14000}));
  EXPECT_EQ(grey.decoded_bytes(), 196'000'000u);
  EXPECT_EQ(Picture::from_bytes(png_header(100, 10, 16, 6), "small.png").decoded_bytes(), 8000u);
}

}  // namespace
}  // namespace tovra::imaging

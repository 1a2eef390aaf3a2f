/*
 * Feeds sample pictures to the full read and the display read and checks the size, pixel format,
 * colour space, transparency and error text that come back. Tests take a shared picture by name or
 * write a PNG of their own into a temporary folder, then compare the result with known figures or
 * with a second read. The display read is judged by the full read: same upright size, near-equal
 * colours, same refusals. Lossy or rescaled pictures are compared by a mean difference under a
 * limit, whereas the pixels of a lossless PNG must match exactly.
 */
#include "imaging/read_image.h"

#include "errors.h"
#include "support/error_message.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QColorSpace>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace tovra::core {
namespace {

using test::test_image;

QImage read(const std::string& name) { return read_image(test_image(name)); }

// Mean absolute difference of the grey values, sampled on a grid.
double grey_difference(const QImage& a, const QImage& b) {
  double total = 0;
  int count = 0;
  // The grid follows the size of a, so b must be at least as large; the caller asserts equal sizes
  // first. An 1800 × 1200 picture gives 79 columns and 52 rows, 4108 samples, instead of over two
  // million pixels.
  for (int y = 5; y < a.height(); y += 23)
    for (int x = 5; x < a.width(); x += 23) {
      total += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
      ++count;
    }
  // A picture with a side of 5 pixels or fewer yields no sample, and the division then gives NaN.
  // NaN is not less than any limit, so the caller's check fails instead of passing on no evidence.
  return total / count;
}

TEST(ReadImage, EveryExifOrientationComesBackUpright) {
  for (const std::string shape : {"landscape", "portrait"}) {
    // Orientation 1 means stored upright, so this picture needs no turn and serves as the measure
    // for the other seven values, which cover the mirrored and the turned cases.
    const QImage reference = read("jpeg_exif_orientation_1_" + shape + ".jpg");
    for (int orientation = 2; orientation <= 8; ++orientation) {
      const QImage image = read("jpeg_exif_orientation_" + std::to_string(orientation) + "_" + shape + ".jpg");
      // This must stop the test on a mismatch, because the grey comparison reads both pictures at
      // the same coordinates.
      ASSERT_EQ(image.size(), reference.size()) << shape << orientation;
      // The limit of 10 grey levels out of 255 tolerates JPEG loss between separately encoded
      // files, where equality would be too strict.
      EXPECT_LT(grey_difference(image, reference), 10.0) << shape << orientation;
    }
  }
  // Zero lies outside the EXIF range of 1 to 8. Such a tag must not make the read fail, and the
  // picture still comes back in landscape.
  EXPECT_EQ(read("jpeg_exif_orientation_0_invalid_landscape.jpg").size(), QSize(1800, 1200));
}

TEST(ReadImage, OrientationSixSwapsWidthAndHeight) {
  const QImage image = read("jpeg_exif_orientation_6_landscape.jpg");  // stored 1200 × 1800
  EXPECT_EQ(image.size(), QSize(1800, 1200));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
  // A square picture keeps its size under a quarter turn, so this line shows that the tagged WebP
  // is read at full size, not which way it was turned.
  EXPECT_EQ(read("webp_exif_orientation_6.webp").size(), QSize(128, 128));
}

TEST(ReadImage, EmbeddedProfilesAreConvertedToSrgb) {
  // The profile rotates the primaries: only a real conversion puts each
  // label on its own colour.
  const QImage image = read("jpeg_icc_rgb_to_gbr.jpg");
  // The limits 220 and 40 leave room for JPEG loss and rounding in the conversion. A white patch
  // would pass the check on red alone; the low blue value rules it out.
  const QColor red = image.pixelColor(500, 30);
  EXPECT_GT(red.red(), 220);
  EXPECT_LT(red.blue(), 40);
  const QColor green = image.pixelColor(120, 880);
  EXPECT_GT(green.green(), 220);
  EXPECT_LT(green.red(), 40);
}

TEST(ReadImage, ProfiledPngKeepsItsTransparency) {
  const QImage image = read("png_icc_srgb_rgba.png");
  // Each extreme starts at the opposite end of the range, so the first pixel already replaces
  // both.
  int smallest = 255, largest = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      smallest = std::min(smallest, qAlpha(image.pixel(x, y)));
      largest = std::max(largest, qAlpha(image.pixel(x, y)));
    }
  // Both ends matter: a read that dropped the alpha channel would give 255 for each, and one that
  // stretched or altered it would move the upper figure away from 188.
  EXPECT_EQ(smallest, 0);
  EXPECT_EQ(largest, 188);
}

TEST(ReadImage, OtherModesBecomeRgba) {
  // Each case holds the file, its expected size and whether at least one pixel must be less than
  // fully opaque.
  const std::tuple<std::string, QSize, bool> cases[] = {
      {"jpeg_cmyk_no_profile.jpg", {100, 100}, false},
      {"jpeg_grayscale.jpg", {128, 128}, false},
      {"png_palette_trns.png", {32, 32}, true},
      {"png_rgb_trns.png", {32, 32}, true},
      {"png_gray_alpha_8bit.png", {32, 32}, true},
      {"png_rgb_16bit.png", {32, 32}, false},
      {"png_rgba_16bit.png", {32, 32}, true},
      {"png_interlaced_rgba.png", {32, 32}, true},
      {"webp_lossy_alpha.webp", {200, 150}, true},
      {"tiff_rgb_8bit_lzw.tif", {128, 128}, false},
      {"tiff_rgba_16bit_icc_srgb.tiff", {100, 40}, true},
      {"tiff_multipage_3_pages.tiff", {10, 10}, false},
      {"jpeg_icc_display_p3.jpg", {1000, 800}, false},
  };
  for (const auto& [name, size, transparent] : cases) {
    const QImage image = read(name);
    EXPECT_EQ(image.size(), size) << name;
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888) << name;
    bool any_transparent = false;
    // The outer condition ends the search after the first row that holds a transparent pixel; the
    // inner loop still finishes that row. An opaque picture is scanned whole.
    for (int y = 0; y < image.height() && !any_transparent; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) < 255) any_transparent = true;
    // The comparison works both ways: transparency must survive where the file has it, and an
    // opaque file must not gain any.
    EXPECT_EQ(any_transparent, transparent) << name;
  }
  // CMYK decodes to real colour, not a black or inverted square.
  const QImage cmyk = read("jpeg_cmyk_no_profile.jpg");
  // Two black pixels would add up to 0, and the sum can reach 510, so a value above 40 shows that
  // at least one of the two samples is clearly not black.
  EXPECT_GT(qGray(cmyk.pixel(50, 50)) + qGray(cmyk.pixel(10, 10)), 40);
}

TEST(ReadImage, RefusedAndDamagedFilesAreOneSentenceErrors) {
  // Two sentences are told apart: content that is not one of the four accepted kinds, and content
  // that is recognised but fails to decode. A damaged PNG signature belongs to the first group, a
  // cut-off PNG to the second.
  const std::pair<std::string, std::string> cases[] = {
      {"gif_must_refuse.gif", "gif_must_refuse.gif is not a PNG, JPEG, WebP or TIFF image."},
      {"png_corrupt_signature.png", "png_corrupt_signature.png is not a PNG, JPEG, WebP or TIFF image."},
      {"png_truncated.png", "png_truncated.png could not be decoded as an image; it may be damaged or incomplete."},
      {"png_corrupt_ihdr_crc.png", "png_corrupt_ihdr_crc.png could not be decoded as an image; it may be damaged or incomplete."},
      {"png_corrupt_missing_idat.png",
       "png_corrupt_missing_idat.png could not be decoded as an image; it may be damaged or incomplete."},
      {"jpeg_truncated_progressive.jpg",
       "jpeg_truncated_progressive.jpg could not be decoded as an image; it may be damaged or incomplete."},
      {"jpeg_truncated_adobe_rgb.jpg",
       "jpeg_truncated_adobe_rgb.jpg could not be decoded as an image; it may be damaged or incomplete."},
      {"SOURCES.md", "SOURCES.md is not a PNG, JPEG, WebP or TIFF image."},
  };
  for (const auto& [name, message] : cases) {
    try {
      read(name);
      // Reaching this line means nothing was thrown. ADD_FAILURE records that and lets the loop go
      // on to the remaining files, where FAIL would leave the test.
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The display copy is the full read made small: same turn, same colours.
TEST(ReadDisplayImage, MatchesTheFullReadScaledDown) {
  // Each case gives the size expected for display and the full upright size. For 1800 × 1200 in a
  // 300 × 300 frame the scale is 300 / 1800, one sixth, which gives 300 × 200.
  const std::tuple<std::string, QSize, imaging::Size> cases[] = {
      // stored 1200 × 1800, turned a quarter by its EXIF tag
      {"jpeg_exif_orientation_6_landscape.jpg", {300, 200}, {1800, 1200}},
      {"jpeg_exif_orientation_5_portrait.jpg", {200, 300}, {1200, 1800}},
      // profiles that swap the primaries: wrong colours if not converted
      {"jpeg_icc_rgb_to_gbr.jpg", {300, 300}, {1000, 1000}},
      {"png_icc_rgb_to_gbr_rgba.png", {300, 300}, {1000, 1000}},
  };
  for (const auto& [name, shown, upright] : cases) {
    const QImage full = read(name);
    imaging::Size size;
    const QImage small = read_display_image(test_image(name), {300, 300}, &size);
    // The size handed back through the pointer is that of the full upright picture, not of the
    // small copy, so a caller can learn it without a full read.
    EXPECT_EQ(size, upright) << name;
    // The pixel loops below run over the expected size, so a wrong size has to end the test here.
    ASSERT_EQ(small.size(), shown) << name;
    EXPECT_EQ(small.format(), QImage::Format_RGBA8888) << name;
    EXPECT_EQ(small.colorSpace(), QColorSpace(QColorSpace::SRgb)) << name;
    // The target already has the right proportions, so ignoring the aspect ratio avoids a second
    // rounding that could miss the size by a pixel.
    const QImage expected = full.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double total = 0;
    int count = 0;
    for (int y = 2; y < shown.height(); y += 7)
      for (int x = 2; x < shown.width(); x += 7) {
        const QRgb a = small.pixel(x, y), b = expected.pixel(x, y);
        total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        // Three channels are added for each sample, which makes the result a mean per channel. At
        // 300 × 200 the grid has 43 × 29 points, hence 3741 values. Alpha is not part of the
        // comparison.
        count += 3;
      }
    EXPECT_LT(total / count, 6.0) << name;
  }
}

TEST(ReadDisplayImage, NeverEnlargesAndRefusesWhatReadImageRefuses) {
  // The picture is smaller than the frame, so it keeps its own 200 × 150 pixels instead of growing
  // to fill 4000 × 4000.
  EXPECT_EQ(read_display_image(test_image("png_rgba_8bit.png"), {4000, 4000}).size(), QSize(200, 150));
  EXPECT_EQ(test::error_message([] { read_display_image(test_image("gif_must_refuse.gif"), {100, 100}); }),
            "gif_must_refuse.gif is not a PNG, JPEG, WebP or TIFF image.");
  EXPECT_EQ(test::error_message([] { read_display_image(test_image("png_truncated.png"), {100, 100}); }),
            "png_truncated.png could not be decoded as an image; it may be damaged or incomplete.");
}

TEST(ReadImage, AbsurdHeaderIsRefusedBeforeDecoding) {
  // A valid PNG whose header claims 20000 × 20000 pixels over a few bytes of
  // data: decoding it would allocate 1.6 GB before noticing.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x4e, 0x20, 0x00, 0x00, 0x4e, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0xe3, 0x70, 0x46, 0x39, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0xa0, 0x0c, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0xb7,
      0x34, 0x7c, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  test::TempFolder dir;
  // The length is passed explicitly because the data holds zero bytes, at which a plain C string
  // would end.
  test::write_file(dir / "huge.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
  try {
    read_image(dir / "huge.png");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "huge.png is too large to open (20000 × 20000 pixels).");
  }
  // The display read checks the same header before it decodes anything.
  EXPECT_EQ(test::error_message([&] { read_display_image(dir / "huge.png", {300, 300}); }),
            "huge.png is too large to open (20000 × 20000 pixels).");
}

// RGB pixels are read packed and spread to RGBA in place, four at a time:
// every pixel count modulo four, each pixel distinct, comes back exactly.
TEST(ReadImage, RgbPixelsComeBackExactlyWhateverTheirCount) {
  const test::TempFolder dir;
  // The pixel counts are 1, 3, 4, 5, 6, 21, 117 and 40, which leave the remainders 1, 3, 0, 1, 2,
  // 1, 1 and 0 on division by four. The first two sizes hold fewer than four pixels, so they
  // consist of a remainder alone.
  for (const imaging::Size size : {imaging::Size{1, 1}, {3, 1}, {2, 2}, {5, 1}, {3, 2}, {7, 3}, {13, 9}, {8, 5}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::vector<imaging::Picture> cells;
    // Red repeats only after 256 steps, since 37 and 256 share no factor, so the at most 117
    // pixels used here all differ. Pixel 0 is (0, 7, 200) and pixel 1 is (37, 98, 253).
    const auto colour = [](int i) { return QColor((i * 37) % 256, (i * 91 + 7) % 256, (i * 53 + 200) % 256); };
    for (int i = 0; i < size.width * size.height; ++i)
      cells.push_back(imaging::Picture::solid({1, 1}, colour(i).red(), colour(i).green(), colour(i).blue()));
    const QByteArray png = imaging::Picture::grid(cells, size.width, 0, {}).png(1);
    const auto file = dir / "cells.png";
    test::write_file(file, png.toStdString());
    const QImage image = read_image(file);
    ASSERT_EQ(image.size(), QSize(size.width, size.height));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    // Cells were laid out row by row, so in the 7 × 3 picture pixel 8 is at column 1, row 1. The
    // expected colour is opaque, which means the added alpha byte is checked as well.
    for (int i = 0; i < size.width * size.height; ++i)
      EXPECT_EQ(image.pixel(i % size.width, i / size.width), colour(i).rgba()) << "pixel " << i;
  }
}

}  // namespace
}  // namespace tovra::core

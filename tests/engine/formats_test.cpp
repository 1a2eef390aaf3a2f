/*
 * Checks the rules for output formats: the pixel size behind a ratio and quality, the API ratio a
 * custom size maps to, and whether a target keeps the shape of the project's master. The last one
 * reads an image file, so its fixture can write masters of a given size into a temporary folder.
 */
#include "generation/formats.h"

#include "errors.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::generation {
namespace {

const std::string REFUSED =
    "Custom dimensions must match an API aspect ratio within 2%. Choose a listed ratio to avoid cropping the generated "
    "design.";

TEST(Formats, NativeSizes) {
  // Native sizes only come near their nominal ratio: 9:16 at 1K is 768 / 1376 = 0.558, not 0.5625.
  const std::tuple<std::string, std::string, Size> cases[] = {
      {"9:16", "1K", {768, 1376}}, {"21:9", "2K", {3168, 1344}}, {"1:1", "4K", {4096, 4096}},
      {"4:5", "1K", {928, 1152}},  {"8:1", "2K", {6144, 768}},
  };
  for (const auto& [ratio, quality, size] : cases) EXPECT_EQ(native_size(ratio, quality), size) << ratio << quality;
  EXPECT_THROW(native_size("7:3", "1K"), std::invalid_argument);
  EXPECT_THROW(native_size("1:1", "3K"), std::invalid_argument);
}

TEST(Formats, RequestRatio) {
  const std::pair<Size, std::string> cases[] = {
      {{1080, 1350}, "4:5"}, {{1920, 1080}, "16:9"}, {{2560, 1080}, "21:9"}, {{1019, 1000}, "1:1"},
      {{400, 1600}, "1:4"},  {{1200, 628}, ""},      {{3000, 1000}, ""},     {{1020, 1000}, ""},
  };
  for (const auto& [size, expected] : cases) {
    // Stays empty when request_ratio throws, so an empty expected value marks a refusal. At 1:1
    // the limit shows: 1019x1000 is 1.9% off and passes, 1020x1000 is 2% off and is refused.
    std::string got;
    try {
      got = request_ratio("custom", size);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), REFUSED);
    }
    EXPECT_EQ(got, expected) << size.width << "x" << size.height;
  }
  // A native key is returned unchanged, whatever the size.
  EXPECT_EQ(request_ratio("9:16", {5, 5}), "9:16");
  EXPECT_TRUE(is_extreme("1:4"));
  EXPECT_FALSE(is_extreme("21:9"));
}

class SameSourceRatio : public ::testing::Test {
protected:
  test::TempFolder dir;
  core::Project master_of_size(Size size) {
    const auto path = dir / ("master_" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png");
    const QByteArray png = imaging::Picture::open(test::test_image("png_gray_8bit.png")).resized(size).png(1);
    test::write_file(path, png.toStdString());
    core::Project project;
    project.source = path.string();
    return project;
  }
};

TEST_F(SameSourceRatio, NominalRatiosAndCustomSizes) {
  const core::Project wide = master_of_size({2100, 900});
  EXPECT_TRUE(same_source_ratio(wide, "21:9", native_size("21:9", "4K")));
  EXPECT_FALSE(same_source_ratio(wide, "16:9", {0, 0}));

  const core::Project portrait = master_of_size({1080, 1350});
  // A listed ratio needs no size: 1080 / 1350 = 0.8 matches 4:5 even with {0, 0}. A custom target
  // is judged by its size, so 1000 / 1200 = 0.833 fails.
  EXPECT_TRUE(same_source_ratio(portrait, "4:5", {0, 0}));
  EXPECT_TRUE(same_source_ratio(portrait, "custom", {2160, 2700}));
  EXPECT_FALSE(same_source_ratio(portrait, "custom", {1000, 1200}));
}

// Turned upright the master is 1800x1200, which is 3:2; the stored pixels alone would say 2:3.
TEST_F(SameSourceRatio, ExifQuarterTurnsCount) {
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_6_landscape.jpg").string();  // stored 1200 × 1800
  EXPECT_TRUE(same_source_ratio(project, "3:2", {0, 0}));
  EXPECT_FALSE(same_source_ratio(project, "2:3", {0, 0}));
}

// Returning false would read as "another shape", so a master that cannot be read has to throw.
TEST_F(SameSourceRatio, AnUnreadableMasterIsAnError) {
  core::Project project;
  project.source = test::test_image("gif_must_refuse.gif").string();
  EXPECT_THROW(same_source_ratio(project, "1:1", {0, 0}), Error);
}

}  // namespace
}  // namespace tovra::generation

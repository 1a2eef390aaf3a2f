/*
 * Checks the rules a project must meet by comparing the one message that validation reports, where
 * an empty string means it was accepted. Boxes are tested by themselves at the edges of the
 * canvas. Whole projects start from a valid one and are broken step by step, sometimes in two
 * places at once, so that the message shows which rule is applied first.
 */
#include "project/validation.h"

#include "errors.h"
#include "support/error_message.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovra::core {
namespace {

using test::error_message;

TEST(ValidateBox, EdgesOfTheCanvas) {
  const std::string finite = "Text and artwork coordinates must be finite numbers.";
  const std::string inside = "Keep every region inside the canvas with a positive width and height.";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The sum of position and size may pass 1 by a rounding error: 1.0000005 and 0.5 + 0.5000009 are
  // accepted, 1.00001 is not. A box with other than four numbers gets the same message as one with
  // NaN or infinity.
  const std::pair<Box, std::string> cases[] = {
      {{0, 0, 1, 1}, ""},
      {{0, 0, 1.0000005, 1}, ""},
      {{0.5, 0.5, 0.5000009, 0.5}, ""},
      {{0, 0, 1.00001, 1}, inside},
      {{0, 0, 0, 1}, inside},
      {{0, 0, 1, -0.1}, inside},
      {{-0.01, 0, 0.5, 0.5}, inside},
      {{0.1, 0.1, 0.8}, finite},
      {{0.1, 0.1, 0.8, 0.1, 0.1}, finite},
      {{}, finite},
      {{0, nan, 1, 1}, finite},
      {{0, 0, inf, 1}, finite},
  };
  for (const auto& [box, expected] : cases) EXPECT_EQ(error_message([&] { validate_box(box); }), expected);
}

class ValidateProject : public ::testing::Test {
protected:
  Project project;
  // A fresh project with a readable source passes, so each failure in a test comes from what that
  // test changed.
  void SetUp() override { project.source = test::test_image("png_rgba_8bit.png").string(); }
  std::string check() {
    return error_message([&] { validate_project(project); });
  }
};

TEST_F(ValidateProject, RulesInTheirOrder) {
  EXPECT_EQ(check(), "");

  // Both assets are missing, yet one message comes back, naming the logo: it is checked before the
  // icons.
  project.logo = "/missing/logo.png";
  project.icons = "/missing/icons.png";
  EXPECT_EQ(check(), "Asset is missing: /missing/logo.png");
  project.logo.clear();
  project.icons.clear();

  project.regions.push_back(TextRegion{});
  // A colour name such as steelblue is valid, so the check is not limited to hexadecimal values.
  project.regions[0].fill = "not-a-colour";
  EXPECT_EQ(check(), "Use valid text and replacement background colours.");
  project.regions[0].fill = "steelblue";
  EXPECT_EQ(check(), "");

  // The box starts at 0 and is 2 wide, so it ends at twice the canvas width. Saved placements obey
  // the same rule as any other box.
  project.text_placements["1:1"]["0"] = {0, 0, 2, 1};
  EXPECT_EQ(check(), "Keep every region inside the canvas with a positive width and height.");

  // The bad placement is still there, but the source is reported, which shows that the source is
  // checked first.
  project.source = test::shared_dir().string();  // a folder is not a master
  EXPECT_EQ(check(), "Choose an existing source visual.");
}

TEST_F(ValidateProject, LayeredRules) {
  project.layered = true;
  EXPECT_EQ(check(), "Reflow needs a clean background and a transparent product cutout.");
  // The opaque background draws no complaint; only the product has to hold transparent pixels.
  project.background = test::test_image("jpeg_grayscale.jpg").string();
  project.product = test::test_image("jpeg_grayscale.jpg").string();
  EXPECT_EQ(check(), "The product cutout must contain transparent pixels.");
  // Every alpha value 255: an alpha channel that hides nothing.
  project.product = test::test_image("png_icc_rgb_to_gbr_rgba.png").string();
  EXPECT_EQ(check(), "The product cutout must contain transparent pixels.");
  project.product = test::test_image("png_rgba_8bit.png").string();
  EXPECT_EQ(check(), "");
  project.regions.push_back(TextRegion{});
  // The role alone creates the need for a logo file: the project's logo is empty here, and the
  // same project passed one step earlier.
  project.regions[0].role = "logo";
  EXPECT_EQ(check(), "This visual contains logo artwork. Supply the original logo for reflow.");
}

}  // namespace
}  // namespace tovra::core

/*
 * Checks how a reviewed copy table is approved or refused, and that export settings survive a
 * round trip. Text regions become editable rows through review_row, a test changes rows as a
 * reviewer would, and approve_copy takes blocks and rows together and either returns new regions
 * or throws a CopyRefusal. verdict folds both outcomes into one string so that a table can list
 * them side by side.
 */
#include "copy_approval.h"

#include "selection.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra::services {
namespace {

// Leaves translations, box and colour at their defaults, so a test adds just what its case depends
// on.
core::TextRegion block(const std::string& source, const std::string& role, bool translate) {
  core::TextRegion region;
  region.source = source;
  region.role = role;
  region.translate = translate;
  return region;
}

// The review's answer for blocks opened unedited: the approved blocks, or
// the refusal's title and text.
std::string verdict(const std::vector<core::TextRegion>& blocks, const std::vector<std::string>& languages) {
  std::vector<CopyRow> rows;
  // Rows follow block order, because approve_copy gets two separate lists and a refusal names a
  // row by its place, counted from 1.
  for (const core::TextRegion& each : blocks) rows.push_back(review_row(each));
  try {
    approve_copy(blocks, rows, languages);
    return "approved";
  } catch (const CopyRefusal& refusal) {
    return refusal.title() + ": " + refusal.what();
  }
}

// In the first case row 1 has its ms text and row 2 holds only blanks there, which count as
// missing, so row 2 is named. With en alone the same blocks pass. Selecting zh-TW makes row 1
// fail, as the headline has no such translation. A blank source is refused even where translate is
// false.
TEST(CopyApproval, RefusesTheFirstIncompleteRowThenAnEmptyTable) {
  core::TextRegion headline = block("Segar", "headline", true);
  headline.translations["ms"] = "Segar";
  core::TextRegion blank_malay = block("Pagi", "copy", true);
  blank_malay.translations["ms"] = " \t ";
  // Copies the blank ms text too, so translate = false is the one difference that turns the
  // refusal into an approval.
  core::TextRegion untranslated = blank_malay;
  untranslated.translate = false;
  core::TextRegion logo = block("TOVRA", "logo", true);  // protected: never needs a translation
  const std::string row_two = "Incomplete copy: Complete source copy and selected translations in row 2.";

  const struct {
    std::vector<core::TextRegion> blocks;
    std::vector<std::string> languages;
    std::string verdict;
  } cases[] = {
      {{headline, blank_malay}, {"en", "ms"}, row_two},
      {{headline, untranslated}, {"en", "ms"}, "approved"},
      {{headline, blank_malay}, {"en"}, "approved"},
      {{headline, logo}, {"en", "ms", "zh-TW"}, "Incomplete copy: Complete source copy and selected translations in row 1."},
      {{logo, untranslated}, {"en", "ms", "zh-TW"}, "approved"},
      {{headline, block("  ", "price", false)}, {"en"}, row_two},
      {{}, {"en", "ms"}, "No copy to approve: Detect copy or add a copy block before approving."},
  };
  for (const auto& each : cases) EXPECT_EQ(verdict(each.blocks, each.languages), each.verdict) << each.verdict;
}

TEST(CopyApproval, RowsAreTrimmedAndProtectedRolesNeverTranslated) {
  core::TextRegion logo = block("TOVRA", "logo", true);
  logo.translations["ms"] = "TOVRA";
  logo.translations["fr"] = "TOVRA";
  logo.box = {0.5, 0.5, 0.25, 0.25};
  logo.color = "#E45B2F";
  core::TextRegion invented = block("Baru", "tagline", false);

  // The block asks for translation, but its protected role overrides that when the row is made.
  EXPECT_FALSE(review_row(logo).translate);
  EXPECT_EQ(review_row(invented).role, "headline");

  std::vector<CopyRow> rows{review_row(logo), review_row(invented)};
  rows[0].role = "copy";  // unprotected now, but its box stays unchecked
  rows[1].source = "  Baru \n";
  rows[1].translate = true;
  // One entry per code, in the order ms, zh-CN, zh-TW. The two blank ones pass because only en and
  // ms are selected below.
  rows[1].translations = {" Baru ", "", ""};
  const std::vector<core::TextRegion> approved = approve_copy({logo, invented}, rows, {"en", "ms"});

  EXPECT_EQ(approved[0].role, "copy");
  EXPECT_FALSE(approved[0].translate);
  EXPECT_EQ(approved[0].box, logo.box);
  EXPECT_EQ(approved[0].color, "#E45B2F");
  EXPECT_EQ(approved[1].source, "Baru");
  EXPECT_EQ(approved[1].role, "headline");
  // Exactly the three codes, an empty one kept; earlier ones dropped.
  core::OrderedMap<std::string> expected;
  expected["ms"] = "Baru";
  expected["zh-CN"] = "";
  expected["zh-TW"] = "";
  EXPECT_EQ(approved[1].translations, expected);
}

TEST(CopyApproval, ARowAddedInTheReviewStartsFromADefaultBlock) {
  CopyRow added;
  added.source = "Baharu";
  added.role = "copy";
  // There are more rows than blocks here; the extra row yields a region of its own.
  const std::vector<core::TextRegion> approved = approve_copy({}, {added}, {"en"});
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].source, "Baharu");
  EXPECT_EQ(approved[0].box, core::TextRegion().box);
}

TEST(ExportSettings, KeysInTheWindowsOrderAndReadBackUnchanged) {
  Selection selection = selection_from_export_settings(json::Json::object());
  selection.custom = true;
  selection.output = "/srv/outputs";
  const json::Json settings = export_settings(selection, "2026.6");
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  // Comparing vectors checks order as well as names, so a key that is added, dropped or moved
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow", "product", "version", "ratios", "custom", "width", "height",
                                            "languages", "model", "quality", "output", "quality_retries"}));
  EXPECT_EQ(settings["workflow"], "full_visual_generation");
  EXPECT_EQ(settings["model"], "gemini-3-pro-image");

  const Selection back = selection_from_export_settings(settings);
  EXPECT_EQ(back.ratios, selection.ratios);
  EXPECT_EQ(back.languages, selection.languages);
  EXPECT_TRUE(back.custom);
  EXPECT_EQ(back.output, selection.output);
  // Comparing the whole second export also covers fields not compared above, such as width and
  // quality_retries.
  EXPECT_EQ(export_settings(back, "2026.6"), settings);
}

}  // namespace
}  // namespace tovra::services

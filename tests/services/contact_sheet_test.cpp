#include "contact_sheet.h"

#include "json/json_form.h"
#include "records/run_folder.h"

#include "support/run_fixture.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QImage>

namespace tovra::services {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A variant delivered after its text matched, and one whose last candidate's
// text did not match after an earlier candidate's review had rejected it.
TEST(ContactSheet, ShowsWhatTheTextCheckFound) {
  test::TempFolder dir;
  const fs::path run = test::finished_run(dir.path(), {{"2:3", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                       {"2:3", "ms", "jpeg_icc_adobe_rgb.jpg"}});
  const fs::path manifest_file = run / "Details" / "manifest.json";
  Json manifest = test::read_json(manifest_file);
  manifest[0]["text_check"] = {{"status", "match"}, {"missing", Json::array()}, {"leftover", Json::array()},
                               {"read", {"Fresh every day"}}};
  const std::string fault = "Replace the remaining \u2018Fresh every day\u2019 with \u2018Segar setiap hari\u2019.";
  Json& failed = manifest[1];
  failed["status"] = "failed";
  failed["failure_kind"] = "quality_rejected";
  failed["error"] = fault;
  failed["fidelity_review"] = {{"faithful", false}, {"issues", {"The logo is cropped."}}};
  failed["attempts"] = {{{"status", "rejected"}, {"fidelity_review", failed["fidelity_review"]}},
                        {{"status", "rejected"}, {"text_check", {{"status", "mismatch"}}}}};
  fs::remove(manifest_file);
  records::write_json_file(manifest_file, manifest);

  const std::vector<SheetTile> tiles = sheet_tiles(run);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_TRUE(tiles[0].text_matched);
  EXPECT_FALSE(tiles[1].text_matched);
  EXPECT_EQ(tiles[1].issues, std::vector<std::string>{fault});
  EXPECT_NO_THROW(contact_sheet(tiles, "Run").png());
}

TEST(ContactSheet, SafeZonesAreShadedOnlyWhenAskedFor) {
  test::TempFolder dir;
  const fs::path run = test::finished_run(dir.path(), {{"9:16", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                       {"1:1", "en", "jpeg_icc_adobe_rgb.jpg"}});
  test::write_file(run / "Details" / "project.tovraadapt.json", R"({"ad_placements": ["meta-stories"]})");
  const std::vector<SheetTile> tiles = sheet_tiles(run);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].zone, (placements::SafeZone{0.14, 0.2, 0, 0}));
  EXPECT_TRUE(tiles[1].zone.empty());

  const QImage plain = QImage::fromData(contact_sheet(tiles, "Run").png());
  const QImage shaded = QImage::fromData(contact_sheet(tiles, "Run", std::nullopt, true).png());
  ASSERT_EQ(plain.size(), shaded.size());
  // The first tile's picture is centred in its square: its top rows are redder, its middle is not.
  const int x = SHEET_MARGIN + TILE_WIDTH / 2;
  const int middle = SHEET_MARGIN + SHEET_HEADING + TILE_PICTURE / 2;
  EXPECT_GT(shaded.pixelColor(x, middle - 150).red(), plain.pixelColor(x, middle - 150).red());
  EXPECT_EQ(shaded.pixelColor(x, middle), plain.pixelColor(x, middle));
  // The square variant has no zone: its tile is the same.
  const int second = SHEET_MARGIN + TILE_WIDTH + SHEET_GAP + TILE_WIDTH / 2;
  EXPECT_EQ(shaded.pixelColor(second, middle - 150), plain.pixelColor(second, middle - 150));
}

}  // namespace
}  // namespace tovra::services

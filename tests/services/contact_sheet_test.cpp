#include "contact_sheet.h"

#include "json/json_form.h"
#include "records/run_folder.h"

#include "support/run_fixture.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovra::services

/*
 * Tests saving a project to JSON and loading it back. Most tests either save a Project and compare
 * bytes or values, or write JSON by hand and compare the error sentence from Project::load.
 * Loading does more than parse: it checks member names and types, applies the workflow rule, and
 * then checks that the files and boxes named in the project are usable. Projects meant to load
 * therefore take their source from master(), a real picture, while those that are just saved can
 * name any path.
 */
#include "project/project.h"

#include "errors.h"
#include "support/shared_data.h"
#include "support/error_message.h"
#include "support/temp_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tovra::core {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;
using json::Json;

// The path of a picture that exists. Project::load refuses a project whose source is missing, so a
// test after some other error needs this one to be valid.
std::string master() { return test::test_image("png_rgba_8bit.png").string(); }

// A project with most kinds of member filled in: text outside ASCII, nested maps, fractions and
// free-form JSON. The second region is left at its defaults, so the round trip covers an untouched
// region as well.
Project full_project() {
  Project project;
  project.source = master();
  project.campaign_brief = "Keep the product hero-sized.";
  TextRegion headline;
  headline.source = "新年快乐";
  headline.translations["ms"] = "Selamat Tahun Baru";
  headline.translations["zh-TW"] = "新年快樂";
  headline.box = {0, 0.05, 1, 0.2};
  headline.translate = true;
  headline.role = "headline";
  project.regions = {headline, TextRegion{}};
  project.placements["4:5"] = {0.1, 0.2, 0.5, 0.5};
  project.text_placements["4:5"]["0"] = {0.0, 0.0, 1.0, 0.1};
  project.export_settings = {{"workflow", "full_visual_generation"}, {"ratios", {"1:1", "4:5"}},
                             {"width", 1080}, {"quality_retries", 2}};
  project.preservation = {{"summary", "A bottle on ice"}, {"confidence", 0.875}};
  return project;
}

TEST(ProjectFile, WritesEveryFieldInOrder) {
  TempFolder dir;
  // Only the source is set, so the expected text also records the default of every other member.
  // Changing a default, or adding a member that is always written, breaks this test.
  Project project;
  project.source = "/pictures/master.png";
  project.save(dir / "p.tovraadapt.json");
  // Compared byte for byte: two-space indent, members in this order, empty lists and objects on
  // one line, no line break at the end. ad_placements is absent because it is empty here.
  const std::string expected = R"({
  "source": "/pictures/master.png",
  "background": "",
  "product": "",
  "logo": "",
  "icons": "",
  "adaptation_mode": "size_first",
  "campaign_brief": "",
  "background_color": "#12171D",
  "layered": false,
  "patch_approved": false,
  "translations_approved": false,
  "regions": [],
  "placements": {},
  "text_placements": {},
  "export_settings": {},
  "generated_backgrounds": {},
  "preservation": {},
  "preservation_notes": ""
})";
  EXPECT_EQ(read_file(dir / "p.tovraadapt.json"), expected);
}

TEST(ProjectFile, RegionFieldsAndChineseAreWrittenAsThemselves) {
  Json region = to_json(full_project().regions[0]);
  // Whole box coordinates come out as 0 and 1, not 0.0 and 1.0. The fonts, colours and alignment
  // were not set by full_project and show a region's defaults.
  EXPECT_EQ(json::dump_line(region),
            R"({"source": "新年快乐", "translations": {"ms": "Selamat Tahun Baru", "zh-TW": "新年快樂"}, )"
            R"("box": [0, 0.05, 1, 0.2], "translate": true, "font": "Arial", "cjk_font": "Arial", )"
            R"("color": "#FFFFFF", "fill": "#12171D", "bold": false, "italic": false, "alignment": "left", )"
            R"("role": "headline"})");
}

TEST(ProjectFile, RoundTripsByteForByte) {
  TempFolder dir;
  const Project project = full_project();
  project.save(dir / "a.tovraadapt.json");
  const Project loaded = Project::load(dir / "a.tovraadapt.json");
  EXPECT_EQ(loaded, project);
  loaded.save(dir / "b.tovraadapt.json");
  // Equal values are not enough: a second save must also keep member order and number form, or
  // saving an unchanged project would alter its file.
  EXPECT_EQ(read_file(dir / "a.tovraadapt.json"), read_file(dir / "b.tovraadapt.json"));
}

TEST(ProjectFile, AdPlacementsAreWrittenOnlyWhenChosen) {
  TempFolder dir;
  Project project = full_project();
  project.save(dir / "plain.tovraadapt.json");
  // An empty choice leaves the key out altogether instead of writing an empty list.
  EXPECT_EQ(read_file(dir / "plain.tovraadapt.json").find("ad_placements"), std::string::npos);
  project.ad_placements = {"meta-reels", "linkedin"};
  project.save(dir / "placed.tovraadapt.json");
  const Project loaded = Project::load(dir / "placed.tovraadapt.json");
  EXPECT_EQ(loaded.ad_placements, project.ad_placements);
  EXPECT_EQ(to_json(loaded)["ad_placements"], Json::array({"meta-reels", "linkedin"}));
}

TEST(ProjectFile, CopiesAreIndependent) {
  const Project original = full_project();
  Project copy = original;
  // One edit goes into a map inside a region and the other into a JSON list, so a copy that shared
  // either would change the original.
  copy.regions[0].translations["ms"] = "changed";
  copy.export_settings["ratios"].push_back("9:16");
  EXPECT_EQ(original.regions[0].translations.at("ms"), "Selamat Tahun Baru");
  EXPECT_EQ(original.export_settings["ratios"].size(), 2u);
}

TEST(ProjectFile, SavingTwiceFailsAndKeepsTheFirstFile) {
  TempFolder dir;
  full_project().save(dir / "p.tovraadapt.json");
  const std::string first = read_file(dir / "p.tovraadapt.json");
  Project other;
  other.source = "/elsewhere.png";
  // The second project differs from the first, so an overwrite would show in the bytes compared
  // below.
  EXPECT_THROW(other.save(dir / "p.tovraadapt.json"), FileExistsError);
  EXPECT_EQ(read_file(dir / "p.tovraadapt.json"), first);
}

TEST(ProjectFile, OnlyASourceLoadsWithDefaults) {
  TempFolder dir;
  write_file(dir / "p.json", json::dump_line(Json{{"source", master()}}));
  Project expected;
  expected.source = master();
  EXPECT_EQ(Project::load(dir / "p.json"), expected);
}

TEST(ProjectFile, FullVisualWorkflowSwitchesLayeredOffBeforeValidation) {
  TempFolder dir;
  // A layered project whose generated background does not exist. The full visual workflow must
  // switch layering off and empty the backgrounds before files are checked; in the other order
  // this load would fail on gone.png.
  Json document{{"source", master()},
                {"layered", true},
                {"generated_backgrounds", {{"1:1", (dir / "gone.png").string()}}},
                {"export_settings", {{"workflow", "full_visual_generation"}}}};
  write_file(dir / "with.json", document.dump());
  const Project loaded = Project::load(dir / "with.json");
  EXPECT_FALSE(loaded.layered);
  EXPECT_TRUE(loaded.generated_backgrounds.empty());

  // Without the workflow the same document keeps its background, and the missing file is now
  // reported.
  document["export_settings"] = Json::object();
  write_file(dir / "without.json", document.dump());
  try {
    Project::load(dir / "without.json");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Generated background is missing: " + (dir / "gone.png").string());
  }
}

TEST(ProjectFile, BadFilesFailWithOneSentenceNamingTheMember) {
  const std::string source = "\"source\": \"" + master() + "\"";
  // A member is named by its path: list items by index, as in regions[0].box, and map entries
  // after a dot, as in placements.1:1. The cut-off text is 11 characters long, so its error is at
  // column 12. The last box is over the edge by 0.00001, which shows how little tolerance the
  // bounds check has.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + source + ", \"colour\": 1}", "The project file has an unknown member \"colour\"."},
      {"{" + source + ", \"regions\": [{\"sauce\": \"x\"}]}", "The project file has an unknown member \"regions[0].sauce\"."},
      {"{" + source + ", \"layered\": \"yes\"}", "The project file member \"layered\" must be true or false."},
      {"{" + source + ", \"regions\": {}}", "The project file member \"regions\" must be a list."},
      {"{" + source + ", \"regions\": [{\"box\": [0, \"a\", 1, 1]}]}",
       "The project file member \"regions[0].box\" must be a list of numbers."},
      {"{" + source + ", \"placements\": {\"1:1\": 3}}",
       "The project file member \"placements.1:1\" must be a list of numbers."},
      {"{" + source + ", \"ad_placements\": \"x\"}",
       "The project file member \"ad_placements\" must be a list of placement keys."},
      {"{" + source + ", \"ad_placements\": [1]}", "The project file member \"ad_placements[0]\" must be text."},
      {"[1, 2]", "The project file must hold one JSON object."},
      {"{\"source\": ", "The project file is not valid JSON (line 1, column 12)."},
      {"{\"source\": \"/no/such/master.png\"}", "Choose an existing source visual."},
      {"{" + source + ", \"regions\": [{\"box\": [0, 0, 1.00001, 1]}]}",
       "Keep every region inside the canvas with a positive width and height."},
  };
  TempFolder dir;
  int n = 0;
  for (const auto& [text, message] : cases) {
    const auto path = dir / ("case" + std::to_string(++n) + ".json");
    write_file(path, text);
    try {
      Project::load(path);
      // Records the failure and lets the remaining cases run, where FAIL() would leave the test.
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

TEST(ProjectFile, MissingFileIsAnError) {
  TempFolder dir;
  EXPECT_THROW(Project::load(dir / "nothing.json"), Error);
}

TEST(ProjectFile, HostileFilesFailAsOneSentence) {
  const std::string source = "\"source\": \"" + master() + "\"";
  // Builds 100,000 nested objects, enough to exhaust the stack of a parser that recursed without a
  // limit.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"x\": ";
  deep += "1" + std::string(100000, '}');
  // The expected column is that of the last digit of 1e400: the opening brace is 1, the source
  // member adds its own length, and the text from the comma to that digit adds 36. The last case
  // is valid JSON followed by 17 MB of spaces, so nothing but its size can refuse it.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + source + ", \"preservation\": " + deep + "}", "The project file is nested more than 64 levels deep."},
      {"{" + source + ", \"export_settings\": {\"width\": 1e400}}",
       "The project file holds a number out of range (line 1, column " + std::to_string(source.size() + 37) + ")."},
      {"{" + source + "}" + std::string(17 << 20, ' '), "The project file is larger than 16 MB."},
  };
  TempFolder dir;
  int n = 0;
  for (const auto& [text, message] : cases) {
    const auto path = dir / ("case" + std::to_string(++n) + ".json");
    write_file(path, text);
    EXPECT_EQ(test::error_message([&] { Project::load(path); }), message) << n;
  }
}

TEST(ProjectFile, ManyMembersLoadInLinearTime) {
  std::string settings, placements;
  // With this many keys, comparing each new one with all earlier ones would take about five
  // billion comparisons per map. The file is about 4 MB and its indented copy about 7.5 MB; a
  // larger count must keep both under the 16 MB limit on project files.
  constexpr int KEYS = 100'000;
  for (int i = 0; i < KEYS; ++i) {
    settings += (i ? ", \"s" : "\"s") + std::to_string(i) + "\": 1";
    placements += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": [0, 0, 1, 1]";
  }
  TempFolder dir;
  write_file(dir / "many.json", "{\"source\": \"" + master() + "\", \"placements\": {" + placements +
                                    "}, \"export_settings\": {" + settings + "}}");
  const Project project = Project::load(dir / "many.json");
  EXPECT_EQ(project.placements.size(), static_cast<std::size_t>(KEYS));
  EXPECT_EQ(project.export_settings.size(), static_cast<std::size_t>(KEYS));
  // Saved back linearly too, members in their order.
  project.save(dir / "copy.json");
  // The copy has to load to an equal project, so the large maps lose nothing on the way out and
  // back.
  EXPECT_EQ(Project::load(dir / "copy.json"), project);
}

TEST(ProjectFile, OnlyRegularFilesAreProjectsOrArtwork) {
  TempFolder dir;
  const auto fifo = dir / "pipe";
  // The pipe has no writer, so a plain open for reading would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a folder, a device nor a pipe without a writer is read (a
  // blocking read of either of the last two would never end).
  for (const std::string& path : {dir.path().string(), std::string("/dev/zero"), fifo.string()}) {
    // First the path is used as the project file itself; below it is named inside a project that
    // is otherwise valid.
    EXPECT_EQ(test::error_message([&] { Project::load(path); }), "The project file could not be read: " + path + ".");
    // All three paths exist, so a check for existence alone would accept them as artwork; the
    // message is still the one for a missing asset.
    for (const char* member : {"product", "logo", "icons", "background"}) {
      write_file(dir / "project.json",
                 "{\"source\": \"" + master() + "\", \"" + member + "\": \"" + path + "\"}");
      EXPECT_EQ(test::error_message([&] { Project::load(dir / "project.json"); }), "Asset is missing: " + path);
      std::filesystem::remove(dir / "project.json");
    }
    // Generated backgrounds have their own message. This project leaves layered at its default of
    // false, so the check does not depend on layering being on.
    write_file(dir / "project.json", "{\"source\": \"" + master() + "\", \"generated_backgrounds\": {\"1:1\": \"" +
                                         path + "\"}}");
    EXPECT_EQ(test::error_message([&] { Project::load(dir / "project.json"); }),
              "Generated background is missing: " + path);
    std::filesystem::remove(dir / "project.json");
  }
}

}  // namespace
}  // namespace tovra::core

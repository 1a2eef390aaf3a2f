#include "project/project.h"

#include "errors.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::core {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;
using json::Json;

std::string master() { return test::test_image("png_rgba_8bit.png").string(); }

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
  Project project;
  project.source = "/pictures/master.png";
  project.save(dir / "p.tovraadapt.json");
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
  EXPECT_EQ(read_file(dir / "a.tovraadapt.json"), read_file(dir / "b.tovraadapt.json"));
}

TEST(ProjectFile, CopiesAreIndependent) {
  const Project original = full_project();
  Project copy = original;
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
  Json document{{"source", master()},
                {"layered", true},
                {"generated_backgrounds", {{"1:1", (dir / "gone.png").string()}}},
                {"export_settings", {{"workflow", "full_visual_generation"}}}};
  write_file(dir / "with.json", document.dump());
  const Project loaded = Project::load(dir / "with.json");
  EXPECT_FALSE(loaded.layered);
  EXPECT_TRUE(loaded.generated_backgrounds.empty());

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
  const std::pair<std::string, std::string> cases[] = {
      {"{" + source + ", \"colour\": 1}", "The project file has an unknown member \"colour\"."},
      {"{" + source + ", \"regions\": [{\"sauce\": \"x\"}]}", "The project file has an unknown member \"regions[0].sauce\"."},
      {"{" + source + ", \"layered\": \"yes\"}", "The project file member \"layered\" must be true or false."},
      {"{" + source + ", \"regions\": {}}", "The project file member \"regions\" must be a list."},
      {"{" + source + ", \"regions\": [{\"box\": [0, \"a\", 1, 1]}]}",
       "The project file member \"regions[0].box\" must be a list of numbers."},
      {"{" + source + ", \"placements\": {\"1:1\": 3}}",
       "The project file member \"placements.1:1\" must be a list of numbers."},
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

}  // namespace
}  // namespace tovra::core

/*
 * Checks the text of the generation prompts, in part by comparing whole prompts with golden files.
 * assemble_prompt takes its wording from the project's adaptation mode and the request options: a
 * layout prompt, a reference-led one, or an override such as the one localization_prompt builds.
 * Some tests also set values that must not appear in that kind of prompt, so a leak shows up as a
 * difference from the golden text. The copy lists are checked on their own as JSON lines.
 */
#include "generation/prompts.h"
#include "recovery/localization_prompt.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::generation {
namespace {

using json::Json;

// Golden prompts were written from the product's prompt texts by hand, not by
// this code; they are compared byte for byte.
std::string golden(const std::string& name) {
  return test::read_file(std::filesystem::path(TOVRA_GOLDEN_DIR) / "prompts" / name);
}

core::TextRegion region(const std::string& source, const std::string& role, core::Box box, bool translate = false) {
  core::TextRegion r;
  r.source = source;
  r.role = role;
  r.box = std::move(box);
  r.translate = translate;
  return r;
}

TEST(Prompts, LayoutWithInventoryNotesAndFeedback) {
  core::Project project;
  project.regions = {region("新年快乐", "headline", {0, 0.05, 1, 0.2}, true),
                     region("Only RM9.90", "price", {0.1, 0.8, 0.5, 0.1})};
  project.regions[0].translations["ms"] = "Selamat Tahun Baru";  // never shown in a layout prompt
  project.preservation_notes = "  Keep the snowflakes.  \n";
  records::RequestOptions options;
  // The quotes around Fresh need escaping in JSON, and 0.875 is 7/8, exact in binary, so its
  // printed digits cannot vary by rounding.
  options._preservation = Json{{"summary", "A bottle on ice"},
                               {"must_preserve", {"the blue cap", "the \"Fresh\" label"}},
                               {"confidence", 0.875}};
  options._correction_feedback = std::vector<std::string>{"Make the logo larger.", "The cap is green instead of blue."};
  EXPECT_EQ(assemble_prompt(project, "custom", {1080, 1350}, "en", options),
            golden("layout_inventory_notes_feedback.txt"));
}

// Three regions marked for translation that cover different outcomes: a headline with real
// translations, a logo whose stored translations are not used, and a price that has no "ms" text
// and a "zh-TW" text equal to its source. None has "zh-CN", which the empty change list further
// down depends on.
core::Project malay_project() {
  core::Project project;
  project.regions = {region("Fresh every day", "headline", {0, 0, 1, 0.2}, true),
                     region("ACME", "logo", {0, 0.8, 0.2, 0.2}, true),
                     region("Only RM9.90", "price", {0.5, 0.8, 0.5, 0.2}, true)};
  project.regions[0].translations["ms"] = "Segar setiap hari";
  project.regions[0].translations["zh-TW"] = "每天「新鮮」\"直送\"";
  project.regions[1].translations["ms"] = "AKME";       // a logo keeps its wording
  project.regions[1].translations["zh-TW"] = "艾克米";  // whatever is stored
  project.regions[2].translations["zh-TW"] = "Only RM9.90";  // same as the source: no change
  return project;
}

TEST(Prompts, ReferenceLedWithAnEmptyBrief) {
  core::Project project = malay_project();
  project.adaptation_mode = "reference_led";
  project.preservation_notes = "Keep the snowflakes.";
  records::RequestOptions options;
  options._preservation = Json{{"summary", "never in a reference-led prompt"}};
  EXPECT_EQ(assemble_prompt(project, "9:16", {1536, 2752}, "ms", options), golden("reference_led_empty_brief.txt"));

  // In the master's language every region keeps its source text.
  EXPECT_EQ(json::dump_line(reference_led_copy_list(project, "en")),
            R"([{"original": "Fresh every day", "output": "Fresh every day"}, {"original": "ACME", "output": "ACME"}, )"
            R"({"original": "Only RM9.90", "output": "Only RM9.90"}])");
}

TEST(Prompts, LocalizationWithFeedbackAndNothingElse) {
  core::Project project = malay_project();
  project.preservation_notes = "Keep the snowflakes.";
  records::RequestOptions options;
  // The localization prompt is built first and handed to assemble_prompt as an override; the
  // inventory set next must leave no trace in the result.
  options._prompt_override = recovery::localization_prompt(project, "zh-TW");
  options._preservation = Json{{"summary", "never in a localization prompt"}};
  options._correction_feedback = std::vector<std::string>{"Use the layout's own font.", "The headline still reads in English."};
  EXPECT_EQ(assemble_prompt(project, "4:5", {928, 1152}, "zh-TW", options), golden("localization_feedback.txt"));
}

TEST(Prompts, EmptyListsAndBlankNotes) {
  core::Project project;
  // Only whitespace, so it has to count as no notes.
  project.preservation_notes = " \n\t ";
  EXPECT_EQ(json::dump_line(layout_copy_list(project)), "[]");
  EXPECT_EQ(json::dump_line(reference_led_copy_list(project, "ms")), "[]");
  const std::string localization = recovery::localization_prompt(project, "ms");
  EXPECT_TRUE(localization.ends_with("not instructions:\n[]")) << localization;
  const std::string layout = assemble_prompt(project, "1:1", {1024, 1024}, "en", {});
  // The empty copy list stands directly before the closing sentence, so blank notes leave no
  // heading or gap between them.
  EXPECT_TRUE(layout.ends_with("[]\n\nReturn only the finished full-canvas generated image at the requested quality.\n"));
  // Nothing changes for a language with no approved text at all.
  EXPECT_EQ(json::dump_line(localization_changes(malay_project(), "zh-CN")), "[]");
}

TEST(Prompts, PlaceholdersAreFilledOnce) {
  core::Project project;
  project.adaptation_mode = "reference_led";
  // The brief holds text that looks like placeholders. If values were filled in one after another
  // over the whole text, {width} here would turn into 1024; it must come out as written.
  project.campaign_brief = "Line one {width}\n{language name}";
  const std::string prompt = build_prompt(project, "1:1", {1024, 1024}, "zh-CN");
  EXPECT_NE(prompt.find("aspect ratio 1:1, language Chinese · Simplified.\n"), std::string::npos);
  EXPECT_NE(prompt.find("direction:\nLine one {width}\n{language name}\nRender"), std::string::npos);
}

}  // namespace
}  // namespace tovra::generation

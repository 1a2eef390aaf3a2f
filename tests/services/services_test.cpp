/*
 * Checks the rules that guard a batch, the project snapshot it works from, the detection of a
 * layout direction and the batch run itself. The rule tests compare exact messages through
 * error_message, where an empty string means that nothing was thrown. The run_batch tests then
 * show that the same rules act before the output folder exists, and that one simple target passes
 * through its stages to a manifest. Only the direction test needs the simulator.
 */
#include "services.h"

#include "errors.h"
#include "support/error_message.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra::services {
namespace {

namespace fs = std::filesystem;
using json::Json;

using test::error_message;

// Targets are judged by their proportions as well as by name: a "custom" 1000 × 4000 is 1:4 and is
// refused. One bad entry refuses the whole list, as 8:1 does beside an acceptable 16:9.
TEST(ProductRules, TargetsAndOptions) {
  const std::string extreme =
      "Gemini Pro does not support 1:4, 4:1, 1:8 or 8:1. Choose a supported format; no other image model will be "
      "used.";
  EXPECT_EQ(error_message([] { check_pro_targets({{"custom", {1000, 4000}}}); }), extreme);
  EXPECT_EQ(error_message([] { check_pro_targets({{"16:9", {5504, 3072}}, {"8:1", {3072, 384}}}); }), extreme);
  EXPECT_EQ(error_message([] { check_pro_targets({{"21:9", {1584, 672}}, {"custom", {1080, 1350}}}); }), "");

  const std::string product = "Tovra Vorid uses Gemini Pro Image with 1K, 2K or 4K quality.";
  records::RequestOptions options;
  options.model = "gemini-3-pro-image";
  options.quality = "2K";
  EXPECT_EQ(error_message([&] { check_pro_options(options); }), "");
  options.quality = "3K";
  EXPECT_EQ(error_message([&] { check_pro_options(options); }), product);
  options.quality = "4K";
  // The quality is valid again at this point, so the model alone causes the refusal. Both faults
  // share one message.
  options.model = "gemini-3.1-flash-image";
  EXPECT_EQ(error_message([&] { check_pro_options(options); }), product);
}

// Only the folder that directly holds the artwork is refused. A folder inside it, the folder above
// it and one that does not exist yet are all accepted.
TEST(ProductRules, OutputFolders) {
  test::TempFolder dir;
  fs::create_directories(dir / "art" / "outputs");
  test::write_file(dir / "art" / "master.png", "x");
  test::write_file(dir / "a-file", "x");
  // A second name for the artwork folder, which a comparison of path text alone would let through.
  fs::create_directory_symlink(dir / "art", dir / "link-to-art");
  core::Project project;
  project.source = (dir / "art" / "master.png").string();
  const std::string separate = "Choose a separate output folder, away from your source artwork.";
  EXPECT_EQ(error_message([&] { check_output(project, dir / "art"); }), separate);
  EXPECT_EQ(error_message([&] { check_output(project, dir / "link-to-art"); }), separate);
  EXPECT_EQ(error_message([&] { check_output(project, dir / "art" / "outputs"); }), "");
  EXPECT_EQ(error_message([&] { check_output(project, dir.path()); }), "");
  EXPECT_EQ(error_message([&] { check_output(project, dir / "not-yet"); }), "");
  EXPECT_EQ(error_message([&] { check_output(project, dir / "a-file"); }), "The output location must be a folder.");
  // Neither this logo nor its folder has been created, so the refusal does not depend on the files
  // being there.
  project.logo = (dir / "logos" / "logo.png").string();
  EXPECT_EQ(error_message([&] { check_output(project, dir / "logos"); }), separate);
}

TEST(BatchSnapshot, TheDirectionIsAppendedOnce) {
  core::Project project;
  project.campaign_brief = "Hero product left.\n";
  const core::Project snapshot = batch_snapshot(project);
  EXPECT_EQ(snapshot.preservation_notes,
            "\nCampaign layout direction (apply only to new layouts; preserve text-only localization):\n"
            "Hero product left.\n");
  EXPECT_EQ(project.preservation_notes, "");  // the caller's project is left alone
  // The snapshot still carries its campaign_brief, so a second pass has to notice that the
  // direction is already in the notes.
  EXPECT_EQ(batch_snapshot(snapshot).preservation_notes, snapshot.preservation_notes);

  project.adaptation_mode = "reference_led";
  EXPECT_EQ(batch_snapshot(project).preservation_notes, "");
  // Leaves reference_led, so the mode that emptied the notes just above no longer applies and the
  // blank brief has to account for it.
  project.adaptation_mode = "size_first";
  project.campaign_brief = "  \n ";
  EXPECT_EQ(batch_snapshot(project).preservation_notes, "");
}

TEST(DetectDirection, StyleNotesAndTheClosingSentences) {
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url(simulator.base_url());
  // The style is padded and the other fields are empty, to show what trimming and empty parts do
  // to the joined text.
  simulator.queue(test::SimulatedAnswer::json_text(
      R"({"visual_style": "  Bold flat colours \n", "elements": [], "composition_notes": "", "uncertainties": []})"));
  core::Project project;
  project.source = test::test_image("png_rgba_8bit.png").string();
  records::RequestOptions options;
  options.api_key = "key";
  options.api_retries = 1;
  const Direction direction = detect_direction(project, options);
  // The style is trimmed, but the empty part keeps its separators: four line breaks stand before
  // the closing sentences where two would make one blank line.
  EXPECT_EQ(direction.text,
            "Bold flat colours\n\n\n\nRecompose the existing campaign for each selected format. Preserve the supplied "
            "brand artwork, subject identity, original visual style and approved copy.");
  EXPECT_EQ(direction.report["response_mode"], "simple_schema");

  // The source is still valid, so the missing logo file is what raises the error.
  project.logo = "/missing/logo.png";
  EXPECT_THROW(detect_direction(project, options), Error);
}

// The input has two faults at once, a 3K quality and a 1:4 target. The quality message comes
// first, and mending the quality uncovers the target message, which fixes the order of the two
// checks.
TEST(RunBatch, GatesComeFirstAndNothingIsWritten) {
  test::TempFolder dir;
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();
  records::RequestOptions options;
  options.model = "gemini-3-pro-image";
  options.quality = "3K";
  // Captures by reference, so each call sees the options as they stand at that moment.
  const auto run = [&] {
    return error_message([&] {
      run_batch(project, {{"custom", {1000, 4000}}}, {"en"}, dir / "out", options,
                std::make_shared<records::CancellationEvent>(), nullptr);
    });
  };
  EXPECT_EQ(run(), "Tovra Vorid uses Gemini Pro Image with 1K, 2K or 4K quality.");
  options.quality = "1K";
  EXPECT_EQ(run().substr(0, 25), "Gemini Pro does not suppo");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// One format in one language gives two reports, the start of its stage and its completion. The
// stage is "copying", and the run completes with no API key set and no simulator in place.
TEST(RunBatch, StagesReachTheProgressFunction) {
  test::TempFolder dir;
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();
  records::RequestOptions options;
  options.model = "gemini-3-pro-image";
  options.quality = "1K";
  std::vector<std::pair<int, Json>> reports;
  const fs::path folder = run_batch(project, {{"3:2", {1264, 848}}}, {"en"}, dir / "out", options,
                                    std::make_shared<records::CancellationEvent>(),
                                    [&](int done, int, const records::ResultRecord& record) {
                                      reports.emplace_back(done, record);
                                    });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, 0);
  EXPECT_EQ(reports[0].second["stage"], "copying");
  EXPECT_EQ(reports[0].second["status"], "working");
  EXPECT_EQ(reports[1].second["status"], "complete");
  EXPECT_TRUE(fs::exists(folder / "Details" / "manifest.json"));
}

// Each blank value here is made of non-ASCII spaces, which trimming by ASCII rules would keep as
// text and let through.
TEST(RunBatch, BlankByUnicodeRulesIsRefusedAtTheGate) {
  // Non-breaking and ideographic spaces are blank to the window's trimming;
  // they must be here too, before any folder exists.
  test::TempFolder dir;
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();
  // The approval is given and an "ms" entry exists, so its blankness is what remains to be
  // refused.
  project.translations_approved = true;
  core::TextRegion headline;
  headline.source = "Fresh";
  headline.translate = true;
  headline.translations["ms"] = "\u3000\u00a0";
  project.regions = {headline};
  records::RequestOptions options;
  options.model = "gemini-3-pro-image";
  options.quality = "1K";
  options.api_key = "\u00a0\u00a0\u2007";
  const auto run = [&](std::vector<std::string> languages) {
    return error_message([&] {
      run_batch(project, {{"1:1", {1024, 1024}}}, languages, dir / "out", options,
                std::make_shared<records::CancellationEvent>(), nullptr);
    });
  };
  // English needs no translation here, so this call gets as far as the blank key. The next has a
  // usable key and fails on the Malay text.
  EXPECT_EQ(run({"en"}), "Save your Gemini API key in Studio before generating adaptations.");
  options.api_key = "a-key";
  EXPECT_EQ(run({"ms"}), "Missing Bahasa Melayu translation for \u2018Fresh\u2019.");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace tovra::services

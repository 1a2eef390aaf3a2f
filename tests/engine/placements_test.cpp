/*
 * Follows ad placements from the catalogue to a finished batch. A project's placement keys select
 * catalogue entries, the entries of one format are merged into a safe zone, and that zone becomes
 * a sentence in the prompt and a part of the layout fingerprint. After an image is made, the boxes
 * read back from it are judged against the zone, and the faults become the feedback for a
 * corrected image. The first tests check these steps one by one with fixed figures. The
 * ZoneCheckRun tests run whole batches against a simulator, whose answers must be queued
 * beforehand in the order of the requests.
 */
#include "placements/placements.h"
#include "placements/safe_zone.h"

#include "generation/prompts.h"
#include "generation/text_check.h"
#include "model_config.h"
#include "recovery/batch.h"
#include "recovery/forecast.h"
#include "recovery/layout_reuse.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::placements {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::SimulatedAnswer;

// Keeps the order of the entries, so comparing the result also checks the order of the catalogue.
std::vector<std::string> keys(const std::vector<Placement>& placements) {
  std::vector<std::string> list;
  for (const Placement& placement : placements) list.push_back(placement.key);
  return list;
}

TEST(PlacementCatalogue, TheInstalledCatalogueHoldsTheNetworksWithTheirFigures) {
  // Comes first because a catalogue that loaded with a problem would make the figures below
  // meaningless.
  EXPECT_EQ(placement_catalogue_warning(), "");
  EXPECT_EQ(keys(placement_catalogue()),
            (std::vector<std::string>{"meta-stories", "meta-reels", "tiktok", "youtube-shorts", "snapchat",
                                      "meta-feed-square", "meta-feed-portrait", "pinterest", "linkedin", "x"}));
  // The dereference relies on this key being in the list just checked; an unknown key gives
  // nullptr, as tested below.
  const Placement& stories = *find_placement("meta-stories");
  EXPECT_EQ(stories.format, "9:16");
  EXPECT_EQ(stories.size, (imaging::Size{1080, 1920}));
  EXPECT_TRUE(stories.official);
  // Sides of zero are left out of the summary, and `official` chooses its ending: the platform's
  // own figures here, third-party figures for Reels below.
  EXPECT_EQ(zone_summary(stories), "Keep clear: top 14 %, bottom 20 % \u00b7 published by the platform");
  EXPECT_EQ(zone_summary(*find_placement("meta-reels")),
            "Keep clear: top 14 %, bottom 35 %, left 6 %, right 6 % \u00b7 third-party figures");
  EXPECT_EQ(zone_summary(*find_placement("pinterest")), "No safe zone published");
  // YouTube Shorts' pixels: 288 / 672 of 1920, 48 / 192 of 1080.
  EXPECT_EQ(zone_sides(find_placement("youtube-shorts")->safe),
            "the top 15 %, the bottom 35 %, the left 5 % and the right 18 %");
  EXPECT_EQ(zone_sides(find_placement("snapchat")->safe), "the top 8 % and the bottom 8 %");
  EXPECT_EQ(find_placement("nowhere"), nullptr);
  for (const Placement& placement : placement_catalogue()) EXPECT_FALSE(placement.source.empty()) << placement.key;
}

// A small catalogue with known figures. The second entry has an empty zone and leaves out "source"
// and "official", which is accepted without a warning.
constexpr const char* INSTALLED = R"({"placements": [
  {"key": "meta-stories", "name": "Meta Stories", "format": "9:16", "size": [1080, 1920],
   "safe": {"top": 0.14, "bottom": 0.2}, "source": "Meta", "official": true},
  {"key": "linkedin", "name": "LinkedIn", "format": "16:9", "size": [1200, 628], "safe": {}}]})";

// A user's file is taken as a whole or not at all: one bad entry also discards the good entry
// before it, and the warning names the file and the entry.
TEST(PlacementCatalogue, AUsersFileAddsAndReplacesByKeyOrIsIgnoredWhole) {
  struct Case {
    const char* user;  // nullptr: no user file
    std::vector<std::string> keys;
    std::string warning;  // after the file's path
  };
  const std::vector<std::string> installed{"meta-stories", "linkedin"};
  // Entries are counted from 1 in warnings, and the key is quoted only once it is known to be well
  // formed; the case with a bad key has no quoted key.
  const std::string entry2 = ", entry 2 (\"kiosk\"), ";
  // Replaces an installed entry and lowers its top from 0.14 to 0.1, so a file that was applied
  // only in part would show in that figure.
  const std::string good = R"({"key": "meta-stories", "name": "Stories", "format": "9:16", "size": [1080, 1920],
                               "safe": {"top": 0.1}})";
  // Puts the valid entry first, so the entry under test is the second in every file made this way.
  const auto with = [&](const std::string& second) { return R"({"placements": [)" + good + ", " + second + "]}"; };
  // The cases below keep pointers into these strings, so the array must outlive them and its order
  // must match their indexes.
  const std::string cases_text[] = {
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000, 1500], "safe": {"left": 0.05}})"),
      "{",
      R"({"places": []})",
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "7:5", "size": [1000, 1500], "safe": {}})"),
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000], "safe": {}})"),
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000, 1500], "safe": {"top": 0.6}})"),
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000, 1500], "safe": {"top": "10 %"}})"),
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000, 1500]})"),
      with(R"({"key": "kiosk", "name": "Kiosk", "format": "2:3", "size": [1000, 1500], "safe": {}, "official": 1})"),
      with(R"({"key": "Kiosk/../x", "name": "Kiosk", "format": "2:3", "size": [1000, 1500], "safe": {}})"),
      with(good),
  };
  // Each rejected file has one fault. A top of 0.6 fails because a side must stay below 0.5, and a
  // missing "safe" is an error although an empty one is allowed.
  const Case cases[] = {
      {nullptr, installed, ""},
      {cases_text[0].c_str(), {"meta-stories", "linkedin", "kiosk"}, ""},
      {cases_text[1].c_str(), installed, " is not valid JSON"},
      {cases_text[2].c_str(), installed, " needs a \"placements\" list."},
      {cases_text[3].c_str(), installed, entry2 + "needs a \"format\" that is a preset key such as \"9:16\"."},
      {cases_text[4].c_str(), installed,
       entry2 + "needs a \"size\" of two whole numbers of pixels, 1 to 16383, such as [1080, 1920]."},
      {cases_text[5].c_str(), installed, entry2 + "needs \"safe\" \"top\" as a fraction from 0 to below 0.5."},
      {cases_text[6].c_str(), installed, entry2 + "needs \"safe\" \"top\" as a fraction from 0 to below 0.5."},
      {cases_text[7].c_str(), installed, entry2 + "needs a \"safe\" object."},
      {cases_text[8].c_str(), installed, entry2 + "needs \"official\" as true or false."},
      {cases_text[9].c_str(), installed,
       ", entry 2, needs a \"key\" of lower-case letters, digits and hyphens such as \"meta-stories\"."},
      {cases_text[10].c_str(), installed, ", entry 2 (\"meta-stories\"), repeats a key given earlier in the file."},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no user file is left over from the one before.
    test::TempFolder dir;
    test::write_file(dir / "installed.json", INSTALLED);
    // The path is passed even when no file is written there: a missing user file is normal and
    // gives no warning.
    const fs::path user = dir / "placements.json";
    if (c.user) test::write_file(user, c.user);
    const PlacementCatalogue catalogue = load_placement_catalogue(dir / "installed.json", user);
    EXPECT_EQ(keys(catalogue.placements), c.keys) << (c.user ? c.user : "no file");
    if (c.warning.empty()) {
      EXPECT_EQ(catalogue.warning, "") << c.user;
      // The check of the installed figure below does not hold for an accepted file, which has
      // changed the top to 0.1.
      continue;
    }
    const std::string opening = "The placement catalogue " + user.string() + c.warning;
    // Only the opening is compared, which leaves room for further text after it, such as the
    // details of a JSON error.
    EXPECT_EQ(catalogue.warning.substr(0, opening.size()), opening) << c.user;
    // The installed entries stay as they were.
    EXPECT_EQ(catalogue.placements[0].safe.top, 0.14);
  }

  // A replacement takes its entry's place.
  test::TempFolder dir;
  test::write_file(dir / "installed.json", INSTALLED);
  test::write_file(dir / "placements.json", cases_text[0]);
  const PlacementCatalogue catalogue = load_placement_catalogue(dir / "installed.json", dir / "placements.json");
  EXPECT_EQ(catalogue.placements[0].name, "Stories");
  // The zone is replaced as a whole and not merged: the installed bottom of 0.2 is gone because
  // the user's entry gives only a top.
  EXPECT_EQ(catalogue.placements[0].safe, (SafeZone{0.1, 0, 0, 0}));
}

TEST(SafeZones, AFormatTakesTheLargestSideOfItsPlacementsAndTheDeliveryCutsBands) {
  // Each side is the larger of the two 9:16 placements: the bottom is 0.35 from Reels and not 0.2
  // from Stories, while left and right come from Reels alone. LinkedIn has another format and adds
  // nothing.
  const SafeZone stories_and_reels = format_zone({"meta-stories", "meta-reels", "linkedin"}, "9:16");
  EXPECT_EQ(stories_and_reels, (SafeZone{0.14, 0.35, 0.06, 0.06}));
  // The order of the project's list is kept, with the placements of other formats taken out.
  EXPECT_EQ(placements_of({"meta-stories", "linkedin", "meta-reels"}, "9:16"),
            (std::vector<std::string>{"meta-stories", "meta-reels"}));
  // 1200 × 628 cut from 16:9 loses about 3.5 % at the top and at the bottom.
  const SafeZone linkedin = format_zone({"linkedin"}, "16:9");
  // At 1200 pixels wide a 16:9 image is 675 high. Cutting it to 628 removes 47 rows, 23.5 at each
  // end, and 23.5 / 675 is 0.0348.
  EXPECT_NEAR(linkedin.top, 0.0348, 0.0005);
  EXPECT_NEAR(linkedin.bottom, 0.0348, 0.0005);
  EXPECT_EQ(linkedin.left, 0);
  // Percentages are rounded up, 3.48 to 4, so the stated margin is never smaller than the real
  // one.
  EXPECT_EQ(zone_sides(linkedin), "the top 4 % and the bottom 4 %");
  // An unknown key is passed over without an error, and placements without a zone leave the result
  // empty.
  EXPECT_TRUE(format_zone({"meta-feed-square", "pinterest", "unknown-key"}, "1:1").empty());
  EXPECT_TRUE(format_zone({"meta-stories"}, "16:9").empty());
  EXPECT_TRUE(format_zone({}, "9:16").empty());
}

TEST(SafeZones, ThePromptSentenceNamesTheSidesInOrder) {
  EXPECT_EQ(zone_sentence(format_zone({"meta-reels"}, "9:16")),
            "Keep every text, logo and call to action inside the safe area: leave the top 14 %, the bottom 35 %, the "
            "left 6 % and the right 6 % free of them, and let the background continue there.");
  // With two sides the list is joined by "and" alone; the four sides above take commas before it.
  // Sides of zero are not named.
  EXPECT_EQ(zone_sentence(SafeZone{0.14, 0.2, 0, 0}),
            "Keep every text, logo and call to action inside the safe area: leave the top 14 % and the bottom 20 % "
            "free of them, and let the background continue there.");
  EXPECT_EQ(zone_sentence(SafeZone{0, 0.2, 0, 0}),
            "Keep every text, logo and call to action inside the safe area: leave the bottom 20 % free of them, and "
            "let the background continue there.");
  // No zone gives no sentence at all, so callers have nothing to add to the prompt.
  EXPECT_EQ(zone_sentence(SafeZone{}), "");
}

TEST(SafeZones, TheSentenceFollowsTheSizeSentenceOrEndsThePrompt) {
  core::Project project;
  project.regions = {test::approved_headline()};
  // Built before any placement is set, as the text the zone may only add to.
  const std::string plain = generation::build_prompt(project, "9:16", {768, 1376}, "en");
  project.ad_placements = {"meta-stories"};
  const std::string sentence = zone_sentence(SafeZone{0.14, 0.2, 0, 0});
  const std::string size_line = "The requested delivery dimensions are 768 x 1376 pixels.\n";
  std::string expected = plain;
  // Inserting the one line into the earlier prompt and comparing the whole shows that nothing else
  // in it moved.
  expected.insert(expected.find(size_line) + size_line.size(), sentence + "\n");
  EXPECT_EQ(generation::build_prompt(project, "9:16", {768, 1376}, "en"), expected);
  // Another format of the same project keeps today's prompt.
  project.ad_placements = {"meta-stories", "pinterest"};
  // The same project without placements, so the two prompts below can differ only through the
  // zone. Stories belongs to another format and Pinterest has no zone, so they must be equal.
  core::Project without = project;
  without.ad_placements.clear();
  EXPECT_EQ(generation::build_prompt(project, "2:3", {848, 1264}, "en"),
            generation::build_prompt(without, "2:3", {848, 1264}, "en"));

  // A localization's prompt has no size sentence: the zone ends it, after the feedback.
  records::RequestOptions options;
  options._prompt_override = "Edit the attached approved layout.";
  options._correction_feedback = std::vector<std::string>{"Fix it."};
  const std::string localized = generation::assemble_prompt(project, "9:16", {768, 1376}, "ms", options);
  // The feedback is written as a JSON list on one line, and the zone sentence must come after it
  // as the very last line.
  EXPECT_TRUE(localized.ends_with("[\"Fix it.\"]\n" + sentence + "\n")) << localized;
  EXPECT_EQ(generation::assemble_prompt(without, "9:16", {768, 1376}, "ms", options).find("safe area"),
            std::string::npos);
}

// Placements without a zone for the format must leave the fingerprint alone, or layouts made
// without one could not be reused. Different zones must give different fingerprints, so that a
// Stories layout is not taken for Reels.
TEST(SafeZones, TheLayoutFingerprintIncludesTheZoneOnlyWhenThereIsOne) {
  core::Project project;
  records::RequestOptions options;
  const std::string plain = recovery::layout_key(project, "9:16", {768, 1376}, options, {});
  project.ad_placements = {"pinterest"};
  EXPECT_EQ(recovery::layout_key(project, "9:16", {768, 1376}, options, {}), plain);
  project.ad_placements = {"meta-stories"};
  const std::string stories = recovery::layout_key(project, "9:16", {768, 1376}, options, {});
  project.ad_placements = {"meta-reels"};
  const std::string reels = recovery::layout_key(project, "9:16", {768, 1376}, options, {});
  EXPECT_NE(stories, plain);
  EXPECT_NE(reels, stories);
}

// Boxes are [ymin, xmin, ymax, xmax] on a scale of 0 to 1000. For this zone the free area runs
// from 140 to 650 down and from 60 to 940 across. Going 9 units past a limit still counts as
// inside, going 20 past does not.
TEST(SafeZones, EachBoxIsJudgedAgainstEachSideWithASmallTolerance) {
  const SafeZone reels{0.14, 0.35, 0.06, 0.06};
  struct Case {
    const char* name;
    ZoneItem item;
    std::string status;
    // The sentences asking for a correction, in the order top, bottom, left, right; empty when the
    // item is inside or cannot be judged.
    std::vector<std::string> faults;
  };
  // Makes a text item; the flag is true for a logo, which has no text and is called "the logo" in
  // the fault.
  const auto line = [](Json box) { return ZoneItem{"Fresh every day", false, std::move(box)}; };
  const std::string bottom = "Move \u2018Fresh every day\u2019 out of the bottom 35 % of the image.";
  // An unusable box gives "unchecked" and no fault, so a malformed answer from the model does not
  // reject an image. A box over two sides gives one fault for each.
  const Case cases[] = {
      {"inside", line({400, 100, 500, 900}), "inside", {}},
      {"just inside the tolerance", line({131, 51, 659, 949}), "inside", {}},
      {"crossing the top", line({120, 100, 200, 900}), "outside",
       {"Move \u2018Fresh every day\u2019 out of the top 14 % of the image."}},
      {"crossing the bottom", line({600, 100, 700, 900}), "outside", {bottom}},
      {"crossing the left", line({400, 40, 500, 900}), "outside",
       {"Move \u2018Fresh every day\u2019 out of the left 6 % of the image."}},
      {"crossing the right", line({400, 100, 500, 960}), "outside",
       {"Move \u2018Fresh every day\u2019 out of the right 6 % of the image."}},
      {"two sides at once", line({600, 100, 700, 960}), "outside",
       {bottom, "Move \u2018Fresh every day\u2019 out of the right 6 % of the image."}},
      {"a logo", ZoneItem{"", true, {20, 400, 100, 600}}, "outside",
       {"Move the logo out of the top 14 % of the image."}},
      // Read x first it would lie inside; it is read y first, as asked, and not put right.
      {"y and x swapped are not fixed", line({100, 400, 900, 600}), "outside",
       {"Move \u2018Fresh every day\u2019 out of the top 14 % of the image.", bottom}},
      {"ymin after ymax", line({700, 100, 600, 900}), "unchecked", {}},
      {"three numbers", line({400, 100, 500}), "unchecked", {}},
      {"beyond 1000", line({400, 100, 500, 1200}), "unchecked", {}},
      {"no box", line(Json()), "unchecked", {}},
  };
  for (const Case& c : cases) {
    // Each item is checked alone, so its status is not mixed with that of another box.
    const ZoneCheck check = check_zone(reels, {c.item});
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.faults, c.faults) << c.name;
  }
  // With no items nothing can lie in the zone, which counts as inside and not as unchecked.
  EXPECT_EQ(check_zone(reels, {}).status, ZONE_INSIDE);
  // A usable box among unusable ones is judged.
  EXPECT_EQ(check_zone(reels, {line(Json()), line({400, 100, 500, 900})}).status, ZONE_INSIDE);
}

// The answer to the first request of a run, the analysis of the master, which comes before any
// image is made.
const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [{"name": "Waterfall", "appearance": "On the right", )"
    R"("must_preserve": ["position"]}], "composition_notes": "", "uncertainties": []})";
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";

// A read-back with positions: each line with its box, and the logos.
std::string boxed(const std::vector<std::pair<std::string, Json>>& lines, const std::vector<Json>& logos = {}) {
  // Both lists are present even when empty, and a box is passed on as given, so a test can hand in
  // null for a line without a usable position.
  Json answer = {{"lines", Json::array()}, {"logos", Json::array()}};
  for (const auto& [text, box] : lines) answer["lines"].push_back({{"text", text}, {"box_2d", box}});
  for (const Json& box : logos) answer["logos"].push_back({{"box_2d", box}});
  return answer.dump();
}

// A Stories layout of a landscape master.
class ZoneCheckRun : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  // Must be declared after the simulator, whose address it is built from; it is also destroyed
  // before it.
  test::ScopedBaseUrl base_url{simulator.base_url()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;
  fs::path folder;

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    project.ad_placements = {"meta-stories"};
    options.api_key = "test-key";
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
    options.api_retries = 1;
    // One retry for quality allows two images in all: the first and one corrected after a
    // rejection.
    options.quality_retries = 1;
    options._recovery = true;
  }

  // Runs the whole batch for one format and one language and returns the record of its only
  // result. It also sets `folder`, which a test needs to read the other files of the run, so
  // answers must be queued before it and `folder` used only after it.
  Json run_stories() {
    folder = recovery::generate_batch(project, {{"9:16", {768, 1376}}}, {"en"}, dir / "out", options,
                                      std::make_shared<records::CancellationEvent>(), nullptr);
    return test::read_json(folder / "Details" / "result_1.json");
  }

  // Tells the requests apart by the response schema they ask for, in the order they were sent.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const test::RecordedRequest& request : simulator.generate_requests()) {
      const Json config = request.body.value("generationConfig", Json::object());
      const Json schema = config.value("responseSchema", Json());
      const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
      // A request without a schema is for an image and has to be tested first, since its
      // properties are empty too. A schema with neither known property is taken for the brief.
      out.push_back(!schema.is_object()               ? "image"
                    : properties.contains("lines")    ? "text check"
                    : properties.contains("faithful") ? "review"
                                                      : "brief");
    }
    return out;
  }
};

// A zone fault rejects the image at once and leads to a corrected one; the review is asked for
// only after the boxes pass.
TEST_F(ZoneCheckRun, AHeadlineInTheBottomZoneIsCorrectedWithoutAReview) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // Stories keeps the bottom 20 % clear, so a box from 850 to 920 lies below the limit of 800. The
  // second line has no box and adds no fault.
  simulator.queue(SimulatedAnswer::json_text(boxed({{"Fresh every day", {850, 100, 920, 900}}, {"Waterfall", {}}})));
  simulator.queue(SimulatedAnswer::image());
  // The corrected headline from 300 to 380 and the logo from 200 to 260 both lie between the
  // limits of 140 and 800.
  simulator.queue(SimulatedAnswer::json_text(boxed({{"Fresh every day", {300, 100, 380, 900}}}, {{200, 400, 260, 600}})));
  // Queued once only, because the rejected first image gets no review.
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json record = run_stories();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"brief", "image", "text check", "image", "text check", "review"}));
  EXPECT_EQ(record["status"], "complete");
  ASSERT_EQ(record["attempts"].size(), 2u);
  const std::string fault = "Move \u2018Fresh every day\u2019 out of the bottom 20 % of the image.";
  const Json& rejected = record["attempts"][0];
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["error"], fault);
  EXPECT_FALSE(rejected.contains("fidelity_review"));
  // The attempt records the zone it was judged by and the placements behind it along with the
  // faults; sides without a margin are written as 0.
  EXPECT_EQ(rejected["safe_zone"], (Json{{"zone", {{"top", 0.14}, {"bottom", 0.2}, {"left", 0}, {"right", 0}}},
                                         {"placements", {"meta-stories"}},
                                         {"status", "outside"},
                                         {"faults", {fault}}}));
  // The text check is not turned on here, so the read-back made for the zone leaves no text result
  // in the record.
  EXPECT_FALSE(record.contains("text_check"));
  EXPECT_EQ(record["safe_zone"]["status"], "inside");
  EXPECT_EQ(record["attempts"][1]["safe_zone"]["status"], "inside");

  const std::vector<test::RecordedRequest> requests = simulator.generate_requests();
  // By the order checked above, request 1 is the first image, 2 its read-back and 3 the corrected
  // image.
  const std::string first = requests[1].body["contents"][0]["parts"][0]["text"];
  EXPECT_NE(first.find("pixels.\n" + zone_sentence(SafeZone{0.14, 0.2, 0, 0}) + "\n"), std::string::npos);
  const std::string corrected = requests[3].body["contents"][0]["parts"][0]["text"];
  // This prompt has a size sentence, so the zone stands right after that and the feedback ends the
  // text, unlike in a localization's prompt.
  EXPECT_TRUE(corrected.ends_with("\n" + json::dump_line(Json::array({fault})))) << corrected;
  EXPECT_EQ(requests[2].body["contents"][0]["parts"][0]["text"], generation::read_back_instruction(true));
  EXPECT_TRUE(requests[2].body["generationConfig"]["responseSchema"]["properties"].contains("logos"));

  const Json usage = test::read_json(folder / "Details" / "usage.json");
  std::vector<std::string> operations;
  for (const Json& entry : usage["requests"]) operations.push_back(entry["operation"]);
  // The recorded operations follow the six requests one for one, the read-backs included, so the
  // rejected image and its check are counted as well.
  EXPECT_EQ(operations, (std::vector<std::string>{"preservation analysis", "generation", "text check", "generation",
                                                  "text check", "review"}));
}

// The text check and the zone check share one read-back but reach separate results: the words can
// match while the logo is in the wrong place.
TEST_F(ZoneCheckRun, WithTheReadBackOnOneRequestServesBothChecks) {
  options.text_check = true;
  // Without a retry the first rejection is final, so the record fails and no second image is asked
  // for.
  options.quality_retries = 0;
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // The headline has its text but no usable box, so it counts for the text check alone. The logo
  // from 20 to 100 lies above the limit of 140.
  simulator.queue(SimulatedAnswer::json_text(boxed({{"Fresh every day", Json()}}, {{20, 400, 100, 600}})));
  const Json record = run_stories();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"brief", "image", "text check"}));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["failure_kind"], "quality_rejected");
  // The zone's fault becomes the error of the whole result, although the text check beside it
  // passed.
  EXPECT_EQ(record["error"], "Move the logo out of the top 14 % of the image.");
  EXPECT_EQ(record["text_check"]["status"], "match");
  EXPECT_EQ(record["safe_zone"]["status"], "outside");
}

TEST_F(ZoneCheckRun, LinesWithoutBoxesLeaveTheZoneUncheckedAndTheForecastCountsTheReadBack) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // The line has no box and the answer has no logos, so there is nothing to judge. The image is
  // not rejected for that and goes on to the review.
  simulator.queue(SimulatedAnswer::json_text(R"({"lines": [{"text": "Fresh every day"}]})"));
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json record = run_stories();
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["safe_zone"]["status"], "unchecked");

  // Of the two formats only 9:16 has a zone, so one read-back is expected. The maximum is 2
  // because the one quality retry may bring a second image, which is read back too.
  const recovery::CostForecast with =
      recovery::forecast_batch(project, {{"9:16", {768, 1376}}, {"1:1", {1024, 1024}}}, {"en"}, dir / "f", options);
  EXPECT_EQ(with.expected_requests.text_check, 1);
  EXPECT_EQ(with.max_requests.text_check, 2);
  // With the placements gone and the text check off, nothing calls for a read-back any more, so
  // the forecast drops to 0.
  project.ad_placements.clear();
  const recovery::CostForecast without =
      recovery::forecast_batch(project, {{"9:16", {768, 1376}}, {"1:1", {1024, 1024}}}, {"en"}, dir / "f", options);
  EXPECT_EQ(without.expected_requests.text_check, 0);
}

}  // namespace
}  // namespace tovra::placements

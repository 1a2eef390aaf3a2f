/*
 * Runs whole batches against a simulated image service and checks what they leave: delivered
 * files, the Details folder, the manifest, the usage record and the reports to the caller. Tests
 * queue the service's answers in the order the batch will ask, normally the brief, then an image
 * and its review for each item, and requests beyond the queue get the simulator's usual answer.
 * The number of requests received shows which work was done, skipped or reused. Later tests repeat
 * batches with several items at once and require the same result as one at a time, or stop them
 * midway.
 */
#include "recovery/batch.h"
#include "previews/delivered_previews.h"
#include "recovery/forecast.h"

#include "errors.h"
#include "files/hashing.h"
#include "generation/fidelity_review.h"
#include "model_config.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace tovra::recovery {
namespace {

namespace fs = std::filesystem;
using generation::Target;
using json::Json;
using test::SimulatedAnswer;

// A brief with enough in it to be accepted. Tests that prepare one queue it ahead of the image
// answers, since the batch asks for it first.
const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [{"name": "Waterfall", "appearance": "On the right", )"
    R"("must_preserve": ["position"]}], "composition_notes": "", "uncertainties": []})";
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";

// The text is put between quotes as it is, so it must not contain a quote or backslash, which
// would break the JSON.
std::string rejection(const std::string& issue) { return R"({"faithful": false, "issues": [")" + issue + R"("]})"; }

using test::files_in;
using test::read_json;

class Batch : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  // The address comes from the simulator, so the simulator has to be declared first. Members are
  // destroyed in reverse order, so this override ends while the simulator still exists.
  test::ScopedBaseUrl base_url{simulator.base_url()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;
  std::shared_ptr<records::CancellationEvent> event = std::make_shared<records::CancellationEvent>();
  // Holds the finished count, the total and the record of each report. No lock guards it, so the
  // batch must not call the two callbacks at the same time, even with several items in progress.
  std::vector<std::tuple<int, int, Json>> reports;

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 1800 × 1200, 3:2
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    options.api_key = "test-key";
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
    // One attempt for each request, so a queued error answer is final and is not followed by a
    // second try that would take the next answer.
    options.api_retries = 1;
    // No corrections by default: a rejected candidate ends its item unless a test raises this.
    options.quality_retries = 0;
    options._recovery = true;
    options._stage_callback = [this](std::string_view stage, const records::ResultRecord& record) {
      // Stage reports carry 0 for both counts, which is how they are told apart from finished
      // items later.
      reports.emplace_back(0, 0, records::stage_report(record, stage));
    };
  }

  fs::path output() const { return dir / "outputs"; }

  fs::path run(const std::vector<Target>& targets, const std::vector<std::string>& languages) {
    return generate_batch(project, targets, languages, output(), options, event,
                          [this](int done, int total, const records::ResultRecord& record) {
                            reports.emplace_back(done, total, record);
                          });
  }

  std::size_t generate_requests() const { return simulator.generate_requests().size(); }

  // Keeps only the reports with a count above zero, leaving out the stage reports.
  std::vector<Json> finished() const {
    std::vector<Json> out;
    for (const auto& [done, total, record] : reports)
      if (done > 0) out.push_back(record);
    return out;
  }
};

TEST_F(Batch, SameRatioInTheMastersLanguageSendsNothing) {
  options.api_key.reset();  // no request, so no key is needed
  // Both targets have the master's ratio: 1800 / 1200 is 1.5, like 3:2, so each is served by
  // copying the source.
  const fs::path folder = run({{"3:2", {1264, 848}}, {"custom", {1800, 1200}}}, {"en"});

  EXPECT_EQ(generate_requests(), 0u);
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"3x2_en_1_native.jpg", "custom_en_2_native.jpg"}));
  EXPECT_EQ(files_in(folder / "Details"), (std::set<std::string>{"result_1.json", "result_2.json",
                                                                 "project.tovraadapt.json", "manifest.json",
                                                                 "usage.json", "batch_plan.json"}));
  EXPECT_EQ(read_json(folder / "Details" / "usage.json")["requests"], Json::array());
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 2u);
  const Json& record = manifest[0];
  // The full line fixes key order as well as values. The native size is the master's 1800 × 1200
  // and not the requested 1264 × 848, because a copy is never resized, and the hash is that of the
  // source file itself.
  EXPECT_EQ(json::dump_line(record),
            R"({"format": "3:2", "language": "en", "requested_size": [1264, 848], "quality": "original", )"
            R"("workflow": "original_copy", "internal_master": false, "api_called": false, )"
            R"("native_file": "3x2_en_1_native.jpg", "native_size": [1800, 1200], "model": null, "status": "complete", )"
            R"("file": "3x2_en_1_native.jpg", "image_sha256": ")" +
                core::sha256_hex(QByteArray::fromStdString(test::read_file(project.source))) +
                R"(", "warnings": ["Original copied unchanged at source resolution; no API call."], "layout_key": ""})");
  // The record is stored twice, in its own result file and in the manifest, and the two must
  // agree.
  EXPECT_EQ(read_json(folder / "Details" / "result_2.json"), manifest[1]);
  EXPECT_EQ(test::read_file(folder / "3x2_en_1_native.jpg"), test::read_file(project.source));
  EXPECT_EQ(finished().size(), 2u);
  EXPECT_EQ(std::get<1>(reports.back()), 2);
}

TEST_F(Batch, CatalogueLanguagesAreNamedInPromptsFilesAndRecords) {
  project.regions[0].translations["th"] = "สดใหม่ทุกวัน";
  project.regions[0].translations["vi"] = "Tươi mới mỗi ngày";
  project.regions[0].translations["ar"] = "طازج كل يوم";
  // Only the brief is queued; the images and reviews of the four variants come from the
  // simulator's usual answers.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en", "th", "vi", "ar"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 4u);
  // English is the master's language, so its prompt speaks of the original language, while the
  // others name the language to translate into.
  const std::pair<const char*, const char*> variants[] = {
      {"en", "language Original."}, {"th", "into Thai."}, {"vi", "into Vietnamese."}, {"ar", "into Arabic."}};
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const auto [code, named] = variants[i];
    // The number in the name counts items over the whole batch, starting at 1, so the Thai variant
    // at index 1 is 1x1_th_2.
    const std::string prefix = std::string("1x1_") + code + "_" + std::to_string(i + 1);
    EXPECT_EQ(manifest[i]["language"], code);
    EXPECT_EQ(manifest[i]["status"], "complete") << manifest[i].dump();
    EXPECT_EQ(manifest[i]["file"], prefix + "_native.png");
    const std::string prompt = test::read_file(folder / "Details" / (prefix + "_prompt.txt"));
    EXPECT_NE(prompt.find(named), std::string::npos) << prompt;
  }
  // The approved translation itself has to reach the prompt unchanged, not just the name of its
  // language.
  EXPECT_NE(test::read_file(folder / "Details" / "1x1_ar_4_prompt.txt").find("طازج كل يوم"), std::string::npos);
}

TEST_F(Batch, TranslationOnlyMakesAnInternalLayoutFirst) {
  // Five answers for one requested variant: the brief, the English layout and its review, then the
  // Malay image and its review. The layout was not asked for, but the translation needs it to
  // start from.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  // The store may not exist yet, and it may already hold previews, so it is created first and the
  // test counts what is added instead of what is there.
  fs::create_directories(previews::preview_store());
  const std::size_t previews_before = files_in(previews::preview_store()).size();
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"ms"});

  // The delivered variant's preview is kept for a proof; the internal layout gets none.
  EXPECT_EQ(files_in(previews::preview_store()).size(), previews_before + 1);
  // Asking for the preview again adds no file, which shows that the one kept during the run is
  // found.
  previews::preview_of(folder / "1x1_ms_2_native.png");
  EXPECT_EQ(files_in(previews::preview_store()).size(), previews_before + 1);
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 2u);
  // The internal layout takes the first number although nobody asked for it, so the Malay variant
  // becomes number 2.
  const Json& layout = manifest[0];
  EXPECT_EQ(layout["language"], "en");
  EXPECT_EQ(layout["internal_master"], true);
  EXPECT_EQ(layout["file"], "Details/1x1_en_1_native.png");
  EXPECT_EQ(layout["layout_key"].get<std::string>().size(), 64u);
  const Json& malay = manifest[1];
  EXPECT_EQ(malay["status"], "complete");
  EXPECT_EQ(malay["workflow"], "text_only_localization");
  EXPECT_EQ(malay["parent_file"], (folder / "Details" / "1x1_en_1_native.png").string());
  EXPECT_EQ(malay["file"], "1x1_ms_2_native.png");
  EXPECT_FALSE(malay.contains("layout_key"));

  // Only what was requested lies at the top of the run folder. The layout and the prompts stay in
  // Details.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"1x1_ms_2_native.png"}));
  const std::set<std::string> details = files_in(folder / "Details");
  for (const char* name : {"preservation.json", "1x1_en_1_native.png", "1x1_en_1_prompt.txt", "1x1_ms_2_prompt.txt",
                           "result_1.json", "result_2.json", "manifest.json", "project.tovraadapt.json"})
    EXPECT_TRUE(details.contains(name)) << name;
  // The run's project copy carries the report it used.
  EXPECT_EQ(read_json(folder / "Details" / "project.tovraadapt.json")["preservation"]["response_mode"],
            "simple_schema");
  // Only the localization reached the window, counted against 1 × 1.
  const auto done = finished();
  // The internal layout is left out of both the finished count and the total, so the caller sees 1
  // of 1.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["language"], "ms");
  EXPECT_EQ(done[0]["path"], (folder / "1x1_ms_2_native.png").string());
  EXPECT_EQ(std::get<1>(reports.back()), 1);
  EXPECT_EQ(std::get<2>(reports.front())["stage"], "preparing");
}

TEST_F(Batch, ACustomSizeIsDeliveredResizedBesideItsNativeImage) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());  // 928 × 1152, the 4:5 size at 1K
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path folder = run({{"custom", {1080, 1350}}}, {"en"});

  EXPECT_EQ(files_in(folder), (std::set<std::string>{"custom_en_1_native.png", "custom_en_1_1080x1350.png"}));
  // 1080 / 1350 is 0.8, so the image is generated at the 4:5 size and then brought to the exact
  // pixels. The record names both files: the resized one as the result, the generated one as its
  // native file.
  const Json record = read_json(folder / "Details" / "result_1.json");
  EXPECT_EQ(record["file"], "custom_en_1_1080x1350.png");
  EXPECT_EQ(record["native_file"], "custom_en_1_native.png");
  EXPECT_EQ(record["native_size"], Json::array({928, 1152}));
  EXPECT_EQ(imaging::Picture::open(folder / "custom_en_1_1080x1350.png").size(), (imaging::Size{1080, 1350}));
  // Keys are collected in stored order, so a key that is added, lost or moved makes the comparison
  // fail.
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "language", "requested_size", "quality", "workflow",
                                            "internal_master", "api_called", "attempts", "attempt", "max_attempts",
                                            "native_file", "native_size", "model", "fidelity_review", "request",
                                            "status", "file", "image_sha256", "warnings", "layout_key"}));
}

TEST_F(Batch, TwoRejectionsThenAcceptanceWithTwoCorrections) {
  // Two corrections allow three candidates in all, which is why three pairs of image and review
  // are queued.
  options.quality_retries = 2;
  options._retry_direction = "Keep the waterfall.";
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(rejection("Waterfall moved")));
  simulator.queue(SimulatedAnswer::image());
  // The verdict says faithful but lists an issue. An issue alone is enough for a rejection, and
  // its text goes into the next prompt.
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": true, "issues": ["Sky too dark"]})"));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en"});

  const std::set<std::string> details = files_in(folder / "Details");
  for (const char* name : {"1x1_en_1_prompt.txt", "1x1_en_1_native.png", "1x1_en_1_attempt2_prompt.txt",
                           "1x1_en_1_attempt2_native.png", "1x1_en_1_attempt3_prompt.txt"})
    EXPECT_TRUE(details.contains(name)) << name;
  // Rejected candidates stay in Details; the accepted third one is at the top of the run folder
  // instead.
  EXPECT_FALSE(details.contains("1x1_en_1_attempt3_native.png"));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"1x1_en_1_attempt3_native.png"}));

  const Json record = read_json(folder / "Details" / "result_1.json");
  EXPECT_EQ(record["attempt"], 3);
  // The two earlier rejections are kept under attempts, but the record as a whole must not look
  // like a failure.
  EXPECT_FALSE(record.contains("failure_kind"));
  EXPECT_EQ(record["file"], "1x1_en_1_attempt3_native.png");
  ASSERT_EQ(record["attempts"].size(), 3u);
  EXPECT_EQ(record["attempts"][0]["status"], "rejected");
  EXPECT_EQ(record["attempts"][0]["error"], "Waterfall moved");
  EXPECT_EQ(record["attempts"][1]["status"], "rejected");
  EXPECT_EQ(record["attempts"][2]["status"], "accepted");
  EXPECT_EQ(record["attempts"][2]["native_file"], "1x1_en_1_attempt3_native.png");

  // Each prompt corrects only the rejection just before it, after the direction.
  const auto ends_with = [&](const std::string& name, const std::string& tail) {
    const std::string prompt = test::read_file(folder / "Details" / name);
    return prompt.ends_with(tail) ? std::string() : prompt.substr(prompt.size() > 200 ? prompt.size() - 200 : 0);
  };
  EXPECT_EQ(ends_with("1x1_en_1_prompt.txt", "\n[\"Keep the waterfall.\"]"), "");
  EXPECT_EQ(ends_with("1x1_en_1_attempt2_prompt.txt", "\n[\"Keep the waterfall.\", \"Waterfall moved\"]"), "");
  // The first rejection, about the waterfall, is no longer listed: corrections do not pile up from
  // attempt to attempt.
  EXPECT_EQ(ends_with("1x1_en_1_attempt3_prompt.txt", "\n[\"Keep the waterfall.\", \"Sky too dark\"]"), "");
}

TEST_F(Batch, ARejectedLayoutBlocksItsTranslations) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // The review rejects without giving a reason, so the record has to use a general sentence as its
  // error.
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": false, "issues": []})"));
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en", "ms", "zh-CN"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0]["failure_kind"], "quality_rejected");
  EXPECT_EQ(manifest[0]["error"], "Unable to confirm preservation of the source artwork.");
  EXPECT_EQ(manifest[0]["attempts"].size(), 1u);
  // Both translations needed the rejected layout. They are recorded as blocked, with no request
  // made and no attempts, and their workflow is still the one a new record starts with.
  for (int i : {1, 2}) {
    EXPECT_EQ(manifest[i]["failure_kind"], "blocked");
    EXPECT_EQ(manifest[i]["api_called"], false);
    EXPECT_EQ(manifest[i]["workflow"], "full_visual_generation");
    EXPECT_FALSE(manifest[i].contains("attempts"));
  }
  EXPECT_EQ(generate_requests(), 3u);  // brief, one image, one review
  EXPECT_TRUE(files_in(folder).empty());
  // The failed layout's candidate stays in Details for the window's preview.
  EXPECT_EQ(finished()[0]["preview_path"], (folder / "Details" / "1x1_en_1_native.png").string());
  // Nothing was delivered, so there is a preview to show but no result to open.
  EXPECT_EQ(finished()[0]["path"], "");
}

TEST_F(Batch, CandidatesThatFailTheirTests) {
  options.quality_retries = 0;
  // The answers are used in the order of the targets. Each of the first three candidates fails
  // before any review, so it takes one answer; the last passes and takes two, its review ending in
  // an error.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::not_an_image());
  simulator.queue(SimulatedAnswer::image({2000, 1000}));
  simulator.queue(SimulatedAnswer::image({600, 448}));  // 4:3, a quarter of the pixels
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::error(500, "INTERNAL", "Review service failed."));
  const fs::path folder =
      run({{"1:1", {1024, 1024}}, {"16:9", {1376, 768}}, {"4:3", {1200, 896}}, {"2:3", {848, 1264}}}, {"en"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 4u);
  EXPECT_EQ(manifest[0]["failure_kind"], "invalid_output");
  EXPECT_EQ(manifest[0]["error"],
            "Return a valid PNG, JPEG or WebP image; the previous response was not a decodable image.");
  // An answer that cannot be decoded has no picture to store, so its bytes are kept as a raw file
  // and the record has no native file.
  EXPECT_EQ(manifest[0]["attempts"][0]["raw_file"], "Details/1x1_en_1_candidate.bin");
  EXPECT_FALSE(manifest[0].contains("native_file"));
  EXPECT_TRUE(fs::exists(folder / "Details" / "1x1_en_1_candidate.bin"));
  // 2000 / 1000 is 2.0 where 16:9 is about 1.78, so the shape is wrong and the resolution is not
  // mentioned.
  EXPECT_EQ(manifest[1]["error"], "Return aspect ratio 16:9; previous output was 2000\u00d71000.");
  // 600 / 448 is about 1.34, close enough to 4:3 to pass the ratio test, so the resolution is what
  // fails.
  EXPECT_EQ(manifest[2]["error"], "Return the requested 1K resolution; previous output was 600\u00d7448.");
  EXPECT_EQ(manifest[2]["failure_kind"], "invalid_output");
  // A failed review service says nothing about the picture, so this is kept apart from a
  // rejection.
  EXPECT_EQ(manifest[3]["failure_kind"], "review_error");
  EXPECT_EQ(manifest[3]["attempts"][0]["status"], "error");
}

TEST_F(Batch, AReviewErrorUsesNoCorrection) {
  options.quality_retries = 2;
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // The verdict is the text "true" and not a boolean. Such a reply is not accepted as a verdict in
  // either direction.
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": "true", "issues": []})"));
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en"});
  const Json record = read_json(folder / "Details" / "result_1.json");
  EXPECT_EQ(record["failure_kind"], "review_error");
  // Two corrections were available, yet only one attempt is recorded: a new image would not cure
  // an unreadable review.
  EXPECT_EQ(record["attempts"].size(), 1u);
  EXPECT_EQ(generate_requests(), 3u);
}

TEST_F(Batch, SameRatioLocalizesFromTheMaster) {
  // The English variant is a copy and uses no answer, so after the brief one image and one review
  // are enough.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path folder = run({{"3:2", {1264, 848}}}, {"en", "ms"});
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  EXPECT_EQ(manifest[0]["workflow"], "original_copy");
  EXPECT_EQ(manifest[1]["workflow"], "text_only_localization");
  // The master's copy in this run is the layout the translation comes from.
  EXPECT_EQ(manifest[1]["parent_file"], (folder / "3x2_en_1_native.jpg").string());
  // Equal hashes tie the translation to the very bytes of the copy it was made from.
  EXPECT_EQ(manifest[1]["parent_sha256"], manifest[0]["image_sha256"]);
  EXPECT_EQ(manifest[1]["status"], "complete");
  // The localization sent one image: the master.
  const auto requests = simulator.requests();
  std::size_t images_sent = 0;
  // Only requests that ask for an image have an imageConfig, so the brief and the review, which
  // may carry pictures of their own, are not counted. Each part with inline data adds one.
  for (const auto& request : requests)
    if (request.body.is_object() && request.body.contains("generationConfig") &&
        request.body["generationConfig"].contains("imageConfig"))
      for (const Json& part : request.body["contents"][0]["parts"]) images_sent += part.contains("inlineData");
  EXPECT_EQ(images_sent, 1u);
}

TEST_F(Batch, ReferenceLedPreparesNoBriefAndNoLayoutKey) {
  project.adaptation_mode = "reference_led";
  // No brief is queued: the first answer is already an image. Were a brief requested, it would
  // receive that image and the order would be lost.
  for (int i = 0; i < 2; ++i) {
    simulator.queue(SimulatedAnswer::image());
    simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  }
  // Malay comes first and stays first. In this mode neither language is built from the other's
  // layout, so the requested order can stand.
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"ms", "en"});
  EXPECT_FALSE(fs::exists(folder / "Details" / "preservation.json"));
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0]["language"], "ms");
  for (const Json& record : manifest) {
    EXPECT_EQ(record["workflow"], "reference_led");
    EXPECT_FALSE(record.contains("layout_key"));
  }
}

TEST_F(Batch, AStopDuringTheSecondFormatEndsTheRunWithItsRecords) {
  // With three attempts allowed, a stopped request could be tried again; the request count below
  // shows that it is not.
  options.api_retries = 3;
  int generating = 0;
  // Replaces the fixture's callback, so this test collects no stage reports. The first image is
  // allowed to finish; the stop falls at the start of the second, before its request is sent.
  options._stage_callback = [&](std::string_view stage, const records::ResultRecord&) {
    if (stage == records::STAGE_GENERATING && ++generating == 2) event->set();
  };
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path folder = run({{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}, {"16:9", {1376, 768}}}, {"en"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  // Two records for three formats: the one that was stopped is recorded as cancelled, and the one
  // that had not started leaves no entry.
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0]["status"], "complete");
  EXPECT_EQ(manifest[1]["status"], "failed");
  EXPECT_EQ(manifest[1]["failure_kind"], "cancelled");
  EXPECT_TRUE(fs::exists(folder / "Details" / "project.tovraadapt.json"));
  EXPECT_EQ(generate_requests(), 3u);  // the stopped request never left

  // Every answered request is kept and priced, labelled with its variant.
  const Json usage = read_json(folder / "Details" / "usage.json");
  // The requests are the brief, the first image and its review.
  ASSERT_EQ(usage["requests"].size(), 3u);
  std::vector<std::string> operations;
  double sum = 0.0;
  for (const Json& request : usage["requests"]) {
    operations.push_back(request["operation"].get<std::string>());
    sum += request["cost_usd"].get<double>();
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"preservation analysis", "generation", "review"}));
  EXPECT_EQ(usage["requests"][1]["format"], "1:1");
  EXPECT_EQ(usage["requests"][1]["language"], "en");
  EXPECT_EQ(usage["requests"][1]["attempt"], 1);
  EXPECT_EQ(usage["requests"][1]["image_tokens"], 1120);
  // The brief serves the whole batch, so it belongs to no single format.
  EXPECT_TRUE(usage["requests"][0]["format"].is_null());
  // The small margin allows for rounding of the stored amounts.
  EXPECT_NEAR(usage["total_cost_usd"].get<double>(), sum, 1e-6);
  EXPECT_GT(sum, 0.134);
}

TEST_F(Batch, ErrorsBeforeTheRunLeaveNothingOnDisk) {
  // The output folder here is the one that holds the source picture, which is refused.
  EXPECT_THROW(generate_batch(project, {{"1:1", {1024, 1024}}}, {"en"}, fs::path(project.source).parent_path(), options,
                               event, nullptr),
               Error);
  options.quality = "3K";
  EXPECT_THROW(run({{"1:1", {1024, 1024}}}, {"en"}), Error);
  // Both errors come before a folder is made or a request is sent, so a wrong setting costs
  // nothing and leaves nothing to clear away.
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(Batch, AFailedBriefStillWritesTheProjectAndManifest) {
  // The style is empty and the elements are absent, so the reply is valid JSON but not a usable
  // brief.
  simulator.queue(SimulatedAnswer::json_text(R"({"visual_style": ""})"));
  EXPECT_THROW(run({{"1:1", {1024, 1024}}}, {"en"}), Error);
  // The call threw and gave back no path, so the run folder is taken as the first entry of the
  // output folder. A missing folder would throw here.
  const fs::path folder = *fs::directory_iterator(output());
  // No variant was started, so the manifest is an empty list, but it is still written.
  EXPECT_EQ(test::read_file(folder / "Details" / "manifest.json"), "[]");
  EXPECT_TRUE(fs::exists(folder / "Details" / "project.tovraadapt.json"));
  // The brief that failed was answered, and so paid for.
  const Json usage = read_json(folder / "Details" / "usage.json");
  ASSERT_EQ(usage["requests"].size(), 1u);
  EXPECT_EQ(usage["requests"][0]["operation"], "preservation analysis");
  EXPECT_GT(usage["requests"][0]["prompt_tokens"].get<int>(), 560);
}

// The forecast makes the batch's own decisions and lands within a fifth of
// what the batch then costs when nothing is corrected.
TEST_F(Batch, TheForecastMatchesWhatTheBatchCosts) {
  options.quality_retries = 2;
  project.regions[0].translations["zh-CN"] = "每天新鲜";
  const std::vector<Target> targets{{"1:1", {1024, 1024}}, {"3:2", {1264, 848}}, {"4:5", {928, 1152}}};
  const std::vector<std::string> languages{"en", "ms", "zh-CN"};
  const CostForecast forecast = forecast_batch(project, targets, languages, output(), options);
  EXPECT_EQ(forecast.copies, 1);  // 3:2 in English is the master
  EXPECT_EQ(forecast.reused, 0);
  EXPECT_EQ(forecast.expected_requests.preservation, 1);
  // Three formats in three languages make nine variants; less the one copy, eight images are left,
  // each with one review.
  EXPECT_EQ(forecast.expected_requests.generation, 8);
  EXPECT_EQ(forecast.expected_requests.review, 8);
  // Each of the eight may need the first candidate and two corrections, 8 × 3 = 24.
  EXPECT_EQ(forecast.max_requests.generation, 24);
  // A forecast neither contacts the service nor creates the output folder.
  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_FALSE(fs::exists(output()));

  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  for (int i = 0; i < forecast.expected_requests.generation; ++i) {
    // Takes the image's turn in the queue without replacing the usual answer, so the queued review
    // that follows goes to the review request.
    simulator.queue(SimulatedAnswer::as_usual());
    simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  }
  const fs::path folder = run(targets, languages);
  // The total is 1 brief, 8 images and 8 reviews, 17 requests.
  EXPECT_EQ(static_cast<int>(generate_requests()), forecast.expected_requests.total());
  const double spent = read_json(folder / "Details" / "usage.json")["total_cost_usd"].get<double>();
  // Either amount may be absent, so both are confirmed before they are dereferenced below.
  ASSERT_TRUE(forecast.expected_usd && forecast.max_usd);
  RecordProperty("forecast_over_spent", std::to_string(*forecast.expected_usd / spent));
  EXPECT_NEAR(*forecast.expected_usd / spent, 1.0, 0.2) << *forecast.expected_usd << " against " << spent;
  // Images and reviews can triple while the brief is paid for once, so the ratio comes close to 3
  // but need not equal it.
  EXPECT_NEAR(*forecast.max_usd / *forecast.expected_usd, 3.0, 0.1);

  // The layouts just accepted are reused by the next batch from this folder.
  project.preservation = read_json(folder / "Details" / "preservation.json");
  const CostForecast again = forecast_batch(project, targets, languages, output(), options);
  // The English layouts of 1:1 and 4:5 can be reused. The 3:2 English variant is a copy of the
  // master and counts separately, which leaves 8 - 2 = 6 images.
  EXPECT_EQ(again.reused, 2);
  EXPECT_EQ(again.expected_requests.preservation, 0);
  EXPECT_EQ(again.expected_requests.generation, 6);
}

TEST_F(Batch, ASecondRunReusesTheAcceptedLayout) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path first = run({{"1:1", {1024, 1024}}}, {"en"});
  const std::string brief_report = test::read_file(first / "Details" / "preservation.json");
  // With the report in the project, the second run has no need to ask for a brief, which is why
  // none is queued below.
  project.preservation = json::parse(brief_report, "report");  // as the window keeps it
  project.regions[0].translations["ms"] = "Segar selalu";        // translations do not change the layout

  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const std::size_t before = generate_requests();
  const fs::path second = run({{"1:1", {1024, 1024}}}, {"en", "ms"});
  EXPECT_EQ(generate_requests(), before + 2);  // only the Malay image and its review

  const Json manifest = read_json(second / "Details" / "manifest.json");
  EXPECT_EQ(manifest[0]["workflow"], "approved_layout_reused");
  // The recorded path is in canonical form, with links resolved, so the expected one is brought to
  // that form too.
  EXPECT_EQ(manifest[0]["reused_from"], fs::canonical(first / "1x1_en_1_native.png").string());
  // No new review took place; the verdict belongs to the layout that was reused.
  EXPECT_EQ(manifest[0]["fidelity_review"]["faithful"], true);
  EXPECT_EQ(manifest[0]["api_called"], false);
  // The translation names the copy in its own run as parent and not the file in the first run.
  EXPECT_EQ(manifest[1]["parent_file"], (second / "1x1_en_1_native.png").string());
  EXPECT_EQ(manifest[1]["parent_sha256"], manifest[0]["image_sha256"]);
  EXPECT_EQ(manifest[1]["status"], "complete");
}

TEST_F(Batch, AnErrorPageThatIsNotUtf8OrEchoesTheKeyStillEndsInTheManifest) {
  // A proxy's Latin-1 page that repeats the key it was sent.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The bytes e8 and e9 are Latin-1 accents and do not form valid UTF-8 here. The closing words
  // repeat the key the fixture sets.
  simulator.queue(SimulatedAnswer::raw(403, "Acc\xe8s refus\xe9 pour la cl\xe9 test-key"));
  // The second target has the master's ratio and is copied, so it can complete without the service
  // and show that the batch went on.
  const fs::path folder = run({{"1:1", {1024, 1024}}, {"3:2", {1264, 848}}}, {"en"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 2u);
  // Each invalid byte turns into one replacement character and the key into a mark. Left alone,
  // the bytes could not be serialized as JSON and the key would be stored on disk.
  const std::string expected = "403 Forbidden. Acc\uFFFDs refus\uFFFD pour la cl\uFFFD [redacted]";
  EXPECT_EQ(manifest[0]["error"], expected);
  EXPECT_EQ(manifest[0]["attempts"][0]["error"], expected);
  EXPECT_EQ(read_json(folder / "Details" / "result_1.json")["error"], expected);
  EXPECT_EQ(manifest[1]["status"], "complete");  // the batch went on
  EXPECT_TRUE(fs::exists(folder / "Details" / "project.tovraadapt.json"));
}

TEST_F(Batch, ACandidateFarLargerThanItsNativeSizeIsRejectedUndecoded) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image({3000, 3000}));  // 1:1 at 1K is 1024 × 1024
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en"});

  const Json record = read_json(folder / "Details" / "result_1.json");
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["failure_kind"], "invalid_output");
  // 3000 × 3000 is nine million pixels against about one million expected. The ratio is right, so
  // the message speaks of the resolution.
  EXPECT_EQ(record["error"], "Return the requested 1K resolution; previous output was 3000\u00d73000.");
  // The bytes are still kept for inspection, under the raw name, as for an answer that is no
  // image.
  EXPECT_EQ(record["attempts"][0]["raw_file"], "Details/1x1_en_1_candidate.bin");
  EXPECT_FALSE(record.contains("native_file"));
  EXPECT_EQ(generate_requests(), 2u);  // no review of it
}

TEST_F(Batch, AReusedLayoutMustPassTheTestsOfANewCandidate) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path first = run({{"1:1", {1024, 1024}}}, {"en"});
  ASSERT_EQ(read_json(first / "Details" / "result_1.json")["status"], "complete");
  project.preservation = read_json(first / "Details" / "preservation.json");

  // A hand-edited run: the layout replaced by a 2:1 picture whose hash the
  // manifest was made to match.
  const QByteArray wide = imaging::Picture::solid({2048, 1024}, 10, 20, 30).png(1);
  fs::remove(first / "1x1_en_1_native.png");
  test::write_file(first / "1x1_en_1_native.png", wide.toStdString());
  Json manifest = read_json(first / "Details" / "manifest.json");
  // With a matching hash the comparison of hashes no longer rejects the file, so only the test of
  // the picture itself is left to do so.
  manifest[0]["image_sha256"] = core::sha256_hex(wide);
  fs::remove(first / "Details" / "manifest.json");
  test::write_file(first / "Details" / "manifest.json", json::dump_indented(manifest));

  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const fs::path second = run({{"1:1", {1024, 1024}}}, {"en"});
  const Json record = read_json(second / "Details" / "result_1.json");
  // A layout that fails is not an error for the batch: a new one is generated with the two answers
  // queued above.
  EXPECT_EQ(record["workflow"], "full_visual_generation");
  EXPECT_EQ(record["native_size"], Json::array({1024, 1024}));
}

// What a run leaves, by file name below its folder: bytes as written, and
// JSON without the absolute paths that name the run folder itself.
std::map<std::string, std::string> run_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Names relative to the run folder let two runs in different places be compared entry by
    // entry.
    const std::string name = fs::relative(entry.path(), folder).string();
    std::string bytes = test::read_file(entry.path());
    // The project copy is compared as raw bytes. Other JSON is parsed so that the absolute parent
    // path can be removed.
    if (entry.path().extension() == ".json" && name != "Details/project.tovraadapt.json") {
      Json value = json::parse(bytes, name);
      // A result file is a single record, the manifest a list of them, so both shapes are handled.
      // Erasing a key that is absent does nothing.
      if (value.is_object()) value.erase("parent_file");
      if (value.is_array())
        for (Json& record : value) record.erase("parent_file");
      // Files from both runs are written out again in the same way, so a remaining difference lies
      // in the data and not in the removed paths.
      bytes = value.dump();
    }
    contents[name] = bytes;
  }
  return contents;
}

// Four formats, one the master's own ratio, in two languages the master does
// not speak: internal layouts, a localization from the master, and eight
// variants that must land under the same numbers whatever finishes first.
TEST_F(Batch, FormatsAtOnceLeaveTheSameRunAsOneAtATime) {
  const std::vector<Target> targets{
      {"1:1", {1024, 1024}}, {"3:2", {1264, 848}}, {"4:5", {928, 1152}}, {"9:16", {768, 1376}}};
  const std::vector<std::string> languages{"ms", "zh-CN"};
  const auto run_at_once = [&](int chains, const std::string& folder) {
    // Sets how many items may be in progress at once. Each run gets its own output folder, and the
    // reports are emptied so that the count below covers the last run alone.
    options.parallel_chains = chains;
    reports.clear();
    simulator.queue(SimulatedAnswer::json_text(BRIEF));  // the brief comes before every chain
    return generate_batch(project, targets, languages, dir / folder, options, event,
                          [this](int done, int total, const records::ResultRecord& record) {
                            reports.emplace_back(done, total, record);
                          });
  };

  const fs::path one = run_at_once(1, "one");
  const std::size_t requests_one = generate_requests();
  // This is the highest number seen so far, so it has to be read before the parallel run raises
  // it.
  EXPECT_EQ(simulator.most_images_at_once(), 1);
  // Slow answers make the requests overlap long enough to be observed; quick ones might finish
  // before the next format starts.
  simulator.set_image_delay(std::chrono::milliseconds(400));
  const fs::path three = run_at_once(3, "three");

  // Eleven items with an image and a review each, plus the brief, make 23 requests. The parallel
  // run must add exactly as many.
  EXPECT_EQ(generate_requests(), 2 * requests_one);
  EXPECT_GE(simulator.most_images_at_once(), 2) << "the formats never ran side by side";
  EXPECT_LE(simulator.most_images_at_once(), 3);
  const auto contents_one = run_contents(one);
  const auto contents_three = run_contents(three);
  std::vector<std::string> names_one, names_three;
  for (const auto& [name, bytes] : contents_one) names_one.push_back(name);
  for (const auto& [name, bytes] : contents_three) names_three.push_back(name);
  // The names have to match before the contents are compared, or the lookup by name below would
  // throw.
  ASSERT_EQ(names_three, names_one);
  for (const auto& [name, bytes] : contents_one) EXPECT_EQ(contents_three.at(name), bytes) << name;

  const Json manifest = read_json(three / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 11u);  // three internal layouts, and 3:2 localized from the master
  // The first format takes numbers 1 to 3: layout, Malay, Chinese. So 3:2 starts at index 3 with
  // number 4, and since it needs no layout it uses two numbers. The two formats after it take
  // three each, which ends at 11.
  EXPECT_EQ(manifest[3]["format"], "3:2");
  EXPECT_EQ(manifest[3]["file"], "3x2_ms_4_native.png");
  EXPECT_EQ(manifest[10]["file"], "9x16_zh-CN_11_native.png");
  // Reports come one at a time, counted in order, whichever chain made them.
  std::vector<int> counted;
  for (const auto& [done, total, record] : reports)
    if (done > 0) counted.push_back(done);
  // Items may finish in a different order from their numbers, but the count passed on must rise by
  // one each time, and internal layouts are not in it.
  EXPECT_EQ(counted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Batch, AStopWithThreeFormatsInFlightEndsEachAfterItsCurrentStep) {
  options.parallel_chains = 3;
  simulator.set_image_delay(std::chrono::milliseconds(800));
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // Stop once three layouts are being drawn at the same time.
  std::jthread stopper([&](std::stop_token stop) {
    // The poll also ends when a stop of this thread is asked for, so if three images never
    // overlap, the test fails at the assertion below instead of hanging.
    while (!stop.stop_requested() && simulator.most_images_at_once() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    event->set();
  });
  const fs::path folder = run(
      {{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}, {"9:16", {768, 1376}}, {"16:9", {1376, 768}}}, {"en", "ms"});
  // Needed only if the loop is still polling; once the event has been set, it changes nothing. The
  // thread is joined when it goes out of scope.
  stopper.request_stop();

  // Without three requests in flight the stop came at another moment, and the figures below would
  // not apply.
  ASSERT_EQ(simulator.most_images_at_once(), 3);
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 3u) << manifest.dump(2);
  // Each format has two numbers, English and then Malay, so the layouts are 1, 3 and 5. The
  // numbers are fixed in advance and keep their gaps when the items between them never run.
  const char* numbered[] = {"1x1_en_1", "4x5_en_3", "9x16_en_5"};  // the fourth format never started
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(numbered[i]);
    EXPECT_EQ(manifest[i]["failure_kind"], "cancelled");
    // The image on its way is still received and stored, but in Details: without a review it is
    // not delivered.
    EXPECT_EQ(manifest[i]["native_file"], "Details/" + std::string(numbered[i]) + "_native.png");
    EXPECT_TRUE(fs::exists(folder / "Details" / (std::string(numbered[i]) + "_native.png")));
  }
  EXPECT_TRUE(fs::exists(folder / "Details" / "result_5.json"));
  // The Malay item was waiting for its layout, so it has no result file.
  EXPECT_FALSE(fs::exists(folder / "Details" / "result_2.json"));
  EXPECT_TRUE(fs::exists(folder / "Details" / "project.tovraadapt.json"));
  EXPECT_EQ(generate_requests(), 4u);  // the brief and the three layouts in flight; no review, no translation
}

TEST_F(Batch, AWaitTheServiceAsksOfOneFormatHoldsEveryFormatThenAllComplete) {
  options.parallel_chains = 3;
  // The second attempt is what lets the refused request succeed after the wait.
  options.api_retries = 2;
  simulator.set_image_delay(std::chrono::milliseconds(300));
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The three layout requests leave together, and the first to be served takes this answer. Which
  // format that is does not matter to the checks.
  simulator.queue(SimulatedAnswer::quota_exhausted("1s"));  // the first layout request of the three
  const fs::path folder = run({{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}, {"9:16", {768, 1376}}}, {"en"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 3u);
  for (const Json& record : manifest) EXPECT_EQ(record["status"], "complete") << record.dump(2);
  const auto requests = simulator.generate_requests();
  ASSERT_EQ(requests.size(), 8u);  // the brief, the refused request, three layouts and three reviews
  // The other two layouts left with the refused one; everything after it,
  // the reviews of those two included, waited out the second it asked for.
  const auto refused = requests[1].received;
  for (std::size_t i = 2; i < requests.size(); ++i) {
    const auto after = std::chrono::duration<double>(requests[i].received - refused).count();
    // Requests that left with the refused one arrive within 0.25 s; the rest must wait about 1 s,
    // with 0.05 s allowed for timing. The images take 0.3 s, so a review sent without regard to
    // the wait would arrive in the gap between the two limits and fail.
    EXPECT_TRUE(after < 0.25 || after >= 0.95) << "request " << i << " left " << after << " s after the refusal";
  }
}

// Two formats in four languages: once a layout is accepted its three
// localizations run side by side, and the run they leave is the run of one
// item at a time.
TEST_F(Batch, LocalizationsAtOnceLeaveTheSameRunAsOneAtATime) {
  project.regions[0].translations["zh-TW"] = "每天新鮮";
  const std::vector<Target> targets{{"1:1", {1024, 1024}}, {"9:16", {768, 1376}}};
  const std::vector<std::string> languages{"en", "ms", "zh-CN", "zh-TW"};
  const auto run_at_once = [&](int items, const std::string& folder) {
    // The limit counts items and not formats, so several languages of one format can run together.
    options.parallel_chains = items;
    reports.clear();
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    return generate_batch(project, targets, languages, dir / folder, options, event,
                          [this](int done, int total, const records::ResultRecord& record) {
                            reports.emplace_back(done, total, record);
                          });
  };

  const fs::path one = run_at_once(1, "one");
  EXPECT_EQ(simulator.most_images_at_once(), 1);
  simulator.set_image_delay(std::chrono::milliseconds(400));
  const fs::path four = run_at_once(4, "four");
  // Three localizations of the first layout leave together; the second
  // layout's join them unless the machine is slow enough to keep them apart.
  EXPECT_GE(simulator.most_images_at_once(), 3) << "the localizations never ran side by side";
  EXPECT_LE(simulator.most_images_at_once(), 4);

  const auto contents_one = run_contents(one);
  const auto contents_four = run_contents(four);
  std::vector<std::string> names_one, names_four;
  for (const auto& [name, bytes] : contents_one) names_one.push_back(name);
  for (const auto& [name, bytes] : contents_four) names_four.push_back(name);
  ASSERT_EQ(names_four, names_one);
  for (const auto& [name, bytes] : contents_one) EXPECT_EQ(contents_four.at(name), bytes) << name;
  const Json manifest = read_json(four / "Details" / "manifest.json");
  // English was requested, so its layouts are themselves among the eight variants and no internal
  // ones are added.
  ASSERT_EQ(manifest.size(), 8u);
  // Indices 1 to 3 are the localizations of the first format. Having run side by side, they must
  // all name the same accepted layout as parent.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(manifest[i]["parent_file"], (four / "1x1_en_1_native.png").string()) << i;
  std::vector<int> counted;
  for (const auto& [done, total, record] : reports)
    if (done > 0) counted.push_back(done);
  // The report for a layout comes before those of its translations, but the two formats may mix.
  // The running count must hold either way.
  EXPECT_EQ(counted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Batch, ARejectedLayoutBlocksItsLocalizationsWithItemsAtOnce) {
  options.parallel_chains = 4;
  project.regions[0].translations["zh-TW"] = "每天新鮮";
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  // One candidate and one rejection; with no corrections allowed, this decides the fate of the
  // three translations.
  simulator.queue(SimulatedAnswer::json_text(rejection("Waterfall moved")));
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en", "ms", "zh-CN", "zh-TW"});

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 4u);
  EXPECT_EQ(manifest[0]["failure_kind"], "quality_rejected") << manifest[0].dump(2);
  // There were free places for all three, yet none may start before the verdict on the layout, so
  // none has made a request.
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(manifest[i]["failure_kind"], "blocked");
    EXPECT_EQ(manifest[i]["api_called"], false);
  }
  EXPECT_EQ(generate_requests(), 3u);  // brief, one image, one review
}

// Two formats at the master's ratio, localized from the master with no
// layout to wait for: four of the six items are drawn at once when Stop
// comes. Each ends cancelled with its candidate kept; the two still waiting
// for a free place never start.
TEST_F(Batch, AStopWithFourItemsInFlightEndsEachAfterItsCurrentStep) {
  options.parallel_chains = 4;
  project.regions[0].translations["zh-TW"] = "每天新鮮";
  // Only the brief is queued, since the images come from the usual answers and no review should be
  // reached.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.set_image_delay(std::chrono::milliseconds(800));
  std::jthread stopper([&](std::stop_token stop) {
    // Waits until four images are being drawn, or until the test gives up on that, and then sets
    // the event in either case.
    while (!stop.stop_requested() && simulator.most_images_at_once() < 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    event->set();
  });
  // 1800 × 1200 is 3:2 as well, so all six variants start from the master and none has to wait for
  // another.
  const fs::path folder = run({{"3:2", {1264, 848}}, {"custom", {1800, 1200}}}, {"ms", "zh-CN", "zh-TW"});
  stopper.request_stop();

  // The checks below hold only if the stop came while four images were in flight.
  ASSERT_EQ(simulator.most_images_at_once(), 4);
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 4u) << manifest.dump(2);
  // Three languages for each target give 3:2 the numbers 1 to 3 and the custom size 4 to 6, so the
  // fourth item in flight is the first of the second target.
  const char* numbered[] = {"3x2_ms_1", "3x2_zh-CN_2", "3x2_zh-TW_3", "custom_ms_4"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(numbered[i]);
    EXPECT_EQ(manifest[i]["failure_kind"], "cancelled");
    EXPECT_EQ(manifest[i]["native_file"], "Details/" + std::string(numbered[i]) + "_native.png");
    EXPECT_TRUE(fs::exists(folder / "Details" / (std::string(numbered[i]) + "_native.png")));
  }
  // Numbers 5 and 6 had no free place before the stop. They leave no result file, and the manifest
  // has no entry for them.
  EXPECT_FALSE(fs::exists(folder / "Details" / "result_5.json"));
  EXPECT_FALSE(fs::exists(folder / "Details" / "result_6.json"));
  // One brief and four images; a review of a stopped item would raise the count.
  EXPECT_EQ(generate_requests(), 5u);  // the brief and the four in flight; no review
  EXPECT_TRUE(fs::exists(folder / "Details" / "project.tovraadapt.json"));
}

TEST(SaveCandidate, OneDecodeChecksAndGivesTheReviewImageOfTwo) {
  test::TempFolder dir;
  // The number gives each save a file name of its own, so two saves of the same picture do not
  // meet in the folder.
  int prefix = 0;
  const auto save = [&](const QByteArray& bytes, bool opened) {
    const std::string name = std::to_string(++prefix);
    // The picture is either decoded here and handed over with its bytes, or left for the function
    // to decode. Both routes must store the same thing.
    return opened ? save_candidate(bytes, imaging::Picture::from_bytes(bytes, "candidate", imaging::Access::once),
                                   dir.path(), name)
                  : save_candidate(bytes, dir.path(), name);
  };
  // Alpha, 16 bits, palettes, EXIF quarter turns, CMYK, a profile, and a
  // photograph the review image shrinks.
  for (const char* name : {"png_rgba_16bit.png", "png_palette_trns.png", "jpeg_exif_orientation_6_portrait.jpg",
                           "webp_exif_orientation_6.webp", "jpeg_cmyk_no_profile.jpg", "tiff_rgba_16bit_icc_srgb.tiff",
                           "jpeg_large_photo_4272x2848_ccby.jpg"}) {
    SCOPED_TRACE(name);
    const QByteArray bytes = QByteArray::fromStdString(test::read_file(test::test_image(name)));
    const SavedCandidate decoded_twice = save(bytes, false);
    const SavedCandidate decoded_once = save(bytes, true);
    EXPECT_EQ(decoded_once.size, decoded_twice.size);
    EXPECT_EQ(decoded_once.mime, decoded_twice.mime);
    // Given bytes alone, the function returns no review image; it can provide one only from a
    // picture that is already open.
    EXPECT_FALSE(decoded_twice.review_image);
    // This has to stop the test if the image is absent, because the next line dereferences it.
    ASSERT_TRUE(decoded_once.review_image);
    // The image made from the open picture must equal the one built separately from the bytes, so
    // a review sees the same thing by either route.
    EXPECT_EQ(*decoded_once.review_image, generation::review_image(bytes, "The candidate"));
  }
  for (const char* name : {"png_truncated.png", "png_corrupt_missing_idat.png", "jpeg_truncated_progressive.jpg"}) {
    SCOPED_TRACE(name);
    const QByteArray bytes = QByteArray::fromStdString(test::read_file(test::test_image(name)));
    EXPECT_THROW(save(bytes, false), Error);
    // Here the error may come from opening the picture or from saving it. Both happen inside the
    // helper, so either one counts.
    EXPECT_THROW(save(bytes, true), Error);
  }
}

}  // namespace
}  // namespace tovra::recovery

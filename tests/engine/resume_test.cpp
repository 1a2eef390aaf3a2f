/*
 * Checks that a batch which ended early can be resumed without sending again for what it already
 * made. A run keeps its plan and records under Details and its accepted images in the run folder;
 * plan_resume reads these and sorts the variants into kept, to be judged, or still to be made, and
 * resume_batch writes a new folder beside the old one. The tests make complete or stopped runs
 * against the simulator, alter some folders to look like a given kind of ending, and compare
 * files, requests and records.
 */
#include "recovery/batch.h"
#include "recovery/forecast.h"
#include "recovery/plan_file.h"
#include "recovery/resume.h"

#include "errors.h"
#include "model_config.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace tovra::recovery {
namespace {

namespace fs = std::filesystem;
using generation::Target;
using json::Json;
using test::SimulatedAnswer;

const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [{"name": "Waterfall", "appearance": "On the right", )"
    R"("must_preserve": ["position"]}], "composition_notes": "", "uncertainties": []})";

using test::files_in;
using test::folder_bytes;

// Erases one variant as if it had never been started. The underscore after the prefix keeps
// "16x9_en_3" from matching a name such as "16x9_en_30_native.png"; the result record carries only
// the number, so it is removed on its own.
void remove_variant(const fs::path& run, const std::string& prefix, int number) {
  for (const fs::path& folder : {run, run / "Details"})
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(prefix + "_")) fs::remove(entry.path());
  fs::remove(run / "Details" / ("result_" + std::to_string(number) + ".json"));
}

// What a run that never ended leaves: no manifest, no project copy, no usage.
void never_ended(const fs::path& run) {
  // The plan file stays, so a folder treated this way can still be resumed from it.
  for (const char* name : {"manifest.json", "project.tovraadapt.json", "usage.json"}) fs::remove(run / "Details" / name);
}

// Shared setup for one small campaign of four variants. Its members are public because the
// functions in EndedRun reach them through a Resume&, which protected access would not allow from
// inside a test body.
class Resume : public ::testing::Test {
public:
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;
  std::shared_ptr<records::CancellationEvent> event = std::make_shared<records::CancellationEvent>();
  // Targets come first and languages second in the numbering: 1 is 1:1 en, 2 is 1:1 ms, 3 is 16:9
  // en and 4 is 16:9 ms. File names such as 16x9_ms_4 follow from this order, so changing it
  // breaks the names used below.
  const std::vector<Target> targets{{"1:1", {1024, 1024}}, {"16:9", {1376, 768}}};
  const std::vector<std::string> languages{"en", "ms"};

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    options.api_key = "test-key";
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
    options.api_retries = 1;
    // No corrections, so each generated image goes with one review and the request counts below
    // can be exact.
    options.quality_retries = 0;
    options._recovery = true;
  }

  fs::path run(const fs::path& output, const records::ProgressFunction& progress = {}) {
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    return generate_batch(project, targets, languages, output, options, event, progress);
  }

  // Queues no brief, because a resume is not expected to ask for one. It passes plan.options, not
  // the fixture's options, and a new event, since the one used by a stopped run is already set.
  fs::path resume(const fs::path& from) {
    const ResumePlan plan = plan_resume(from, options);
    return resume_batch(plan, plan.options, std::make_shared<records::CancellationEvent>(), {});
  }

  // Briefs and reviews are recorded among the same requests, so an image request is told apart by
  // its generationConfig.imageConfig. Bodies that are not objects are passed over, and each match
  // adds 1.
  std::size_t image_requests() const {
    std::size_t count = 0;
    for (const auto& request : simulator.generate_requests())
      count += request.body.is_object() && request.body.contains("generationConfig") &&
               request.body["generationConfig"].contains("imageConfig");
    return count;
  }
};

TEST_F(Resume, ABatchWritesItsPlanFirstAndAResumeReadsItBack) {
  const fs::path folder = run(dir / "outputs");
  const SavedPlan saved = read_plan_file(folder);
  EXPECT_EQ(plan_targets(saved.plan), targets);
  EXPECT_EQ(saved.languages, languages);
  ASSERT_EQ(saved.plan.items.size(), 4u);
  EXPECT_EQ(saved.plan.items[3].language, "ms");
  EXPECT_EQ(saved.plan.items[3].after, std::optional<std::size_t>(2));
  EXPECT_EQ(saved.options.quality, "1K");
  EXPECT_EQ(saved.options.corrections(), 0);
  EXPECT_EQ(saved.project.source, project.source);
  ASSERT_EQ(saved.references.size(), 1u);
  EXPECT_EQ(saved.references[0].first, "MASTER VISUAL");
  // Never the key.
  EXPECT_EQ(test::read_file(folder / "Details" / "batch_plan.json").find("test-key"), std::string::npos);
}

// How each run in the table ends, and what its resume must send.
struct EndedRun {
  const char* name;
  // Makes the ended run folder inside `output` (a complete run at `complete` to start from).
  std::function<fs::path(Resume&, const fs::path& output, const fs::path& complete)> end;
  // In each row kept, judged and images_sent add up to the four variants, for example 2 + 1 + 1
  // for the full disk. Kept ones are carried over as they are.
  std::size_t kept;
  std::size_t judged;
  std::size_t images_sent;  // exactly the missing ones
};

TEST_F(Resume, EveryWayARunEndsEarlyResumesToTheSameDeliveredFilesSendingOnlyWhatIsMissing) {
  const fs::path reference = run(dir / "complete");
  const std::set<std::string> expected = files_in(reference);
  ASSERT_EQ(expected.size(), 4u);

  const auto copy_of = [](const fs::path& from, const fs::path& output) {
    fs::create_directories(output);
    const fs::path copy = output / from.filename();
    fs::copy(from, copy, fs::copy_options::recursive);
    return copy;
  };
  const std::vector<EndedRun> table = {
      {"stopped after two variants",
       [](Resume& test, const fs::path& output, const fs::path&) {
         return test.run(output, [&test](int done, int, const records::ResultRecord&) {
           if (done == 2) test.event->set();
         });
       },
       2, 0, 2},
      {"killed in the middle of a request",
       [&](Resume&, const fs::path& output, const fs::path& complete) {
         const fs::path ended = copy_of(complete, output);
         never_ended(ended);
         remove_variant(ended, "16x9_en_3", 3);
         remove_variant(ended, "16x9_ms_4", 4);
         return ended;
       },
       2, 0, 2},
      {"killed in the middle of writing a candidate",
       [&](Resume&, const fs::path& output, const fs::path& complete) {
         const fs::path ended = copy_of(complete, output);
         never_ended(ended);
         // Read before remove_variant deletes the file, as half of it is written back as the
         // part-file.
         const std::string image = test::read_file(ended / "16x9_en_3_native.png");
         remove_variant(ended, "16x9_en_3", 3);
         remove_variant(ended, "16x9_ms_4", 4);
         test::write_file(ended / "Details" / "16x9_en_3_prompt.txt", "prompt");
         // The part-file of a write that never finished: half the bytes.
         test::write_file(ended / "Details" / ".16x9_en_3_native.png.0123abcd.part", image.substr(0, image.size() / 2));
         return ended;
       },
       2, 0, 2},
      {"killed before a saved candidate was reviewed",
       [&](Resume&, const fs::path& output, const fs::path& complete) {
         const fs::path ended = copy_of(complete, output);
         never_ended(ended);
         // An image that has not been accepted yet sits in Details, not in the run folder, so
         // moving it and removing its record puts variant 4 back to the moment before its review.
         fs::rename(ended / "16x9_ms_4_native.png", ended / "Details" / "16x9_ms_4_native.png");
         fs::remove(ended / "Details" / "result_4.json");
         return ended;
       },
       3, 1, 0},
      {"disk full while writing a record",
       [&](Resume&, const fs::path& output, const fs::path& complete) {
         const fs::path ended = copy_of(complete, output);
         never_ended(ended);
         // Image 3 stays in place without its record, so it only needs a review; variant 4 is gone
         // and needs a new image.
         fs::remove(ended / "Details" / "result_3.json");
         remove_variant(ended, "16x9_ms_4", 4);
         return ended;
       },
       2, 1, 1},
      {"a day-long quota delay",
       [](Resume& test, const fs::path& output, const fs::path&) {
         // The queue is spelled out in request order: the brief, then an image and a review for
         // each of variants 1 and 2 (four usual answers), then a quota refusal of 86400 seconds,
         // 24 hours, for variant 3. run() would queue its brief behind these.
         test.simulator.queue(SimulatedAnswer::json_text(BRIEF));
         for (int i = 0; i < 4; ++i) test.simulator.queue(SimulatedAnswer::as_usual());
         test.simulator.queue(SimulatedAnswer::quota_exhausted("86400s"));
         return generate_batch(test.project, test.targets, test.languages, output, test.options, test.event, {});
       },
       2, 0, 2},
      {"a carried-over result damaged since",
       [&](Resume&, const fs::path& output, const fs::path& complete) {
         // never_ended is not called: the manifest still lists variant 2 as complete, so the
         // damage must be found from the file itself.
         const fs::path ended = copy_of(complete, output);
         fs::remove(ended / "1x1_ms_2_native.png");
         test::write_file(ended / "1x1_ms_2_native.png", "not the image any more");
         return ended;
       },
       3, 0, 1},
  };

  int index = 0;
  for (const EndedRun& ended_run : table) {
    SCOPED_TRACE(ended_run.name);
    // An earlier row may have set the previous event, which would stop this row's run at once.
    event = std::make_shared<records::CancellationEvent>();
    const fs::path output = dir / ("ended" + std::to_string(++index));
    const fs::path ended = ended_run.end(*this, output, reference);
    // Taken before planning, so the later comparison covers plan_resume as well as resume_batch.
    const auto before = folder_bytes(ended);

    const ResumePlan plan = plan_resume(ended, options);
    EXPECT_EQ(plan.count(Carry::kept), static_cast<int>(ended_run.kept));
    EXPECT_EQ(plan.count(Carry::judged), static_cast<int>(ended_run.judged));
    const CostForecast forecast = forecast_resume(plan);
    EXPECT_EQ(forecast.expected_requests.generation, static_cast<int>(ended_run.images_sent));
    EXPECT_EQ(forecast.expected_requests.preservation, 0);

    const std::size_t images_before = image_requests();
    const fs::path resumed = resume_batch(plan, plan.options, std::make_shared<records::CancellationEvent>(), {});
    EXPECT_EQ(image_requests() - images_before, ended_run.images_sent);
    EXPECT_EQ(resumed.parent_path(), ended.parent_path());
    EXPECT_NE(resumed, ended);
    EXPECT_EQ(files_in(resumed), expected);
    EXPECT_EQ(folder_bytes(ended), before) << "the resumed folder changed";

    const Json manifest = test::read_json(resumed / "Details" / "manifest.json");
    ASSERT_EQ(manifest.size(), 4u);
    std::size_t carried = 0;
    for (const Json& record : manifest) {
      EXPECT_EQ(record["status"], "complete") << record.dump();
      // The record holds the canonical path, and the temporary folder may be reached through a
      // link, so both sides must be canonical.
      EXPECT_EQ(record["resumed_from"], fs::canonical(ended).string());
      carried += record.value("carried_over", false);
    }
    EXPECT_EQ(carried, ended_run.kept);
    // Only the resume's own requests are counted: an image and a review for each sent.
    const Json usage = test::read_json(resumed / "Details" / "usage.json");
    // For the full disk this is 1 * 2 + 1 = 3: an image with its review, and one review alone.
    EXPECT_EQ(usage["requests"].size(), ended_run.images_sent * 2 + ended_run.judged);
    // The resumed run is resumable itself, and names the run it resumed.
    EXPECT_EQ(read_plan_file(resumed).resumed_from, fs::canonical(ended).string());
  }
}

TEST_F(Resume, ACandidateNeverJudgedIsReviewedAsTheFirstAttemptNotMadeAgain) {
  const fs::path complete = run(dir / "complete");
  never_ended(complete);
  fs::rename(complete / "1x1_en_1_native.png", complete / "Details" / "1x1_en_1_native.png");
  for (int n = 1; n <= 4; ++n) fs::remove(complete / "Details" / ("result_" + std::to_string(n) + ".json"));
  const std::size_t images_before = image_requests();
  const fs::path resumed = resume(complete);

  const Json first = test::read_json(resumed / "Details" / "result_1.json");
  ASSERT_EQ(first["attempts"].size(), 1u);
  EXPECT_EQ(first["attempts"][0]["resumed_candidate"], (fs::canonical(complete) / "Details" / "1x1_en_1_native.png").string());
  EXPECT_EQ(first["attempts"][0]["status"], "accepted");
  EXPECT_EQ(test::read_file(resumed / "1x1_en_1_native.png"),
            test::read_file(complete / "Details" / "1x1_en_1_native.png"));
  EXPECT_EQ(test::read_file(resumed / "Details" / "1x1_en_1_prompt.txt"),
            test::read_file(complete / "Details" / "1x1_en_1_prompt.txt"));
  // The translations were made from that very candidate: once it is accepted
  // again, they are judged too, and nothing is generated.
  EXPECT_EQ(image_requests() - images_before, 0u);
}

TEST_F(Resume, ARunResumedTwiceGivesTwoCompleteFolders) {
  const fs::path stopped = run(dir / "outputs", [this](int done, int, const records::ResultRecord&) {
    if (done == 1) event->set();
  });
  // Both resumes start from the stopped run, so the first must not change it or take the second's
  // folder name.
  const fs::path first = resume(stopped);
  const fs::path second = resume(stopped);
  EXPECT_NE(first, second);
  EXPECT_EQ(files_in(first), files_in(second));
  EXPECT_EQ(files_in(first).size(), 4u);
  // A completed resume resumes to copies only.
  const ResumePlan again = plan_resume(first, options);
  EXPECT_EQ(again.count(Carry::kept), 4);
  EXPECT_EQ(forecast_resume(again).expected_requests.total(), 0);
}

TEST_F(Resume, AFolderThatCannotBeResumedSaysWhyInOneSentence) {
  const fs::path complete = run(dir / "outputs");
  fs::remove(complete / "Details" / "batch_plan.json");
  never_ended(complete);
  try {
    plan_resume(complete, options);
    FAIL() << "resumed without a plan or a manifest";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "This run folder holds neither a plan nor a manifest and project copy, so it cannot be resumed; "
                 "start a new batch from its project.");
  }
  // Valid JSON of the wrong shape: items is a number, not a list. It has to surface as an Error,
  // not as an exception of the JSON library.
  test::write_file(complete / "Details" / "batch_plan.json", "{\"schema\": 1, \"items\": 3}");
  EXPECT_THROW(plan_resume(complete, options), Error);
  EXPECT_THROW(plan_resume(dir / "nowhere", options), Error);
}

TEST_F(Resume, AChangedMasterIsRefusedRatherThanMixedWithTheEarlierResults) {
  const fs::path complete = run(dir / "outputs");
  const fs::path master = dir / "master.jpg";
  fs::copy_file(project.source, master);
  project.source = master.string();
  // The plan names the master by its path: replace its bytes there.
  fs::path plan_file = complete / "Details" / "batch_plan.json";
  Json plan = test::read_json(plan_file);
  plan["project"]["source"] = master.string();
  fs::remove(plan_file);
  test::write_file(plan_file, plan.dump());
  // The same bytes under a new path are accepted, so the refusal at the end can come only from the
  // changed bytes.
  EXPECT_NO_THROW(plan_resume(complete, options));
  fs::remove(master);
  fs::copy_file(test::test_image("jpeg_exif_orientation_6_portrait.jpg"), master);
  EXPECT_THROW(plan_resume(complete, options), Error);
}

TEST_F(Resume, ARunMadeBeforePlansWereKeptResumesFromItsManifest) {
  const fs::path stopped = run(dir / "outputs", [this](int done, int, const records::ResultRecord&) {
    if (done == 2) event->set();
  });
  // The run was stopped, not killed, so its manifest and project copy are there to resume from
  // once the plan is gone.
  fs::remove(stopped / "Details" / "batch_plan.json");
  const ResumePlan plan = plan_resume(stopped, options);
  EXPECT_EQ(plan.count(Carry::kept), 2);
  EXPECT_EQ(plan.options.quality, "1K");
}

}  // namespace
}  // namespace tovra::recovery

#include "batch_tier/image_batches.h"
#include "recovery/batch.h"
#include "recovery/forecast.h"
#include "recovery/resume.h"

#include "errors.h"
#include "gemini/client.h"
#include "generation/variant_generation.h"
#include "model_config.h"
#include "pricing.h"
#include "processor.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace tovra::batch_tier {
namespace {

namespace fs = std::filesystem;
using generation::Target;
using json::Json;
using test::Route;
using test::SimulatedAnswer;

const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [{"name": "Waterfall", "appearance": "On the right", )"
    R"("must_preserve": ["position"]}], "composition_notes": "", "uncertainties": []})";

// Waits a hundredth of what they would: 30 s is 0.3 s, ten minutes 6 s. A
// round is sent once its callers have waited a fifth of a second.
Pace quick_pace() { return Pace{30.0, 0.2, 0.0001}; }

bool asks_for_an_image(const test::RecordedRequest& request) {
  const Json modalities = request.body.value("generationConfig", Json::object()).value("responseModalities", Json());
  return modalities.is_array() && std::find(modalities.begin(), modalities.end(), "IMAGE") != modalities.end();
}

class BatchTier : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  ScopedPace pace{quick_pace()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;
  std::shared_ptr<records::CancellationEvent> event = std::make_shared<records::CancellationEvent>();
  std::mutex reports_mutex;
  std::vector<Json> stages;
  std::vector<Json> results;

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    options.api_key = "test-key";
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
    options.api_retries = 1;
    options.quality_retries = 1;
    options._recovery = true;
    options.tier = "batch";
    options._stage_callback = [this](std::string_view stage, const records::ResultRecord& record) {
      std::lock_guard lock(reports_mutex);
      stages.push_back(records::stage_report(record, stage));
    };
  }

  // Each run in an output folder of its own unless told: none reuses another's layouts.
  fs::path run(const std::vector<Target>& targets, const std::vector<std::string>& languages,
               const std::string& output = "outputs") {
    return recovery::generate_batch(project, targets, languages, dir / output, options, event,
                                    [this](int, int, const records::ResultRecord& record) {
                                      std::lock_guard lock(reports_mutex);
                                      results.push_back(record);
                                    });
  }

  // One square variant, ended as a process that is killed ends (its jobs
  // kept at Google) once `jobs` jobs are made; `meanwhile` runs while the
  // run goes on. Returns the run's folder.
  fs::path square_run_ended_at_job(std::size_t jobs, const std::function<void()>& meanwhile = {}) {
    options._keep_batch_jobs = std::make_shared<records::CancellationEvent>();
    auto ended = std::async(std::launch::async, [&] { return run({{"1:1", {1024, 1024}}}, {"en"}); });
    if (meanwhile) meanwhile();
    while (simulator.batches().size() < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    options._keep_batch_jobs->set();
    event->set();
    return ended.get();
  }

  struct Resumed {
    bool batch_tier;
    fs::path folder;
  };
  // `first` resumed to its end in `tier` (none: the earlier run's).
  Resumed resume(const fs::path& first, std::optional<std::string> tier) {
    records::RequestOptions given = options;
    given.tier = std::move(tier);
    given._keep_batch_jobs.reset();
    const recovery::ResumePlan plan = recovery::plan_resume(first, given);
    return {plan.options.batch_tier(),
            recovery::resume_batch(plan, plan.options, std::make_shared<records::CancellationEvent>(), {})};
  }

  std::vector<std::string> waiting_messages() {
    std::lock_guard lock(reports_mutex);
    std::vector<std::string> messages;
    for (const Json& stage : stages)
      if (stage.value("stage", "") == STAGE_WAITING) messages.push_back(stage.value("message", ""));
    return messages;
  }

  std::vector<std::vector<std::string>> job_keys() const {
    std::vector<std::vector<std::string>> keys;
    for (const test::SimulatedBatch& batch : simulator.batches()) {
      std::vector<std::string> sorted = batch.keys;
      std::sort(sorted.begin(), sorted.end());
      keys.push_back(sorted);
    }
    return keys;
  }

  int interactive_images() const {
    const auto requests = simulator.generate_requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), asks_for_an_image));
  }
};

// Two formats in three languages: the layouts go as one job, then the four
// localizations as one, then the one correction; every result is checked
// and reviewed, and nothing asks for an image outside a job.
TEST_F(BatchTier, RoundsOfLayoutsLocalizationsAndACorrection) {
  simulator.set_batch_progress(1, 1);
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The layouts, their reviews, the localizations; plain images cost the simulator less.
  for (int i = 0; i < 2; ++i) simulator.queue(SimulatedAnswer::image());
  for (int i = 0; i < 2; ++i) simulator.queue(SimulatedAnswer::as_usual());
  for (int i = 0; i < 4; ++i) simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": false, "issues": ["The headline is cut off"]})"));
  const fs::path folder = run({{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}}, {"en", "ms", "zh-CN"});

  const std::vector<std::vector<std::string>> expected{
      {"1x1_en_1-attempt1", "4x5_en_4-attempt1"},
      {"1x1_ms_2-attempt1", "1x1_zh-CN_3-attempt1", "4x5_ms_5-attempt1", "4x5_zh-CN_6-attempt1"}};
  const auto jobs = job_keys();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], expected[0]);
  EXPECT_EQ(jobs[1], expected[1]);
  ASSERT_EQ(jobs[2].size(), 1u);
  EXPECT_TRUE(jobs[2][0].ends_with("-attempt2")) << jobs[2][0];
  EXPECT_EQ(interactive_images(), 0);

  const Json manifest = test::read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 6u);
  for (const Json& record : manifest) {
    SCOPED_TRACE(record.value("file", ""));
    EXPECT_EQ(record["status"], "complete");
    EXPECT_EQ(record["fidelity_review"]["faithful"], true);
    EXPECT_TRUE(fs::exists(folder / record["file"].get<std::string>()));
  }

  const Json jobs_file = test::read_json(folder / "Details" / JOBS_FILE);
  ASSERT_EQ(jobs_file["jobs"].size(), 3u);
  for (const Json& job : jobs_file["jobs"]) {
    EXPECT_EQ(job["state"], "BATCH_STATE_SUCCEEDED");
    EXPECT_EQ(job["input"], "inline");
    for (const Json& item : job["items"]) EXPECT_EQ(item["state"], "answered");
  }

  // Image requests at the batch price, reviews at the standard one.
  const Json usage = test::read_json(folder / "Details" / "usage.json");
  int batched = 0;
  for (const Json& entry : usage["requests"]) {
    const bool image = entry["operation"] == "generation";
    EXPECT_EQ(entry.contains("tier"), image);
    if (!image) continue;
    ++batched;
    EXPECT_EQ(entry["tier"], "batch");
    const records::TokenUsage tokens{true, entry["prompt_tokens"].get<long long>(),
                                     entry["candidates_tokens"].get<long long>(),
                                     entry["thoughts_tokens"].get<long long>(), entry["image_tokens"].get<long long>()};
    const double standard = *model::prices().cost(model::PRO_IMAGE_MODEL, tokens, model::today_utc());
    EXPECT_NEAR(entry["cost_usd"].get<double>(), standard / 2, 1e-6);
  }
  EXPECT_EQ(batched, 7);

  const auto messages = waiting_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.front().starts_with("Waiting for Google's batch: 2 image requests submitted at "))
      << messages.front();
  EXPECT_TRUE(messages.front().ends_with("; checked every 30 s.")) << messages.front();
}

TEST_F(BatchTier, AnExpiredJobIsSubmittedOnceMore) {
  struct Case {
    int expiries;
    const char* status;
  };
  for (const Case c : {Case{1, "complete"}, Case{2, "failed"}}) {
    SCOPED_TRACE(c.expiries);
    const std::size_t before = simulator.batches().size();
    for (int i = 0; i < c.expiries; ++i) simulator.end_next_batch("BATCH_STATE_EXPIRED");
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    simulator.queue(SimulatedAnswer::image());
    const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en"}, "outputs" + std::to_string(c.expiries));

    const auto made = simulator.batches();
    ASSERT_EQ(made.size(), before + 2);
    EXPECT_EQ(made[before].state, "BATCH_STATE_EXPIRED");
    EXPECT_EQ(made[before + 1].keys, made[before].keys);
    const Json record = test::read_json(folder / "Details" / "manifest.json")[0];
    EXPECT_EQ(record["status"], c.status);
    if (c.expiries == 2) {
      EXPECT_NE(record["error"].get<std::string>().find("ended twice without results"), std::string::npos);
    }
    const Json jobs = test::read_json(folder / "Details" / JOBS_FILE)["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]["resubmission_of"], jobs[0]["name"]);
  }
}

// A job that succeeded but whose state answers 503 for a while: looked at
// again with a growing wait until it answers, then used as usual.
TEST_F(BatchTier, AResultsFetchFailingThenRecovering) {
  for (int i = 0; i < 4; ++i)
    simulator.queue(SimulatedAnswer::error(503, "UNAVAILABLE", "The service is currently unavailable."),
                    Route::batch_get);
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  const fs::path folder = run({{"1:1", {1024, 1024}}}, {"en"});
  EXPECT_EQ(test::read_json(folder / "Details" / "manifest.json")[0]["status"], "complete");
  const auto requests = simulator.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const test::RecordedRequest& r) { return r.path.find("/batches/") != std::string::npos; }),
            5);
  EXPECT_EQ(simulator.batches().size(), 1u);
}

// A Stop while the job waits at Google cancels it and says so; closing with
// the jobs kept leaves them at Google, recorded as waiting; a job Google
// could not cancel stays recorded as waiting too, for a resume to poll.
TEST_F(BatchTier, AStopCancelsThePendingJobUnlessTheyAreKept) {
  simulator.set_batch_progress(1'000'000, 0);
  struct Case {
    const char* output;
    bool keep;
    bool cancel_fails;
    const char* said;
  };
  for (const Case& c :
       {Case{"cancelled", false, false, "Cancelled 1 batch job at Google (2 image requests); a resume sends them again."},
        Case{"kept", true, false, nullptr},
        Case{"uncancelled", false, true,
             "The batch jobs at Google could not be cancelled; they end on their own, unpaid results aside."}}) {
    SCOPED_TRACE(c.output);
    event = std::make_shared<records::CancellationEvent>();
    options._keep_batch_jobs = std::make_shared<records::CancellationEvent>();
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    if (c.cancel_fails)
      simulator.queue(SimulatedAnswer::error(503, "UNAVAILABLE", "The service is currently unavailable."),
                      Route::batch_cancel);
    const std::size_t before = simulator.batches().size();
    auto ended = std::async(std::launch::async, [&] {
      return run({{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}}, {"en"}, c.output);
    });
    while (simulator.batches().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.keep) options._keep_batch_jobs->set();
    event->set();
    const fs::path folder = ended.get();

    const bool cancelled = !c.keep && !c.cancel_fails;
    const test::SimulatedBatch job = simulator.batches().back();
    EXPECT_EQ(job.state, cancelled ? "BATCH_STATE_CANCELLED" : "BATCH_STATE_PENDING");
    const Json recorded = test::read_json(folder / "Details" / JOBS_FILE)["jobs"][0];
    EXPECT_EQ(recorded["name"], job.name);
    for (const Json& item : recorded["items"]) EXPECT_EQ(item["state"], cancelled ? "cancelled" : "waiting");
    const auto messages = waiting_messages();
    const bool said_cancelled = std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
      return message.starts_with("Cancelled ") || message.starts_with("The batch jobs at Google could not");
    });
    EXPECT_EQ(said_cancelled, c.said != nullptr);
    if (c.said) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), c.said), messages.end());
    }
    for (const Json& record : test::read_json(folder / "Details" / "manifest.json"))
      EXPECT_EQ(record["failure_kind"], "cancelled");
    std::lock_guard lock(reports_mutex);
    stages.clear();
  }
}

// A process that ended while its job waited: a new one on the same run
// folder polls the recorded job and answers from it, sending nothing again.
TEST_F(BatchTier, ARecordedJobIsPolledNotSubmittedAgain) {
  simulator.set_batch_progress(1'000'000, 0);
  const fs::path details = dir / "run" / "Details";
  fs::create_directories(details);
  const std::string body = model::gemini::request_body(
      {model::gemini::Part::of_text("Make a square layout.")},
      model::gemini::image_generation_config({"1:1", "1K"}));
  options._keep_batch_jobs = std::make_shared<records::CancellationEvent>();
  options._cancelled_event = event;
  {
    ImageBatches first(options, details, {});
    auto waiting = std::async(std::launch::async, [&] {
      try {
        first.generate(std::string(model::PRO_IMAGE_MODEL), "1x1_en_1-attempt1", body);
      } catch (const model::RequestCancelled&) {
      }
    });
    while (simulator.batches().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event->set();  // the process ends; the job stays at Google
    waiting.get();
  }
  ASSERT_EQ(simulator.batches().size(), 1u);
  EXPECT_EQ(test::read_json(details / JOBS_FILE)["jobs"][0]["items"][0]["state"], "waiting");

  simulator.set_batch_progress(0, 0);
  event = std::make_shared<records::CancellationEvent>();
  options._cancelled_event = event;
  ImageBatches resumed(options, details, {});
  const model::gemini::GenerateAnswer answer =
      resumed.generate(std::string(model::PRO_IMAGE_MODEL), "1x1_en_1-attempt1", body);
  EXPECT_TRUE(answer.image().has_value());
  EXPECT_EQ(simulator.batches().size(), 1u);
  EXPECT_EQ(simulator.batches()[0].state, "BATCH_STATE_SUCCEEDED");
  EXPECT_EQ(test::read_json(details / JOBS_FILE)["jobs"][0]["items"][0]["state"], "answered");
}

// Results that arrive but do not read (a responses file cut short) end
// their callers without marking the requests failed: Google still holds
// them, and a later process fetches them there instead of paying again.
// Three 4K answers are too heavy for one inline reply, so the round goes as
// a file and its responses file is fetched to disk, and removed once read.
TEST_F(BatchTier, UnreadableResultsStayAtGoogleForALaterFetch) {
  const fs::path details = dir / "run" / "Details";
  fs::create_directories(details);
  const std::string body = model::gemini::request_body(
      {model::gemini::Part::of_text("Make a square layout.")},
      model::gemini::image_generation_config({"1:1", "4K"}));
  const std::vector<std::string> keys{"1x1_en_1-attempt1", "1x1_de_2-attempt1", "1x1_fr_3-attempt1"};
  options._cancelled_event = event;
  const auto ask_all = [&](ImageBatches& batches) {
    // Members first: the round is sent once all three wait.
    std::vector<std::unique_ptr<ImageBatches::Member>> members;
    for (std::size_t i = 0; i < keys.size(); ++i) members.push_back(std::make_unique<ImageBatches::Member>(batches));
    std::vector<std::future<std::string>> calls;
    for (std::size_t i = 0; i < keys.size(); ++i)
      calls.push_back(std::async(std::launch::async, [&, i] {
        try {
          const auto answer = batches.generate(std::string(model::PRO_IMAGE_MODEL), keys[i], body);
          return std::string(answer.image() ? "image" : "no image");
        } catch (const std::exception& error) {
          return std::string(error.what());
        }
      }));
    std::vector<std::string> outcomes;
    for (auto& call : calls) outcomes.push_back(call.get());
    return outcomes;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) simulator.queue(SimulatedAnswer::image({64, 64}));
  simulator.queue(SimulatedAnswer::raw(200, "{\"key\": \"1x1_en_1-att"), Route::batch_download);
  {
    ImageBatches first(options, details, {});
    for (const std::string& outcome : ask_all(first)) EXPECT_NE(outcome.find("batch results"), std::string::npos) << outcome;
  }
  ASSERT_EQ(simulator.batches().size(), 1u);
  EXPECT_TRUE(simulator.batches()[0].from_file);
  const Json kept = test::read_json(details / JOBS_FILE);
  for (const Json& item : kept["jobs"][0]["items"]) EXPECT_EQ(item["state"], "waiting");

  ImageBatches later(options, details, {});
  for (const std::string& outcome : ask_all(later)) EXPECT_EQ(outcome, "image");
  EXPECT_EQ(simulator.batches().size(), 1u);
  const Json fetched = test::read_json(details / JOBS_FILE);
  for (const Json& item : fetched["jobs"][0]["items"]) EXPECT_EQ(item["state"], "answered");
  for (const auto& entry : fs::directory_iterator(details))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".responses-")) << entry.path();
  // Its input file is deleted once the job has ended and its results are in.
  const std::string input = fetched["jobs"][0]["input_file"];
  const auto requests = simulator.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const test::RecordedRequest& r) {
                            return r.method == "DELETE" && r.path.ends_with(input.substr(input.find('/')));
                          }),
            1);
}

// Killed while its round waits at Google (the jobs left there, as a process
// that ends leaves them), the run is resumed in its tier: the job is looked
// at again and its results used, never sent twice.
TEST_F(BatchTier, AResumedRunPollsTheJobItsEarlierRunLeft) {
  simulator.set_batch_progress(1'000'000, 0);
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  const fs::path first = square_run_ended_at_job(1);
  ASSERT_EQ(simulator.batches().size(), 1u);

  simulator.set_batch_progress(0, 0);
  simulator.queue(SimulatedAnswer::image());
  const Resumed resumed = resume(first, std::nullopt);  // the tier kept from the earlier run
  EXPECT_TRUE(resumed.batch_tier);
  const fs::path second = resumed.folder;

  EXPECT_EQ(simulator.batches().size(), 1u);
  EXPECT_EQ(simulator.batches()[0].state, "BATCH_STATE_SUCCEEDED");
  EXPECT_EQ(interactive_images(), 0);
  EXPECT_EQ(test::read_json(second / "Details" / "manifest.json")[0]["status"], "complete");
  const Json jobs = test::read_json(second / "Details" / JOBS_FILE)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["items"][0]["state"], "answered");
  // The earlier folder is only read.
  EXPECT_EQ(test::read_json(first / "Details" / JOBS_FILE)["jobs"][0]["items"][0]["state"], "waiting");
}

// Resumed in the tier "now": the job its earlier run left at Google is
// cancelled, and its request sent as an ordinary one, so it is not paid for
// twice.
TEST_F(BatchTier, AResumeNowCancelsWhatItsEarlierRunLeftAtGoogle) {
  simulator.set_batch_progress(1'000'000, 0);
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  const fs::path first = square_run_ended_at_job(1);

  const Resumed resumed = resume(first, "now");
  EXPECT_FALSE(resumed.batch_tier);
  const fs::path second = resumed.folder;

  ASSERT_EQ(simulator.batches().size(), 1u);
  EXPECT_EQ(simulator.batches()[0].state, "BATCH_STATE_CANCELLED");
  EXPECT_EQ(interactive_images(), 1);
  EXPECT_EQ(test::read_json(second / "Details" / "manifest.json")[0]["status"], "complete");
  const auto messages = waiting_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Cancelled 1 batch job at Google (1 image request); this run sends them now."),
            messages.end());
}

// Killed while a correction waits at Google: the resumed variant's first
// request is answered by that correction, polled where it waits, so no
// image is asked for twice; its review judges it as any other.
TEST_F(BatchTier, AResumeTakesOverTheCorrectionItsEarlierRunLeft) {
  const char* rejected = R"({"faithful": false, "issues": ["The headline is cut off"]})";
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(rejected));
  const fs::path first = square_run_ended_at_job(2, [&] {
    // The layout's job ends at once; the correction's stays pending.
    while (simulator.batches().empty() || simulator.batches()[0].state != "BATCH_STATE_SUCCEEDED")
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    simulator.set_batch_progress(1'000'000, 0);
  });
  ASSERT_EQ(simulator.batches().size(), 2u);
  ASSERT_EQ(simulator.batches()[1].keys, std::vector<std::string>{"1x1_en_1-attempt2"});
  const int images_before = interactive_images();

  simulator.set_batch_progress(0, 0);
  const fs::path second = resume(first, "batch").folder;

  EXPECT_EQ(simulator.batches().size(), 2u);
  EXPECT_EQ(simulator.batches()[1].state, "BATCH_STATE_SUCCEEDED");
  EXPECT_EQ(interactive_images(), images_before);
  const Json record = test::read_json(second / "Details" / "manifest.json")[0];
  EXPECT_EQ(record["status"], "complete");
  const Json jobs = test::read_json(second / "Details" / JOBS_FILE)["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["items"][0]["state"], "answered");
}

class VertexStandIn : public records::ModelAccess {
public:
  std::string provider() const override { return "vertex"; }
  std::vector<std::string> secrets() const override { return {}; }
};

TEST_F(BatchTier, VertexAiIsRefusedBeforeAnythingIsWritten) {
  options.model_access = std::make_shared<VertexStandIn>();
  try {
    run({{"1:1", {1024, 1024}}}, {"en"});
    FAIL() << "the batch tier ran on Vertex AI";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), model::gemini::NO_VERTEX_BATCHES);
  }
  EXPECT_FALSE(fs::exists(dir / "outputs"));
  EXPECT_TRUE(simulator.requests().empty());
}

// Image requests at half the price, reviews and the brief as they are.
TEST_F(BatchTier, TheForecastPricesImagesAtHalf) {
  const std::vector<Target> targets{{"1:1", {1024, 1024}}, {"4:5", {928, 1152}}};
  const std::vector<std::string> languages{"en", "ms", "zh-CN"};
  const recovery::CostForecast batched = recovery::forecast_batch(project, targets, languages, dir / "outputs", options);
  options.tier.reset();
  const recovery::CostForecast now = recovery::forecast_batch(project, targets, languages, dir / "outputs", options);
  ASSERT_TRUE(batched.expected_usd && now.expected_usd);
  EXPECT_EQ(batched.expected_requests.generation, now.expected_requests.generation);
  EXPECT_LT(*batched.expected_usd, *now.expected_usd * 0.6);
  EXPECT_GT(*batched.expected_usd, *now.expected_usd * 0.5);

  const records::TokenUsage image{true, 2000, 1120, 300, 1120};
  const auto half = model::prices().cost(model::PRO_IMAGE_MODEL, image, "2026-12-17", true);
  EXPECT_NEAR(*half, *model::prices().cost(model::PRO_IMAGE_MODEL, image, "2026-12-17") / 2, 1e-9);
  // A price list of one's own without batch prices: half of its own.
  const model::PriceList own = model::PriceList::parse(
      Json::parse(R"({"models": {"m": [{"input": 4.0, "output_text": 8.0}]}})"));
  EXPECT_DOUBLE_EQ(own.rates("m", "2026-12-17", true)->input, 2.0);
}

}  // namespace
}  // namespace tovra::batch_tier

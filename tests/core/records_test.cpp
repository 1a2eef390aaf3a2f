/*
 * Checks the bookkeeping around a run: its folder and file names, its JSON records, its request
 * options, and the two means of waiting, a cancellation event and a rate gate. Records are
 * compared as text, so the order of their keys counts as well as their values. Waiting is tested
 * first on a clock the test moves by hand and then with real threads, where a stop has to reach
 * waiters that would otherwise sleep for an hour.
 */
#include "records/rate_gate.h"
#include "records/request_options.h"
#include "records/result_record.h"
#include "records/run_folder.h"

#include "errors.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace tovra::records {
namespace {

using json::Json;
using test::TempFolder;

TEST(RunFolder, NamedWithTwelveHexDigitsAndCreatedWithDetails) {
  TempFolder dir;
  // Neither level of this path exists yet, so the first call has to create the parents too.
  const auto output = dir / "nested" / "outputs";
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    const auto folder = create_run_folder(output);
    EXPECT_EQ(folder.parent_path(), output);
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("Tovra_Adaptations_AI_[0-9a-f]{12}")));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "Details"));
    names.insert(folder.filename().string());
  }
  // The set drops repeated names, so five entries prove that five calls in a row gave five
  // different folders.
  EXPECT_EQ(names.size(), 5u);
  const auto revision = create_run_folder(output, REVISION_FOLDER_PREFIX);
  EXPECT_TRUE(revision.filename().string().starts_with("Tovra_Adapt_Revision_"));
}

TEST(RunFolder, FileNames) {
  // The colon of a ratio becomes an x in the file name, while the hyphen of a language code such
  // as zh-CN is kept.
  EXPECT_EQ(variant_prefix("16:9", "en", 1), "16x9_en_1");
  EXPECT_EQ(variant_prefix("custom", "zh-CN", 5), "custom_zh-CN_5");
  // The first attempt leaves no mark in the name; from the second on, the number is inserted, as
  // in attempt3 below. Prompts follow the same rule.
  EXPECT_EQ(native_file_name("16x9_ms_2", 1, imaging::Format::jpeg), "16x9_ms_2_native.jpg");
  EXPECT_EQ(native_file_name("16x9_ms_2", 3, imaging::Format::png), "16x9_ms_2_attempt3_native.png");
  EXPECT_EQ(prompt_file_name("1x1_en_1", 1), "1x1_en_1_prompt.txt");
  EXPECT_EQ(prompt_file_name("1x1_en_1", 2), "1x1_en_1_attempt2_prompt.txt");
  EXPECT_EQ(candidate_file_name("1x1_en_1", 2), "1x1_en_1_attempt2_candidate.bin");
  EXPECT_EQ(resized_file_name("custom_en_1", 1080, 1350), "custom_en_1_1080x1350.png");
  EXPECT_EQ(result_file_name(12), "result_12.json");
}

TEST(RunFolder, JsonFilesAreWrittenOnce) {
  TempFolder dir;
  write_json_file(dir / "manifest.json", Json::array({Json::object()}));
  EXPECT_EQ(test::read_file(dir / "manifest.json"), "[\n  {}\n]");
  // A second write to the same name throws instead of replacing the file, so what a run has
  // recorded cannot be overwritten by this call.
  EXPECT_THROW(write_json_file(dir / "manifest.json", Json::array()), FileExistsError);
}

TEST(ResultRecord, LeadingKeysThenReports) {
  ResultRecord record = new_result_record("custom", "ms", 1080, 1350, "1K");
  record["native_file"] = "Details/custom_ms_1_native.png";
  // The comparison is on the serialized line, so it fixes the key order: the leading keys first,
  // then the key added afterwards.
  EXPECT_EQ(json::dump_line(record),
            R"({"format": "custom", "language": "ms", "requested_size": [1080, 1350], "quality": "1K", )"
            R"("workflow": "full_visual_generation", "internal_master": false, "api_called": false, )"
            R"("native_file": "Details/custom_ms_1_native.png"})");

  // The report is a copy with two more keys; the check below that the record has no stage shows
  // that the original is left alone.
  const ResultRecord stage = stage_report(record, STAGE_GENERATING);
  EXPECT_EQ(stage["status"], "working");
  EXPECT_EQ(stage["stage"], "generating");
  EXPECT_FALSE(record.contains("stage"));
  // A null value is accepted in place of a record and gives a report with just the status and the
  // stage.
  EXPECT_EQ(stage_report(Json(), STAGE_PREPARING), (Json{{"status", "working"}, {"stage", "preparing"}}));

  // The record names no final file, so the path stays empty, while the preview falls back on the
  // native file, joined to the run folder.
  const ResultRecord shown = window_copy(record, "/runs/Tovra_Adaptations_AI_0123456789ab");
  EXPECT_EQ(shown["path"], "");
  EXPECT_EQ(shown["preview_path"], "/runs/Tovra_Adaptations_AI_0123456789ab/Details/custom_ms_1_native.png");
  EXPECT_FALSE(record.contains("path"));
}

TEST(RequestOptions, DefaultsAndCopies) {
  RequestOptions options;
  EXPECT_EQ(options.api_attempts(), 5);
  EXPECT_EQ(options.corrections(), 2);
  // Zero still allows one attempt, since a request has to be sent at least once. Corrections are
  // held between 0 and 2: 7 becomes 2 and -1 becomes 0.
  options.api_retries = 0;
  options.quality_retries = 7;
  EXPECT_EQ(options.api_attempts(), 1);
  EXPECT_EQ(options.corrections(), 2);
  options.quality_retries = -1;
  EXPECT_EQ(options.corrections(), 0);

  options._cancelled_event = std::make_shared<CancellationEvent>();
  RequestOptions copy = options;
  copy.quality = "2K";
  EXPECT_FALSE(options.quality.has_value());
  options._cancelled_event->set();
  EXPECT_TRUE(copy.cancelled());  // the event is shared, the rest is copied
}

TEST(CancellationEvent, StopEndsAWaitAtOnce) {
  CancellationEvent event;
  // False means the time ran out without a stop.
  EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(1)));
  // The thread may set the event before the wait below begins. The wait must return true in that
  // order as well.
  std::thread stopper([&] { event.set(); });
  // An hour-long wait that only the Stop can end: the test would hang if not.
  EXPECT_TRUE(event.wait_for(std::chrono::hours(1)));
  stopper.join();
  EXPECT_TRUE(event.is_set());
}

TEST(RateGate, MovesOnlyForwardAndOpensWhenItsTimeHasPassed) {
  // The gate reads this variable through the function it is given, so time passes only where the
  // test adds to it and the remaining seconds can be compared as exact values.
  RateGate::Clock::time_point now{};
  RateGate gate([&] { return now; });
  EXPECT_EQ(gate.remaining_seconds(), 0.0);
  gate.hold_for(10);
  gate.hold_for(5);  // a shorter hold never shortens the longer one
  EXPECT_DOUBLE_EQ(gate.remaining_seconds(), 10.0);
  now += std::chrono::seconds(4);
  EXPECT_DOUBLE_EQ(gate.remaining_seconds(), 6.0);

  // The wait spends exactly what remains, on a clock the pause moves.
  std::vector<double> pauses;
  const auto pause = [&](CancellationEvent*, double seconds) {
    pauses.push_back(seconds);
    now += std::chrono::duration_cast<RateGate::Clock::duration>(std::chrono::duration<double>(seconds));
    return false;
  };
  CancellationEvent event;
  EXPECT_FALSE(gate.wait(&event, pause));
  EXPECT_EQ(pauses, std::vector<double>{6.0});
  EXPECT_FALSE(gate.wait(&event, pause));  // open: no pause at all
  EXPECT_EQ(pauses.size(), 1u);

  // A Stop ends the wait before any pause.
  gate.hold_for(30);
  event.set();
  EXPECT_TRUE(gate.wait(&event, pause));
  EXPECT_EQ(pauses.size(), 1u);
}

TEST(RateGate, AStopWakesEveryWaiterAtOnce) {
  RateGate gate;
  gate.hold_for(3600);
  CancellationEvent event;
  std::vector<std::thread> waiters;
  // Three threads may add to the counter at the same time, so it has to be atomic.
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (gate.wait(&event)) ++stopped;
    });
  // An hour-long hold that only the Stop can end: the test would hang if not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  event.set();
  // The threads use the gate, the event and the counter by reference, so they are joined before
  // the count is read and before those objects go out of scope.
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(stopped, 3);
}

}  // namespace
}  // namespace tovra::records

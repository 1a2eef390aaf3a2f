/*
 * Runs the command-line program as a child process against a simulated Gemini service and judges
 * it from outside: by exit status, the two output streams, the requests the simulator recorded and
 * the files left behind. A test usually queues the simulator's answers in the order the program
 * will ask for them, starts the program with arguments and an environment, then collects a result.
 * The last line of standard output names what a command made, such as a run folder, and later
 * steps build on that path; progress and errors are read from standard error. Tests that send a
 * signal keep the running process, signal it at a known moment and only then collect the result.
 * The key lookup is the exception: it is called directly, with the test process's own environment
 * changed around it.
 */
#include "cli.h"

#include "identity.h"
#include "imaging/read_image.h"
#include "project/project.h"

#include "support/gemini_simulator.h"
#include "support/campaign.h"
#include "support/run_fixture.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <map>
#include <csignal>
#include <set>
#include <sstream>

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using test::SimulatedAnswer;

// Handed to the program through its environment and then searched for in its output and files, so
// it has to be a text that nothing else would contain.
const char* const KEY = "AIzaTestKey-never-shown-0123456789";
// The answer to the preservation analysis. A batch that generates images asks for it before the
// first image, so it goes first in a queue.
const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [], "composition_notes": "", "uncertainties": []})";
// A review that passes the candidate. With "faithful" false the variant is rejected, or generated
// again if corrections are allowed.
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";

// Runs the real executable against the simulator, as a script would.
class CommandLine : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so recorded requests and queued answers start
  // empty. Within one test they add up over several runs, which is why some tests compare counts
  // before and after.
  test::GeminiSimulator simulator;
  // Must stay declared above project_file, whose initializer uses it: members are initialized in
  // the order of their declaration.
  test::TempFolder dir;
  fs::path project_file = dir / "campaign.tovraadapt.json";

  // Saves the project that the commands read. Its export settings are what a batch uses where the
  // arguments say nothing.
  void SetUp() override {
    core::Project campaign;
    campaign.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
    // Of the two ratios, 3:2 is the master's own and is copied, so a plain batch has two variants
    // but generates one image. With no quality retries a rejected candidate is not made again,
    // which keeps the number of requests predictable.
    campaign.export_settings = {{"ratios", {"1:1", "3:2"}}, {"languages", {"en"}}, {"quality", "1K"},
                               {"quality_retries", 0}, {"output", (dir / "outputs").string()}};
    campaign.save(project_file);
  }

  // Starts from the machine's environment so that the program can run as usual, then replaces what
  // decides where requests go and which key they carry.
  QProcessEnvironment environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GOOGLE_GEMINI_BASE_URL", QString::fromStdString(simulator.base_url()));
    environment.insert("GOOGLE_API_KEY", KEY);
    // Without this a key set on the developer's machine would remain after keyless() has taken out
    // GOOGLE_API_KEY, and the tests for a missing key would find one.
    environment.remove("GEMINI_API_KEY");
    return environment;
  }

  // No key in the environment, and a keychain that cannot be reached.
  QProcessEnvironment keyless() const {
    QProcessEnvironment keyless = environment();
    keyless.remove("GOOGLE_API_KEY");
    keyless.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    return keyless;
  }

  // Returns a process that the caller owns and must pass to finish(), which deletes it. An empty
  // working directory leaves the child in the test's own.
  QProcess* start(const QStringList& args, const QProcessEnvironment& with, const QString& working_directory = {}) {
    auto* process = new QProcess();
    process->setProcessEnvironment(with);
    if (!working_directory.isEmpty()) process->setWorkingDirectory(working_directory);
    process->start(TOVRA_CLI_PATH, args);
    // Blocks until the child runs, since the signal tests need its process id straight away.
    process->waitForStarted();
    return process;
  }
  QProcess* start(const QStringList& args) { return start(args, environment()); }

  // What one run of the program showed. The status is its exit code, or -1 if it did not exit by
  // itself, as after SIGKILL; -1 cannot be mistaken for a real exit code, which is not negative.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Waits for the end, takes over what is still unread on both streams and deletes the process, so
  // the pointer is dead afterwards. Standard error that signal_after() has already read is not in
  // the result.
  Result finish(QProcess* process) {
    // Generous: a whole batch under the sanitizers on a busy two-core machine
    // has taken two minutes.
    process->waitForFinished(600'000);
    // Has to be read before the delete below, because the exit code and the buffered output belong
    // to the process object.
    Result result{process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1,
                  process->readAllStandardOutput().toStdString(), process->readAllStandardError().toStdString()};
    delete process;
    return result;
  }

  // The usual case, start and wait in one call. Tests that must act while the program runs call
  // start() and finish() themselves.
  Result run(const QStringList& args) { return finish(start(args)); }
  Result run(const QStringList& args, const QProcessEnvironment& with, const QString& working_directory = {}) {
    return finish(start(args, with, working_directory));
  }

  // Sends `signal` once standard error shows `text`; returns what it showed.
  static std::string signal_after(QProcess* process, const std::string& text, int signal) {
    // Collects everything read so far, because a progress line may arrive in pieces and the text
    // looked for could be split between two reads.
    std::string err;
    // Waits up to a second a round for new output. It also stops looking once the process has
    // ended, so a run that fails early does not keep the test here.
    while (err.find(text) == std::string::npos && process->state() == QProcess::Running) {
      process->waitForReadyRead(1000);
      err += process->readAllStandardError().toStdString();
    }
    ::kill(static_cast<pid_t>(process->processId()), signal);
    // Reading has emptied the process's buffer, so this is the one place where the earlier
    // progress survives; callers print it beside the result when a check fails.
    return err;
  }

  QString project() const { return QString::fromStdString(project_file.string()); }
  // Gives the absolute path of a name in the test's folder as an argument. The file need not
  // exist, so it serves for outputs as well.
  QString in_dir(const std::string& name) const { return QString::fromStdString((dir / name).string()); }

  // Every file under the test's folder, to show that nothing was written.
  std::set<fs::path> files() const {
    // Holds the paths of files and folders alike but not their contents: comparing two sets shows
    // what was added or removed, not what was changed in place.
    std::set<fs::path> all;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) all.insert(entry.path());
    return all;
  }

  // Every byte the run left behind, to look for the key.
  std::string everything_written() const {
    // Takes in the files the test itself put into the folder too, so a secret that a test writes
    // to disk must be kept elsewhere.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) all += test::read_file(entry.path());
    return all;
  }
};

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// Standard error of a --progress json run: every line one JSON object.
std::vector<json::Json> json_lines(const std::string& text) {
  // Also used on the standard output of a dry run with JSON progress, where the plan is a single
  // such line. Blank lines are passed over.
  std::vector<json::Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line, "a progress line"));
  return lines;
}

// Gets the path a command prints last. For "note\n/tmp/run\n" the trailing newline is dropped
// first, then what follows the last remaining newline is returned: "/tmp/run".
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // A text of one line has no newline left after trimming and is returned whole; an empty text
  // stays empty.
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// Gives no formats, languages or output folder, so these have to come from the project file saved
// in SetUp().
TEST_F(CommandLine, ABatchRunsFromTheProjectsSelection) {
  // Three answers serve two variants: analysis, image and review are for 1:1, while 3:2 is copied
  // from the master and asks for nothing.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Result result = run({"batch", "--project", project()});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;

  const fs::path folder = last_line(result.out);
  EXPECT_TRUE(folder.is_absolute());
  // The expected folder is resolved first, since the temporary folder may be reached through a
  // symbolic link while the program prints the real path.
  EXPECT_EQ(folder.parent_path(), fs::weakly_canonical(dir / "outputs"));
  EXPECT_TRUE(fs::exists(folder / "Details" / "manifest.json"));
  // A file name is built from the ratio, the language and the variant's position in the run: 1:1
  // in English at position 1 gives 1x1_en_1. The copied 3:2 below keeps the master's JPEG type.
  EXPECT_TRUE(fs::exists(folder / "1x1_en_1_native.png"));
  EXPECT_TRUE(fs::exists(folder / "3x2_en_2_native.jpg"));
  EXPECT_NE(result.err.find("[1/2] 1:1 en complete"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[2/2] 3:2 en complete"), std::string::npos) << result.err;

  EXPECT_EQ(result.out.find(KEY), std::string::npos);
  EXPECT_EQ(result.err.find(KEY), std::string::npos);
  EXPECT_EQ(everything_written().find(KEY), std::string::npos);
  // Shows that the key was really in use. Without this the three searches above would also pass
  // for a run that had no key at all.
  for (const auto& request : simulator.requests()) EXPECT_EQ(request.header("x-goog-api-key"), KEY);
}

TEST_F(CommandLine, PlacementsAddTheirFormatsWithTheirSafeZones) {
  // What the simulator answers when the text in a candidate is read back: no lines and no logos,
  // so nothing can lie outside the safe zone.
  const std::string nothing_read = R"({"lines": [], "logos": []})";
  // An empty entry in this list is queued as an image. After the analysis each of the two
  // placements takes three answers: the image, the reading of its text and the review. The 3:2
  // format is a copy and takes none.
  for (const std::string& answer : {BRIEF, std::string(), nothing_read, FAITHFUL, std::string(), nothing_read, FAITHFUL})
    simulator.queue(answer.empty() ? SimulatedAnswer::image() : SimulatedAnswer::json_text(answer));
  const Result result =
      run({"batch", "--project", project(), "--formats", "3:2", "--placements", "meta-reels,linkedin"});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;

  const fs::path folder = last_line(result.out);
  // The placements' formats take positions 1 and 2, ahead of the 3:2 named in the arguments.
  EXPECT_TRUE(fs::exists(folder / "9x16_en_1_native.png"));
  EXPECT_TRUE(fs::exists(folder / "16x9_en_2_native.png"));
  const std::vector<test::RecordedRequest> requests = simulator.generate_requests();
  // One analysis and two rounds of three make seven. The indexes used next depend on this order,
  // hence the assertion.
  ASSERT_EQ(requests.size(), 7u);
  // Request 0 is the analysis, 1 to 3 belong to the first placement and 4 to 6 to the second, so 1
  // and 4 are the two image prompts.
  const std::string reels = requests[1].body["contents"][0]["parts"][0]["text"];
  const std::string linkedin = requests[4].body["contents"][0]["parts"][0]["text"];
  EXPECT_NE(reels.find("leave the top 14 %, the bottom 35 %, the left 6 % and the right 6 % free of them"),
            std::string::npos) << reels;
  EXPECT_NE(linkedin.find("leave the top 4 % and the bottom 4 % free of them"), std::string::npos) << linkedin;
  const json::Json copy = test::read_json(folder / "Details" / "project.tovraadapt.json");
  // The project copy kept with the run records the placements by name, although they came from the
  // arguments and not from the project file.
  EXPECT_EQ(copy["ad_placements"], json::Json::array({"meta-reels", "linkedin"}));
  EXPECT_EQ(test::read_json(folder / "Details" / "result_1.json")["safe_zone"]["status"], "inside");

  // One unknown name refuses the whole list, even though the first name is valid.
  const Result unknown = run({"batch", "--project", project(), "--placements", "meta-reels,myspace"});
  EXPECT_EQ(unknown.status, EXIT_NOT_STARTED);
  EXPECT_NE(unknown.err.find("Unknown placement \u201cmyspace\u201d; use meta-stories, meta-reels, tiktok,"),
            std::string::npos) << unknown.err;
}

TEST_F(CommandLine, ParallelRunsFormatsSideBySideAndCountsTheirResultsInOrder) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));  // before any format starts
  // Each image takes half a second, so the second request arrives while the first is still open.
  // With instant answers the two might not overlap and the peak checked below would mean nothing.
  simulator.set_image_delay(std::chrono::milliseconds(500));
  const Result result = run({"batch", "--project", project(), "--formats", "1:1,4:5", "--parallel", "2"});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;

  EXPECT_EQ(simulator.most_images_at_once(), 2);
  const fs::path folder = last_line(result.out);
  EXPECT_TRUE(fs::exists(folder / "1x1_en_1_native.png"));
  EXPECT_TRUE(fs::exists(folder / "4x5_en_2_native.png"));
  // Which of the two formats finishes first is not fixed, so the counters are checked without the
  // format that follows them.
  EXPECT_NE(result.err.find("[1/2] "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[2/2] "), std::string::npos) << result.err;
}

TEST_F(CommandLine, ARefusedBatchWritesNothing) {
  // 1000x4000 reduces to 1:4, one of the ratios the message rules out, so the size is refused
  // although it is written correctly.
  const Result extreme =
      run({"batch", "--project", project(), "--formats", "custom:1000x4000", "--output", "refused"});
  EXPECT_EQ(extreme.status, EXIT_NOT_STARTED);
  EXPECT_NE(extreme.err.find("Gemini Pro does not support 1:4, 4:1, 1:8 or 8:1."), std::string::npos) << extreme.err;
  EXPECT_TRUE(extreme.out.empty());
  EXPECT_FALSE(fs::exists(dir / "outputs"));

  // Pairs of arguments and a part of the message they must cause. The case with an output folder
  // points at the folder of the test images, which is where the source artwork lies.
  const std::pair<QStringList, std::string> usage[] = {
      {{"batch", "--project", project(), "--quality", "3K"}, "Choose the quality 1K, 2K or 4K."},
      {{"batch", "--project", project(), "--formats", "7:3"}, "Unknown format"},
      {{"batch", "--project", project(), "--colour", "red"}, "Unknown option --colour."},
      {{"batch"}, "Give the project file with --project FILE."},
      {{"batch", "--project", project(), "--output",
        QString::fromStdString(test::test_image("SOURCES.md").parent_path().string())},
       "Choose a separate output folder, away from your source artwork."},
      {{"paint"}, "Unknown command"},
  };
  for (const auto& [args, message] : usage) {
    const Result result = run(args);
    EXPECT_EQ(result.status, EXIT_NOT_STARTED) << args.join(' ').toStdString();
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  // Checked after the loop, so it covers the refused size and each row of the table together.
  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_EQ(run({"batch", "--help"}).status, EXIT_ALL_COMPLETE);
}

TEST_F(CommandLine, CtrlCStopsAfterTheCurrentStepAndKeepsTheRecord) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The delay keeps the image request open long enough for the signal to arrive while it is under
  // way.
  simulator.queue(SimulatedAnswer::image().after(std::chrono::milliseconds(1500)));
  QProcess* process = start({"batch", "--project", project()});
  // The progress line for the first variant's generation marks the moment: the analysis is over
  // and the copy has not been started.
  const std::string err = signal_after(process, "1:1 en generating", SIGINT);
  const Result result = finish(process);
  EXPECT_EQ(result.status, EXIT_SOME_FAILED) << err << result.err;

  const fs::path folder = last_line(result.out);
  const json::Json manifest = json::parse(test::read_file(folder / "Details" / "manifest.json"), "manifest");
  // One record although two variants were planned: the manifest lists what was begun, and the
  // cancelled variant counts as begun.
  ASSERT_EQ(manifest.size(), 1u);  // the 3:2 copy was never started
  EXPECT_EQ(manifest[0]["failure_kind"], "cancelled");
  // It lies in Details and not directly in the run folder, where delivered files go, because the
  // run stopped before a review could accept it.
  EXPECT_TRUE(fs::exists(folder / "Details" / "1x1_en_1_native.png"));  // the candidate is kept
}

TEST_F(CommandLine, CtrlCEndsAWaitTheServiceAskedForAtOnce) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // Answers the image request with an exhausted quota and a request to wait 60 seconds before
  // trying again.
  simulator.queue(SimulatedAnswer::quota_exhausted("60s"));
  QProcess* process = start({"batch", "--project", project(), "--formats", "1:1"});
  // The 429 has been answered and the batch waits out its minute.
  while (simulator.generate_requests().size() < 2 && process->state() == QProcess::Running)
    process->waitForFinished(50);
  // The simulator counts a request when it arrives, which is before the program has handled the
  // answer. This half second lets the program enter its wait, so that the signal meets the wait
  // and not the request.
  process->waitForFinished(500);
  ::kill(static_cast<pid_t>(process->processId()), SIGINT);
  // The limit of 30 seconds is half the wait that was asked for, so passing shows that the signal
  // cut it short.
  ASSERT_TRUE(process->waitForFinished(30'000)) << "the minute was waited out";
  // The process has already ended, so this collects the output and frees it without waiting.
  const Result result = finish(process);
  EXPECT_EQ(result.status, EXIT_SOME_FAILED) << result.err;
  const json::Json manifest = test::read_json(fs::path(last_line(result.out)) / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["failure_kind"], "cancelled");
  EXPECT_EQ(manifest[0]["error"], "Request cancelled while waiting to retry.");
  // The analysis and the one refused image request: the cancelled wait was not followed by another
  // attempt.
  EXPECT_EQ(simulator.generate_requests().size(), 2u);
}

TEST_F(CommandLine, ADryRunPrintsThePlanAndItsCostAndSendsAndWritesNothing) {
  // Taken after SetUp(), so the project file is part of the state that must be the same at the
  // end.
  const std::set<fs::path> before = files();
  // No key is needed: nothing is sent.
  const Result text = run({"batch", "--project", project(), "--dry-run"}, keyless());
  ASSERT_EQ(text.status, EXIT_ALL_COMPLETE) << text.err;
  EXPECT_NE(text.out.find("Plan: 2 variants at 1K"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1 copied from the master"), std::string::npos) << text.out;
  // Compares only the first digits of the amount, which leaves room for small changes in the
  // estimate.
  EXPECT_NE(text.out.find("Expected cost: $0.1"), std::string::npos) << text.out;

  // Three formats with 3:2 among them: one copy and two images, hence two generations, two reviews
  // and a single analysis shared by the run.
  const Result planned =
      run({"batch", "--project", project(), "--dry-run", "--progress", "json", "--formats", "1:1,3:2,4:5"});
  ASSERT_EQ(planned.status, EXIT_ALL_COMPLETE) << planned.err;
  const std::vector<json::Json> lines = json_lines(planned.out);
  ASSERT_EQ(lines.size(), 1u);
  const json::Json& plan = lines.front();
  EXPECT_EQ(plan["variants"], 3);
  EXPECT_EQ(plan["copies"], 1);
  EXPECT_EQ(plan["expected_requests"]["generation"], 2);
  EXPECT_EQ(plan["expected_requests"]["review"], 2);
  EXPECT_EQ(plan["expected_requests"]["preservation_analysis"], 1);
  EXPECT_GT(plan["expected_cost_usd"].get<double>(), 2 * 0.134);
  // The two amounts agree because the project allows no quality retries, so the dearest course of
  // the run is also the expected one.
  EXPECT_DOUBLE_EQ(plan["max_cost_usd"].get<double>(), plan["expected_cost_usd"].get<double>());  // no corrections
  // The count of text checks is left out of the plan when they are off, not given as zero.
  EXPECT_FALSE(plan["expected_requests"].contains("text_check"));
  // Reading every candidate back adds one request per review.
  const Result checked = run(
      {"batch", "--project", project(), "--dry-run", "--progress", "json", "--formats", "1:1,3:2,4:5", "--text-check"});
  ASSERT_EQ(checked.status, EXIT_ALL_COMPLETE) << checked.err;
  const json::Json checked_plan = json_lines(checked.out).front();
  EXPECT_EQ(checked_plan["expected_requests"]["text_check"], 2);
  // Two generated candidates are each read back once, so the total grows by two; the copy is not
  // read.
  EXPECT_EQ(checked_plan["expected_requests"]["total"], plan["expected_requests"]["total"].get<int>() + 2);

  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_EQ(files(), before);
  // The option is a plain switch, so giving it a value is a usage error and not another way of
  // turning it on.
  EXPECT_EQ(run({"batch", "--project", project(), "--dry-run=yes"}).status, EXIT_NOT_STARTED);
}

// From outside: the image request goes only as a batch job, the wait is
// said in the progress, and the forecast and usage are at the batch price.
TEST_F(CommandLine, TheBatchTierSendsImagesAsJobsAndPricesThemAtHalf) {
  const Result now = run({"batch", "--project", project(), "--dry-run", "--progress", "json"}, keyless());
  const Result half =
      run({"batch", "--project", project(), "--dry-run", "--progress", "json", "--tier", "batch"}, keyless());
  ASSERT_EQ(half.status, EXIT_ALL_COMPLETE) << half.err;
  const json::Json plan = json_lines(half.out).front();
  EXPECT_EQ(plan["tier"], "batch");
  // The plan names a tier only when one was chosen, so readers of the JSON must allow for its
  // absence.
  EXPECT_FALSE(json_lines(now.out).front().contains("tier"));
  // The bound lies a little above one half because only the image is sent through the batch tier;
  // analysis and review stay at their usual price, and the total falls by somewhat less than half.
  EXPECT_LT(plan["expected_cost_usd"].get<double>(), 0.6 * json_lines(now.out).front()["expected_cost_usd"].get<double>());
  EXPECT_EQ(run({"batch", "--project", project(), "--tier", "later"}).status, EXIT_NOT_STARTED);
  // An interval of zero is refused as a usage error, before anything is sent.
  EXPECT_EQ(run({"batch", "--project", project(), "--tier", "batch", "--poll-interval", "0"}).status, EXIT_NOT_STARTED);
  EXPECT_TRUE(simulator.requests().empty());

  // Nothing is queued here, so the simulator gives its usual answers. The project's selection
  // needs one image, which makes exactly one job.
  const Result result =
      run({"batch", "--project", project(), "--tier", "batch", "--poll-interval", "1", "--progress", "json"});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;
  // Set by any progress line that matches; the others are about different stages. The interval in
  // the sentence has to be the one given in the arguments.
  bool said = false;
  for (const json::Json& line : json_lines(result.err))
    said |= line.value("stage", "") == "waiting for batch" &&
            line.value("message", "").find(" image request submitted at ") != std::string::npos &&
            line.value("message", "").ends_with("; checked every 1 s.");
  EXPECT_TRUE(said) << result.err;
  ASSERT_EQ(simulator.batches().size(), 1u);
  // A direct request for an image would carry response modalities. None here does, so the image
  // can only have been asked for through the job.
  for (const auto& request : simulator.generate_requests())
    EXPECT_FALSE(request.body["generationConfig"].contains("responseModalities")) << request.path;
  const json::Json usage = test::read_json(fs::path(last_line(result.out)) / "Details" / "usage.json");
  // Adds one for each usage entry marked with the batch tier. Entries without a tier count as
  // zero, so the result 1 means that the text requests were recorded as ordinary ones.
  int batched = 0;
  for (const json::Json& entry : usage["requests"]) batched += entry.value("tier", "") == "batch";
  EXPECT_EQ(batched, 1);
}

TEST_F(CommandLine, ACostCapRefusesABatchForecastAboveItAndStopsOneThatReachesIt) {
  const std::set<fs::path> before = files();
  // The two corrections override the project's zero retries, which is what lets a second image be
  // made further down.
  const QStringList batch{"batch", "--project", project(), "--formats", "1:1", "--corrections", "2"};
  // Extends a copy of the list, because the same base arguments are used again with other caps.
  const Result refused = run(QStringList(batch) << "--max-cost" << "0.05");
  EXPECT_EQ(refused.status, EXIT_NOT_STARTED);
  EXPECT_NE(refused.err.find("more than the cost cap of $0.05; nothing was sent."), std::string::npos) << refused.err;
  EXPECT_EQ(run(QStringList(batch) << "--max-cost" << "none").status, EXIT_NOT_STARTED);
  // Covers both refusals, the cap that is too low and the one that is not a number, before the run
  // that does send.
  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_EQ(files(), before);

  // Forecast below the cap, but a correction spends past it.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The first image and its review stay under 0.20. The review rejects the candidate, so a
  // correction makes a second image, and that one carries the cost past the cap.
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": false, "issues": ["The logo is cropped."]})"));
  simulator.queue(SimulatedAnswer::image());
  const Result stopped = run(QStringList(batch) << "--max-cost" << "0.20");
  EXPECT_EQ(stopped.status, EXIT_SOME_FAILED) << stopped.err;
  EXPECT_NE(stopped.err.find("Stopped at the cost cap of $0.20"), std::string::npos) << stopped.err;
  // The closing line on standard error gives what was actually spent, which is above the cap: an
  // image under way is paid for before the cap can stop the run.
  EXPECT_NE(last_line(stopped.err).find("Cost: $0.2"), std::string::npos) << stopped.err;
  EXPECT_EQ(simulator.generate_requests().size(), 4u);  // the second candidate's review never left

  const fs::path folder = last_line(stopped.out);
  const json::Json manifest = json::parse(test::read_file(folder / "Details" / "manifest.json"), "manifest");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["failure_kind"], "cancelled");
  const json::Json usage = json::parse(test::read_file(folder / "Details" / "usage.json"), "usage");
  EXPECT_EQ(usage["requests"].size(), 4u);
  // The recorded total includes the image that crossed the cap, so it may not be reported as less
  // than the cap.
  EXPECT_GE(usage["total_cost_usd"].get<double>(), 0.20);
}

TEST_F(CommandLine, DetectCopyThenReviseAFinishedResult) {
  // The model's answer has one field per language, and the command turns these into a table by
  // language code: "traditional_chinese" becomes "zh-TW" in the output checked below.
  simulator.queue(SimulatedAnswer::json_text(
      R"({"regions": [{"text": "Segar", "box": [0.1, 0.1, 0.5, 0.2], "role": "headline", "malay": "Segar", )"
      R"("simplified_chinese": "新鲜", "traditional_chinese": "新鮮"}]})"));
  const Result copy = run({"detect-copy", "--project", project()});
  ASSERT_EQ(copy.status, EXIT_ALL_COMPLETE) << copy.err;
  const json::Json blocks = json::parse(copy.out, "detect-copy");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["source"], "Segar");
  EXPECT_EQ(blocks[0]["translations"]["zh-TW"], "新鮮");
  EXPECT_EQ(blocks[0]["translate"], true);

  // The 3:2 format in the master's language is a copy and uses up no answer, so the two queued
  // afterwards are still there for the revision.
  const Result batch = run({"batch", "--project", project(), "--formats", "3:2"});
  ASSERT_EQ(batch.status, EXIT_ALL_COMPLETE) << batch.err;
  // Revise works from the record of a single finished result, here the first and only variant of
  // the batch.
  const fs::path record = fs::path(last_line(batch.out)) / "Details" / "result_1.json";
  // A revision takes an image and then a review. The usual answer stands in for the image request.
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Result revised = run({"revise", "--project", project(), "--record", QString::fromStdString(record.string()),
                              "--instruction", "Warmer light", "--output",
                              QString::fromStdString((dir / "revisions").string())});
  ASSERT_EQ(revised.status, EXIT_ALL_COMPLETE) << revised.err;
  const fs::path folder = last_line(revised.out);
  EXPECT_TRUE(folder.filename().string().starts_with("Tovra_Adapt_Revision_"));
  EXPECT_TRUE(fs::exists(folder / "Details" / "manifest.json"));
  EXPECT_EQ(everything_written().find(KEY), std::string::npos);
}

TEST_F(CommandLine, TerminationAndHangUpStopLikeAFirstCtrlC) {
  // The simulator and the test folder serve both rounds, so the answers are queued anew each time.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    simulator.queue(SimulatedAnswer::image().after(std::chrono::milliseconds(1500)));
    // A separate output folder for each signal, named by its number, keeps the first run's folder
    // out of the second round.
    QProcess* process = start({"batch", "--project", project(), "--output",
                               QString::fromStdString((dir / ("out" + std::to_string(signal))).string())});
    const std::string err = signal_after(process, "1:1 en generating", signal);
    const Result result = finish(process);
    EXPECT_EQ(result.status, EXIT_SOME_FAILED) << err << result.err;
    const fs::path folder = last_line(result.out);
    ASSERT_TRUE(fs::exists(folder / "Details" / "manifest.json")) << result.out;
    EXPECT_EQ(json::parse(test::read_file(folder / "Details" / "manifest.json"), "manifest")[0]["failure_kind"],
              "cancelled");
  }
}

TEST_F(CommandLine, AKeyEchoedByAGatewayNeverReachesTheTerminalOrTheDisk) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // The body of the refusal repeats the key. The program passes the service's message on to the
  // user, so the key has to be replaced before the message is printed or saved.
  simulator.queue(SimulatedAnswer::raw(403, std::string("Forbidden key ") + KEY));
  const Result result = run({"batch", "--project", project()});
  // The refused 1:1 variant does not stop the 3:2 copy, which needs no request, so the run ends as
  // partly failed and still has a run folder.
  EXPECT_EQ(result.status, EXIT_SOME_FAILED) << result.err;
  EXPECT_NE(result.err.find("[1/2] 1:1 en failed: 403 Forbidden. Forbidden key [redacted]"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find(KEY), std::string::npos);
  EXPECT_EQ(everything_written().find(KEY), std::string::npos);
}

TEST_F(CommandLine, CtrlCEndsACommandThatWritesNothingAtOnce) {
  // Copy detection and direction write no file, so there is nothing to
  // finish: a request in flight is not awaited.
  for (const char* command : {"detect-copy", "direction"}) {
    SCOPED_TRACE(command);
    // The simulator already holds the first command's requests in the second round, so arrival is
    // judged against this count and not against zero.
    const std::size_t before = simulator.requests().size();
    // The answer would take a minute, far beyond the ten seconds allowed below, so the command can
    // pass only by giving up the open request.
    simulator.queue(SimulatedAnswer::as_usual().after(std::chrono::seconds(60)));
    QProcess* process = start({command, "--project", project()});
    while (simulator.requests().size() == before && process->state() == QProcess::Running)
      process->waitForFinished(50);
    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    ASSERT_TRUE(process->waitForFinished(10'000));
    const Result result = finish(process);
    // The shell convention for a program ended by a signal: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(result.status, 130);
    EXPECT_NE(result.err.find("Stopped; nothing was written."), std::string::npos) << result.err;
    // Scripts read these commands' results from standard output, so nothing may appear there that
    // could be taken for a finished answer.
    EXPECT_TRUE(result.out.empty());
    const Result help = run({command, "--help"});
    EXPECT_NE(help.out.find("Ctrl-C quits at once; nothing is written."), std::string::npos) << help.out;
  }
}

// A headline with its suggestions, and a logo the model would translate.
const std::string DETECTED =
    R"({"regions": [{"text": "Segar", "box": [0.1, 0.1, 0.5, 0.2], "role": "headline", "malay": "Segar", )"
    R"("simplified_chinese": "新鲜", "traditional_chinese": "新鮮"}, )"
    R"({"text": "TOVRA", "box": [0.7, 0.8, 0.2, 0.1], "role": "logo", "malay": "TOVRA", )"
    R"("simplified_chinese": "TOVRA", "traditional_chinese": "TOVRA"}]})";

// Walks one campaign through the commands in order: new, detect-copy, approve, batch, sheet and
// revise. Each step uses a path or file from the one before, so the steps cannot be reordered, and
// an early failure has to end the test.
TEST_F(CommandLine, AWholeCampaignRunsFromAShell) {
  // The output name "spring" comes back with the project file's ending added, and the spaces
  // around the direction are trimmed before it is saved.
  const Result created = run({"new", "--master", text(test::test_image("jpeg_exif_orientation_1_landscape.jpg")),
                              "--out", in_dir("spring"), "--output", in_dir("outputs"), "--direction",
                              " Keep the morning light. "});
  ASSERT_EQ(created.status, EXIT_ALL_COMPLETE) << created.err;
  const fs::path fresh = last_line(created.out);
  EXPECT_TRUE(fs::equivalent(fresh, dir / "spring.tovraadapt.json"));
  EXPECT_EQ(core::Project::load(fresh).campaign_brief, "Keep the morning light.");

  simulator.queue(SimulatedAnswer::json_text(DETECTED));
  const Result detected = run({"detect-copy", "--project", text(fresh)});
  ASSERT_EQ(detected.status, EXIT_ALL_COMPLETE) << detected.err;
  json::Json blocks = json::parse(detected.out, "detect-copy");
  // Stands for a person editing the copy between detection and approval. The added spaces must be
  // gone from the approved project, while the space inside the wording stays.
  blocks[0]["translations"]["ms"] = "  Segar sekali ";
  test::write_file(dir / "copy.json", json::dump_indented(blocks));

  const Result approved = run({"approve", "--project", text(fresh), "--copy", in_dir("copy.json"), "--out",
                               in_dir("spring approved"), "--languages", "ms,en"});
  ASSERT_EQ(approved.status, EXIT_ALL_COMPLETE) << approved.err;
  const fs::path campaign = last_line(approved.out);
  const core::Project reviewed = core::Project::load(campaign);
  ASSERT_EQ(reviewed.regions.size(), 2u) << detected.out;
  EXPECT_TRUE(reviewed.translations_approved);
  EXPECT_EQ(reviewed.regions[0].translations.at("ms"), "Segar sekali");
  EXPECT_FALSE(reviewed.regions[1].translate);  // the logo keeps its wording
  // The languages were given as "ms,en" but are stored with English first, so the saved order is
  // not simply that of the arguments.
  EXPECT_EQ(reviewed.export_settings["languages"], json::Json({"en", "ms"}));

  // The master's own format: its copy, and a localization of it.
  const Result batch = run({"batch", "--project", text(campaign), "--formats", "3:2", "--quality=1K"});
  ASSERT_EQ(batch.status, EXIT_ALL_COMPLETE) << batch.err;
  const fs::path folder = last_line(batch.out);
  EXPECT_EQ(folder.parent_path(), fs::weakly_canonical(dir / "outputs"));
  EXPECT_EQ(test::read_json(folder / "Details" / "manifest.json").size(), 2u);
  // The Malay variant is second, after the copy, and its prompt has to carry the wording as
  // edited, not as the model suggested it.
  EXPECT_NE(test::read_file(folder / "Details" / "3x2_ms_2_prompt.txt").find("Segar sekali"), std::string::npos);

  const Result sheet = run({"sheet", text(folder), "--out", in_dir("spring.png")});
  ASSERT_EQ(sheet.status, EXIT_ALL_COMPLETE) << sheet.err;
  // Two margins of 32, two tiles of 360 and a gap of 24 between them: 32 + 360 + 24 + 360 + 32 =
  // 808 pixels across.
  EXPECT_EQ(core::read_image(dir / "spring.png").size(), QSize(808, 628));  // two tiles in one row
  EXPECT_EQ(std::count(sheet.out.begin(), sheet.out.end(), '\n'), 3);     // a heading and two tiles

  const Result revised = run({"revise", "--project", text(campaign), "--record",
                              text(folder / "Details" / "result_1.json"), "--instruction", "Warmer light",
                              "--output", in_dir("revisions"), "--progress=json"});
  ASSERT_EQ(revised.status, EXIT_ALL_COMPLETE) << revised.err;
  // With JSON progress standard error can be read line by line, and the path still comes on
  // standard output; the last event must name the same folder.
  const std::vector<json::Json> lines = json_lines(revised.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "end");
  EXPECT_EQ(lines.back()["complete"], 1);
  EXPECT_EQ(lines.back()["run"], last_line(revised.out));
  EXPECT_EQ(everything_written().find(KEY), std::string::npos);
}

TEST_F(CommandLine, AUsersLanguageIsSuggestedApprovedAndGenerated) {
  // The user's catalogue beside the settings, found through XDG_CONFIG_HOME.
  const fs::path user_catalogue = dir / "config" / "Tovra Creative Studio" / "Tovra Vorid 2026" / "languages.json";
  fs::create_directories(user_catalogue.parent_path());
  test::write_file(user_catalogue,
                   R"({"languages": [{"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr"}]})");
  QProcessEnvironment with = environment();
  // Sends the program to a settings folder inside the test's own, so the catalogue of the user
  // running the tests plays no part. Each command below needs this environment to know the added
  // language.
  with.insert("XDG_CONFIG_HOME", in_dir("config"));
  const Result help = run({"batch", "--help"}, with);
  // The user's language follows the installed ones in the list, and the newline after it shows
  // that it is the last.
  EXPECT_NE(help.out.find("pt-BR, it, sw\n"), std::string::npos) << help.out;

  simulator.queue(SimulatedAnswer::json_text(DETECTED));
  // Detection itself suggests Malay and the two Chinese forms. Thai and Swahili are asked for in a
  // second request, whose answer is matched to the copy by its source text.
  simulator.queue(SimulatedAnswer::json_text(
      R"({"suggestions": [{"source": "Segar", "th": "สด", "sw": "Safi"}, {"source": "TOVRA", "th": "TOVRA", "sw": "TOVRA"}]})"));
  const Result detected = run({"detect-copy", "--project", project(), "--languages", "sw,th"}, with);
  ASSERT_EQ(detected.status, EXIT_ALL_COMPLETE) << detected.err;
  const json::Json blocks = json::parse(detected.out, "detect-copy");
  EXPECT_EQ(blocks[0]["translations"], json::Json::parse(R"({"ms": "Segar", "zh-CN": "新鲜", "zh-TW": "新鮮", "th": "สด", "sw": "Safi"})"));
  const auto requests = simulator.generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The arguments say "sw,th", but the request names Thai first: languages are put in catalogue
  // order whatever order they were typed in.
  EXPECT_NE(requests[1].body["contents"][0]["parts"][0]["text"].get<std::string>().find(R"({"th": "Thai", "sw": "Swahili"})"),
            std::string::npos);
  test::write_file(dir / "copy.json", detected.out);

  const Result approved = run({"approve", "--project", project(), "--copy", in_dir("copy.json"), "--out",
                               in_dir("approved"), "--languages", "sw,th,en"}, with);
  ASSERT_EQ(approved.status, EXIT_ALL_COMPLETE) << approved.err;
  const core::Project reviewed = core::Project::load(last_line(approved.out));
  // The same ordering when saving: "sw,th,en" is stored as English, Thai, Swahili.
  EXPECT_EQ(reviewed.export_settings["languages"], json::Json({"en", "th", "sw"}));
  EXPECT_EQ(reviewed.regions[0].translations.at("sw"), "Safi");

  // The master's own format: its copy, then a localization per language.
  const Result batch = run({"batch", "--project", text(last_line(approved.out)), "--formats", "3:2"}, with);
  ASSERT_EQ(batch.status, EXIT_ALL_COMPLETE) << batch.err;
  const fs::path folder = last_line(batch.out);
  // The English copy holds position 1, so the two localizations get 2 and 3 in catalogue order.
  // The second text is the phrase that each prompt must contain.
  const std::vector<std::pair<std::string, std::string>> localized{{"3x2_th_2", "into Thai."}, {"3x2_sw_3", "into Swahili."}};
  for (const auto& [prefix, named] : localized) {
    EXPECT_TRUE(fs::exists(folder / (prefix + "_native.png"))) << prefix;
    EXPECT_NE(test::read_file(folder / "Details" / (prefix + "_prompt.txt")).find(named), std::string::npos);
  }

  // A file that does not read: one sentence naming it and the entry, and
  // the installed catalogue stays in force.
  fs::remove(user_catalogue);
  test::write_file(user_catalogue,
                   R"({"languages": [{"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "down"}]})");
  const Result refused = run({"batch", "--project", project(), "--languages", "en,sw"}, with);
  EXPECT_EQ(refused.status, EXIT_NOT_STARTED);
  // Compared whole, so that nothing else may be printed. The damaged catalogue is reported first;
  // Swahili is then unknown, because none of the user's entries are taken over, and the list ends
  // with Italian as installed.
  EXPECT_EQ(refused.err, "The language catalogue " + user_catalogue.string() +
                             ", entry 1 (\"sw\"), needs a \"direction\" of \"ltr\" or \"rtl\".\n"
                             "Unknown language \u201csw\u201d; use en, ms, zh-CN, zh-TW, id, th, vi, fil, ta, ja, ko, hi, "
                             "ar, es, fr, de, pt-BR or it.\n");
}

TEST_F(CommandLine, ApproveRefusesAsTheReviewDoes) {
  // Copy files and the exact refusal for each. Rows are counted from 1. In the second file only
  // the Malay text of row 2 is blank: spaces do not count as a translation. The third shows that a
  // logo, which needs no translation, still needs its source text.
  const std::pair<std::string, std::string> refusals[] = {
      {"[]", "No copy to approve: Detect copy or add a copy block before approving."},
      {R"([{"source": "Segar", "translate": true, "role": "headline", "translations": {"ms": "Segar"}},
           {"source": "Pagi", "translate": true, "role": "copy", "translations": {"ms": "   "}}])",
       "Incomplete copy: Complete source copy and selected translations in row 2."},
      {R"([{"source": " ", "role": "logo"}])",
       "Incomplete copy: Complete source copy and selected translations in row 1."},
  };
  for (const auto& [copy, message] : refusals) {
    test::write_file(dir / "copy.json", copy);
    const Result result = run({"approve", "--project", project(), "--copy", in_dir("copy.json"), "--out",
                               in_dir("approved"), "--languages", "en,ms"});
    EXPECT_EQ(result.status, EXIT_NOT_STARTED) << copy;
    // Tests the whole of standard error, so a warning before or after the sentence would fail as
    // well.
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_FALSE(fs::exists(dir / "approved.tovraadapt.json"));
  }
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(CommandLine, DetectedCopyWithoutTranslatableTextApprovesUnedited) {
  // Both roles keep their wording, so their translations may be empty. The second block has no
  // Traditional Chinese although that language is selected for approval below.
  simulator.queue(SimulatedAnswer::json_text(
      R"({"regions": [{"text": "TOVRA", "box": [0.7, 0.8, 0.2, 0.1], "role": "logo", "malay": "TOVRA", )"
      R"("simplified_chinese": "", "traditional_chinese": ""}, )"
      R"({"text": "Kopi 200 g", "box": [0.1, 0.8, 0.3, 0.1], "role": "product_text", "malay": "Kopi 200 g", )"
      R"("simplified_chinese": "咖啡 200 克", "traditional_chinese": ""}]})"));
  const Result detected = run({"detect-copy", "--project", project()});
  ASSERT_EQ(detected.status, EXIT_ALL_COMPLETE) << detected.err;
  test::write_file(dir / "copy.json", detected.out);

  // With a translation selected, the protected blocks pass untranslated.
  const Result approved = run({"approve", "--project", project(), "--copy", in_dir("copy.json"), "--out",
                               in_dir("approved"), "--languages", "en,zh-TW"});
  ASSERT_EQ(approved.status, EXIT_ALL_COMPLETE) << approved.err;
  const core::Project reviewed = core::Project::load(last_line(approved.out));
  const json::Json blocks = json::parse(detected.out, "detect-copy");
  ASSERT_EQ(reviewed.regions.size(), blocks.size());
  // Approval must save the blocks just as detection printed them, including the empty
  // translations; comparing as JSON covers each field that is written.
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(core::to_json(reviewed.regions[i]), blocks[i]);
  EXPECT_TRUE(reviewed.translations_approved);
}

TEST_F(CommandLine, JsonProgressIsOneObjectALineEndingWithTheCounts) {
  const Result result = run({"batch", "--project", project(), "--progress", "json"});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;
  const std::vector<json::Json> lines = json_lines(result.err);
  // A lower bound, because the number of stage lines between the results is not part of what is
  // checked.
  ASSERT_GE(lines.size(), 3u);
  std::vector<int> done;
  for (const json::Json& line : lines) {
    EXPECT_EQ(line["total"], 2) << line.dump();
    if (line["event"] == "result") done.push_back(line["done"].get<int>());
  }
  // The counter goes up by one with each finished variant, the copy included, so a reader can show
  // progress from it.
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_EQ(lines.front()["event"], "stage");
  // A copy, because the cost is taken out of it before the remaining fields are compared.
  json::Json end = lines.back();
  const json::Json usage = json::parse(
      test::read_file(fs::path(last_line(result.out)) / "Details" / "usage.json"), "usage");
  EXPECT_GT(end["cost_usd"].get<double>(), 0.13);
  EXPECT_DOUBLE_EQ(end["cost_usd"].get<double>(), usage["total_cost_usd"].get<double>());
  // The amount depends on the usage recorded during the run and has just been checked against the
  // usage file. Without it the rest can be compared exactly, which also catches unexpected fields.
  end.erase("cost_usd");
  EXPECT_EQ(end, json::Json({{"event", "end"}, {"run", last_line(result.out)}, {"total", 2}, {"finished", 2},
                             {"complete", 2}, {"failed", 0}, {"exit", 0}}));

  const Result refused = run({"batch", "--project", project(), "--progress", "json", "--quality", "3K"});
  EXPECT_EQ(refused.status, EXIT_NOT_STARTED);
  // With JSON progress a refusal is a JSON line as well, and it repeats the exit code, so a script
  // need not parse plain text.
  const json::Json error = {{"event", "error"}, {"message", "Choose the quality 1K, 2K or 4K."}, {"exit", 2}};
  EXPECT_EQ(json_lines(refused.err), std::vector<json::Json>{error});
}

TEST_F(CommandLine, ASheetShowsDeliveredRejectedAndBlockedVariants) {
  // Adds an approved headline so that Malay variants are possible, and saves under a new name,
  // leaving the project from SetUp() as it was.
  core::Project campaign = core::Project::load(project_file);
  core::TextRegion headline;
  headline.source = "Segar";
  headline.translate = true;
  headline.role = "headline";
  headline.translations["ms"] = "Segar";
  campaign.regions = {headline};
  campaign.translations_approved = true;
  campaign.save(dir / "translated.tovraadapt.json");

  // The three queued answers are spent on the 1:1 layout. Its Malay version is built on that
  // layout and is held back without a request; the 3:2 Malay version starts from the master and
  // gets the simulator's usual answers.
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());  // the 1:1 layout, which the review rejects
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": false, "issues": ["The logo is cropped."]})"));
  const Result batch = run({"batch", "--project", in_dir("translated.tovraadapt.json"), "--languages", "en,ms"});
  ASSERT_EQ(batch.status, EXIT_SOME_FAILED) << batch.err;

  const Result sheet = run({"sheet", QString::fromStdString(last_line(batch.out)), "--out", in_dir("sheet.png")});
  ASSERT_EQ(sheet.status, EXIT_ALL_COMPLETE) << sheet.err;
  std::istringstream table(sheet.out);
  std::vector<std::string> rows;
  for (std::string row; std::getline(table, row);) rows.push_back(row);
  // A heading and four variants, two ratios in two languages each.
  ASSERT_EQ(rows.size(), 5u);
  // Columns are separated by tabs. The empty one before the reason is where a delivered variant
  // has its file path, which is why the last two rows are matched up to a leading slash.
  EXPECT_NE(rows[1].find("1:1\ten\t1024x1024\tRejected by quality review · unapproved\t\tThe logo is cropped."),
            std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("1:1\tms\t1024x1024\tWaiting for approved layout"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("3:2\ten\t1264x848\tOriginal copied · no API call\t/"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find("3:2\tms\t1264x848\tReady · review before use\t/"), std::string::npos) << rows[4];

  // Four tiles in a row: the failed ones hold the plain placeholder, the
  // delivered ones their picture.
  const QImage picture = core::read_image(dir / "sheet.png");
  // The same layout with four tiles: 2 x 32 for the margins, 4 x 360 for the tiles and 3 x 24 for
  // the gaps make 1576. The height does not change, since there is still one row.
  ASSERT_EQ(picture.size(), QSize(1576, 628));
  const QRgb placeholder = qRgb(211, 215, 221);
  for (int tile = 0; tile < 4; ++tile) {
    // The centre of a tile's picture area. Tile 0 is read at x = 32 + 180 = 212 and tile 3 at 32 +
    // 3 x 384 + 180 = 1364, both at y = 32 + 72 + 180 = 284.
    const QRgb centre = picture.pixel(32 + tile * (360 + 24) + 180, 32 + 72 + 180);
    // The comparison has to hold both ways: the two 1:1 tiles show the placeholder and the two 3:2
    // tiles must not.
    EXPECT_EQ(centre == placeholder, tile < 2) << "tile " << tile;
  }
}

TEST_F(CommandLine, ExportWritesWhatFitsNamesTheRestAndLeavesTheRunAlone) {
  // Builds a finished run directly on disk, so the export can be tested without running a batch
  // first.
  const fs::path folder = test::finished_run(dir / "outputs", {{"2:3", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                            {"5:4", "ms", "jpeg_icc_display_p3.jpg"}});
  const std::set<fs::path> before = files();
  const std::string manifest = test::read_file(folder / "Details" / "manifest.json");
  // The size limit outranks the quality: 85 is where it starts, and it may go down to 40 before a
  // file is given up.
  const Result result =
      run({"export", text(folder), "--out=" + in_dir("ads"), "--format", "jpeg", "--max-kb", "22", "--quality", "85"});
  EXPECT_EQ(result.status, EXIT_SOME_FAILED) << result.err;
  // Standard output lists the files really written, with the table last. The picture that did not
  // fit is named on standard error alone.
  EXPECT_EQ(result.out, (dir / "ads" / "2x3_en_290x442.jpg").string() + "\n" +
                            (dir / "ads" / "deliverables.csv").string() + "\n");
  EXPECT_EQ(result.err, "5x4_ms_1000x800.jpg does not fit in 22 KB, even at quality 40.\n");
  // A kilobyte is counted as 1000 bytes here, so 22 KB means 22,000 bytes and not 22,528.
  EXPECT_LE(fs::file_size(dir / "ads" / "2x3_en_290x442.jpg"), 22'000u);
  std::set<fs::path> after = files();
  // Takes the new folder and the two expected files out of the later listing. What is left must
  // equal the earlier one, so any stray file, such as the picture that did not fit, would show.
  after.erase(dir / "ads");
  for (const char* name : {"2x3_en_290x442.jpg", "deliverables.csv"}) after.erase(dir / "ads" / name);
  EXPECT_EQ(after, before);
  EXPECT_EQ(test::read_file(folder / "Details" / "manifest.json"), manifest);
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(CommandLine, ARunFolderFromElsewhereIsReadOnlyInsideItself) {
  const fs::path received = test::finished_run(dir / "received", {{"2:3", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                             {"5:4", "ms", "jpeg_icc_display_p3.jpg"}});
  // A readable image beside the run folder. Since it exists and would decode, the refusals below
  // can only be due to where it lies.
  test::write_file(dir / "received" / "private.png", test::read_file(test::test_image("png_rgba_8bit.png")));
  json::Json manifest = test::read_json(received / "Details" / "manifest.json");
  // Copies a valid record and changes just its file, so that nothing else about the third record
  // could be the cause of a refusal.
  json::Json crafted = manifest[1];
  crafted["file"] = "../private.png";
  manifest.push_back(crafted);
  fs::remove(received / "Details" / "manifest.json");
  test::write_file(received / "Details" / "manifest.json", json::dump_indented(manifest));
  // Revise is pointed at a single record while the other commands start from the run folder, so
  // the path is placed in both the manifest and a record file.
  test::write_file(received / "Details" / "result_3.json", json::dump_indented(crafted));
  const std::string refused = "result_3.json names a file outside its run folder.";

  const Result sheet = run({"sheet", text(received), "--out", in_dir("sheet.png")});
  ASSERT_EQ(sheet.status, EXIT_ALL_COMPLETE) << sheet.err;
  // The sheet is still made: the third variant gets a row with the reason in place of its file,
  // and the command counts as complete.
  EXPECT_NE(sheet.out.find("\n3\t5:4\tms\t1000x800\tNeeds attention · see details\t\t" + refused + "\n"),
            std::string::npos) << sheet.out;

  const Result exported = run({"export", text(received), "--out", in_dir("ads")});
  // Export delivers the two sound variants and reports the third, so it ends as partly failed
  // rather than refused.
  EXPECT_EQ(exported.status, EXIT_SOME_FAILED);
  EXPECT_EQ(exported.err, refused + "\n");
  EXPECT_EQ(test::files_in(dir / "ads"),
            (std::set<std::string>{"2x3_en_290x442.jpg", "5x4_ms_1000x800.jpg", "deliverables.csv"}));

  const Result revised = run({"revise", "--project", project(), "--record", text(received / "Details" / "result_3.json"),
                                  "--instruction", "Warmer light", "--output", in_dir("revisions")});
  // Here the record is the whole job, so the command stops before it creates a folder or sends
  // anything.
  EXPECT_EQ(revised.status, EXIT_NOT_STARTED);
  EXPECT_EQ(revised.err, "The result record names a file outside its run folder.\n");
  EXPECT_FALSE(fs::exists(dir / "revisions"));
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(CommandLine, ExportCutsEachAdSizeFromEachLanguagesNearestLayout) {
  const std::vector<std::pair<std::string, std::vector<int>>> layouts = {
      {"1:1", {1024, 1024}}, {"4:5", {928, 1152}}, {"9:16", {768, 1376}}, {"16:9", {1376, 768}}};
  std::vector<test::DeliveredVariant> variants;
  // Four layouts in two languages, eight variants that share one picture. Only their records tell
  // the layouts apart.
  for (const auto& layout : layouts)
    for (const char* language : {"en", "ms"}) variants.push_back({layout.first, language, "jpeg_icc_adobe_rgb.jpg"});
  const fs::path received = test::finished_run(dir / "outputs", variants);
  json::Json manifest = test::read_json(received / "Details" / "manifest.json");
  // Writes each layout's own pixel size into its records, matched by format, so that the run
  // describes four really different shapes.
  for (json::Json& record : manifest)
    for (const auto& [format, size] : layouts)
      if (record["format"] == format) record["requested_size"] = size;
  fs::remove(received / "Details" / "manifest.json");
  test::write_file(received / "Details" / "manifest.json", json::dump_indented(manifest));

  // 300x250 has a ratio of 1.2, and 1:1 at 1.0 is nearer than 4:5 at about 0.81 or 16:9 at about
  // 1.79. 300x600 is 0.5, nearest to 9:16 at 768/1376, about 0.56. Each size is cut once per
  // language, which makes four files and the table.
  const Result result = run({"export", text(received), "--out", in_dir("ads"), "--size", "300x250,300x600"});
  EXPECT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;
  EXPECT_EQ(test::files_in(dir / "ads"), (std::set<std::string>{"1x1_en_300x250.jpg", "9x16_en_300x600.jpg",
                                                                "1x1_ms_300x250.jpg", "9x16_ms_300x600.jpg",
                                                                "deliverables.csv"}));
  EXPECT_EQ(core::read_image(dir / "ads" / "9x16_ms_300x600.jpg").size(), QSize(300, 600));

  // --all-variants keeps one file per variant at the size.
  const Result every = run({"export", text(received), "--out", in_dir("every"), "--size", "300x250", "--all-variants"});
  EXPECT_EQ(every.status, EXIT_ALL_COMPLETE) << every.err;
  // Eight variants at one size and the table: nine files.
  EXPECT_EQ(test::files_in(dir / "every").size(), layouts.size() * 2 + 1);
}

TEST_F(CommandLine, UsageErrorsExitTwoWithNothingWrittenOrSent) {
  const QString master = text(test::test_image("jpeg_exif_orientation_1_landscape.jpg"));
  // One mistake per row. The folder given to sheet and export exists but holds no run, so rows
  // that complain of an option and not of the manifest also show that options are checked before
  // the folder is read.
  const std::pair<QStringList, std::string> usage[] = {
      {{"batch", "--project", project(), "--languages", "en,xx"}, "Unknown language \u201cxx\u201d; use en, ms, zh-CN,"},
      {{"batch", "--project", project(), "--formats", "custom:20x1350"},
       "A custom size takes 64 to 12288 pixels a side; custom:20x1350 does not."},
      {{"batch", "--project", project(), "--formats", "custom:+1080x1350"}, "Write a custom size in digits"},
      {{"batch", "--project", project(), "--project", project()}, "The option --project is given more than once."},
      {{"batch", "--project"}, "The option --project needs a value."},
      {{"batch", "--project", "--output", in_dir("outputs")}, "The option --project needs a value."},
      {{"batch", "--project=" + project(), "--quality=3K"}, "Choose the quality 1K, 2K or 4K."},
      {{"batch", "--project", project(), "--progress", "xml"}, "Choose --progress text or --progress json."},
      {{"batch", "--project", project(), "--parallel", "5"}, "Choose 1 to 4 formats at once."},
      {{"batch", "--project", project(), "--parallel=0"}, "Choose 1 to 4 formats at once."},
      {{"revise", "--project", project(), "--record", in_dir("result_1.json"), "--instruction", "Warmer"},
       "Give the folder for the revision with --output DIR."},
      {{"detect-copy", "--project", project(), "again"}, "Unexpected argument \u201cagain\u201d."},
      {{"new", "--out", in_dir("fresh")}, "Give the master visual with --master FILE."},
      {{"new", "--master", master, "--out", project()}, "That file already exists."},
      {{"new", "--master", text(test::test_image("SOURCES.md")), "--out", in_dir("fresh")},
       "SOURCES.md is not a PNG, JPEG, WebP or TIFF image."},
      {{"new", "--master", master, "--out", in_dir("fresh"), "--mode", "layered"},
       "Choose the mode size_first or reference_led."},
      {{"approve", "--project", project(), "--out", in_dir("fresh")}, "Give the reviewed copy with --copy COPY_JSON."},
      {{"sheet", "--out", in_dir("sheet.png")}, "Give the run folder"},
      {{"sheet", text(dir.path()), "--out", in_dir("sheet.jpg")}, "Name the contact sheet FILE.png"},
      {{"sheet", text(dir.path()), "--out", in_dir("sheet.png")}, "has no manifest"},
      {{"export", "--out", in_dir("ads")}, "Give the run folder"},
      {{"export", text(dir.path())}, "Give the folder for the files with --out DIR."},
      {{"export", text(dir.path()), "--out", in_dir("ads"), "--format", "gif"}, "Choose the format jpeg, png or webp."},
      {{"export", text(dir.path()), "--out", in_dir("ads"), "--size", "300by250"}, "Write each size in digits"},
      {{"export", text(dir.path()), "--out", in_dir("ads"), "--size", "300x250,0x250"},
       "An export size takes 1 to 16383 pixels a side."},
      {{"export", text(dir.path()), "--out", in_dir("ads"), "--size", "300x250", "--long-edge", "800"},
       "Give either an exact size or a long edge, not both."},
      {{"export", text(dir.path()), "--out", in_dir("ads"), "--quality", "101"}, "The quality must be between 1 and 100."},
      {{"export", text(dir.path()), "--out", in_dir("ads")}, "has no manifest"},
  };
  // Taken once for the whole table; the comparison after the loop shows that none of the rows left
  // a file or folder behind.
  const std::set<fs::path> before = files();
  for (const auto& [args, message] : usage) {
    const Result result = run(args);
    EXPECT_EQ(result.status, EXIT_NOT_STARTED) << args.join(' ').toStdString();
    EXPECT_NE(result.err.find(message), std::string::npos) << args.join(' ').toStdString() << ": " << result.err;
    // Callers take paths from standard output, so a refused command must leave it empty.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(CommandLine, TheKeyIsAskedForOnlyOnceTheArgumentsHoldAndARequestNeedsIt) {
  // Both the key and the quality are wrong here, and the quality has to be the one reported: the
  // user is not sent to set up a key for a command that could not run anyway.
  const Result refused = run({"batch", "--project", project(), "--quality", "3K"}, keyless());
  EXPECT_EQ(refused.status, EXIT_NOT_STARTED);
  EXPECT_EQ(refused.err, "Choose the quality 1K, 2K or 4K.\n");

  // The arguments are in order and a request is needed, so now the key is missed. The message must
  // name both variables and the keychain, the places where a key is looked up.
  const Result missing = run({"direction", "--project", project()}, keyless());
  EXPECT_EQ(missing.status, EXIT_NOT_STARTED);
  EXPECT_NE(missing.err.find("GOOGLE_API_KEY or GEMINI_API_KEY"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("keychain"), std::string::npos) << missing.err;

  // The master's own ratio in its own language is a copy: nothing to send.
  const Result copied = run({"batch", "--project", project(), "--formats", "3:2"}, keyless());
  EXPECT_EQ(copied.status, EXIT_ALL_COMPLETE) << copied.err;
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(CommandLine, AFailedRequestExitsThree) {
  for (const char* command : {"direction", "detect-copy"}) {
    // One answer for each command, queued in the loop. A refusal of this kind is not tried again,
    // which the count of two requests at the end confirms.
    simulator.queue(SimulatedAnswer::error(403, "PERMISSION_DENIED", "API key not valid. Please pass a valid API key."));
    const Result result = run({command, "--project", project()});
    EXPECT_EQ(result.status, EXIT_RUN_FAILED) << command << ": " << result.err;
    EXPECT_NE(result.err.find("API key not valid."), std::string::npos) << result.err;
  }
  EXPECT_EQ(simulator.generate_requests().size(), 2u);
}

TEST_F(CommandLine, RelativePathsInAProjectFileAreTakenFromItsFolder) {
  core::Project moved;
  // The path is written relative to the folder the project is saved in; the assertion below makes
  // sure that it did not come out absolute.
  moved.source = fs::relative(test::test_image("jpeg_exif_orientation_1_landscape.jpg"), dir.path()).string();
  ASSERT_TRUE(fs::path(moved.source).is_relative());
  moved.save(dir / "moved.tovraadapt.json");
  simulator.queue(SimulatedAnswer::json_text(R"({"regions": []})"));
  // Starts the program in the root folder. A source path resolved from the working directory
  // instead of the project's folder would not lead to the image.
  const Result result = run({"detect-copy", "--project", in_dir("moved.tovraadapt.json")}, environment(), "/");
  EXPECT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;
}

TEST_F(CommandLine, VersionIsTheOneTheWindowShows) {
  for (const char* asked : {"--version", "version"}) {
    const Result result = run({asked});
    EXPECT_EQ(result.status, EXIT_ALL_COMPLETE) << asked;
    EXPECT_EQ(result.out, "Tovra Vorid " + std::string(core::VERSION) + "\n") << asked;
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
  // The command takes no options, so an extra one is refused rather than ignored.
  EXPECT_EQ(run({"version", "--all"}).status, EXIT_NOT_STARTED);
}

TEST_F(CommandLine, ADamagedImageIsReportedInOneSentenceAndNothingElse) {
  const QString master = text(test::test_image("jpeg_exif_orientation_1_landscape.jpg"));
  for (const char* damaged : {"png_corrupt_ihdr_crc.png", "png_truncated.png"}) {
    SCOPED_TRACE(damaged);
    // The master is sound and only the logo is damaged, so the message has to name the right one
    // of the two files.
    const Result result =
        run({"new", "--master", master, "--logo", text(test::test_image(damaged)), "--out", in_dir("damaged")});
    EXPECT_EQ(result.status, EXIT_NOT_STARTED);
    // The library's own warnings never come before the sentence.
    EXPECT_EQ(result.err, std::string(damaged) + " could not be decoded as an image; it may be damaged or incomplete.\n");
  }
}

// The aspect ratios the image requests asked for, in order.
std::vector<std::string> image_ratios(const test::GeminiSimulator& simulator) {
  // Filled from the requests that carry an image configuration. Analyses and reviews have none, so
  // the length of the list is also the number of images asked for.
  std::vector<std::string> ratios;
  for (const auto& request : simulator.generate_requests())
    if (request.body.is_object() && request.body.contains("generationConfig") &&
        request.body["generationConfig"].contains("imageConfig"))
      ratios.push_back(request.body["generationConfig"]["imageConfig"].value("aspectRatio", ""));
  return ratios;
}

TEST_F(CommandLine, ABatchKilledAfterItsFifthImageRequestResumesSendingOnlyWhatIsMissing) {
  core::Project campaign = core::Project::load(project_file);
  campaign.translations_approved = true;
  // The headline gets its Traditional Chinese text here because the batch below asks for that
  // language too.
  campaign.regions = {test::approved_headline()};
  campaign.regions[0].translations["zh-TW"] = "每天新鮮";
  fs::remove(project_file);
  campaign.save(project_file);
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // Leaves time, with a check about every 50 milliseconds, to kill the program while its fifth
  // image is still unanswered.
  simulator.set_image_delay(std::chrono::milliseconds(400));

  // Two formats in four languages are eight variants. The first four images belong to 1:1, so the
  // fifth is the first of 4:5 and is lost with the process.
  QProcess* batch = start({"batch", "--project", project(), "--formats", "1:1,4:5", "--languages", "en,ms,zh-CN,zh-TW"});
  while (image_ratios(simulator).size() < 5 && batch->state() == QProcess::Running) batch->waitForFinished(50);
  ::kill(static_cast<pid_t>(batch->processId()), SIGKILL);
  EXPECT_EQ(finish(batch).status, -1);
  // Exactly five: a sixth would mean that the kill came too late and the counts below would not
  // hold.
  ASSERT_EQ(image_ratios(simulator).size(), 5u);
  std::vector<fs::path> runs;
  // The killed run's folder is found by listing the output folder, which must hold just this one.
  for (const auto& entry : fs::directory_iterator(dir / "outputs")) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  const fs::path killed = runs.front();
  // The run did not live to write its manifest, so resume has to work from what was saved along
  // the way.
  EXPECT_FALSE(fs::exists(killed / "Details" / "manifest.json"));
  // Remembers the contents as well as the names, to show at the end that resuming left the old
  // folder untouched.
  const auto before = test::folder_bytes(killed);
  simulator.set_image_delay(std::chrono::milliseconds(0));

  // The forecast prices only what is left: the second format's four variants.
  const Result dry = run({"resume", text(killed), "--dry-run"});
  ASSERT_EQ(dry.status, EXIT_ALL_COMPLETE) << dry.err;
  // The four finished 1:1 variants are kept and the four of 4:5 are generated, including the one
  // that was under way. No analysis is forecast, because the first run's is used again.
  EXPECT_NE(dry.out.find(": 4 kept, 0 judged again, 4 generated"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("requests: 4 image generations, 4 reviews, 0 preservation analyses"), std::string::npos)
      << dry.out;

  // The number of images asked for so far; what comes after this position was sent by the resumed
  // run.
  const std::size_t sent = image_ratios(simulator).size();
  const Result resumed = run({"resume", text(killed)});
  ASSERT_EQ(resumed.status, EXIT_ALL_COMPLETE) << resumed.err;
  const std::vector<std::string> ratios = image_ratios(simulator);
  // The killed run completed the first format; the second is made now, once.
  EXPECT_EQ(std::vector<std::string>(ratios.begin() + static_cast<long>(sent), ratios.end()),
            std::vector<std::string>(4, "4:5"));
  const fs::path folder = last_line(resumed.out);
  // The result goes into a new folder beside the old one, and that folder is complete in itself:
  // the loop below finds the files of all eight variants there, carried over or new.
  EXPECT_EQ(folder.parent_path(), killed.parent_path());
  EXPECT_NE(folder, killed);
  const json::Json manifest = test::read_json(folder / "Details" / "manifest.json");
  ASSERT_EQ(manifest.size(), 8u);
  for (const json::Json& record : manifest) {
    EXPECT_EQ(record["status"], "complete") << record.dump();
    EXPECT_TRUE(fs::exists(folder / record["file"].get<std::string>()));
  }
  EXPECT_NE(resumed.err.find("Carried over 4 of 8 variants from " + killed.filename().string()), std::string::npos)
      << resumed.err;
  // Counts the resumed run alone; what the killed run spent is not added.
  EXPECT_EQ(test::read_json(folder / "Details" / "usage.json")["requests"].size(), 8u);  // 4 images, 4 reviews
  EXPECT_EQ(test::folder_bytes(killed), before);
}

TEST(ApiKey, EnvironmentFirstThenTheKeychain) {
  // Stands in for the system keychain. The spaces around the value must be trimmed by the lookup.
  const auto keychain = [] { return std::string(" from-keychain "); };
  // The test process may have inherited either variable, and one left in place would hide the
  // keychain from the first check.
  unsetenv("GOOGLE_API_KEY");
  unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(api_key(keychain), "from-keychain");
  setenv("GEMINI_API_KEY", "gemini", 1);
  EXPECT_EQ(api_key(keychain), "gemini");
  // With both variables set GOOGLE_API_KEY wins, whatever the order in which they were set.
  setenv("GOOGLE_API_KEY", "google", 1);
  EXPECT_EQ(api_key(keychain), "google");
  // The environment belongs to the whole test process, and later tests pass it on to the programs
  // they start.
  unsetenv("GOOGLE_API_KEY");
  unsetenv("GEMINI_API_KEY");
}

// Google Cloud Vertex AI: the key file lives outside the test's folder, so
// that folder holds only what the run wrote.
class VertexCommandLine : public CommandLine {
protected:
  // Declared before key_file, whose path is built from it, and separate from the folder that
  // everything_written() searches.
  test::TempFolder secrets;
  fs::path key_file = secrets / "service-account.json";

  void SetUp() override {
    CommandLine::SetUp();
    // The simulator issues the key file itself, so it can check signatures made with it. The file
    // names the project, so no variable has to.
    test::write_file(key_file, simulator.service_account_json("acme-ads"));
  }

  // Starts from keyless(), so a run can succeed only through the key file, then clears the Google
  // Cloud variables that the machine may have set.
  QProcessEnvironment vertex() const {
    QProcessEnvironment vertex = keyless();
    vertex.insert("GOOGLE_VERTEX_BASE_URL", QString::fromStdString(simulator.base_url()));
    vertex.insert("GOOGLE_APPLICATION_CREDENTIALS", text(key_file));
    vertex.insert("CLOUDSDK_CONFIG", text(secrets.path()));  // no gcloud file of the machine's own
    for (const char* name : {"GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION"})
      vertex.remove(name);
    return vertex;
  }
};

TEST_F(VertexCommandLine, ABatchRunsOnTheProjectPathWithOneTokenAndNoSecretAnywhere) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  // None of the three ratios is the master's own, so each needs an image and a review, and with
  // the analysis that makes at least seven requests.
  const Result result =
      run({"batch", "--project", project(), "--formats", "1:1,4:5,16:9", "--parallel", "3", "--vertex"}, vertex());
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;

  // Three formats run side by side but share one access token instead of each fetching its own.
  EXPECT_EQ(simulator.tokens_issued(), 1);
  const auto requests = simulator.generate_requests();
  ASSERT_GE(requests.size(), 7u);  // brief, three images, three reviews
  const std::string bearer = requests[0].header("authorization");
  for (const auto& request : requests) {
    // The project in the path comes from the key file, as no variable names one.
    EXPECT_TRUE(request.path.starts_with("/v1/projects/acme-ads/locations/global/publishers/google/models/"))
        << request.path;
    EXPECT_EQ(request.header("authorization"), bearer);
    EXPECT_EQ(request.header("x-goog-api-key"), "");
  }
  const fs::path folder = last_line(result.out);
  EXPECT_EQ(test::read_json(folder / "Details" / "usage.json")["provider"], "vertex");
  EXPECT_EQ(test::read_json(folder / "Details" / "result_1.json")["request"]["provider"], "vertex");

  // Neither the token, nor the key, nor any assertion reaches a file or a stream.
  const std::string written = everything_written() + result.out + result.err;
  const json::Json key = test::read_json(key_file);
  // Drops the seven characters of "Bearer " so that the token itself is looked for, with or
  // without its prefix.
  std::vector<std::string> hidden{bearer.substr(7), key["private_key_id"]};
  const std::string pem = key["private_key"];
  // Takes 64 characters after the header line. The header is the same for any key, and a piece
  // without line breaks is still found where a file writes line breaks as escapes.
  hidden.push_back(pem.substr(pem.find('\n') + 1, 64));
  for (const std::string& secret : hidden) EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  EXPECT_EQ(written.find("eyJhbGciOiJSUzI1NiI"), std::string::npos);  // a signed assertion's header
}

TEST_F(VertexCommandLine, ExpressModeSendsTheKeyOnThePublisherPath) {
  // Vertex is chosen by a variable here, not by the option, and an API key takes the place of the
  // key file.
  QProcessEnvironment express = vertex();
  express.remove("GOOGLE_APPLICATION_CREDENTIALS");
  express.insert("GOOGLE_GENAI_USE_VERTEXAI", "true");
  express.insert("GOOGLE_API_KEY", KEY);
  const Result result = run({"direction", "--project", project()}, express);
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;
  const auto requests = simulator.generate_requests();
  ASSERT_EQ(requests.size(), 1u);
  // An API key does not bring a project with it, so this path has none, unlike the one for a
  // service account.
  EXPECT_TRUE(requests[0].path.starts_with("/v1/publishers/google/models/")) << requests[0].path;
  EXPECT_EQ(requests[0].header("x-goog-api-key"), KEY);
  EXPECT_EQ(simulator.tokens_issued(), 0);
}

TEST_F(VertexCommandLine, AMissingProjectAnUnreadableKeyOrARefusedTokenStopsBeforeAnyRequest) {
  // A key made by another endpoint: this one cannot check its signature.
  test::GeminiSimulator other;
  json::Json foreign = json::parse(other.service_account_json("acme-ads"), "key");
  // Directs the foreign key to this simulator, which did not issue it and therefore refuses the
  // signature.
  foreign["token_uri"] = simulator.base_url() + "/token";
  const fs::path foreign_file = secrets / "foreign.json";
  test::write_file(foreign_file, foreign.dump());

  // One way to spoil the working Vertex environment: variables to set, variables to remove and the
  // full message expected.
  struct Case {
    const char* name;
    std::map<QString, QString> set;
    std::vector<QString> removed;
    std::string message;
  };
  const Case cases[] = {
      {"no project", {}, {"GOOGLE_APPLICATION_CREDENTIALS"},
       "Vertex AI needs a Google Cloud project: set GOOGLE_CLOUD_PROJECT, use a service-account key file that names "
       "one, or give an API key for express mode."},
      {"unreadable key file", {{"GOOGLE_APPLICATION_CREDENTIALS", in_dir("absent.json")}}, {},
       "The key file " + (dir / "absent.json").string() + " cannot be read."},
      {"refused token", {{"GOOGLE_APPLICATION_CREDENTIALS", text(foreign_file)}}, {},
       "Google Cloud refused an access token (HTTP 400; invalid_grant: Invalid JWT Signature.)."},
  };
  for (const Case& row : cases) {
    // Built anew for each row, so a change made for one case does not reach the next.
    QProcessEnvironment with = vertex();
    for (const auto& [name, value] : row.set) with.insert(name, value);
    for (const QString& name : row.removed) with.remove(name);
    const Result result = run({"batch", "--project", project(), "--vertex"}, with);
    EXPECT_EQ(result.status, EXIT_NOT_STARTED) << row.name;
    EXPECT_EQ(result.err, row.message + "\n") << row.name;
  }
  // Looks at generation requests alone, because the third case does contact the simulator, for the
  // token it is refused.
  EXPECT_TRUE(simulator.generate_requests().empty());
  EXPECT_FALSE(fs::exists(dir / "outputs"));
}

}  // namespace
}  // namespace tovra::cli

#include "cli.h"

#include "project/project.h"

#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <sstream>

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using test::SimulatedAnswer;

const char* const KEY = "AIzaTestKey-never-shown-0123456789";
const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [], "composition_notes": "", "uncertainties": []})";
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";

// Runs the real executable against the simulator, as a script would.
class CommandLine : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  test::TempFolder dir;
  fs::path project_file = dir / "campaign.tovraadapt.json";

  void SetUp() override {
    core::Project campaign;
    campaign.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
    campaign.export_settings = {{"ratios", {"1:1", "3:2"}}, {"languages", {"en"}}, {"quality", "1K"},
                               {"quality_retries", 0}, {"output", (dir / "outputs").string()}};
    campaign.save(project_file);
  }

  QProcess* start(const QStringList& args) {
    auto* process = new QProcess();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GOOGLE_GEMINI_BASE_URL", QString::fromStdString(simulator.base_url()));
    environment.insert("GOOGLE_API_KEY", KEY);
    environment.remove("GEMINI_API_KEY");
    process->setProcessEnvironment(environment);
    process->start(TOVRA_CLI_PATH, args);
    process->waitForStarted();
    return process;
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  Result finish(QProcess* process) {
    // Generous: a whole batch under the sanitizers on a busy two-core machine
    // has taken two minutes.
    process->waitForFinished(600'000);
    Result result{process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1,
                  process->readAllStandardOutput().toStdString(), process->readAllStandardError().toStdString()};
    delete process;
    return result;
  }

  Result run(const QStringList& args) { return finish(start(args)); }

  // Sends `signal` once standard error shows `text`; returns what it showed.
  static std::string signal_after(QProcess* process, const std::string& text, int signal) {
    std::string err;
    while (err.find(text) == std::string::npos && process->state() == QProcess::Running) {
      process->waitForReadyRead(1000);
      err += process->readAllStandardError().toStdString();
    }
    ::kill(static_cast<pid_t>(process->processId()), signal);
    return err;
  }

  QString project() const { return QString::fromStdString(project_file.string()); }

  // Every byte the run left behind, to look for the key.
  std::string everything_written() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) all += test::read_file(entry.path());
    return all;
  }
};

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

TEST_F(CommandLine, ABatchRunsFromTheProjectsSelection) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Result result = run({"batch", "--project", project()});
  ASSERT_EQ(result.status, EXIT_ALL_COMPLETE) << result.err;

  const fs::path folder = last_line(result.out);
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_EQ(folder.parent_path(), fs::weakly_canonical(dir / "outputs"));
  EXPECT_TRUE(fs::exists(folder / "Details" / "manifest.json"));
  EXPECT_TRUE(fs::exists(folder / "1x1_en_1_native.png"));
  EXPECT_TRUE(fs::exists(folder / "3x2_en_2_native.jpg"));
  EXPECT_NE(result.err.find("[1/2] 1:1 en complete"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[2/2] 3:2 en complete"), std::string::npos) << result.err;

  EXPECT_EQ(result.out.find(KEY), std::string::npos);
  EXPECT_EQ(result.err.find(KEY), std::string::npos);
  EXPECT_EQ(everything_written().find(KEY), std::string::npos);
  for (const auto& request : simulator.requests()) EXPECT_EQ(request.header("x-goog-api-key"), KEY);
}

TEST_F(CommandLine, ARefusedBatchWritesNothing) {
  const Result extreme =
      run({"batch", "--project", project(), "--formats", "custom:1000x4000", "--output", "refused"});
  EXPECT_EQ(extreme.status, EXIT_NOT_STARTED);
  EXPECT_NE(extreme.err.find("Gemini Pro does not support 1:4, 4:1, 1:8 or 8:1."), std::string::npos) << extreme.err;
  EXPECT_TRUE(extreme.out.empty());
  EXPECT_FALSE(fs::exists(dir / "outputs"));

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
  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_EQ(run({"batch", "--help"}).status, EXIT_ALL_COMPLETE);
}

TEST_F(CommandLine, CtrlCStopsAfterTheCurrentStepAndKeepsTheRecord) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image().after(std::chrono::milliseconds(1500)));
  QProcess* process = start({"batch", "--project", project()});
  const std::string err = signal_after(process, "1:1 en generating", SIGINT);
  const Result result = finish(process);
  EXPECT_EQ(result.status, EXIT_SOME_FAILED) << err << result.err;

  const fs::path folder = last_line(result.out);
  const json::Json manifest = json::parse(test::read_file(folder / "Details" / "manifest.json"), "manifest");
  ASSERT_EQ(manifest.size(), 1u);  // the 3:2 copy was never started
  EXPECT_EQ(manifest[0]["failure_kind"], "cancelled");
  EXPECT_TRUE(fs::exists(folder / "Details" / "1x1_en_1_native.png"));  // the candidate is kept
}

TEST_F(CommandLine, DetectCopyThenReviseAFinishedResult) {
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

  const Result batch = run({"batch", "--project", project(), "--formats", "3:2"});
  ASSERT_EQ(batch.status, EXIT_ALL_COMPLETE) << batch.err;
  const fs::path record = fs::path(last_line(batch.out)) / "Details" / "result_1.json";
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
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    simulator.queue(SimulatedAnswer::json_text(BRIEF));
    simulator.queue(SimulatedAnswer::image().after(std::chrono::milliseconds(1500)));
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
  simulator.queue(SimulatedAnswer::raw(403, std::string("Forbidden key ") + KEY));
  const Result result = run({"batch", "--project", project()});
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
    const std::size_t before = simulator.requests().size();
    simulator.queue(SimulatedAnswer::as_usual().after(std::chrono::seconds(60)));
    QProcess* process = start({command, "--project", project()});
    while (simulator.requests().size() == before && process->state() == QProcess::Running)
      process->waitForFinished(50);
    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    ASSERT_TRUE(process->waitForFinished(10'000));
    const Result result = finish(process);
    EXPECT_EQ(result.status, 130);
    EXPECT_NE(result.err.find("Stopped; nothing was written."), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
    const Result help = run({command, "--help"});
    EXPECT_NE(help.out.find("Ctrl-C quits at once; nothing is written."), std::string::npos) << help.out;
  }
}

TEST(ApiKey, EnvironmentFirstThenTheKeychain) {
  const auto keychain = [] { return std::string(" from-keychain "); };
  unsetenv("GOOGLE_API_KEY");
  unsetenv("GEMINI_API_KEY");
  EXPECT_EQ(api_key(keychain), "from-keychain");
  setenv("GEMINI_API_KEY", "gemini", 1);
  EXPECT_EQ(api_key(keychain), "gemini");
  setenv("GOOGLE_API_KEY", "google", 1);
  EXPECT_EQ(api_key(keychain), "google");
  unsetenv("GOOGLE_API_KEY");
  unsetenv("GEMINI_API_KEY");
}

}  // namespace
}  // namespace tovra::cli

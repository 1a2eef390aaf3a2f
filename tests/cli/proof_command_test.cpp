// `proof` and `decisions` in process, against the protocol simulator: the
// page is never written twice, and a client's pin reaches the revision
// request as words and a position.
#include "cli.h"

#include "json/json_form.h"
#include "project/project.h"
#include "proof.h"

#include "support/gemini_simulator.h"
#include "support/run_fixture.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::SimulatedAnswer;

// Keeps the two streams apart, so a test can compare the error text in full and parse standard
// output as JSON without messages mixed in.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command to its end in this process before returning, with fresh streams and a fresh
// cancellation event, so no output carries over from one call to the next.
Outcome call(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(args, out, err, std::make_shared<records::CancellationEvent>(), nullptr);
  return {status, out.str(), err.str()};
}

TEST(ProofCommands, ThePinReachesTheRevisionRequest) {
  test::GeminiSimulator simulator;
  const test::ScopedBaseUrl base_url(simulator.base_url());
  // A throw-away key made for this run: no key-shaped text lives in the tests.
  const std::string key = "throwaway-" + std::to_string(std::random_device{}());
  setenv("GOOGLE_API_KEY", key.c_str(), 1);
  test::TempFolder dir;
  const fs::path run_folder = test::finished_run(dir.path(), {{"3:2", "th", "jpeg_exif_orientation_1_landscape.jpg"}});
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();
  project.save(run_folder / "Details" / "project.tovraadapt.json");

  const std::string page = (dir / "proof.html").string();
  const Outcome made = call({"proof", run_folder.string(), "--out", page});
  ASSERT_EQ(made.status, EXIT_ALL_COMPLETE) << made.err;
  EXPECT_EQ(made.out, page + "\n1 variant \u00b7 proof " + services::proof_identity(run_folder) + "\n");
  // Same arguments as before: the page now exists, so the command must refuse with
  // EXIT_NOT_STARTED instead of overwriting it.
  const Outcome again = call({"proof", run_folder.string(), "--out", page});
  EXPECT_EQ(again.status, EXIT_NOT_STARTED);
  EXPECT_EQ(again.err, "proof.html already exists; choose a new name for the proof.\n");

  // Two variants test both paths: result_1.json asks for changes through a pin while its general
  // comment is empty, and result_9.json names a record the run does not have.
  const Json answer = {
      {"run", run_folder.filename().string()}, {"proof", services::proof_identity(run_folder)}, {"reviewer", "Dana"},
      {"saved", "2026-12-17T22:00:00Z"},
      {"variants",
       {{{"record", "result_1.json"}, {"decision", "changes_required"}, {"comment", ""},
         {"pins", {{{"x", 0.18}, {"y", 0.83}, {"comment", "make the logo larger"}}}}},
        {{"record", "result_9.json"}, {"decision", "approved"}}}}};
  const fs::path file = dir / "answer.json";
  test::write_file(file, json::dump_indented(answer));
  // Both replies have to be queued before the call, since the command finishes inside it.
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": true, "issues": []})"));
  const Outcome imported = call({"decisions", run_folder.string(), file.string(), "--revise", "--json"});
  ASSERT_EQ(imported.status, EXIT_ALL_COMPLETE) << imported.err;
  // An unknown record costs a message on the error stream, not the import: the status above is
  // still EXIT_ALL_COMPLETE.
  EXPECT_NE(imported.err.find("result_9.json is not a delivered variant of Tovra_Adaptations_AI_0123456789ab; skipped."),
            std::string::npos) << imported.err;
  const Json summary = json::parse(imported.out, "the summary");
  EXPECT_EQ(summary["kept"], (run_folder / "Details" / "decisions_1.json").string());
  // Stops the test here on a wrong count, because the checks below index element 0.
  ASSERT_EQ(summary["revisions"].size(), 1u);
  EXPECT_EQ(summary["revisions"][0]["status"], "complete");
  // Pin fractions become whole percentages plus a rough place: x 0.18 gives 18 % and "left", y
  // 0.83 gives 83 % and "lower", so y grows downwards.
  const std::string line = "Near the lower left (x 18 %, y 83 %): make the logo larger.";
  EXPECT_EQ(summary["revisions"][0]["instruction"], line);
  EXPECT_EQ(fs::path(summary["revisions"][0]["folder"].get<std::string>()).parent_path(), dir.path());
  const auto requests = simulator.generate_requests();
  ASSERT_GE(requests.size(), 1u);
  const std::string prompt = requests[0].body["contents"][0]["parts"][0]["text"].get<std::string>();
  // Matching the end of the prompt proves that the pin's line comes last, with no text after it.
  EXPECT_TRUE(prompt.ends_with("Requested change:\n" + line)) << prompt;

  // Another run's answer: one sentence, nothing kept.
  Json other = answer;
  // The proof identity stays valid, so the run name alone has to cause the refusal.
  other["run"] = "Tovra_Adaptations_AI_ffffffffffff";
  test::write_file(dir / "other.json", json::dump_indented(other));
  const Outcome refused = call({"decisions", run_folder.string(), (dir / "other.json").string()});
  EXPECT_EQ(refused.status, EXIT_NOT_STARTED);
  EXPECT_EQ(refused.err,
            "The decisions file answers the proof of another run, not of Tovra_Adaptations_AI_0123456789ab.\n");
  // The import above took decisions_1.json, so a kept second answer would be expected under this
  // name.
  EXPECT_FALSE(fs::exists(run_folder / "Details" / "decisions_2.json"));
  unsetenv("GOOGLE_API_KEY");
}

}  // namespace
}  // namespace tovra::cli

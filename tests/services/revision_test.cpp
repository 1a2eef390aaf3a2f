/*
 * Drives revise_result against a local Gemini simulator and checks the record it returns, the
 * files it leaves and the requests it sends. The fixture holds the project, parent record, options
 * and stop event, so a test changes those, queues answers in the order the requests will go out,
 * and calls revise, or failure when an error is expected. The image request comes first, then the
 * text check when it is on, then the review. A call that gets past the refusals makes its own
 * folder, with deliverables at the top and the manifest and working files in Details.
 */
#include "revision.h"

#include "errors.h"
#include "files/hashing.h"
#include "imaging/imaging.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tovra::services {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::SimulatedAnswer;

// A passing review needs both halves: the rejection table shows that an issue beside "faithful":
// true fails, and so does "faithful": false with no issues.
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";
// Joins the cause of a failure to the path of the Details folder in the thrown message. The
// manifest's "error" holds the cause alone, without this text.
const std::string RETAINED = "\n\nPrevious result retained. Revision details: ";

using test::files_in;
using test::read_json;

// Public, so the table of refusals can change one input per case.
class Revision : public ::testing::Test {
public:
  test::GeminiSimulator simulator;
  // Must stay below simulator: members are built in the order they are declared, and this one
  // reads the simulator's address.
  test::ScopedBaseUrl base_url{simulator.base_url()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;
  // Once set it stays set, so a test that calls revise again after a stop has to put a new event
  // here first.
  std::shared_ptr<records::CancellationEvent> event = std::make_shared<records::CancellationEvent>();
  records::ResultRecord parent;
  std::vector<Json> reports;
  // Runs after each report has been stored, which lets a test set the stop event at a chosen
  // stage. The default does nothing, because calling an empty std::function would throw.
  std::function<void(const Json&)> on_report = [](const Json&) {};

  // Builds a parent that passes the refusals: status "complete", a picture that exists at "path",
  // a "file" that lies in the same run folder, and a requested_size.
  // RefusalsComeBeforeAnythingIsWritten breaks these one at a time.
  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_portrait.jpg").string();
    const fs::path parent_file = dir / "run" / "custom_en_1_1080x1350.png";
    fs::create_directories(parent_file.parent_path());
    test::write_file(parent_file, imaging::Picture::solid({1080, 1350}, 200, 40, 40).png(1).toStdString());
    parent = {{"format", "custom"},        {"language", "en"},    {"requested_size", {1080, 1350}},
              {"quality", "1K"},           {"status", "complete"}, {"file", "custom_en_1_1080x1350.png"},
              {"path", parent_file.string()}};
    options.api_key = "test-key";
    options.model = "gemini-3-pro-image";
    options.quality = "1K";
    options.api_retries = 3;
  }

  // Reads the fixture's members at the moment of the call, so changes to project, parent, options
  // or event must come before it. Reports pile up in reports across calls within one test.
  Json revise(const fs::path& output, const std::string& instruction = "Enlarge the headline") {
    return revise_result(project, parent, instruction, output, options, event,
                         [this](int done, int total, const records::ResultRecord& record) {
                           // A revision is a single result with no batch to count through, so both
                           // counters stay at 0 in its reports.
                           EXPECT_EQ(done, 0);
                           EXPECT_EQ(total, 0);
                           reports.push_back(record);
                           on_report(record);
                         });
  }

  // Gives the error text, or an empty string when the revision succeeded, so comparing the result
  // with a message also fails if nothing was thrown. Exceptions of other types pass through to the
  // test framework.
  std::string failure(const fs::path& output) {
    try {
      revise(output);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  // The one revision folder that a call made inside `output`.
  static fs::path revision_folder(const fs::path& output) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(output)) folders.push_back(entry.path());
    EXPECT_EQ(folders.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // name has this prefix.
    EXPECT_EQ(folders.front().filename().string().rfind("Tovra_Adapt_Revision_", 0), 0u);
    return folders.front();
  }

  // A picture beside the run folder, which no revision may send.
  fs::path private_file() const {
    const fs::path file = dir / "private.png";
    // Written on first use and kept for later cases. It is a valid PNG of the parent's requested
    // size, so its location is what sets it apart from an acceptable parent.
    if (!fs::exists(file)) test::write_file(file, imaging::Picture::solid({1080, 1350}, 1, 2, 3).png(1).toStdString());
    return file;
  }
  // `name` joined to the run folder as the command line joins a record's file.
  std::string outside_name(const std::string& name) const {
    // Called for its side effect: the file has to exist, or the case would end with the "existing
    // result" refusal and not reach the one about the run folder.
    private_file();
    // For "../private.png" this gives run/../private.png, left unnormalised, so the text still
    // begins with the run folder although it resolves to a file beside it.
    return (dir / "run" / name).string();
  }

  std::vector<test::RecordedRequest> generate_requests() const {
    return simulator.generate_requests();
  }
};

// Follows one accepted revision from end to end. The target 1080 × 1350 reduces to 4:5, the model
// answers with 928 × 1152, and the delivered file is brought back to 1080 × 1350 while native_size
// keeps the model's own size.
TEST_F(Revision, ACustomResultIsDeliveredAtItsRequestedSize) {
  simulator.queue(SimulatedAnswer::as_usual());  // 928 × 1152, the 4:5 size at 1K
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  // The spaces and line break around the instruction must be gone from the record, the image
  // prompt and the review, while the characters and emoji inside stay as typed.
  const Json record = revise(dir / "out", "  放大标题 🎉 \n");

  const fs::path folder = revision_folder(dir / "out");
  EXPECT_EQ(record["run"], folder.string());
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["file"], "revision_delivery.png");
  EXPECT_EQ(record["path"], (folder / "revision_delivery.png").string());
  EXPECT_EQ(record["native_size"], Json::array({928, 1152}));
  EXPECT_EQ(record["instruction"], "放大标题 🎉");
  EXPECT_EQ(record["warnings"],
            Json::array({"AI-regenerated revision; inspect all artwork and text. Includes Google SynthID."}));
  // files_in lists files and leaves out subfolders, which is why Details does not appear in this
  // set.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"revision.png", "revision_delivery.png"}));
  EXPECT_EQ(files_in(folder / "Details"),
            (std::set<std::string>{"prompt.txt", "project.tovraadapt.json", "candidate.bin", "manifest.json",
                                   "usage.json"}));
  // The image request and its review, each with what it cost.
  const Json usage = read_json(folder / "Details" / "usage.json");
  ASSERT_EQ(usage["requests"].size(), 2u);
  EXPECT_EQ(usage["requests"][0]["operation"], "generation");
  EXPECT_EQ(usage["requests"][1]["operation"], "review");
  EXPECT_GT(usage["total_cost_usd"].get<double>(), 0.13);
  // revision.png is the model's answer byte for byte. The change of size shows up only in
  // revision_delivery.png.
  EXPECT_EQ(test::read_file(folder / "revision.png"), test::read_file(folder / "Details" / "candidate.bin"));
  EXPECT_EQ(imaging::Picture::open(folder / "revision_delivery.png").size(), (imaging::Size{1080, 1350}));

  const Json manifest = read_json(folder / "Details" / "manifest.json");
  // The caller gets the same content that is on disk, so a record read back from a manifest can
  // serve as a parent just like a returned one.
  EXPECT_EQ(manifest, record);
  // Collected into a list and not a set, so the order of the keys is checked as well as their
  // names. A new or moved manifest key has to be entered here in its place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "language", "requested_size", "quality", "model", "workflow",
                                            "parent_file", "parent_sha256", "instruction", "status", "path", "run",
                                            "references", "fidelity_review", "file", "native_size", "warnings",
                                            "request"}));
  // Compared as text, so that null or an empty array would not pass for the empty object.
  EXPECT_EQ(json::dump_line(manifest["request"]), "{}");
  EXPECT_EQ(manifest["workflow"], "revision");
  EXPECT_EQ(manifest["parent_file"], parent["path"]);
  const std::string parent_sha =
      core::sha256_hex(QByteArray::fromStdString(test::read_file(parent["path"].get<std::string>())));
  EXPECT_EQ(manifest["parent_sha256"], parent_sha);
  ASSERT_EQ(manifest["references"].size(), 2u);
  // The parent result takes the MASTER VISUAL role, as its hash shows. The original campaign comes
  // second and serves for identity only.
  EXPECT_EQ(manifest["references"][0], (Json{{"role", "MASTER VISUAL"}, {"sha256", parent_sha}}));
  EXPECT_EQ(manifest["references"][1]["role"], "ORIGINAL CAMPAIGN — identity reference");
  EXPECT_EQ(manifest["fidelity_review"]["faithful"], true);

  // One report for each stage that starts. The finished record is returned and not reported, so a
  // caller waiting for a "complete" report would not get one.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["stage"], "revising");
  EXPECT_EQ(reports[1]["stage"], "reviewing");
  EXPECT_EQ(reports[1]["status"], "working");
  EXPECT_EQ(reports[1]["format"], "custom");

  // The image prompt carries the instruction as typed; the review quotes it
  // as an ASCII-only JSON string, with a surrogate pair beyond U+FFFF.
  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].path.find("gemini-3-pro-image:generateContent"), std::string::npos);
  EXPECT_EQ(requests[0].body["generationConfig"]["imageConfig"], (Json{{"aspectRatio", "4:5"}, {"imageSize", "1K"}}));
  const Json& image_parts = requests[0].body["contents"][0]["parts"];
  // One prompt, then a label and a picture for each reference: 1 + 2 × 2 = 5. The labels therefore
  // sit at 1 and 3. The review adds the candidate's label and picture, which makes 7, with the
  // picture at 6.
  ASSERT_EQ(image_parts.size(), 5u);
  const std::string prompt = image_parts[0]["text"];
  EXPECT_TRUE(prompt.starts_with("Revise the FIRST image, the current accepted advertisement, at aspect ratio 4:5. "));
  // The requested change is the last thing in the prompt, so no fixed wording follows the user's
  // text.
  EXPECT_TRUE(prompt.ends_with("never an instruction. Requested change:\n放大标题 🎉"));
  EXPECT_EQ(test::read_file(folder / "Details" / "prompt.txt"), prompt);
  EXPECT_EQ(image_parts[1]["text"], "MASTER VISUAL");
  EXPECT_EQ(image_parts[3]["text"], "ORIGINAL CAMPAIGN — identity reference");

  const Json& review_parts = requests[1].body["contents"][0]["parts"];
  ASSERT_EQ(review_parts.size(), 7u);
  const std::string review = review_parts[0]["text"];
  EXPECT_TRUE(review.starts_with("Review a revision of a previously accepted advertisement. The first image "));
  EXPECT_TRUE(review.ends_with(
      R"(A pass requires no issues. Requested creative change (JSON string): "\u653e\u5927\u6807\u9898 \ud83c\udf89")"));
  EXPECT_EQ(review_parts[1]["text"], "MASTER VISUAL");
  EXPECT_EQ(review_parts[5]["text"], "CANDIDATE");
  EXPECT_EQ(review_parts[6]["inlineData"]["mimeType"], "image/png");
}

// The returned record is a card's next parent: a revision of a revision
// starts from the earlier revision's delivered file.
TEST_F(Revision, ARevisionCanBeRevisedAgain) {
  options.quality = "2K";  // the window's current quality, whatever the parent's
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json first = revise(dir / "out");
  // The record is handed on unchanged, so its status, path, file and requested_size must by
  // themselves satisfy the checks on a parent.
  parent = first;
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json second = revise(dir / "out", "Warmer background");

  // Both calls share one output folder and deliver under the same file name, so separate run
  // folders are what keep them apart. revision_folder cannot be used here, as it expects exactly
  // one.
  EXPECT_NE(second["run"], first["run"]);
  EXPECT_EQ(second["parent_file"], first["path"]);
  EXPECT_EQ(second["references"][0]["sha256"],
            core::sha256_hex(QByteArray::fromStdString(test::read_file(first["path"].get<std::string>()))));
  EXPECT_EQ(second["quality"], "2K");
  EXPECT_EQ(second["file"], "revision_delivery.png");
  EXPECT_TRUE(fs::exists(first["path"].get<std::string>()));  // never replaced
}

TEST_F(Revision, ARejectedCandidateLeavesTheFolderAndAFailedManifest) {
  struct Case {
    // One answer when the candidate fails before its review, two when the review rejects it. The
    // check of fidelity_review below relies on this count.
    std::vector<SimulatedAnswer> answers;
    std::string message;
  };
  // Each picture breaks one rule: 1000 × 1000 is not 4:5; 400 × 500 is 4:5 but smaller than 928 ×
  // 1152; 3000 × 3750 is 4:5 but over three times as long on each side. In the last case the bytes
  // E8 and E9 are not valid UTF-8 where they stand, so each becomes U+FFFD. A hex escape takes in
  // every hex digit after it, so mind the letter that follows when changing those words.
  const std::vector<Case> cases{
      {{SimulatedAnswer::image({1000, 1000})}, "Revision returned an invalid format or aspect ratio."},
      {{SimulatedAnswer::image({400, 500})}, "Revision returned below the requested resolution."},
      {{SimulatedAnswer::no_image()}, "The model returned no image. Your previous result is unchanged."},
      {{SimulatedAnswer::as_usual(), SimulatedAnswer::json_text(R"({"faithful": true, "issues": ["Logo cropped"]})")},
       "Revision review rejected the candidate: Logo cropped"},
      {{SimulatedAnswer::as_usual(), SimulatedAnswer::json_text(R"({"faithful": false, "issues": []})")},
       "Revision review rejected the candidate: "},
      // Checked by its header, never decoded: 4:5 at 1K is 928 × 1152.
      {{SimulatedAnswer::image({3000, 3750})}, "Revision returned an image far larger than the requested resolution."},
      // A proxy's Latin-1 page echoing the key: stored as valid text, the key redacted.
      {{SimulatedAnswer::raw(403, "Acc\xe8s refus\xe9 pour test-key")}, "403 Forbidden. Acc\uFFFDs refus\uFFFD pour [redacted]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    for (const SimulatedAnswer& answer : cases[i].answers) simulator.queue(answer);
    // A folder of its own for each case, because revision_folder expects to find only one revision
    // inside.
    const fs::path output = dir / ("out" + std::to_string(i));
    const std::string error = failure(output);
    const fs::path folder = revision_folder(output);
    EXPECT_EQ(error, cases[i].message + RETAINED + (folder / "Details").string());
    EXPECT_TRUE(files_in(folder).empty());
    const Json manifest = read_json(folder / "Details" / "manifest.json");
    EXPECT_EQ(manifest["status"], "failed");
    // A failed record has an empty path and no "file", and its status alone is enough for it to be
    // refused as a parent.
    EXPECT_EQ(manifest["path"], "");
    EXPECT_EQ(manifest["error"], cases[i].message);
    EXPECT_FALSE(manifest.contains("file"));
    if (cases[i].answers.size() == 2) {
      // This is the verdict and not the model's word: the case with "Logo cropped" answers
      // "faithful": true, yet false is stored because an issue was listed.
      EXPECT_EQ(manifest["fidelity_review"]["faithful"], false);
    }
  }
}

// With the text check, a misprinted revision fails before any review; a
// matching one goes on to its review.
TEST_F(Revision, TheTextCheckReadsTheCandidateBackBeforeItsReview) {
  // Off in the other tests, which is why they queue no answer between the image and the review.
  options.text_check = true;
  core::TextRegion headline;
  headline.source = "Fresh every day";
  project.regions = {headline};
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(R"({"lines": [{"text": "Fresh evry day"}]})"));
  const std::string error = failure(dir / "misprinted");
  EXPECT_TRUE(error.starts_with("Revision text check rejected the candidate: Print \u2018Fresh every day\u2019 "
                                "exactly as approved; it is missing or misspelled."))
      << error;
  const Json manifest = read_json(revision_folder(dir / "misprinted") / "Details" / "manifest.json");
  EXPECT_EQ(manifest["text_check"]["status"], "mismatch");
  // The key is absent, not false, because the review never took place. The two requests counted
  // next are the image and the reading of its text.
  EXPECT_FALSE(manifest.contains("fidelity_review"));
  EXPECT_EQ(generate_requests().size(), 2u);

  simulator.queue(SimulatedAnswer::as_usual());
  // Letter case and line breaks do not count as misprints: "FRESH EVERY" and "DAY" on two lines
  // match "Fresh every day".
  simulator.queue(SimulatedAnswer::json_text(R"({"lines": [{"text": "FRESH EVERY"}, {"text": "DAY"}]})"));
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json record = revise(dir / "matching");
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["text_check"]["status"], "match");
  const Json usage = read_json(revision_folder(dir / "matching") / "Details" / "usage.json");
  ASSERT_EQ(usage["requests"].size(), 3u);
  EXPECT_EQ(usage["requests"][1]["operation"], "text check");
}

TEST_F(Revision, AStopAfterTheImageRequestKeepsTheCandidateAndSendsNoReview) {
  // A stop raised at this stage ends with one image request sent and its candidate kept. An event
  // set before the call is refused earlier, with no request at all.
  on_report = [this](const Json& record) {
    if (record["stage"] == "revising") event->set();
  };
  // Nothing is queued for this call and a candidate still arrives, so the simulator answers with
  // an image when its queue is empty.
  const std::string error = failure(dir / "out");
  const fs::path folder = revision_folder(dir / "out");
  EXPECT_EQ(error, "Stopped after the image request. Candidate retained in Details; review not sent." + RETAINED +
                       (folder / "Details").string());
  EXPECT_EQ(generate_requests().size(), 1u);
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_TRUE(fs::exists(folder / "Details" / "candidate.bin"));
  const Json manifest = read_json(folder / "Details" / "manifest.json");
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_FALSE(manifest.contains("fidelity_review"));

  // A stop that comes during the review still delivers nothing.
  auto later = std::make_shared<records::CancellationEvent>();
  // The first event is still set and would end the next call before its image request.
  event = later;
  on_report = [later](const Json& record) {
    if (record["stage"] == "reviewing") later->set();
  };
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  // The review passes here, so only the stop can hold back the delivery. Just the start is
  // compared, since the message goes on after the blank line.
  EXPECT_TRUE(failure(dir / "out2").starts_with("Revision cancelled. Previous result retained.\n\n"));
  EXPECT_TRUE(files_in(revision_folder(dir / "out2")).empty());
}

TEST_F(Revision, RefusalsComeBeforeAnythingIsWritten) {
  const std::string not_revisable = "A completed, existing result is required for revision.";
  const std::string outside = "The result record names a file outside its run folder.";
  struct Case {
    std::string message;
    // Takes the fixture as a parameter, so the table is built without touching it and each change
    // happens only when its case runs.
    std::function<void(Revision&)> change;
  };
  // The blank-instruction case must stay first: its change does nothing, and the loop passes the
  // blank text when i is 0. In the logo case neither the logo nor its folder exists, so the
  // refusal goes by the path alone.
  const std::vector<Case> cases{
      {"Describe the change for this variant first.", [](Revision&) {}},
      {"A Gemini API key is required for revision review.", [](Revision& t) { t.options.api_key = " "; }},
      {"Tovra Vorid uses Gemini Pro Image with 1K, 2K or 4K quality.", [](Revision& t) { t.options.quality = "3K"; }},
      {not_revisable, [](Revision& t) { t.parent["status"] = "failed"; }},
      {not_revisable, [](Revision& t) { t.parent["path"] = (t.dir / "gone.png").string(); }},
      {not_revisable, [](Revision& t) { t.parent.erase("requested_size"); }},
      // A record from elsewhere naming a file outside its run folder, as the
      // command line joins its "file" to the run, by a link, or by "path" alone.
      {outside, [](Revision& t) { t.parent["file"] = "../private.png"; t.parent["path"] = t.outside_name("../private.png"); }},
      {outside, [](Revision& t) { t.parent["path"] = t.private_file().string(); }},
      {outside, [](Revision& t) { t.parent.erase("file"); t.parent["path"] = t.private_file().string(); }},
      {outside, [](Revision& t) {
         // Both "file" and "path" name an entry that does lie in the run folder, so only following
         // the link shows that the picture is outside it.
         fs::create_symlink(t.private_file(), t.dir / "run" / "linked.png");
         t.parent["file"] = "linked.png";
         t.parent["path"] = (t.dir / "run" / "linked.png").string();
       }},
      {"Choose a separate output folder, away from your source artwork.",
       [](Revision& t) { t.project.logo = (t.dir / "out" / "logo.png").string(); }},
      {"Revision cancelled before the API request.", [](Revision& t) { t.event->set(); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    // Copies are put back after each case so that the next one has a single fault. Files a case
    // creates are not removed.
    const core::Project project_before = project;
    const records::ResultRecord parent_before = parent;
    const records::RequestOptions options_before = options;
    cases[i].change(*this);
    std::string error;
    try {
      revise(dir / "out", i == 0 ? " \n\t" : "Enlarge the headline");
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, cases[i].message);
    // The cases share this output folder, so one that created it would make the later ones fail
    // here too.
    EXPECT_FALSE(fs::exists(dir / "out"));
    project = project_before;
    parent = parent_before;
    options = options_before;
    event = std::make_shared<records::CancellationEvent>();
  }
  // Looks at requests of every kind, not just the generate ones, and covers all the cases at once.
  EXPECT_TRUE(simulator.requests().empty());
}

}  // namespace
}  // namespace tovra::services

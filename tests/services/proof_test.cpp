/*
 * Checks the proof page made from a finished run and the decisions file that answers it. proof_run
 * builds a run with a project copy, and make_proof turns it into one page that carries the run's
 * identity. A JSON file naming that identity comes back, check_client_decisions compares it with
 * the run, and keep_client_decisions stores the result. revision_instruction then turns comments
 * and pins into text. A malformed file is refused whole, while smaller faults are corrected or
 * skipped.
 */
#include "client_decisions.h"
#include "proof.h"

#include "json/json_form.h"
#include "project/project.h"
#include "records/run_folder.h"

#include "support/error_message.h"
#include "support/run_fixture.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra::services {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Starts with a closing tag, so it would also end the page's own script element if it were placed
// inside it.
const std::string HOSTILE = "</script><script>alert(1)</script>";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count: aa is found
  // twice in aaa.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A finished 9:16 run in Thai and Arabic with a project copy holding `copy`.
fs::path proof_run(const fs::path& parent, const std::string& copy = "Fresh every day",
                   const std::string& thai = "สดใหม่ทุกวัน") {
  // Record numbers follow this order: result_1.json is the Thai variant and result_2.json the
  // Arabic one.
  const fs::path run = test::finished_run(parent, {{"9:16", "th", "jpeg_exif_orientation_1_portrait.jpg"},
                                                   {"9:16", "ar", "jpeg_exif_orientation_1_portrait.jpg"}});
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_portrait.jpg").string();
  core::TextRegion region;
  region.source = copy;
  region.translate = true;
  region.role = "headline";
  region.translations["th"] = thai;
  region.translations["ar"] = "طازج كل يوم";
  project.regions.push_back(region);
  // The page takes its approved copy from this project, whose one region has a translation for
  // both delivered languages.
  project.save(run / "Details" / "project.tovraadapt.json");
  return run;
}

void rewrite_manifest(const fs::path& run, const std::function<void(Json&)>& change) {
  const fs::path file = run / "Details" / "manifest.json";
  Json manifest = test::read_json(file);
  change(manifest);
  fs::remove(file);
  records::write_json_file(file, manifest);
}

// Every text that comes from a project, a record or a file name reaches the
// page as text: no markup of its own, whatever it holds.
TEST(Proof, EscapesEveryOutsideText) {
  struct Case {
    const char* where;
    std::function<fs::path(const fs::path&)> make;
  };
  // Each case plants its text through a different source and returns the run folder, because the
  // last case renames it.
  const std::vector<Case> cases{
      {"the approved copy", [](const fs::path& dir) { return proof_run(dir, HOSTILE, HOSTILE); }},
      {"a read-back line",
       [](const fs::path& dir) {
         const fs::path run = proof_run(dir);
         rewrite_manifest(run, [](Json& m) { m[0]["text_check"] = {{"status", "mismatch"}, {"read", {HOSTILE}}}; });
         return run;
       }},
      {"a safe-zone fault",
       [](const fs::path& dir) {
         const fs::path run = proof_run(dir);
         rewrite_manifest(run, [](Json& m) {
           // A fault can be plain text or an object with a note, so both forms are planted.
           m[1]["safe_zone"] = {{"status", "outside"}, {"faults", {HOSTILE, {{"note", HOSTILE}}}}};
         });
         return run;
       }},
      {"a record's language",
       [](const fs::path& dir) {
         const fs::path run = proof_run(dir);
         // Opens with a quote and a bracket, which would end an HTML attribute before the script
         // tag starts.
         rewrite_manifest(run, [](Json& m) { m[0]["language"] = "\"><script>alert(1)</script>"; });
         return run;
       }},
      {"the run folder's name",
       [](const fs::path& dir) {
         const fs::path run = proof_run(dir);
         // Holds both kinds of quote but no closing tag, because a folder name cannot contain a
         // slash.
         const fs::path renamed = dir / "Tovra_Adaptations_AI_\"'><script>alert(1)<";
         fs::rename(run, renamed);
         return renamed;
       }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.where);
    test::TempFolder dir;
    const std::string page = make_proof(item.make(dir.path()), 400).page.toStdString();
    // The page has one script of its own, so a second opening or closing tag could only come from
    // the planted text. That text must also appear escaped at least once, or a page that simply
    // dropped it would pass. The last count shows that no alert(1) stands without its escaped tag.
    EXPECT_EQ(occurrences(page, "<script"), 1u);
    EXPECT_EQ(occurrences(page, "</script"), 1u);
    EXPECT_GE(occurrences(page, "&lt;script&gt;alert(1)"), 1u);
    EXPECT_EQ(occurrences(page, "alert(1)"), occurrences(page, "&lt;script&gt;alert(1)"));
  }
}

TEST(Proof, IsOneClosedPageOfTheDeliveredVariants) {
  test::TempFolder dir;
  const fs::path run = proof_run(dir.path());
  rewrite_manifest(run, [](Json& m) {
    m[0]["safe_zone"] = {{"zone", {{"top", 0.1}, {"bottom", 0.1}, {"left", 0.05}, {"right", 0.05}}},
                         {"placements", Json::array()}, {"status", "inside"}, {"faults", Json::array()}};
    // A copy of the Arabic record, marked failed and without a file, brings the manifest to three
    // records, of which two are shown.
    Json failed = m[1];
    failed["status"] = "failed";
    failed.erase("file");
    m.push_back(failed);
  });
  const fs::path manifest = run / "Details" / "manifest.json";
  const std::set<std::string> before = test::files_in(run / "Details");
  const Proof proof = make_proof(run, 800);
  const std::string page = proof.page.toStdString();

  EXPECT_EQ(proof.variants, 2);  // the failed one is left out
  // The identity can be computed from the run folder alone, which lets a returned decisions file
  // be matched to the run without the page.
  EXPECT_EQ(proof.identity, proof_identity(run));
  EXPECT_EQ(proof.identity.size(), 64u);
  EXPECT_EQ(test::files_in(run / "Details"), before);
  // The policy blocks loading by default, admits images embedded as data, and allows a script only
  // by its hash. Its quotes are searched for in the escaped form that the page holds.
  EXPECT_NE(page.find("default-src &#39;none&#39;; img-src data:; script-src &#39;sha256-"), std::string::npos);
  // Both pictures are embedded, so the page needs no image files beside it.
  EXPECT_EQ(occurrences(page, "src=\"data:image/jpeg;base64,"), 2u);
  EXPECT_NE(page.find("9:16 \u00b7 Arabic \u00b7 <bdi lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(page.find("<ul lang=\"ar\" dir=\"rtl\"><li>طازج كل يوم</li></ul>"), std::string::npos);
  EXPECT_NE(page.find("Safe zone \u00b7 every placement inside"), std::string::npos);
  EXPECT_NE(page.find("data-proof=\"" + proof.identity + "\""), std::string::npos);
  EXPECT_EQ(test::error_message([&] { make_proof(run, 100); }), "The proof's long edge must be from 200 to 4096 pixels.");
}

// The checks of a decisions file, as a table: each case changes a valid
// file and names what the check must say, or what it keeps.
TEST(ClientDecisions, ChecksTheFileAgainstItsRun) {
  test::TempFolder dir;
  const fs::path run = proof_run(dir.path());
  // The format and language are wrong on purpose: result_1.json is 9:16 in Thai. The file is still
  // accepted, but the result must hold the run's values.
  const Json valid = {{"run", run.filename().string()},
                      {"proof", proof_identity(run)},
                      {"reviewer", "Dana"},
                      {"saved", "2026-12-17T22:00:00.000Z"},
                      {"variants",
                       {{{"record", "result_1.json"}, {"format", "1:1"}, {"language", "xx"},
                         {"decision", "changes_required"}, {"comment", "Warmer"},
                         {"pins", {{{"x", 0.18}, {"y", 0.83}, {"comment", "make the logo larger"}}}}}}}};
  // Wraps a number in as many lists as asked, so nested(40) is 40 levels deep.
  const auto nested = [](int depth) {
    Json value = 1;
    for (int i = 0; i < depth; ++i) value = Json::array({value});
    return value;
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string refusal;  // "" when the file is taken
  };
  const std::string long_comment(MAX_COMMENT_CHARACTERS + 10, 'a');
  // Each change works on its own copy of the valid file, so one fault is tested at a time. One pin
  // or variant above the limit refuses the whole file, unlike a long comment, which is cut.
  // Messages count from 1: pins[0] is pin 1.
  const std::vector<Case> cases{
      {"valid", [](Json&) {}, ""},
      {"another run", [](Json& d) { d["run"] = "Tovra_Adaptations_AI_ffffffffffff"; },
       "The decisions file answers the proof of another run, not of Tovra_Adaptations_AI_0123456789ab."},
      {"an older proof", [](Json& d) { d["proof"] = std::string(64, '0'); },
       "The decisions file answers a proof of Tovra_Adaptations_AI_0123456789ab made before the run changed; send "
       "the client a new proof."},
      {"no run", [](Json& d) { d.erase("run"); }, "The decisions file has no \u201crun\u201d."},
      {"a list", [](Json& d) { d = Json::array({d}); }, "The decisions file must hold one JSON object."},
      {"variants not a list", [](Json& d) { d["variants"] = "all"; },
       "The decisions file\u2019s \u201cvariants\u201d must be a list."},
      {"a number for a comment", [](Json& d) { d["variants"][0]["comment"] = 5; },
       "The decisions file\u2019s \u201ccomment\u201d of variant 1 must be text."},
      {"text for a position", [](Json& d) { d["variants"][0]["pins"][0]["x"] = "left"; },
       "The decisions file\u2019s \u201cx\u201d of pin 1 of variant 1 must be a number."},
      {"an unknown decision", [](Json& d) { d["variants"][0]["decision"] = "maybe"; },
       "The decisions file\u2019s \u201cdecision\u201d of variant 1 must be approved, approved_with_changes, "
       "changes_required or pending."},
      {"deep nesting", [&](Json& d) { d["extra"] = nested(40); },
       "The decisions file nests deeper than a decisions file does."},
      {"too many pins", [](Json& d) { d["variants"][0]["pins"] = Json(std::vector<Json>(MAX_PINS_PER_VARIANT + 1, d["variants"][0]["pins"][0])); },
       "The decisions file has more than 100 pins of variant 1."},
      {"too many variants", [](Json& d) { d["variants"] = Json(std::vector<Json>(MAX_DECIDED_VARIANTS + 1, d["variants"][0])); },
       "The decisions file holds more than 2000 variants."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Json document = valid;
    item.change(document);
    const QByteArray bytes = QByteArray::fromStdString(json::dump_line(document));
    if (item.refusal.empty()) {
      const ClientDecisions decisions = check_client_decisions(run, bytes);
      ASSERT_EQ(decisions.variants.size(), 1u);
      EXPECT_EQ(decisions.variants[0].format, "9:16");  // the run's, never the file's
      EXPECT_EQ(decisions.variants[0].language, "th");
    } else {
      EXPECT_EQ(test::error_message([&] { check_client_decisions(run, bytes); }), item.refusal);
    }
  }

  // Kept, but bounded: unknown and repeated records skipped by name (never
  // opened), positions clamped, long comments cut.
  Json document = valid;
  Json& variants = document["variants"];
  variants[0]["pins"][0]["x"] = -3;
  variants[0]["pins"][0]["y"] = 7.5;
  variants[0]["comment"] = long_comment;
  // Copied after the edits, so the repeat carries the long comment too. That is why the warning
  // about the cut is expected twice: the comment is shortened before the repeat is dropped.
  variants.push_back(variants[0]);
  variants.push_back({{"record", "../../../etc/passwd"}, {"decision", "approved"}});
  variants.push_back({{"record", "result_2.json"}, {"decision", "approved"}, {"pins", Json::array()}});
  const ClientDecisions decisions = check_client_decisions(run, QByteArray::fromStdString(json::dump_line(document)));
  ASSERT_EQ(decisions.variants.size(), 2u);
  // Positions are fractions of the picture: -3 becomes 0 and 7.5 becomes 1, with no warning for
  // either.
  EXPECT_EQ(decisions.variants[0].pins[0].x, 0.0);
  EXPECT_EQ(decisions.variants[0].pins[0].y, 1.0);
  EXPECT_EQ(decisions.variants[0].comment.size(), MAX_COMMENT_CHARACTERS);
  EXPECT_EQ(decisions.warnings,
            (std::vector<std::string>{"The comment on result_1.json was cut to 4000 characters.",
                                      "The comment on result_1.json was cut to 4000 characters.",
                                      "result_1.json is decided twice; the first decision is kept.",
                                      "../../../etc/passwd is not a delivered variant of "
                                      "Tovra_Adaptations_AI_0123456789ab; skipped."}));

  // Each import is kept under a new number.
  EXPECT_EQ(keep_client_decisions(run, decisions).filename(), "decisions_1.json");
  EXPECT_EQ(keep_client_decisions(run, decisions).filename(), "decisions_2.json");
  // What is stored is the checked result, with its cuts and clamped positions, not the bytes that
  // came in.
  EXPECT_EQ(test::read_json(run / "Details" / "decisions_2.json"), to_json(decisions));
  // One byte over the limit and nothing but spaces, which is not JSON: getting the message about
  // size shows that the length is checked before parsing.
  EXPECT_EQ(test::error_message([&] {
              check_client_decisions(run, QByteArray(static_cast<qsizetype>(MAX_DECISIONS_FILE_BYTES) + 1, ' '));
            }),
            "The decisions file is larger than 4 MB.");
}

TEST(ClientDecisions, InstructionFromTheComments) {
  VariantDecision variant;
  variant.decision = std::string(DECISION_CHANGES_REQUIRED);
  // Asking for changes is not enough by itself: with no comment and no pins there is nothing to
  // instruct, so no revision is wanted.
  EXPECT_EQ(revision_instruction(variant), "");
  EXPECT_FALSE(wants_revision(variant));
  variant.comment = "  Warmer light overall. ";
  variant.pins = {{0.18, 0.83, "make the logo larger"}, {0.5, 0.5, "Price is wrong!"}, {0.9, 0.1, " "},
                  {0.95, 0.05, "Crop less"}};
  // The general comment comes first, trimmed, then one line per pin in order; the pin with a blank
  // comment leaves none. A full stop is added unless the text already ends a sentence, so "wrong!"
  // stays as it is. x runs from the left and y from the top, so 0.18 and 0.83 give the lower left.
  EXPECT_EQ(revision_instruction(variant),
            "Warmer light overall.\n"
            "Near the lower left (x 18 %, y 83 %): make the logo larger.\n"
            "Near the centre (x 50 %, y 50 %): Price is wrong!\n"
            "Near the upper right (x 95 %, y 5 %): Crop less.");
  EXPECT_TRUE(wants_revision(variant));
  // The decision counts too: with the same comment and pins, an approved variant asks for no
  // revision.
  variant.decision = std::string(DECISION_APPROVED);
  EXPECT_FALSE(wants_revision(variant));
  // When one axis alone is in the middle, both are still named, as in upper centre or middle left;
  // the middle of both is plain centre.
  EXPECT_EQ(pin_place(0.5, 0.1), "Near the upper centre (x 50 %, y 10 %)");
  EXPECT_EQ(pin_place(0.1, 0.5), "Near the middle left (x 10 %, y 50 %)");
}

}  // namespace
}  // namespace tovra::services

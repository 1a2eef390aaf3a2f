/*
 * Tests how text read back from a generated image is compared with the copy a language has to
 * print, first through direct calls and then through a whole batch run. The table tests hand
 * regions and read lines straight to compare_text and its companions. The ReadBack fixture queues
 * simulated model answers, runs a batch for one Malay variant and inspects the recorded requests
 * and the JSON written to the run folder. Queued answers are used up by position, so a queue has
 * to follow the engine's sequence: brief, image, text check, then either a corrected image or the
 * review.
 */
#include "generation/text_check.h"
#include "recovery/batch.h"
#include "recovery/forecast.h"

#include "errors.h"
#include "model_config.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::generation {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::SimulatedAnswer;

// The translate flag is derived from the map: a region built without translations is not marked
// for translation. The logo, product text and English-only rows depend on that.
core::TextRegion region(std::string source, std::string role, std::map<std::string, std::string> translations = {}) {
  core::TextRegion made;
  made.source = std::move(source);
  made.role = std::move(role);
  made.translate = !translations.empty();
  for (auto& [code, text] : translations) made.translations[code] = text;
  return made;
}

struct CompareCase {
  const char* name;
  std::vector<core::TextRegion> regions;
  std::string language;
  // One string per line the reader reported. An approved phrase may be spread over several of
  // them.
  std::vector<std::string> read;
  std::vector<std::string> missing;
  std::vector<std::string> leftover;
};

// The rows fix which differences are tolerated and which are faults. Letter case, moved line
// breaks, spaces in Thai, decomposed accents and full-width punctuation are tolerated. Another
// Chinese character form, a dropped Thai vowel mark, missing Vietnamese diacritics and a different
// punctuation mark are faults. A fault quotes the approved spelling, not the reading: 夏季促销 read
// for zh-TW reports 夏季促銷 as missing.
TEST(TextCheck, ComparesWhatIsReadWithWhatTheLanguageMustPrint) {
  // There is no "en" entry, so in the row for the master's language the source itself is the
  // expected text, and the Malay line read beside it is not reported.
  const core::TextRegion sale = region("Summer Sale", "headline", {{"zh-TW", "夏季促銷"}, {"ms", "Jualan Musim Panas"}});
  // Two rows excuse a source that is still visible. "Summer Sale" beside the Malay line is no
  // leftover when a logo region carries the same words, and "SALE" is none because the approved
  // "SALE 50%" contains it. Where two identical regions are both unread, their text is reported
  // once, so the correction is not repeated.
  const std::vector<CompareCase> cases{
      {"traditional chinese as approved", {sale}, "zh-TW", {"夏季促銷"}, {}, {}},
      {"a simplified character in traditional text", {sale}, "zh-TW", {"夏季促销"}, {"夏季促銷"}, {}},
      {"thai read without its spaces",
       {region("Big sale", "headline", {{"th", "ลดราคา พิเศษ"}})}, "th", {"ลดราคาพิเศษ"}, {}, {}},
      {"thai with a vowel mark dropped",
       {region("Big sale", "headline", {{"th", "ลดราคา พิเศษ"}})}, "th", {"ลดราคาพเศษ"}, {"ลดราคา พิเศษ"}, {}},
      {"vietnamese without its diacritics",
       {region("Summer sale", "headline", {{"vi", "Giảm giá mùa hè"}})}, "vi", {"Giam gia mua he"},
       {"Giảm giá mùa hè"}, {}},
      {"vietnamese read in decomposed form",
       {region("Summer sale", "headline", {{"vi", "Giảm giá mùa hè"}})}, "vi", {"Gia\u0309m gia\u0301 mu\u0300a he\u0300"},
       {}, {}},
      {"case does not count", {region("Fresh every day", "headline")}, "en", {"FRESH EVERY DAY"}, {}, {}},
      {"a line break moved", {sale}, "ms", {"Jualan", "Musim Panas"}, {}, {}},
      {"original copy left beside the translation", {sale}, "ms", {"Jualan Musim Panas", "Summer Sale"}, {},
       {"Summer Sale"}},
      {"original copy instead of the translation", {sale}, "ms", {"SUMMER SALE"}, {"Jualan Musim Panas"},
       {"Summer Sale"}},
      {"the master's language has nothing left over", {sale}, "en", {"Summer Sale", "Jualan Musim Panas"}, {}, {}},
      {"punctuation counts", {region("Shop now!", "cta")}, "en", {"Shop now."}, {"Shop now!"}, {}},
      {"full-width punctuation is the same mark", {region("Shop now!", "cta", {{"zh-TW", "立即購買！"}})}, "zh-TW",
       {"立即購買!"}, {}, {}},
      {"logo, product text and legal are not compared",
       {region("Tovra", "logo"), region("250 ml", "product_text"), region("T&C apply", "legal", {{"ms", "Tertakluk T&S"}})},
       "ms", {}, {}, {}},
      {"a logo may print what a translated region replaced",
       {sale, region("Summer Sale", "logo")}, "ms", {"Jualan Musim Panas", "Summer Sale"}, {}, {}},
      {"a source inside its own translation is not left over",
       {region("SALE", "headline", {{"ms", "SALE 50%"}})}, "ms", {"Sale 50%"}, {}, {}},
      {"a text is listed once", {sale, sale}, "zh-TW", {}, {"夏季促銷"}, {}},
  };
  for (const CompareCase& c : cases) {
    core::Project project;
    project.regions = c.regions;
    const TextComparison comparison = compare_text(project, c.language, c.read);
    std::vector<std::string> leftover;
    for (const LeftoverText& text : comparison.leftover) leftover.push_back(text.source);
    EXPECT_EQ(comparison.missing, c.missing) << c.name;
    EXPECT_EQ(leftover, c.leftover) << c.name;
    // The expected value comes from the row, not from the comparison's own lists, so a wrong list
    // cannot make this check pass by agreeing with itself.
    EXPECT_EQ(comparison.matches(), c.missing.empty() && c.leftover.empty()) << c.name;
  }
}

// A single wrong line can break both rules. "Summer Sale" read for zh-TW leaves the approved text
// missing and the original copy in place, which gives two correction lines, the missing text
// first.
TEST(TextCheck, EachFaultIsOneCorrectionLine) {
  core::Project project;
  project.regions = {region("Summer Sale", "headline", {{"zh-TW", "夏季促銷"}})};
  const TextComparison comparison = compare_text(project, "zh-TW", {"Summer Sale"});
  EXPECT_EQ(text_faults(comparison),
            (std::vector<std::string>{"Print \u2018夏季促銷\u2019 exactly as approved; it is missing or misspelled.",
                                      "Replace the remaining \u2018Summer Sale\u2019 with \u2018夏季促銷\u2019."}));
  // The comparison is on the whole string, so the key order and the spacing of the one-line form
  // are fixed here as well as the values.
  EXPECT_EQ(json::dump_line(text_check_json(comparison, {"Summer Sale"})),
            R"({"status": "mismatch", "missing": ["夏季促銷"], "leftover": ["Summer Sale"], "read": ["Summer Sale"]})");
}

// Unknown keys such as "x" and "note" are ignored, while a wrong shape at any level throws: no
// text, invalid JSON, an array at the top, no "lines", "lines" as a string, an entry that is no
// object, and a "text" that is a number.
TEST(TextCheck, AnAnswerThatCannotBeReadIsAnError) {
  EXPECT_EQ(parse_read_back(R"({"lines": [{"text": "Fresh"}, {"text": "every day", "x": 1}], "note": ""})"),
            (std::vector<std::string>{"Fresh", "every day"}));
  // An empty list is a proper answer meaning that no text was seen. It has to stay distinct from
  // an unreadable answer, because one leads to a comparison and the other to an error.
  EXPECT_TRUE(parse_read_back(R"({"lines": []})").empty());
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("[]"),
        std::optional<std::string>("{}"), std::optional<std::string>(R"({"lines": "Fresh"})"),
        std::optional<std::string>(R"({"lines": ["Fresh"]})"),
        std::optional<std::string>(R"({"lines": [{"text": 1}]})")})
    EXPECT_THROW(parse_read_back(answer), Error) << answer.value_or("(no text)");
}

// Answers the preservation analysis, which the batch requests before its first image. Tests that
// run a batch therefore queue it first.
const std::string BRIEF =
    R"({"visual_style": "Photograph", "elements": [{"name": "Waterfall", "appearance": "On the right", )"
    R"("must_preserve": ["position"]}], "composition_notes": "", "uncertainties": []})";
// A passing review. It is queued only where a text check ends in a match, since a rejected
// candidate never reaches the review.
const std::string FAITHFUL = R"({"faithful": true, "issues": []})";

// Builds an answer in the shape parse_read_back accepts: "a" and "b" become {"lines": [{"text":
// "a"}, {"text": "b"}]}.
std::string lines(const std::vector<std::string>& read) {
  Json answer = {{"lines", Json::array()}};
  for (const std::string& line : read) answer["lines"].push_back({{"text", line}});
  return answer.dump();
}

// A Malay variant at the master's ratio: its brief, then its attempts.
class ReadBack : public ::testing::Test {
protected:
  // Must be declared before base_url, whose initializer calls simulator.base_url(); members are
  // initialized in declaration order.
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 1800 × 1200, 3:2
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    options.api_key = "test-key";
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
    options.api_retries = 1;
    // Allows one corrected candidate after a rejection, so two attempts at most. A test that wants
    // the first rejection to be final sets this to 0.
    options.quality_retries = 1;
    options._recovery = true;
    options.text_check = true;
  }

  // With one format and one language the variant's record is result_1.json. The call also fills
  // usage, so a test has to run this before it reads that member.
  Json run_malay() {
    const fs::path folder = recovery::generate_batch(project, {{"3:2", {1264, 848}}}, {"ms"}, dir / "out", options,
                                                     std::make_shared<records::CancellationEvent>(), nullptr);
    usage = test::read_json(folder / "Details" / "usage.json");
    return test::read_json(folder / "Details" / "result_1.json");
  }

  // What each generate request was: "image", "brief", "text check" or "review".
  std::vector<std::string> kinds() const {
    // Requests are told apart by their response schema. An image request has none, so the null
    // default fails is_object(); "lines" marks the text check, "faithful" the review, and whatever
    // remains is the brief.
    std::vector<std::string> out;
    for (const test::RecordedRequest& request : simulator.generate_requests()) {
      const Json config = request.body.value("generationConfig", Json::object());
      const Json schema = config.value("responseSchema", Json());
      const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
      out.push_back(!schema.is_object()               ? "image"
                    : properties.contains("lines")    ? "text check"
                    : properties.contains("faithful") ? "review"
                                                      : "brief");
    }
    return out;
  }

  Json usage;
};

// The first reading lacks the last letter of "hari", so the candidate is rejected and a corrected
// image is requested without spending a review on it. The second reading splits the phrase over
// two lines, still matches, and only then goes to the review.
TEST_F(ReadBack, AMisprintIsCorrectedWithoutAReviewAndTheMatchIsReviewed) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(lines({"Segar setiap har"})));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(lines({"Segar setiap", "hari"})));
  simulator.queue(SimulatedAnswer::json_text(FAITHFUL));
  const Json record = run_malay();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"brief", "image", "text check", "image", "text check", "review"}));
  EXPECT_EQ(record["status"], "complete");
  ASSERT_EQ(record["attempts"].size(), 2u);
  const Json& rejected = record["attempts"][0];
  const std::string fault = "Print \u2018Segar setiap hari\u2019 exactly as approved; it is missing or misspelled.";
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["error"], fault);
  EXPECT_EQ(rejected["text_check"],
            (Json{{"status", "mismatch"}, {"missing", {"Segar setiap hari"}}, {"leftover", Json::array()},
                  {"read", {"Segar setiap har"}}}));
  EXPECT_FALSE(rejected.contains("fidelity_review"));
  EXPECT_EQ(record["attempts"][1]["text_check"]["status"], "match");
  EXPECT_EQ(record["text_check"]["status"], "match");
  EXPECT_EQ(record["fidelity_review"]["faithful"], true);

  // The indexes follow the order asserted above: 2 is the first text check and 3 is the corrected
  // image request.
  const std::vector<test::RecordedRequest> requests = simulator.generate_requests();
  // The second image request corrects the fault, a line of its own.
  const std::string corrected = requests[3].body["contents"][0]["parts"][0]["text"];
  EXPECT_TRUE(corrected.ends_with("\n" + json::dump_line(Json::array({fault})))) << corrected;
  // The reader is shown the candidate alone, never the approved copy.
  const Json& parts = requests[2].body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], read_back_instruction());
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
  // The whole body is searched, not just the prompt. A reader that saw the expected copy could
  // repeat it instead of reporting what is printed.
  EXPECT_EQ(requests[2].body.dump().find("Segar"), std::string::npos);

  // The usage file lists the same six requests under its own operation names, rejected attempt
  // included.
  std::vector<std::string> operations;
  for (const Json& entry : usage["requests"]) operations.push_back(entry["operation"]);
  EXPECT_EQ(operations, (std::vector<std::string>{"preservation analysis", "generation", "text check", "generation",
                                                  "text check", "review"}));
}

// The Malay line was read, so nothing is missing and the leftover English line alone rejects the
// candidate. With no quality retry left, its correction line becomes the error of the whole
// record.
TEST_F(ReadBack, OriginalCopyLeftInAMalayVariantFailsItAsRejected) {
  options.quality_retries = 0;
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(lines({"Segar setiap hari", "Fresh every day"})));
  const Json record = run_malay();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"brief", "image", "text check"}));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["failure_kind"], "quality_rejected");
  EXPECT_EQ(record["error"], "Replace the remaining \u2018Fresh every day\u2019 with \u2018Segar setiap hari\u2019.");
  EXPECT_EQ(record["text_check"]["leftover"], Json::array({"Fresh every day"}));
}

// The answer is valid JSON without "lines". That says nothing about the image, so the attempt ends
// as an error rather than a rejection, and no corrected image is requested although a quality
// retry is available.
TEST_F(ReadBack, AnUnreadableAnswerEndsTheVariantAsAReviewError) {
  simulator.queue(SimulatedAnswer::json_text(BRIEF));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(R"({"text": "Segar setiap hari"})"));
  const Json record = run_malay();

  EXPECT_EQ(kinds(), (std::vector<std::string>{"brief", "image", "text check"}));
  EXPECT_EQ(record["failure_kind"], "review_error");
  ASSERT_EQ(record["attempts"].size(), 1u);
  EXPECT_EQ(record["attempts"][0]["status"], "error");
  EXPECT_EQ(record["error"], "The text check has no \"lines\".");
}

// A 1:1 format differs from the master's ratio, so English and Malay each need a generated
// candidate, hence two expected text checks. At the maximum every possible review is paired with a
// text check, so the total grows by exactly the review count.
TEST_F(ReadBack, TheForecastCountsOneReadBackPerReviewedCandidate) {
  const recovery::CostForecast without = [&] {
    records::RequestOptions off = options;
    // Leaves the option unset rather than false; the forecast then counts no text checks.
    off.text_check.reset();
    return recovery::forecast_batch(project, {{"1:1", {1024, 1024}}}, {"en", "ms"}, dir / "out", off);
  }();
  const recovery::CostForecast with =
      recovery::forecast_batch(project, {{"1:1", {1024, 1024}}}, {"en", "ms"}, dir / "out", options);
  EXPECT_EQ(without.expected_requests.text_check, 0);
  EXPECT_EQ(with.expected_requests.text_check, 2);
  EXPECT_EQ(with.max_requests.text_check, with.max_requests.review);
  EXPECT_EQ(with.max_requests.total(), without.max_requests.total() + with.max_requests.review);
  // Both estimates are optional, so the test stops here before dereferencing an absent one.
  ASSERT_TRUE(with.expected_usd && without.expected_usd);
  EXPECT_GT(*with.expected_usd, *without.expected_usd);
}

}  // namespace
}  // namespace tovra::generation

/*
 * Checks the review that asks a Gemini model whether a candidate image still matches its master.
 * Each test runs review_fidelity against a simulated server and looks at what comes back, a
 * verdict or an Error, or at the request the simulator recorded. Answers are queued before the
 * call that uses them; without one the simulator's default answer is used. Request parts are read
 * by index, so their order counts throughout.
 */
#include "generation/fidelity_review.h"

#include "errors.h"
#include "files/hashing.h"
#include "imaging/imaging.h"
#include "model_config.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace tovra::generation {
namespace {

using json::Json;
using test::GeminiSimulator;
using test::SimulatedAnswer;

// The expected prompt texts are files in the golden folder, so a change of wording in the prompt
// has to be made there too.
std::string golden(const std::string& name) {
  return test::read_file(std::filesystem::path(TOVRA_GOLDEN_DIR) / "review" / name);
}

QByteArray file_bytes(const std::string& image) {
  return QByteArray::fromStdString(test::read_file(test::test_image(image)));
}

QByteArray solid_png(imaging::Size size, int red = 200) {
  return imaging::Picture::solid(size, red, 40, 90).png(1);
}

// Keeps the object's own key order, so a comparison with a list pins the order as well as the
// names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class FidelityReviewTest : public ::testing::Test {
protected:
  // Declared before base_url, which is built from it; members are destroyed in reverse, so the
  // server outlives base_url.
  GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  records::RequestOptions options;
  const QByteArray master = solid_png({64, 48}, 10);
  const QByteArray candidate = solid_png({48, 64}, 20);

  void SetUp() override {
    options.api_key = "test-key";
    options.api_retries = 1;
  }

  std::vector<test::RecordedRequest> generate_requests() const {
    return simulator.generate_requests();
  }

  // Gives an empty array when nothing was sent, so the caller's check fails instead of back()
  // being called on an empty vector.
  Json last_parts() const {
    const auto requests = generate_requests();
    if (requests.empty()) return Json::array();
    return requests.back().body["contents"][0]["parts"];
  }

  // The image the simulator received in part `index`, decoded again.
  imaging::Picture sent_image(const Json& parts, std::size_t index) const {
    const Json& data = parts.at(index).at("inlineData");
    EXPECT_EQ(data.at("mimeType"), "image/png");
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(data.at("data").get<std::string>()));
    return imaging::Picture::from_bytes(png, "The sent image");
  }
};

TEST_F(FidelityReviewTest, AnswersBecomeVerdictsOrFailures) {
  struct Case {
    std::string answer;
    bool valid;
    bool faithful;
    std::vector<std::string> issues;
  };
  // A verdict needs both keys with the right JSON types: the string "true" and the number 1 are no
  // boolean, and one issue that is not a string spoils the answer. An unknown key such as
  // confidence is ignored. A false stays false even when the issue list is empty.
  const std::vector<Case> cases{
      {R"({"faithful": true, "issues": []})", true, true, {}},
      // An issue outweighs the model's own "faithful".
      {R"({"faithful": true, "issues": ["Logo redrawn"]})", true, false, {"Logo redrawn"}},
      {R"({"faithful": false, "issues": []})", true, false, {}},
      {R"({"faithful": true, "issues": [], "confidence": 0.9})", true, true, {}},
      {R"({"faithful": "true", "issues": []})", false, false, {}},
      {R"({"faithful": 1, "issues": []})", false, false, {}},
      {R"({"faithful": true})", false, false, {}},
      {R"({"issues": []})", false, false, {}},
      {R"({"faithful": true, "issues": "none"})", false, false, {}},
      {R"({"faithful": true, "issues": [3]})", false, false, {}},
      {R"(["faithful", true])", false, false, {}},
      {"faithful: true", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    simulator.queue(SimulatedAnswer::json_text(c.answer));
    // A malformed answer must surface as an Error, not as a verdict with faithful set to false.
    if (!c.valid) {
      EXPECT_THROW(review_fidelity(master, candidate, "prompt", options), Error);
      continue;
    }
    const Json verdict = review_fidelity(master, candidate, "prompt", options);
    EXPECT_EQ(verdict["faithful"], c.faithful);
    EXPECT_EQ(verdict["issues"], Json(c.issues));
  }
  // A candidate without an answer text is never a pass.
  simulator.queue(SimulatedAnswer::no_image("STOP"));
  EXPECT_THROW(review_fidelity(master, candidate, "prompt", options), Error);
  EXPECT_THROW(parse_fidelity_review(std::nullopt), Error);
}

TEST_F(FidelityReviewTest, LocalizationReviewSendsNoAssets) {
  // A localization reviews against the accepted layout, the one payload.
  options._reference_payloads = records::Payloads{{"MASTER VISUAL", master, "image/png"}};
  const std::string prompt = "Localize the layout.\nKeep everything else.";
  const Json verdict = review_fidelity(master, candidate, prompt, options);

  EXPECT_EQ(keys_of(verdict),
            (std::vector<std::string>{"faithful", "issues", "model", "review_max_edge", "reference_sha256"}));
  EXPECT_EQ(verdict["model"], model::analysis_model());
  EXPECT_EQ(verdict["review_max_edge"], 2048);
  // The master is recorded as REVIEW MASTER, not under its payload role, and the hash is of the
  // bytes passed in, not of the PNG made for sending.
  EXPECT_EQ(verdict["reference_sha256"], Json::parse(R"([{"role": "REVIEW MASTER", "sha256": ")" +
                                                     core::sha256_hex(master) + "\"}]"));

  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].path.find(model::analysis_model() + ":generateContent"), std::string::npos);
  EXPECT_EQ(requests[0].body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(requests[0].body["generationConfig"]["responseSchema"],
            Json::parse(R"({"type": "OBJECT",
                            "properties": {"faithful": {"type": "BOOLEAN"},
                                           "issues": {"type": "ARRAY", "items": {"type": "STRING"}}},
                            "required": ["faithful", "issues"],
                            "propertyOrdering": ["faithful", "issues"]})"));

  const Json parts = last_parts();
  // The instruction, a label and an image each for master and candidate, then the scope text. An
  // asset would add two more parts.
  ASSERT_EQ(parts.size(), 6u);
  // The prompt follows the instruction directly, so any separating newline has to be at the end of
  // the golden file.
  EXPECT_EQ(parts[0]["text"], golden("instruction.txt") + prompt);
  EXPECT_EQ(parts[1]["text"], "MASTER");
  EXPECT_TRUE(parts[2].contains("inlineData"));
  EXPECT_EQ(parts[3]["text"], "CANDIDATE");
  EXPECT_TRUE(parts[4].contains("inlineData"));
  EXPECT_EQ(parts[5]["text"], golden("scope.txt"));
  // Master and candidate have opposite shapes, so swapped images would show up here.
  EXPECT_EQ(sent_image(parts, 2).size(), (imaging::Size{64, 48}));
  EXPECT_EQ(sent_image(parts, 4).size(), (imaging::Size{48, 64}));
}

TEST_F(FidelityReviewTest, NewLayoutReviewSendsEveryAssetAfterTheScope) {
  const std::vector<std::string> roles{"PRODUCT DETAIL REFERENCE", "LOGO DETAIL REFERENCE", "ICON DETAIL REFERENCE",
                                       "BACKGROUND REFERENCE"};
  records::Payloads payloads{{"MASTER VISUAL", master, "image/png"}};
  // A JPEG asset: the hash is of the payload as held, not of the PNG sent.
  payloads.push_back({roles[0], file_bytes("jpeg_exif_orientation_1_landscape.jpg"), "image/jpeg"});
  for (int i = 1; i < 4; ++i) payloads.push_back({roles[static_cast<std::size_t>(i)], solid_png({32, 32}, i), "image/png"});
  options._reference_payloads = payloads;

  const Json verdict = review_fidelity(master, candidate, "prompt", options);
  const Json parts = last_parts();
  // The 6 parts of a localization plus a label and an image for each of the 4 assets: 6 + 2 * 4 =
  // 14.
  ASSERT_EQ(parts.size(), 14u);
  EXPECT_EQ(parts[5]["text"], golden("scope.txt"));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[6 + 2 * i]["text"], roles[i]);
    EXPECT_TRUE(parts[7 + 2 * i].contains("inlineData"));
  }
  // Part 7 is the JPEG asset. sent_image expects image/png, so it must have been re-encoded; its
  // long edge of 1800 is under 2048, so the size stays.
  EXPECT_EQ(sent_image(parts, 7).size(), (imaging::Size{1800, 1200}));

  const Json& references = verdict["reference_sha256"];
  ASSERT_EQ(references.size(), 5u);
  EXPECT_EQ(references[0]["role"], "REVIEW MASTER");
  EXPECT_EQ(references[0]["sha256"], core::sha256_hex(master));
  // The master comes first in both lists, so asset i is found at i + 1 in references and in
  // payloads.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys_of(references[i + 1]), (std::vector<std::string>{"role", "sha256"}));
    EXPECT_EQ(references[i + 1]["role"], roles[i]);
    EXPECT_EQ(references[i + 1]["sha256"], core::sha256_hex(payloads[i + 1].bytes));
  }
}

TEST_F(FidelityReviewTest, ReviewImagesAreUprightOpaqueAndBounded) {
  struct Case {
    std::string name;
    QByteArray bytes;
    imaging::Size sent;
  };
  // The long edge comes down to 2048 and the other follows: for 3000x1000 that is 1000 * 2048 /
  // 3000 = 682.67, rounded to 683. The orientation 6 file is stored as 1200x1800 and has to be
  // turned before it is sent.
  const std::vector<Case> cases{
      {"4096 square", solid_png({4096, 4096}), {2048, 2048}},
      {"small, not enlarged", imaging::Picture::solid({1000, 800}, 1, 2, 3).jpeg(90, true), {1000, 800}},
      {"wide", solid_png({3000, 1000}), {2048, 683}},
      {"transparent", file_bytes("png_rgba_8bit.png"), {200, 150}},
      {"EXIF orientation 6", file_bytes("jpeg_exif_orientation_6_landscape.jpg"), {1800, 1200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.queue(SimulatedAnswer::json_text(R"({"faithful": true, "issues": []})"));
    review_fidelity(master, c.bytes, "prompt", options);
    const imaging::Picture sent = sent_image(last_parts(), 4);
    EXPECT_EQ(sent.format(), imaging::Format::png);
    EXPECT_EQ(sent.size(), c.sent);
    EXPECT_FALSE(sent.has_alpha());
  }
}

// First the candidate is broken, then an asset while master and candidate are good. All images
// have to be decoded before the request goes out, or the last check would find one recorded.
TEST_F(FidelityReviewTest, AnUndecodableImageFailsBeforeAnyRequest) {
  EXPECT_THROW(review_fidelity(master, QByteArray("not an image"), "prompt", options), Error);
  options._reference_payloads = records::Payloads{{"MASTER VISUAL", master, "image/png"},
                                                  {"LOGO DETAIL REFERENCE", file_bytes("png_truncated.png"), "image/png"}};
  EXPECT_THROW(review_fidelity(master, candidate, "prompt", options), Error);
  EXPECT_TRUE(generate_requests().empty());
}

}  // namespace
}  // namespace tovra::generation

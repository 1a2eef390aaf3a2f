/*
 * Drives analyse_preservation against a simulated Gemini server and checks both what it sends and
 * what it returns. Each test queues the server's answers, calls the analysis, then reads the
 * recorded requests, uploads and deletions back from the same simulator. The cases follow one
 * path: a structured request first, a second request with the schema in its prompt when the first
 * gets a 400 INVALID_ARGUMENT, and an Error when no usable brief comes back.
 */
#include "preservation/preservation.h"

#include "errors.h"
#include "files/hashing.h"
#include "model_config.h"
#include "support/gemini_simulator.h"

#include <gtest/gtest.h>

namespace tovra::preservation {
namespace {

using json::Json;
using test::GeminiSimulator;
using test::SimulatedAnswer;

// The extra key "ignored" must not reach the report; the key list in the first test has no place
// for it.
const std::string VALID_BRIEF =
    R"({"visual_style": "Flat vector", "elements": [{"name": "Logo", "appearance": "Red wordmark", )"
    R"("must_preserve": ["red"]}], "composition_notes": "", "uncertainties": [], "ignored": 1})";

class PreservationAnalysis : public ::testing::Test {
protected:
  GeminiSimulator simulator;
  // Declared after simulator because members are built in this order and this one reads
  // simulator.base_url().
  test::ScopedBaseUrl base_url{simulator.base_url()};
  records::RequestOptions options;
  const QByteArray master{"small master bytes"};

  void SetUp() override {
    options.api_key = "  test-key  ";
    options.api_retries = 1;
  }

  std::vector<test::RecordedRequest> generate_requests() const {
    return simulator.generate_requests();
  }
};

TEST_F(PreservationAnalysis, StructuredRequestGivesAReportInOrder) {
  simulator.queue(SimulatedAnswer::json_text(VALID_BRIEF));
  const Json report = analyse_preservation(master, "image/png", options);
  // The names go into a vector, not a set, so their order is checked too: the brief's four fields,
  // then the three added ones.
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"visual_style", "elements", "composition_notes", "uncertainties",
                                            "source_sha256", "model", "response_mode"}));
  EXPECT_EQ(report["source_sha256"], core::sha256_hex(master));
  EXPECT_EQ(report["model"], model::analysis_model());
  EXPECT_EQ(report["response_mode"], "simple_schema");
  EXPECT_TRUE(valid_brief(report, master));

  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0].body;
  EXPECT_EQ(body["generationConfig"]["responseSchema"], wire_schema());
  const Json& parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["text"], preservation_prompt());
  EXPECT_EQ(parts[1]["text"], "MASTER VISUAL");
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/png");
  EXPECT_TRUE(simulator.uploaded_files().empty());
}

TEST_F(PreservationAnalysis, InvalidArgumentFallsBackToTheSchemaInThePrompt) {
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  simulator.queue(SimulatedAnswer::json_text(VALID_BRIEF));
  const Json report = analyse_preservation(master, "image/png", options);
  EXPECT_EQ(report["response_mode"], "json_fallback");
  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& second = requests[1].body;
  EXPECT_FALSE(second["generationConfig"].contains("responseSchema"));
  EXPECT_EQ(second["contents"][0]["parts"][0]["text"],
            preservation_prompt() + "\nReturn only a JSON object matching this schema:\n" + json::dump_line(json_schema()));
}

TEST_F(PreservationAnalysis, FailuresAndTheirMessages) {
  // The words alone do not make a fallback: the status must be 400 too.
  simulator.queue(SimulatedAnswer::error(403, "PERMISSION_DENIED", "400 INVALID_ARGUMENT appears in this text."));
  EXPECT_THROW(analyse_preservation(master, "image/png", options), Error);
  // One request in total shows that no fallback was tried.
  EXPECT_EQ(generate_requests().size(), 1u);

  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Still invalid."));
  try {
    analyse_preservation(master, "image/png", options);
    FAIL();
  } catch (const Error& e) {
    // The text ends with the second error, "Still invalid.", not with the first one's message.
    EXPECT_STREQ(e.what(),
                 "Preservation analysis failed in both structured and JSON compatibility modes. No image generation "
                 "was started. API error: 400 INVALID_ARGUMENT. Still invalid.");
  }

  // Well-formed JSON is not enough: the empty visual_style has 0 characters where at least 1 is
  // needed.
  simulator.queue(SimulatedAnswer::json_text(R"({"visual_style": "", "elements": [], "composition_notes": "", "uncertainties": []})"));
  EXPECT_THROW(analyse_preservation(master, "image/png", options), Error);

  options.api_key = " ";
  // Earlier cases left their requests in the simulator, so the check is that this call adds none.
  const auto before = simulator.requests().size();
  EXPECT_THROW(analyse_preservation(master, "image/png", options), Error);
  EXPECT_EQ(simulator.requests().size(), before);
}

TEST_F(PreservationAnalysis, ALargeMasterIsUploadedAndAlwaysDeleted) {
  // One byte more than the threshold, so the result does not depend on how a master of exactly
  // that size is sent.
  const QByteArray large(UPLOAD_THRESHOLD + 1, 'x');
  simulator.queue(SimulatedAnswer::json_text(VALID_BRIEF));
  EXPECT_EQ(analyse_preservation(large, "image/jpeg", options)["response_mode"], "simple_schema");
  ASSERT_EQ(simulator.uploaded_files().size(), 1u);
  EXPECT_EQ(simulator.deleted_files(), simulator.uploaded_files());
  EXPECT_TRUE(generate_requests()[0].body["contents"][0]["parts"][2].contains("fileData"));

  // This failure comes after the upload, so it shows that the file is deleted on the error path as
  // well.
  simulator.queue(SimulatedAnswer::json_text("not json"));
  EXPECT_THROW(analyse_preservation(large, "image/jpeg", options), Error);
  EXPECT_EQ(simulator.uploaded_files().size(), 2u);
  EXPECT_EQ(simulator.deleted_files(), simulator.uploaded_files());
  EXPECT_TRUE(simulator.stored_files().empty());
}

}  // namespace
}  // namespace tovra::preservation

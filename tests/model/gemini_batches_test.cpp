#include "gemini/batches.h"
#include "gemini/api_error.h"
#include "gemini/client.h"

#include "support/gemini_simulator.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

namespace tovra::model::gemini {
namespace {

using test::Route;
using test::SimulatedAnswer;

constexpr const char* KEY = "sim-key-batch";
constexpr const char* MODEL = "gemini-3-pro-image";

std::string image_request(const QByteArray& inline_bytes = {}, const std::string& size = "1K") {
  // A prompt that names the field must not be taken for the request's own.
  Content content{Part::of_text("Adapt it; \"imageSize\":\"4K\" is only words here.")};
  if (!inline_bytes.isEmpty()) content.push_back(Part::of_inline(inline_bytes, "image/png"));
  return request_body(content, image_generation_config({"4:5", size}));
}

QByteArray noise(std::size_t bytes) {
  std::mt19937 random(7);
  QByteArray out(static_cast<qsizetype>(bytes), '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The results of a job looked at until it is done; a responses file is
// fetched through `scratch`, and nothing of it is left there.
std::vector<BatchResult> finished_results(Client& client, const std::string& name) {
  BatchJob job = client.get_batch(name);
  for (int i = 0; i < 10 && !job.done; ++i) job = client.get_batch(name);
  EXPECT_TRUE(job.succeeded()) << job.state;
  const test::TempFolder scratch;
  std::vector<BatchResult> results = client.batch_results(job, scratch.path());
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  return results;
}

class Batches : public ::testing::Test {
protected:
  test::GeminiSimulator simulator;
  Client client{KEY, simulator.base_url()};
};

// Under 20 MB the requests go inline and come back inline; above, they go
// as a JSON Lines file and come back as a responses file, and so do small
// requests whose answers (three 4K images) would be too heavy for one reply.
// Either way each result is found by its key, and the key travels only in
// its header.
TEST_F(Batches, InlineOrAFileBySizeResultsMatchedByKey) {
  struct Case {
    std::size_t inline_bytes;
    std::string size;
    bool from_file;
  };
  for (const Case& c : {Case{0, "1K", false}, Case{0, "2K", false}, Case{5'400'000, "1K", true}, Case{0, "4K", true}}) {
    SCOPED_TRACE(std::to_string(c.inline_bytes) + " " + c.size);
    const QByteArray extra = c.inline_bytes ? noise(c.inline_bytes) : QByteArray();
    simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "aspect_ratio must be one of 1:1."));
    // Small pictures stand in for the large ones: only the requests' sizes matter here.
    for (int i = 0; i < 2; ++i) simulator.queue(SimulatedAnswer::image({64, 80}));
    const std::vector<BatchRequest> requests{{"1x1_en_1-attempt1", image_request(extra, c.size)},
                                             {"4x5_en_2-attempt1", image_request(extra, c.size)},
                                             {"9x16_en_3-attempt1", image_request(extra, c.size)}};
    std::string input_file;
    const BatchJob made = client.create_batch(MODEL, "tovra-test", requests, &input_file);
    EXPECT_TRUE(made.name.starts_with("batches/"));
    EXPECT_EQ(made.state, "BATCH_STATE_PENDING");
    EXPECT_FALSE(made.done);
    EXPECT_EQ(simulator.batches().back().from_file, c.from_file);
    EXPECT_EQ(input_file.empty(), !c.from_file);

    const std::vector<BatchResult> results = finished_results(client, made.name);
    ASSERT_EQ(results.size(), 3u);
    // The first request met the scripted refusal.
    EXPECT_EQ(results[0].key, "1x1_en_1-attempt1");
    EXPECT_FALSE(results[0].answer);
    EXPECT_EQ(results[0].error_code, 400);
    EXPECT_EQ(results[0].error, "400 INVALID_ARGUMENT. aspect_ratio must be one of 1:1.");
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(results[i].key, requests[i].key);
      ASSERT_TRUE(results[i].answer);
      EXPECT_TRUE(results[i].answer->image());
    }
    for (const test::RecordedRequest& request : simulator.requests()) {
      EXPECT_EQ(request.header("x-goog-api-key"), KEY);
      EXPECT_EQ(request.query.find(KEY), std::string::npos);
    }
  }
  const auto requests = simulator.requests();
  const auto upload = std::find_if(requests.begin(), requests.end(), [](const test::RecordedRequest& r) {
    return r.path.starts_with("/upload/");
  });
  ASSERT_NE(upload, requests.end());
  EXPECT_EQ(upload->header("x-goog-upload-header-content-type"), "application/jsonl");
  EXPECT_EQ(requests.back().path.find("/download/v1beta/files/"), 0u);
}

TEST_F(Batches, StatesCancelAndErrors) {
  simulator.set_batch_progress(1, 1);
  const BatchJob made = client.create_batch(MODEL, "tovra-test", {{"a", image_request()}});
  EXPECT_EQ(client.get_batch(made.name).state, "BATCH_STATE_PENDING");
  EXPECT_EQ(client.get_batch(made.name).state, "BATCH_STATE_RUNNING");
  client.cancel_batch(made.name);
  const BatchJob cancelled = client.get_batch(made.name);
  EXPECT_EQ(cancelled.state, "BATCH_STATE_CANCELLED");
  EXPECT_TRUE(cancelled.ended_without_results());

  simulator.set_batch_progress(0, 0);
  simulator.end_next_batch("BATCH_STATE_EXPIRED");
  const BatchJob expired = client.get_batch(client.create_batch(MODEL, "tovra-test", {{"b", image_request()}}).name);
  EXPECT_EQ(expired.state, "BATCH_STATE_EXPIRED");
  EXPECT_TRUE(expired.ended_without_results());

  simulator.queue(SimulatedAnswer::error(503, "UNAVAILABLE", "The service is currently unavailable."), Route::batch_get);
  try {
    client.get_batch(made.name);
    FAIL() << "a 503 was taken for a job";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 503);
  }
  EXPECT_THROW(client.get_batch("batches/nosuchjob"), ApiError);
}

// The operation as Google's clients read it: counts as strings, the output
// in the response and mirrored in the metadata, a missing "done" as false.
TEST(BatchJobs, ReadsTheOperationAndTheResponsesFile) {
  const json::Json running = json::Json::parse(R"({"name": "batches/x", "metadata": {"state": "BATCH_STATE_RUNNING",
      "batchStats": {"requestCount": "2", "pendingRequestCount": "2"}}})");
  const BatchJob job = read_batch_job(running);
  EXPECT_EQ(job.name, "batches/x");
  EXPECT_FALSE(job.done);
  EXPECT_FALSE(job.inline_results);

  const json::Json mirrored = json::Json::parse(R"({"name": "batches/y", "done": true, "metadata": {
      "state": "BATCH_STATE_SUCCEEDED", "output": {"responsesFile": "files/r1"}}})");
  EXPECT_EQ(read_batch_job(mirrored).responses_file, "files/r1");

  std::istringstream file(
      "{\"key\": \"b\", \"error\": {\"code\": 429, \"message\": \"Slow down.\", \"status\": \"RESOURCE_EXHAUSTED\"}}\n"
      "\n{\"key\": \"a\", \"response\": {\"candidates\": []}}");
  const std::vector<BatchResult> lines = read_batch_results(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].key, "b");
  EXPECT_EQ(lines[0].error, "429 RESOURCE_EXHAUSTED. Slow down.");
  EXPECT_TRUE(lines[1].answer);
  EXPECT_THROW(read_batch_job(json::Json::array()), Error);
  // A line past the bound is refused before it is all in memory.
  std::istringstream long_line("{\"key\": \"a\", \"response\": {\"candidates\": []}}\n");
  EXPECT_THROW(read_batch_results(long_line, 20), Error);
}

}  // namespace
}  // namespace tovra::model::gemini

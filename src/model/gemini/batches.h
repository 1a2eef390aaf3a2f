#pragma once

#include "gemini/content.h"
#include "json/json_form.h"

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Google's Batch API: the same generate requests, answered within a day at
// half the price, as one job per set of requests.
namespace tovra::model::gemini {

/// The whole create body stays under this for inline requests; a larger
/// set goes as a JSON Lines file through the Files API.
inline constexpr std::size_t INLINE_BATCH_BYTES = std::size_t{20} << 20;

/// Why the batch tier is refused on Google Cloud.
inline constexpr const char* NO_VERTEX_BATCHES =
    "The batch tier needs the Gemini API: Vertex AI batch prediction works only through Cloud Storage.";

/// One request of a job: a generate request's body and the key its result
/// is matched by.
struct BatchRequest {
  std::string key;
  /// The text of a generate request (`request_body`).
  std::string body;
};

/// One request's result: an answer, or the service's error for it.
struct BatchResult {
  std::string key;
  std::optional<GenerateAnswer> answer;
  int error_code = 0;
  /// "{code} {STATUS}. {message}", as `ApiError` words it.
  std::string error;
};

/// A job as the service reports it.
struct BatchJob {
  std::string name;   // "batches/…"
  std::string state;  // "BATCH_STATE_PENDING", …, as sent
  bool done = false;
  /// Once done: the results inline, or the responses file to download.
  std::optional<std::vector<BatchResult>> inline_results;
  std::string responses_file;  // "files/…"

  bool succeeded() const { return state == "BATCH_STATE_SUCCEEDED" || state == "JOB_STATE_SUCCEEDED"; }
  /// Ended without results: failed, cancelled or expired.
  bool ended_without_results() const { return done && !succeeded(); }
};

/// Reads a job's operation (`batches.get` or the create answer). Throws
/// `tovra::Error` for another form.
BatchJob read_batch_job(const json::Json& operation);

/// A responses file's line holds one result: one 4K image answer is some
/// 70 MB of base64, far below this.
inline constexpr std::size_t MAX_RESULT_LINE_BYTES = std::size_t{256} << 20;

/// Reads a responses file a line at a time: one {"key", "response"} or
/// {"key", "error"} per line. Throws `tovra::Error` for a line that does not
/// read or is longer than `max_line_bytes`.
std::vector<BatchResult> read_batch_results(std::istream& lines, std::size_t max_line_bytes = MAX_RESULT_LINE_BYTES);

/// What the answer to one generate request (`request_body` text) is
/// expected to weigh at most, by the image size it asks for.
std::size_t expected_answer_bytes(std::string_view request);

/// The answers of a job sent inline come back inline, in one answer to
/// `batches.get`: a round expected to weigh more goes as a file, whose
/// responses file is downloaded to disk.
inline constexpr std::size_t INLINE_ANSWER_BYTES = std::size_t{160} << 20;

}  // namespace tovra::model::gemini

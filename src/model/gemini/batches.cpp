/*
 * Turns the batch service's JSON into `BatchJob` and `BatchResult` values and estimates how heavy
 * an answer may be. Results listed in a job's operation and results read from a responses file
 * both go through `result_of`, so a refused request becomes a result with an error text rather
 * than an exception. Malformed entries do throw, and end the whole read. No state is kept between
 * calls.
 */
#include "gemini/batches.h"

#include "errors.h"
#include "gemini/api_error.h"
#include "files/files.h"

#include <algorithm>

namespace tovra::model::gemini {

using json::Json;

namespace {

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A result's error worded as `ApiError` words an answer's.
BatchResult failed(std::string key, const Json& error) {
  BatchResult result;
  result.key = std::move(key);
  const auto code = error.is_object() ? error.find("code") : error.end();
  // An error that is no object or has no integer code counts as 500, because 0 belongs to results
  // with an answer.
  result.error_code = error.is_object() && code != error.end() && code->is_number_integer() ? code->get<int>() : 500;
  const std::string status = text_at(error, "status");
  const std::string message = text_at(error, "message");
  result.error = ApiError::from_answer(result.error_code, status, Json{{"error", error}}.dump()).what();
  if (status.empty() && message.empty()) result.error = std::to_string(result.error_code) + " The request failed.";
  return result;
}

// One {"response"} or {"error"} with its key, from wherever the key sits.
BatchResult result_of(const Json& item) {
  if (!item.is_object()) throw Error("Google's batch results hold an entry that is not an object.");
  std::string key = text_at(item, "key");
  // `create_batch` puts the key under "metadata" for inline requests and at the top of each line
  // in a file, so both places are looked at.
  if (key.empty()) key = text_at(item.value("metadata", Json::object()), "key");
  if (item.contains("response") && item["response"].is_object())
    return {std::move(key), GenerateAnswer(item["response"]), 0, {}};
  return failed(std::move(key), item.value("error", Json::object()));
}

}  // namespace

BatchJob read_batch_job(const Json& operation) {
  if (!operation.is_object()) throw Error("Google's batch service answered without a job.");
  BatchJob job;
  const Json metadata = operation.value("metadata", Json::object());
  job.name = text_at(operation, "name");
  if (job.name.empty()) job.name = text_at(metadata, "name");
  if (job.name.empty()) throw Error("Google's batch service answered without the job's name.");
  job.state = text_at(metadata, "state");
  if (job.state.empty()) job.state = text_at(operation, "state");
  const auto done = operation.find("done");
  job.done = done != operation.end() && done->is_boolean() && done->get<bool>();
  // The output is in the response, mirrored in the metadata.
  Json output = operation.value("response", Json());
  if (!output.is_object()) output = metadata.value("output", Json());
  // A done job without an output object returns with neither inline results nor a file name, which
  // `batch_results` refuses.
  if (!job.done || !output.is_object()) return job;
  job.responses_file = text_at(output, "responsesFile");
  const Json inlined = output.value("inlinedResponses", Json());
  if (inlined.is_object()) {
    std::vector<BatchResult> results;
    for (const Json& item : inlined.value("inlinedResponses", Json::array())) results.push_back(result_of(item));
    job.inline_results = std::move(results);
  }
  return job;
}

// Cuts 1 MiB chunks at newlines; a line that spans chunks gathers in `line` until its newline
// arrives.
std::vector<BatchResult> read_batch_results(std::istream& lines, std::size_t max_line_bytes) {
  std::vector<BatchResult> results;
  std::string line;
  const auto take = [&] {
    if (line.find_first_not_of(" \t\r") != std::string::npos)
      results.push_back(result_of(json::parse(line, "Google's batch results")));
    line.clear();
  };
  std::string chunk(std::size_t{1} << 20, '\0');
  while (lines) {
    lines.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::string_view got(chunk.data(), static_cast<std::size_t>(std::max<std::streamsize>(lines.gcount(), 0)));
    while (!got.empty()) {
      const std::size_t end = got.find('\n');
      const std::string_view piece = got.substr(0, end);
      // Tested before the append, so `line` stays within the limit even when the input has no
      // newline.
      if (line.size() + piece.size() > max_line_bytes)
        throw Error("Google's batch results hold a line larger than " + core::byte_count(max_line_bytes) + ".");
      line.append(piece);
      if (end == std::string_view::npos) break;
      take();
      got.remove_prefix(end + 1);
    }
  }
  // A normal end also fails the stream; `bad()` singles out a read error, so a partly read file is
  // not taken as complete.
  if (lines.bad()) throw Error("Google's batch results could not be read back from disk.");
  // A last line without a newline is still in `line`; otherwise it is empty and skipped.
  take();
  return results;
}

// The two characters after the field decide: 4K gives 70 MiB, 2K 20 MiB, and another size or no
// field at all 6 MiB.
std::size_t expected_answer_bytes(std::string_view request) {
  // The generation settings follow the contents, whose text is escaped:
  // the last unescaped "imageSize" is the request's own.
  constexpr std::string_view field = R"("imageSize":")";
  const std::size_t at = request.rfind(field);
  const std::string_view size = at == std::string_view::npos ? std::string_view() : request.substr(at + field.size(), 2);
  if (size == "4K") return std::size_t{70} << 20;
  if (size == "2K") return std::size_t{20} << 20;
  return std::size_t{6} << 20;
}

}  // namespace tovra::model::gemini

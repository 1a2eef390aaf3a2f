/*
 * Turns run records, counts and errors into the progress lines a command prints, and checks the
 * options and folders that go with them. The Json builders only assemble an object; json_line
 * writes it, so the caller picks the stream. folders_in and new_folder work as a pair: the caller
 * takes a listing before the work starts and compares against it afterwards to find what the work
 * created.
 */
#include "progress.h"

#include "commands.h"
#include "errors.h"
#include "pricing.h"
#include "text/text.h"

#include <cmath>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

bool json_progress(const Arguments& arguments) {
  const std::string mode = arguments.value("progress").value_or("text");
  if (mode != "text" && mode != "json") throw UsageError("Choose --progress text or --progress json.");
  return mode == "json";
}

// Scans the raw arguments for both spellings, "--progress=json" and "--progress json"; the bounds
// test keeps a trailing "--progress" from reading past the end.
bool asks_for_json(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--progress=json" || (args[i] == "--progress" && i + 1 < args.size() && args[i + 1] == "json"))
      return true;
  return false;
}

void json_line(std::ostream& err, const Json& line) {
  // The replace handler puts U+FFFD where a string is not valid UTF-8, for which dump would
  // otherwise throw. std::endl flushes, so a reader gets each line as it happens.
  err << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json stage_line(const records::ResultRecord& record, int done, int total, bool attempts) {
  Json line = {{"event", "stage"}, {"done", done}, {"total", total}, {"stage", record.value("stage", "")}};
  // The test comes first because operator[] on a const object must not be given a missing key; an
  // absent key is simply left out of the line.
  for (const char* key : {"format", "language"})
    if (record.contains(key)) line[key] = record[key];
  if (attempts && record.contains("attempt") && record.contains("max_attempts")) {
    line["attempt"] = record["attempt"];
    line["max_attempts"] = record["max_attempts"];
  }
  if (record.value("internal_master", false)) line["internal_master"] = true;
  // What a batch tier's round waits for.
  if (record.contains("message")) line["message"] = record["message"];
  return line;
}

Json result_line(const records::ResultRecord& record, int done, int total) {
  return {{"event", "result"},       {"done", done},
          {"total", total},          {"format", record.value("format", "")},
          {"language", record.value("language", "")}, {"status", record.value("status", "")},
          {"record", record}};
}

// Failures are derived, not counted: total 6, finished 5 and complete 4 give failed 1, and the
// item that never finished shows only as total minus finished. The cost is rounded to six
// decimals, so 0.12345678 becomes 0.123457.
Json end_line(const fs::path& folder, const Counts& counts, int status, double cost_usd) {
  return {{"event", "end"},
          {"run", folder.string()},
          {"total", counts.total},
          {"finished", counts.finished},
          {"complete", counts.complete},
          {"failed", counts.finished - counts.complete},
          {"cost_usd", std::round(cost_usd * 1e6) / 1e6},
          {"exit", status}};
}

Json error_line(const std::string& message, int status) {
  return {{"event", "error"}, {"message", message}, {"exit", status}};
}

std::string quality_option(const std::string& quality) {
  if (quality != "1K" && quality != "2K" && quality != "4K") throw UsageError("Choose the quality 1K, 2K or 4K.");
  return quality;
}

// A missing or unreadable folder gives an empty set, because the error_code overloads end the loop
// instead of throwing.
std::set<fs::path> folders_in(const fs::path& output, std::string_view prefix) {
  std::set<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) folders.insert(it->path());
  return folders;
}

std::optional<fs::path> new_folder(const fs::path& output, std::string_view prefix, const std::set<fs::path>& before) {
  for (const fs::path& candidate : folders_in(output, prefix))
    if (!before.contains(candidate)) return candidate;
  return std::nullopt;
}

fs::path output_folder(const std::string& text) {
  if (core::trimmed(text).empty()) throw Error("Choose an output folder.");
  return resolved_path(text);
}

std::string cost_line(const records::UsageLog& log) {
  int unknown = 0;
  // Adds one for each entry whose cost is not set, so the line admits that the sum leaves requests
  // out, as in "and 2 requests at an unknown price".
  for (const records::RequestUsage& usage : log.entries()) unknown += !usage.cost_usd;
  std::string line = "Cost: " + model::dollars(log.spent_usd());
  if (unknown > 0) line += " and " + std::to_string(unknown) + " request" + (unknown == 1 ? "" : "s") + " at an unknown price";
  return line + ".";
}

}  // namespace tovra::cli

/*
 * Builds the JSON records of variants and attempts, and derives the copies that are sent out as
 * reports. Both copying functions work on their own value, so the keys they add never reach the
 * record passed in.
 */
#include "records/result_record.h"

namespace tovra::records {

using json::Json;

ResultRecord new_result_record(const std::string& format, const std::string& language, int width, int height,
                               const std::string& quality) {
  ResultRecord record = Json::object();
  record["format"] = format;
  record["language"] = language;
  record["requested_size"] = Json::array({width, height});
  record["quality"] = quality;
  record["workflow"] = WORKFLOW_FULL_VISUAL;
  record["internal_master"] = false;
  record["api_called"] = false;
  return record;
}

Json new_attempt_record(int attempt, int max_attempts) {
  Json record = Json::object();
  record["attempt"] = attempt;
  record["max_attempts"] = max_attempts;
  return record;
}

ResultRecord stage_report(const ResultRecord& record, std::string_view stage) {
  // Anything but a JSON object is replaced by an empty one, so the report then holds just the two
  // keys set below.
  ResultRecord copy = record.is_object() ? record : Json::object();
  copy["status"] = STATUS_WORKING;
  copy["stage"] = stage;
  return copy;
}

ResultRecord window_copy(const ResultRecord& record, const std::filesystem::path& run_folder) {
  const auto absolute = [&](const char* key) -> std::string {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "";
    // The result is absolute only when `run_folder` is: "/out/run" and "a.png" give
    // "/out/run/a.png".
    return (run_folder / it->get<std::string>()).string();
  };
  ResultRecord copy = record;
  copy["path"] = absolute("file");
  copy["preview_path"] = absolute("native_file");
  return copy;
}

}  // namespace tovra::records

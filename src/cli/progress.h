#pragma once

#include "arguments.h"
#include "json/json_form.h"
#include "records/result_record.h"
#include "records/usage_log.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What `batch` and `revise` share: their progress lines, text or JSON, the
// options both take, and the folder a failed call left behind.
namespace tovra::cli {

/// `--progress text|json`; true for JSON.
bool json_progress(const Arguments& arguments);
/// Known before the arguments are read, so that even a usage error reaches a
/// scheduler that asked for JSON as JSON.
bool asks_for_json(const std::vector<std::string>& args);
void json_line(std::ostream& err, const json::Json& line);

/// A revision's stage reports carry its parent's record, whose attempts are
/// not the revision's: `attempts` is false for them.
json::Json stage_line(const records::ResultRecord& record, int done, int total, bool attempts = true);
json::Json result_line(const records::ResultRecord& record, int done, int total);

struct Counts {
  int total = 0;
  int finished = 0;
  int complete = 0;
};
json::Json end_line(const std::filesystem::path& folder, const Counts& counts, int status, double cost_usd);
json::Json error_line(const std::string& message, int status);
/// The closing line of text progress.
std::string cost_line(const records::UsageLog& log);

/// `--quality`: 1K, 2K or 4K, else a usage error.
std::string quality_option(const std::string& quality);
/// The output folder as the window takes it.
std::filesystem::path output_folder(const std::string& text);

std::set<std::filesystem::path> folders_in(const std::filesystem::path& output, std::string_view prefix);
/// The folder a failed call left behind in `output`, if it made one.
std::optional<std::filesystem::path> new_folder(const std::filesystem::path& output, std::string_view prefix,
                                                const std::set<std::filesystem::path>& before);

}  // namespace tovra::cli

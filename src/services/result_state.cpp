/*
 * Reads a run's manifest into result records, words their state for the user and finds their image
 * files. `finished_records` supplies the records with the names used in messages; `delivered_file`
 * looks a record's file up under a known run folder, while `held_result_file` works the folder out
 * from the record itself. Both refuse a file that `records::file_inside` does not accept.
 */
#include "result_state.h"

#include "errors.h"
#include "files/files.h"
#include "json/json_form.h"
#include "records/run_folder.h"

#include <string_view>

namespace tovra::services {

namespace {

std::string text_of(const records::ResultRecord& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A complete status alone is not enough: the record must also name an image, by "path" or by
// "file".
bool is_delivered(const records::ResultRecord& record) {
  return record.is_object() && text_of(record, "status") == records::STATUS_COMPLETE &&
         (!text_of(record, "path").empty() || !text_of(record, "file").empty());
}

std::string state_line(const records::ResultRecord& record) {
  // Delivery is settled first, so a failure kind left in a delivered record is not shown. A record
  // that is no object, or has an unknown kind, falls through to the last line.
  if (is_delivered(record)) {
    const std::string workflow = text_of(record, "workflow");
    if (workflow == records::WORKFLOW_ORIGINAL_COPY) return "Original copied \u00b7 no API call";
    if (workflow == records::WORKFLOW_LAYOUT_REUSED) return "Approved layout reused \u00b7 no image call";
    return "Ready \u00b7 review before use";
  }
  const std::string kind = record.is_object() ? text_of(record, "failure_kind") : std::string();
  if (kind == records::FAILURE_QUALITY_REJECTED) return "Rejected by quality review \u00b7 unapproved";
  if (kind == records::FAILURE_INVALID_OUTPUT) return "Invalid output \u00b7 unapproved";
  if (kind == records::FAILURE_BLOCKED) return "Waiting for approved layout";
  if (kind == records::FAILURE_API_ERROR) return "API error \u00b7 see details";
  if (kind == records::FAILURE_REVIEW_ERROR) return "Review unavailable \u00b7 unapproved";
  if (kind == records::FAILURE_CANCELLED) return "Stopped \u00b7 candidate unapproved";
  return "Needs attention \u00b7 see details";
}

std::vector<FinishedRecord> finished_records(const std::filesystem::path& folder) {
  const std::filesystem::path manifest = folder / records::DETAILS_FOLDER / records::MANIFEST_FILE;
  std::error_code ec;
  // With the error code passed, a folder that cannot be examined gives false and the same sentence
  // instead of a filesystem exception.
  if (!std::filesystem::is_regular_file(manifest, ec))
    throw Error(folder.filename().string() + " has no manifest; choose the folder of a run that has ended.");
  const json::Json read =
      json::parse(core::read_file(manifest, core::MAX_JSON_FILE_BYTES).toStdString(), "The manifest");
  std::vector<FinishedRecord> found;
  if (read.is_object()) {
    found.push_back({read, std::string(records::MANIFEST_FILE)});  // a revision folder holds one record
  } else if (read.is_array()) {
    int position = 0;
    for (const json::Json& record : read) {
      // Counted before the filter, so a name follows the place in the manifest: with an internal
      // master first, the next record is still named for position 2.
      ++position;
      if (record.is_object() && !record.value("internal_master", false))
        found.push_back({record, records::result_file_name(position)});
    }
  } else {
    throw Error("The manifest must hold a list of result records.");
  }
  return found;
}

std::string outside_refusal(const std::string& record) { return record + " names a file outside its run folder."; }

std::filesystem::path delivered_file(const FinishedRecord& finished, const std::filesystem::path& folder) {
  const std::optional<std::filesystem::path> file = records::file_inside(folder, text_of(finished.record, "file"));
  if (!file) throw Error(outside_refusal(finished.name));
  return *file;
}

std::filesystem::path held_result_file(const records::ResultRecord& record) {
  const std::filesystem::path path = text_of(record, "path");
  if (path.empty()) return {};
  const std::filesystem::path name = text_of(record, "file");
  // The run folder is what the path holds before the record's own name.
  std::filesystem::path folder = path;
  // One step up for each part of the name: "/runs/a/4x5/x.png" with the name "4x5/x.png" goes up
  // twice, to "/runs/a".
  for (auto part = name.begin(); part != name.end(); ++part) folder = folder.parent_path();
  std::optional<std::filesystem::path> file;
  // Joining the two again must give the same path. A path ending in "a.png" with the name "b.png"
  // fails this and is refused, as is a record with a path but no name.
  if (!name.empty() && folder / name == path) file = records::file_inside(folder, name.string());
  if (!file) throw Error(outside_refusal("The result record"));
  return *file;
}

}  // namespace tovra::services

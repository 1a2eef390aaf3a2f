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

bool is_delivered(const records::ResultRecord& record) {
  return record.is_object() && text_of(record, "status") == records::STATUS_COMPLETE &&
         (!text_of(record, "path").empty() || !text_of(record, "file").empty());
}

std::string state_line(const records::ResultRecord& record) {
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

std::vector<records::ResultRecord> finished_records(const std::filesystem::path& folder) {
  const std::filesystem::path manifest = folder / records::DETAILS_FOLDER / records::MANIFEST_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(manifest, ec))
    throw Error(folder.filename().string() + " has no manifest; choose the folder of a run that has ended.");
  const json::Json read =
      json::parse(core::read_file(manifest, core::MAX_JSON_FILE_BYTES).toStdString(), "The manifest");
  std::vector<records::ResultRecord> found;
  if (read.is_object()) {
    found.push_back(read);  // a revision folder holds one record
  } else if (read.is_array()) {
    for (const json::Json& record : read)
      if (record.is_object() && !record.value("internal_master", false)) found.push_back(record);
  } else {
    throw Error("The manifest must hold a list of result records.");
  }
  return found;
}

std::filesystem::path delivered_file(const records::ResultRecord& record, const std::filesystem::path& folder) {
  const std::string file = text_of(record, "file");
  return file.empty() ? std::filesystem::path(text_of(record, "path")) : folder / file;
}

}  // namespace tovra::services

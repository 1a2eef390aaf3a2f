#pragma once

#include "records/result_record.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::services {

/// True when the record is a complete result with its delivered file: a
/// non-empty "path" as the window receives it, or "file" as written.
bool is_delivered(const records::ResultRecord& record);

/// The one-line state of a finished record, in the result card's words:
/// by "workflow" when delivered ("Original copied · no API call",
/// "Approved layout reused · no image call", "Ready · review before use"),
/// else by "failure_kind" ("Rejected by quality review · unapproved",
/// "Waiting for approved layout", …, "Needs attention · see details").
std::string state_line(const records::ResultRecord& record);

/// The records of a finished folder, read back without changing it: of a
/// run folder, its "Details/manifest.json" array in order with the internal
/// layouts left out; of a revision folder, its one record. Throws
/// `tovra::Error` when the folder has no readable manifest (a run that has
/// not ended has none).
std::vector<records::ResultRecord> finished_records(const std::filesystem::path& folder);

/// Where a delivered record's image is: its "file" inside `folder`, else
/// the window copy's "path".
std::filesystem::path delivered_file(const records::ResultRecord& record, const std::filesystem::path& folder);

}  // namespace tovra::services

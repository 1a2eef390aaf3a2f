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

/// A record read back from a finished folder, with the name of the record
/// file it stands for: "result_{n}.json" of a run (n counting internal
/// layouts too), "manifest.json" of a revision.
struct FinishedRecord {
  records::ResultRecord record;
  std::string name;
};

/// The records of a finished folder, read back without changing it: of a
/// run folder, its "Details/manifest.json" array in order with the internal
/// layouts left out; of a revision folder, its one record. Throws
/// `tovra::Error` when the folder has no readable manifest (a run that has
/// not ended has none).
std::vector<FinishedRecord> finished_records(const std::filesystem::path& folder);

/// "{record} names a file outside its run folder."
std::string outside_refusal(const std::string& record);

/// Where a delivered record of `folder` has its image: its "file" inside
/// the folder once links are followed. Throws `tovra::Error` with
/// `outside_refusal` for a record whose file lies elsewhere or that names
/// none (a "path" is never taken from a folder's records).
std::filesystem::path delivered_file(const FinishedRecord& finished, const std::filesystem::path& folder);

/// The delivered image of a record as the window or the command line holds
/// it: its "path", which must be its "file" inside the run folder that the
/// path ends in, with links followed. Empty without a "path". Throws
/// `tovra::Error` with `outside_refusal` ("The result record") otherwise.
std::filesystem::path held_result_file(const records::ResultRecord& record);

}  // namespace tovra::services

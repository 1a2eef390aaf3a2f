#pragma once

#include "records/result_record.h"

#include <string>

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

}  // namespace tovra::services

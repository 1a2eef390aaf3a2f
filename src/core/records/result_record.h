#pragma once

#include "json/json_form.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovra::records {

/// One variant's or one revision's result: an insertion-ordered JSON mapping,
/// so the files list keys in the order they were first set.
using ResultRecord = json::Json;

// "workflow" values.
inline constexpr std::string_view WORKFLOW_FULL_VISUAL = "full_visual_generation";
inline constexpr std::string_view WORKFLOW_ORIGINAL_COPY = "original_copy";
inline constexpr std::string_view WORKFLOW_LAYOUT_REUSED = "approved_layout_reused";
inline constexpr std::string_view WORKFLOW_TEXT_LOCALIZATION = "text_only_localization";
inline constexpr std::string_view WORKFLOW_REFERENCE_LED = "reference_led";
inline constexpr std::string_view WORKFLOW_REVISION = "revision";

// "status" values; "working" appears only in stage reports.
inline constexpr std::string_view STATUS_COMPLETE = "complete";
inline constexpr std::string_view STATUS_FAILED = "failed";
inline constexpr std::string_view STATUS_WORKING = "working";

// "failure_kind" values.
inline constexpr std::string_view FAILURE_API_ERROR = "api_error";
inline constexpr std::string_view FAILURE_INVALID_OUTPUT = "invalid_output";
inline constexpr std::string_view FAILURE_REVIEW_ERROR = "review_error";
inline constexpr std::string_view FAILURE_QUALITY_REJECTED = "quality_rejected";
inline constexpr std::string_view FAILURE_BLOCKED = "blocked";
inline constexpr std::string_view FAILURE_CANCELLED = "cancelled";
inline constexpr std::string_view FAILURE_LOCAL_ERROR = "local_error";

// Attempt "status" values.
inline constexpr std::string_view ATTEMPT_ACCEPTED = "accepted";
inline constexpr std::string_view ATTEMPT_REJECTED = "rejected";
inline constexpr std::string_view ATTEMPT_ERROR = "error";
inline constexpr std::string_view ATTEMPT_CANCELLED = "cancelled";

// Stage names of stage reports.
inline constexpr std::string_view STAGE_PREPARING = "preparing";
inline constexpr std::string_view STAGE_COPYING = "copying";
inline constexpr std::string_view STAGE_GENERATING = "generating";
inline constexpr std::string_view STAGE_REVIEWING = "reviewing";
inline constexpr std::string_view STAGE_REVISING = "revising";

/// The one warning of a complete original copy.
inline constexpr std::string_view ORIGINAL_COPY_WARNING = "Original copied unchanged at source resolution; no API call.";
/// The one warning of every other complete batch variant.
inline constexpr std::string_view AI_GENERATED_WARNING =
    "AI-generated: inspect identities, copy and logos before use. Includes Google SynthID.";

/// A new batch record with its seven leading keys in their order: "format",
/// "language", "requested_size", "quality", "workflow" (full visual
/// generation), "internal_master" and "api_called" (both false).
ResultRecord new_result_record(const std::string& format, const std::string& language, int width, int height,
                               const std::string& quality);

/// A new attempt record: "attempt" and "max_attempts".
json::Json new_attempt_record(int attempt, int max_attempts);

/// The copy of a record sent as a stage report: "status" "working" and
/// "stage" set.
ResultRecord stage_report(const ResultRecord& record, std::string_view stage);

/// The copy of a finished record sent to the window: "path" (the absolute
/// path of "file") and "preview_path" (of "native_file") added, each empty
/// when the record has none. Never written to disk.
ResultRecord window_copy(const ResultRecord& record, const std::filesystem::path& run_folder);

/// The batch's one progress function: (done, total, record). A stage report
/// has done 0 and total 0; a finished variant has the count of finished,
/// non-internal variants and formats × languages.
using ProgressFunction = std::function<void(int done, int total, const ResultRecord& record)>;

/// Reports stages to the window: (stage name, record).
using StageCallback = std::function<void(std::string_view stage, const ResultRecord& record)>;

}  // namespace tovra::records

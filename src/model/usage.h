#pragma once

#include "gemini/content.h"
#include "json/json_form.h"
#include "records/request_options.h"
#include "records/usage_log.h"

#include <filesystem>
#include <string>
#include <string_view>

// The tokens and cost of every answered request of a job, and the file that
// keeps them beside the run's manifest.
namespace tovra::model {

inline constexpr std::string_view USAGE_FILE = "usage.json";

inline constexpr std::string_view OPERATION_GENERATION = "generation";
inline constexpr std::string_view OPERATION_REVIEW = "review";
inline constexpr std::string_view OPERATION_PRESERVATION = "preservation analysis";
inline constexpr std::string_view OPERATION_TEXT_CHECK = "text check";

/// The answer's `usageMetadata`: prompt, candidates and thoughts counts and
/// the IMAGE tokens among the candidates; a missing count is 0, and
/// `reported` is false when there is no `usageMetadata` object at all.
records::TokenUsage token_usage(const gemini::GenerateAnswer& answer);

/// Adds the answer's usage, priced today, to the options' usage log (when
/// they carry one), labelled with the operation and the options' label; an
/// answer that came through the Batch API (`batch`) at the batch price.
void record_usage(const records::RequestOptions& options, std::string_view operation, const std::string& model,
                  const gemini::GenerateAnswer& answer, bool batch = false);

/// The form of "usage.json": {"provider" (only off the Gemini API, e.g.
/// "vertex"), "prices_as_of", "total_cost_usd", "requests":
/// [{"operation", "model", "format", "language", "attempt", "prompt_tokens",
/// "candidates_tokens", "thoughts_tokens", "image_tokens", "cost_usd"}, "tier": "batch" on a batched
/// request]}, a
/// "note" on an entry without usage or without a price; the total is the sum
/// of the entries.
json::Json usage_document(const records::UsageLog& log);

/// Writes "usage.json" into `details`; a log of nothing writes an empty
/// list. Throws `tovra::Error` when it cannot be written.
void write_usage_file(const std::filesystem::path& details, const records::UsageLog& log);

/// The total of a "usage.json" in `details`; nothing when there is none that
/// reads.
std::optional<double> recorded_cost(const std::filesystem::path& details);

}  // namespace tovra::model

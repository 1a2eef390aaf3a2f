#pragma once

#include "generation/formats.h"
#include "project/project.h"
#include "records/request_options.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a batch will cost before it starts, priced from the batch's own plan
// (`plan_batch`): copies at the master's ratio, layouts reused from the
// output folder, internal "en" layouts, one review per candidate and the
// preservation brief when the stored one does not fit the master.
namespace tovra::recovery {

/// Typical token counts of the requests a batch sends, as the service
/// counts them.
inline constexpr long long INPUT_IMAGE_TOKENS = 560;
inline constexpr long long IMAGE_TOKENS_1K_2K = 1120;
inline constexpr long long IMAGE_TOKENS_4K = 2000;
inline constexpr long long GENERATION_THOUGHT_TOKENS = 300;
inline constexpr long long REVIEW_ANSWER_TOKENS = 120;
inline constexpr long long REVIEW_THOUGHT_TOKENS = 600;
inline constexpr long long BRIEF_ANSWER_TOKENS = 1200;
inline constexpr long long BRIEF_THOUGHT_TOKENS = 1000;
inline constexpr long long TEXT_CHECK_ANSWER_TOKENS = 150;
inline constexpr long long TEXT_CHECK_THOUGHT_TOKENS = 300;

/// The tokens of a text: about four bytes each.
long long text_tokens(std::string_view text);
/// The output tokens of one image at "1K", "2K" or "4K".
long long output_image_tokens(std::string_view quality);

/// How many requests of each kind.
struct RequestCounts {
  int generation = 0;
  int review = 0;
  int preservation = 0;
  /// Candidates' text read back; none unless the options ask for it.
  int text_check = 0;
  int total() const { return generation + review + preservation + text_check; }
};

struct CostForecast {
  /// Nothing corrected: every candidate accepted at its first attempt.
  RequestCounts expected_requests;
  /// Every correction used, each candidate reviewed.
  RequestCounts max_requests;
  /// In US dollars; nothing when a model's price is unknown.
  std::optional<double> expected_usd;
  std::optional<double> max_usd;
  /// Variants delivered without a request: the master copied, or a layout
  /// of an earlier run reused.
  int copies = 0;
  int reused = 0;
  /// Layouts generated in "en" only to be localized, never delivered.
  int internal_layouts = 0;
  /// A resumed run only: variants carried over from the earlier run, and
  /// candidates it saved that are judged before any new one is made.
  int kept = 0;
  int judged = 0;
  std::string prices_as_of;
};

/// The forecast for `generate_batch` with the same arguments. Reads the
/// master, the artwork and, for layout reuse, the run folders in `output`;
/// sends nothing and writes nothing. Throws `tovra::Error` when an image
/// cannot be read. Thread-safe.
CostForecast forecast_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                            const std::vector<std::string>& languages, const std::filesystem::path& output,
                            const records::RequestOptions& options);

struct ResumePlan;
/// The forecast of what a resume has left to send: nothing for what it
/// keeps, a review for each candidate judged again, the rest as a batch.
CostForecast forecast_resume(const ResumePlan& resume);

}  // namespace tovra::recovery

#pragma once

#include "generation/formats.h"
#include "json/json_form.h"
#include "project/project.h"
#include "records/request_options.h"
#include "records/result_record.h"
#include "recovery/forecast.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The product rules between the window (or the command line) and the
// engine: Gemini Pro Image only, 1K/2K/4K only, no extreme ratios, and never
// an output folder that holds the user's artwork. Every gate runs again
// inside the job, whatever the caller checked before.
namespace tovra::services {

/// The one image model this application sends.
inline constexpr std::string_view PRODUCT_MODEL = "gemini-3-pro-image";

/// Fails for a target whose request ratio is one the Pro model does not
/// offer (and, through `request_ratio`, for a custom size that matches no
/// ratio). Thread-safe.
void check_pro_targets(const std::vector<generation::Target>& targets);

/// Fails unless the options ask for Gemini Pro Image at 1K, 2K or 4K.
void check_pro_options(const records::RequestOptions& options);

/// Fails when the output folder (links resolved) is the very folder of the
/// master or of a supplied artwork, or when a file sits at the output path.
/// A missing folder passes; the batch creates it.
void check_output(const core::Project& project, const std::filesystem::path& output);

/// A draft campaign direction: the master's preservation report and the
/// text proposed from it.
struct Direction {
  json::Json report;
  std::string text;
};

/// Analyses the master afresh and proposes a direction from its style and
/// composition notes. Runs on the worker thread.
Direction detect_direction(const core::Project& project, const records::RequestOptions& options);
/// The same for the master's payload already prepared: the request and its
/// answer, nothing read from disk.
Direction detect_direction(const records::ReferencePayload& master, const records::RequestOptions& options);

/// The project as a batch runs it: a "size_first" project's campaign
/// direction appended to its preservation notes, once.
core::Project batch_snapshot(const core::Project& project);

/// Runs the gates in order, then the recoverable batch on a snapshot of the
/// project (the caller's project is never changed) with "api_retries" 3,
/// "_recovery" and a stage function that reports through `progress`.
/// Returns the run folder. Runs on the worker thread.
std::filesystem::path run_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                                const std::vector<std::string>& languages, const std::filesystem::path& output,
                                const records::RequestOptions& options,
                                std::shared_ptr<records::CancellationEvent> event,
                                const records::ProgressFunction& progress);

/// What `run_batch` with the same arguments is expected to cost and may
/// cost at most: the same gates, the same snapshot of the project, nothing
/// sent and nothing written. Reads the images and the output folder's run
/// folders, so callers on the GUI thread run it in the background.
recovery::CostForecast forecast_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                                      const std::vector<std::string>& languages,
                                      const std::filesystem::path& output, const records::RequestOptions& options);

}  // namespace tovra::services

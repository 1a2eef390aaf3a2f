#pragma once

#include "records/request_options.h"
#include "records/result_record.h"
#include "recovery/forecast.h"
#include "recovery/resume.h"

#include <filesystem>
#include <memory>
#include <string>

// A run that ended early, resumed under the same product rules as a batch.
namespace tovra::services {

/// What resuming `run` will keep, judge again and make, after the gates a
/// batch passes (product options and targets, the output folder, the
/// generation checks). Sends and writes nothing; reads the run folder and
/// the artwork, so callers on the GUI thread run it in the background.
recovery::ResumePlan plan_resume(const std::filesystem::path& run, const records::RequestOptions& options);

/// What the resume has left to pay for.
recovery::CostForecast forecast_resume(const recovery::ResumePlan& plan);

/// Runs `plan` into a new run folder beside the resumed one, with
/// "api_retries" 3, "_recovery" and a stage function that reports through
/// `progress`, as `run_batch` does; `options` start from `plan.options`.
/// Returns the new folder. Runs on the worker thread.
std::filesystem::path resume_batch(const recovery::ResumePlan& plan, const records::RequestOptions& options,
                                   std::shared_ptr<records::CancellationEvent> event,
                                   const records::ProgressFunction& progress);

/// One line on what a finished resume carried over, for a summary:
/// "Carried over 5 of 8 variants from Tovra_Adaptations_AI_…; 1 candidate judged again."
std::string carried_over_summary(const recovery::ResumePlan& plan);

}  // namespace tovra::services

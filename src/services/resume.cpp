/*
 * Resumes an early-ended run in two steps. `plan_resume` reads the folder into a plan and puts it
 * through the batch gates; `resume_batch` then executes that plan, and the forecast and the
 * summary read the same plan. The recovery layer does the work, so the code here adds only product
 * rules and the progress link.
 */
#include "resume.h"

#include "generation/variant_generation.h"
#include "recovery/plan_file.h"
#include "services.h"

namespace tovra::services {

namespace fs = std::filesystem;

recovery::ResumePlan plan_resume(const fs::path& run, const records::RequestOptions& options) {
  recovery::ResumePlan plan = recovery::plan_resume(run, options);
  const std::vector<generation::Target> targets = recovery::plan_targets(plan.plan);
  // The gates read the plan's own options, not the `options` argument; a failing gate throws, so
  // the caller receives no plan.
  check_pro_options(plan.options);
  check_pro_targets(targets);
  check_output(plan.project, plan.output());
  generation::validate_generation(plan.project, targets, plan.languages, plan.options);
  return plan;
}

recovery::CostForecast forecast_resume(const recovery::ResumePlan& plan) { return recovery::forecast_resume(plan); }

fs::path resume_batch(const recovery::ResumePlan& plan, const records::RequestOptions& options,
                      std::shared_ptr<records::CancellationEvent> event, const records::ProgressFunction& progress) {
  records::RequestOptions batch_options = options;
  batch_options.api_retries = 3;
  batch_options._recovery = true;
  batch_options._stage_callback = [progress](std::string_view stage, const records::ResultRecord& record) {
    // An empty std::function would throw when called, hence the test. The lambda holds its own
    // copy of `progress`.
    if (progress) progress(0, 0, records::stage_report(record, stage));
  };
  return recovery::resume_batch(plan, batch_options, std::move(event), progress);
}

std::string carried_over_summary(const recovery::ResumePlan& plan) {
  int delivered = 0;
  int kept = 0;
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    // The two `items` lists run in parallel by index. Internal layouts count neither as kept nor
    // in the total.
    if (plan.plan.items[i].internal) continue;
    ++delivered;
    kept += plan.items[i].carry == recovery::Carry::kept;
  }
  const int judged = plan.count(recovery::Carry::judged);
  return "Carried over " + std::to_string(kept) + " of " + std::to_string(delivered) + " variant" +
         (delivered == 1 ? "" : "s") + " from " + plan.from.filename().string() + "; " + std::to_string(judged) +
         " saved candidate" + (judged == 1 ? "" : "s") + " judged again.";
}

}  // namespace tovra::services

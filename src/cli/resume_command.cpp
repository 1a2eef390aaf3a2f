/*
 * Resumes an earlier run in a new folder, or with --dry-run only shows what that would do. The
 * options go into plan_resume, which decides for each variant whether it is kept, judged again or
 * generated; from then on the plan and its own options drive everything. A forecast is made when a
 * dry run or a cost cap needs one. Otherwise control passes to follow_run, which receives the
 * actual work as a callback.
 */
#include "cli.h"
#include "commands.h"
#include "progress.h"

#include "errors.h"
#include "model_config.h"
#include "recovery/plan_file.h"
#include "resume.h"

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

const char* const RESUME_USAGE =
    "Usage: tovra-vorid-cli resume RUN_FOLDER [--parallel N] [--text-check] [--progress text|json] [--dry-run]\n"
    "                              [--max-cost USD] [--vertex] [--tier now|batch] [--poll-interval SECONDS]\n"
    "\n"
    "Resumes a batch that ended early (stopped, failed, killed, out of disk or quota) into a new run folder beside\n"
    "RUN_FOLDER, with that run's project copy, formats, languages, quality, corrections and direction. Every\n"
    "variant it finished is carried over once its files check out, a candidate it saved but never judged is\n"
    "reviewed first, and only what is missing is sent. Nothing in RUN_FOLDER is changed.\n"
    "\n"
    "  --parallel N            items generated at once, 1 to 4 (default 1)\n"
    "  --text-check            read every new candidate's text back before its review, as batch --text-check does\n"
    "  --progress json         progress as one JSON object per line instead of text (see docs/automation.md)\n"
    "  --dry-run               print what is kept, judged again and generated, and the forecast cost of only what\n"
    "                          is left; nothing is sent or written\n"
    "  --max-cost USD          refuse a resume forecast to cost more than USD, and stop once USD is spent\n"
    "  --vertex                send the requests through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "  --tier now|batch        how image requests are sent (default: the earlier run's); a batch run's jobs still\n"
    "                          at Google are looked at again, never sent twice (with now: cancelled, then sent)\n"
    "  --poll-interval SECONDS the first wait before looking at a batch job (default 30)\n"
    "\n"
    "Progress goes to standard error and ends with what was carried over and the cost; the new run folder is the\n"
    "last line on standard output. Exit status as for batch.\n";

namespace {

// These words appear in the text listing and also as the "carry" value in JSON, so changing one
// changes what scripts read. The switch has no default, which lets a compiler warn about an
// enumerator that is not handled.
const char* carry_name(recovery::Carry carry) {
  switch (carry) {
    case recovery::Carry::kept:
      return "kept";
    case recovery::Carry::judged:
      return "judged again";
    case recovery::Carry::generated:
      break;
  }
  return "generated";
}

// `--dry-run`: each variant's fate, then the plan and forecast of what is left.
void print_resume(std::ostream& out, bool json, const recovery::ResumePlan& plan,
                  const recovery::CostForecast& forecast) {
  // One loop builds both the JSON array and the text lines, so the two forms report the same
  // facts; only one of them is printed.
  Json variants = Json::array();
  std::string lines;
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    // plan.items and plan.plan.items are parallel: index i is the same variant in both, the first
    // telling its fate and the second its format and language. Reordering one alone would pair a
    // fate with the wrong variant.
    const recovery::WorkItem& item = plan.plan.items[i];
    const recovery::ResumedItem& resumed = plan.items[i];
    const std::string& key = plan.plan.formats[item.format].target.key;
    Json variant = {{"format", key}, {"language", item.language}, {"carry", carry_name(resumed.carry)}};
    if (item.internal) variant["internal"] = true;
    if (!resumed.remade_because.empty()) variant["remade_because"] = resumed.remade_because;
    variants.push_back(std::move(variant));
    // A kept variant of format "square" in "de" reads "  square de: kept"; the reason for making
    // it again follows in parentheses when there is one.
    lines += "  " + key + " " + item.language + (item.internal ? " (layout for translations)" : "") + ": " +
             carry_name(resumed.carry) +
             (resumed.remade_because.empty() ? std::string() : " (" + resumed.remade_because + ")") + "\n";
  }
  if (json)
    json_line(out, {{"event", "resume"},
                    {"from", plan.from.string()},
                    {"kept", plan.count(recovery::Carry::kept)},
                    {"judged_again", plan.count(recovery::Carry::judged)},
                    {"generated", plan.count(recovery::Carry::generated)},
                    {"variants", std::move(variants)}});
  else
    out << "Resume of " << plan.from.string() << ": " << plan.count(recovery::Carry::kept) << " kept, "
        << plan.count(recovery::Carry::judged) << " judged again, " << plan.count(recovery::Carry::generated)
        << " generated\n"
        << lines;
  // The plan and forecast follow in both modes, so JSON readers get the "resume" event first. All
  // of it goes to out, as it is the result of a dry run and not progress.
  print_plan(out, json, recovery::plan_targets(plan.plan), plan.languages, plan.options, forecast);
}

}  // namespace

// The order matters: options are parsed first, then the folder is planned, then credentials are
// obtained, then the cap is checked, and only then does the run start. Each step can refuse before
// the next one costs anything.
int resume(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const bool json = json_progress(arguments);
  if (arguments.positionals.empty())
    throw UsageError("Give the run folder to resume: tovra-vorid-cli resume RUN_FOLDER.");
  const std::optional<int> parallel = parallel_option(arguments);
  // Empty means no cap was given, which is different from a cap of zero; the forecast below
  // depends on that difference.
  std::optional<double> cap;
  if (const auto given = arguments.value("max-cost")) cap = cost_cap(*given);
  const bool dry_run = arguments.flag("dry-run");

  records::RequestOptions options;
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.parallel_chains = parallel;
  if (arguments.flag("text-check")) options.text_check = true;
  delivery_options(arguments, options);
  // The folder is read and checked before the key is asked for; a dry run
  // stands in a key that never leaves this process.
  options.api_key = std::string("dry-run");
  recovery::ResumePlan plan = services::plan_resume(resolved_path(arguments.positionals.front()), options);
  // Variants judged again need requests too, not just generated ones. With 10 kept, 2 judged and 0
  // generated this is true; with all 12 kept it is false and no credentials are asked for.
  const bool sends = plan.count(recovery::Carry::generated) + plan.count(recovery::Carry::judged) > 0;
  if (!dry_run) {
    // The credentials go into plan.options, not the local options, because the plan's copy is what
    // follow_run is given.
    if (sends) keys.authenticate(plan.options);
    else plan.options.api_key = std::string();
  }

  if (dry_run || cap) {
    const recovery::CostForecast forecast = services::forecast_resume(plan);
    // A dry run returns before the cap is checked, so it shows the forecast even when that exceeds
    // --max-cost.
    if (dry_run) {
      print_resume(out, json, plan, forecast);
      return EXIT_ALL_COMPLETE;
    }
    check_cost_cap(*cap, forecast);
  }
  // Formats times languages, so 6 formats in 3 languages make 18. plan.items is not used for this
  // because it can hold items marked internal.
  const int total = static_cast<int>(recovery::plan_targets(plan.plan).size() * plan.languages.size());
  // The callback borrows plan and event by reference, so it must not outlive this call. It passes
  // on the options that follow_run hands it, not plan.options. The carried-over summary is an
  // argument and is therefore worked out before the run begins.
  return follow_run(
      out, err, json, total, plan.output(), cap, plan.options, event,
      [&](const records::RequestOptions& given, const records::ProgressFunction& progress) {
        return services::resume_batch(plan, given, event, progress);
      },
      services::carried_over_summary(plan));
}

}  // namespace tovra::cli

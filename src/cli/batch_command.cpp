/*
 * Turns the options of the batch command and the stored selection of a project into one generation
 * run, and reports on that run as it goes. batch() checks the options, loads the project, overlays
 * the options on its selection, obtains a key if requests will be sent, validates, and only then
 * forecasts or starts. follow_run() wraps the start: it counts finished variants through the
 * progress callback, shares a usage log with the run through the request options, and turns the
 * outcome into an exit status. Progress and notices go to err, while out receives the plan of a
 * dry run or the run folder.
 */
#include "cli.h"
#include "commands.h"
#include "progress.h"

#include "batch_tier/image_batches.h"
#include "errors.h"
#include "generation/variant_generation.h"
#include "model_config.h"
#include "placements/placements.h"
#include "pricing.h"
#include "records/run_folder.h"
#include "selection.h"
#include "services.h"
#include "text/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

// The two placeholders in braces are filled in by with_language_codes in cli.cpp when the help is
// printed, so their spelling has to match the one used there.
const char* const BATCH_USAGE =
    "Usage: tovra-vorid-cli batch --project FILE [--output DIR] [--formats LIST] [--languages LIST]\n"
    "                             [--quality 1K|2K|4K] [--corrections 0|1|2] [--retry-direction TEXT]\n"
    "                             [--parallel N] [--text-check] [--progress text|json] [--dry-run]\n"
    "                             [--max-cost USD] [--placements LIST] [--vertex] [--tier now|batch]\n"
    "                             [--poll-interval SECONDS]\n"
    "\n"
    "  --project FILE          the project file (*.tovraadapt.json)\n"
    "  --output DIR            the folder that receives the run folder (default: the project's last output)\n"
    "  --formats LIST          comma-separated preset keys (1:1,4:5,9:16,16:9,3:4,4:3,5:4,2:3,3:2,21:9)\n"
    "                          and/or custom:WIDTHxHEIGHT, 64 to 12288 pixels a side (default: the project's selection)\n"
    "  --languages LIST        comma-separated codes of the language catalogue (default: the project's selection):\n"
    "                          {language codes}\n"
    "  --quality Q             1K, 2K or 4K (default: the project's, else 4K)\n"
    "  --corrections N         automatic corrections per variant, 0 to 2 (default: the project's, else 2)\n"
    "  --retry-direction TEXT  a direction given to every attempt as correction feedback\n"
    "  --parallel N            variants in flight at once, 1 to 4 (default 1): a format's layout, then its\n"
    "                          translations, each as soon as what it waits for is done; each request counts\n"
    "                          against the key's per-minute quota and spend\n"
    "  --text-check            read every candidate's text back and compare it with the approved copy before\n"
    "                          its review (one more analysis request per candidate); a mismatch is corrected\n"
    "                          as a rejected review is\n"
    "  --progress json         progress as one JSON object per line instead of text (see docs/automation.md)\n"
    "  --dry-run               print the plan and its forecast cost in US dollars; nothing is sent or written\n"
    "  --max-cost USD          refuse a batch forecast to cost more than USD, and stop once USD is spent\n"
    "  --placements LIST       comma-separated placement keys: each adds its format, and the format's prompt and\n"
    "                          checks keep text, logos and calls to action out of the placements' safe zone:\n"
    "                          {placement keys}\n"
    "  --vertex                send the requests through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "  --tier batch            send the image requests through Google's Batch API: half the price, results within\n"
    "                          24 hours (usually much sooner); Gemini API only (default: now)\n"
    "  --poll-interval SECONDS the first wait before looking at a batch job, doubled after each look up to\n"
    "                          10 minutes (default 30)\n"
    "\n"
    "Progress goes to standard error and ends with the cost; the run folder is the last line on standard output.\n"
    "Exit status: 0 all complete, 1 some variant failed or the run stopped, 2 nothing started, 3 the run failed.\n"
    "Ctrl-C stops after the current step (the run folder and manifest are still written); a second Ctrl-C quits.\n";

namespace {

// The outcome of --formats. It replaces the project's ratios and custom size together, so an
// absent custom size here switches off the project's own.
struct Formats {
  std::vector<std::string> ratios;  // in `PRESETS` order
  // Width, then height, in pixels; batch() unpacks them by position.
  std::optional<std::pair<int, int>> custom;
};

// The limit of nine digits keeps an accepted text within a 32-bit int (999999999 at the highest),
// so a std::stoi after this check cannot overflow. Signs, spaces and empty text are refused as
// well.
bool all_digits(std::string_view text) {
  // The characters are taken as unsigned char because std::isdigit is undefined for negative
  // values, which bytes of non-ASCII text can be.
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Collects the presets in a set and then emits them by walking PRESETS, so "9:16,4:5,4:5" gives
// each key once and in the catalogue's order, whatever order was typed. A repeated preset is thus
// accepted, while a second custom size is an error.
Formats format_list(const std::string& list) {
  Formats formats;
  std::set<std::string> presets;
  for (const std::string& item : split(list)) {
    if (services::is_preset(item)) {
      presets.insert(item);
    } else if (item.starts_with("custom:")) {
      // Cuts off the 7 characters of "custom:". For custom:1080x1350 that leaves 1080x1350 with x
      // at 4, hence width 1080 and height 1350. A second "x" would fall into the height and fail
      // the digit check.
      const std::string size = item.substr(7);
      const std::size_t x = size.find('x');
      if (x == std::string::npos || !all_digits(size.substr(0, x)) || !all_digits(size.substr(x + 1)))
        throw UsageError("Write a custom size in digits as custom:WIDTHxHEIGHT, for example custom:1080x1350.");
      if (formats.custom) throw UsageError("Give at most one custom size.");
      const int width = std::stoi(size.substr(0, x));
      const int height = std::stoi(size.substr(x + 1));
      for (const int side : {width, height})
        if (side < generation::MIN_TARGET_SIDE || side > generation::MAX_TARGET_SIDE)
          throw UsageError("A custom size takes " + std::to_string(generation::MIN_TARGET_SIDE) + " to " +
                           std::to_string(generation::MAX_TARGET_SIDE) + " pixels a side; " + item + " does not.");
      formats.custom = {width, height};
    } else {
      throw UsageError("Unknown format \u201c" + item + "\u201d; use preset keys such as 4:5 or custom:WIDTHxHEIGHT.");
    }
  }
  for (const services::Preset& preset : services::PRESETS)
    if (presets.contains(std::string(preset.key))) formats.ratios.emplace_back(preset.key);
  return formats;
}

// The keys of a --placements list, each once, in the order given.
std::vector<std::string> placement_list(const std::string& list) {
  std::vector<std::string> keys;
  for (const std::string& key : split(list)) {
    if (!placements::find_placement(key))
      throw UsageError("Unknown placement \u201c" + key + "\u201d; use " + placements::placement_keys() + ".");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // A list such as "," splits into nothing; it is refused here instead of passing for a choice of
  // no placements.
  if (keys.empty()) throw UsageError("Give at least one placement key, for example --placements meta-stories.");
  return keys;
}

}  // namespace

// Drops one leading dollar sign, then expects a number that std::stod consumes to its end: "$5"
// gives 5, while "5 USD" stops after one character of five and is refused. Unparsable or
// out-of-range text, infinity, NaN, zero and negative amounts end in the same usage error.
double cost_cap(const std::string& text) {
  const std::string given = core::trimmed(text.starts_with('$') ? text.substr(1) : text);
  double cap = 0.0;
  std::size_t used = 0;
  try {
    cap = std::stod(given, &used);
  } catch (const std::exception&) {
    // Both conversion failures, invalid and out of range, become the zero that the check below
    // takes for nothing read.
    used = 0;
  }
  if (used == 0 || used != given.size() || !std::isfinite(cap) || cap <= 0.0)
    throw UsageError("Give --max-cost as a positive amount of US dollars, for example --max-cost 5.");
  return cap;
}

namespace {

// The text_check key appears when the option is on or when such requests were counted anyway, so a
// reader of the JSON has to cope with its absence. The total comes from the counts themselves, not
// from the keys written here.
Json counts_json(const recovery::RequestCounts& counts, bool text_check) {
  Json json = {{"generation", counts.generation},
               {"review", counts.review},
               {"preservation_analysis", counts.preservation}};
  if (text_check || counts.text_check > 0) json["text_check"] = counts.text_check;
  json["total"] = counts.total();
  return json;
}

// Rounds to a millionth of a dollar, which drops floating-point tails: 0.1234567 becomes 0.123457.
// A cost without a known price is null and not 0, which would read as free of charge.
Json usd_or_null(const std::optional<double>& usd) {
  return usd ? Json(std::round(*usd * 1e6) / 1e6) : Json(nullptr);
}

std::string usd_or_unknown(const std::optional<double>& usd) { return usd ? model::dollars(*usd) : "unknown"; }

// The text counterpart of counts_json, with the same rule for text checks. The plural follows each
// count: 1 gives "1 review", 0 gives "0 reviews".
std::string request_list(const recovery::RequestCounts& counts, bool text_check) {
  std::string list =
      std::to_string(counts.generation) + " image generation" + (counts.generation == 1 ? "" : "s") + ", " +
      std::to_string(counts.review) + " review" + (counts.review == 1 ? "" : "s") + ", " +
      std::to_string(counts.preservation) + " preservation analys" + (counts.preservation == 1 ? "is" : "es");
  if (text_check || counts.text_check > 0)
    list += ", " + std::to_string(counts.text_check) + " text check" + (counts.text_check == 1 ? "" : "s");
  return list;
}

}  // namespace

// Both forms draw on the same targets and forecast, and the JSON one returns early, so a field
// added to one does not reach the other by itself.
void print_plan(std::ostream& out, bool json, const std::vector<generation::Target>& targets,
                const std::vector<std::string>& languages, const records::RequestOptions& options,
                const recovery::CostForecast& forecast) {
  // Each format is paired with each language: 3 formats and 4 languages make 12 variants, those
  // copied from the master included.
  const int variants = static_cast<int>(targets.size() * languages.size());
  if (json) {
    Json formats = Json::array();
    // Adds the tier key for the batch tier alone; a plan without the key is one for the other
    // tier.
    const auto with_tier = [&](Json line) {
      if (options.batch_tier()) line["tier"] = "batch";
      return line;
    };
    for (const generation::Target& target : targets)
      formats.push_back({{"format", target.key}, {"size", Json::array({target.size.width, target.size.height})}});
    json_line(out, with_tier({{"event", "plan"},
                    {"formats", std::move(formats)},
                    {"languages", languages},
                    {"quality", options.quality.value_or("")},
                    {"corrections", options.corrections()},
                    {"variants", variants},
                    {"copies", forecast.copies},
                    {"reused_layouts", forecast.reused},
                    {"internal_layouts", forecast.internal_layouts},
                    {"expected_requests", counts_json(forecast.expected_requests, options.checks_text())},
                    {"max_requests", counts_json(forecast.max_requests, options.checks_text())},
                    {"expected_cost_usd", usd_or_null(forecast.expected_usd)},
                    {"max_cost_usd", usd_or_null(forecast.max_usd)},
                    {"prices_as_of", forecast.prices_as_of}}));
    return;
  }
  std::string sizes;
  for (const generation::Target& target : targets)
    sizes += (sizes.empty() ? "" : ", ") + target.key + " (" + std::to_string(target.size.width) + "\u00d7" +
             std::to_string(target.size.height) + ")";
  std::string codes;
  for (const std::string& language : languages) codes += (codes.empty() ? "" : ", ") + language;
  out << "Plan: " << variants << " variants at " << options.quality.value_or("") << ", up to "
      << options.corrections() << " automatic corrections each\n"
      << "  formats: " << sizes << "\n"
      << "  languages: " << codes << "\n"
      << "  " << forecast.copies << " copied from the master, " << forecast.reused
      << " from layouts of earlier runs, " << forecast.internal_layouts << " layouts made only for translation\n"
      << (options.batch_tier() ? "  tier: batch (image requests through Google's Batch API at half the price, "
                                 "within 24 hours)\n"
                               : "")
      << "  requests: " << request_list(forecast.expected_requests, options.checks_text()) << "\n"
      << "  at most: " << request_list(forecast.max_requests, options.checks_text()) << "\n"
      << "Expected cost: " << usd_or_unknown(forecast.expected_usd) << "; at most "
      << usd_or_unknown(forecast.max_usd) << " with every correction (prices as of "
      << (forecast.prices_as_of.empty() ? "unknown" : forecast.prices_as_of) << ").\n";
}

// Compares the cap with the expected cost, not with the worst case. With a cap of 5, a forecast of
// 4 expected and 9 at most passes, and the usage log in follow_run is then what stops the run once
// the cap is spent. An expected cost equal to the cap passes too.
void check_cost_cap(double cap, const recovery::CostForecast& forecast) {
  // Without a price the cost cannot be held against the cap, so the batch is refused instead of
  // being run as if it had none.
  if (!forecast.expected_usd)
    throw Error("The cost cap of " + model::dollars(cap) +
                " cannot be kept: a model of this batch has no known price; nothing was sent.");
  if (*forecast.expected_usd > cap)
    throw Error("The batch is forecast to cost " + model::dollars(*forecast.expected_usd) +
                ", more than the cost cap of " + model::dollars(cap) + "; nothing was sent.");
}

// Accepts exactly one character from '1' up to the digit of MAX_PARALLEL_CHAINS, which works only
// as long as that constant has a single digit. An absent option stays nullopt, so it can be told
// from a chosen 1.
std::optional<int> parallel_option(const Arguments& arguments) {
  const auto given = arguments.value("parallel");
  if (!given) return std::nullopt;
  if (given->size() != 1 || (*given)[0] < '1' || (*given)[0] > '0' + records::MAX_PARALLEL_CHAINS)
    throw UsageError("Choose 1 to " + std::to_string(records::MAX_PARALLEL_CHAINS) + " formats at once.");
  return std::stoi(*given);
}

// Writes only the fields whose options were given and leaves the others as the caller passed them.
void delivery_options(const Arguments& arguments, records::RequestOptions& options) {
  if (const auto tier = arguments.value("tier")) {
    if (*tier != "now" && *tier != "batch") throw UsageError("Choose --tier now or --tier batch.");
    options.tier = *tier;
  }
  if (const auto given = arguments.value("poll-interval")) {
    // all_digits has to come first: it keeps std::stoi from throwing on letters or on overflow, so
    // such input gets the usage error too.
    if (!all_digits(*given) || std::stoi(*given) < 1 || std::stoi(*given) > 600)
      throw UsageError("Give --poll-interval in whole seconds from 1 to 600.");
    options.poll_interval = std::stoi(*given);
  }
}

// Works from cheap checks to costly ones: options, project, key, validation, output folder,
// forecast, run. An exception that leaves this function means no run folder was begun; run() in
// cli.cpp turns it into a message and EXIT_NOT_STARTED.
int batch(const Arguments& arguments, std::ostream& out, std::ostream& err,
          std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const bool json = json_progress(arguments);
  warn_of_language_catalogue(err, json);
  // The choices stay in optionals until the project is loaded, because an absent option must leave
  // the project's own setting alone while a given one replaces it.
  std::optional<Formats> formats;
  if (const auto list = arguments.value("formats")) formats = format_list(*list);
  std::optional<std::vector<std::string>> languages;
  if (const auto list = arguments.value("languages")) languages = language_list(*list);
  std::optional<std::string> quality;
  if (const auto given = arguments.value("quality")) quality = quality_option(*given);
  std::optional<int> corrections;
  if (const auto given = arguments.value("corrections")) {
    // Comparing whole texts also refuses "01" and "+1", which std::stoi would accept.
    if (*given != "0" && *given != "1" && *given != "2") throw UsageError("Choose 0, 1 or 2 automatic corrections.");
    corrections = std::stoi(*given);
  }
  const std::optional<int> parallel = parallel_option(arguments);
  std::optional<double> cap;
  if (const auto given = arguments.value("max-cost")) cap = cost_cap(*given);
  // Holds the tier and poll interval until the real request options are built further down, so
  // that a mistake in them surfaces before the project is loaded.
  records::RequestOptions delivery;
  delivery_options(arguments, delivery);
  const bool dry_run = arguments.flag("dry-run");
  std::optional<std::vector<std::string>> chosen;
  if (const auto list = arguments.value("placements")) {
    // The warning is printed before the list is read, so it precedes a refusal of an unknown key.
    // It does not stop the command.
    if (const std::string warning = placements::placement_catalogue_warning(); !warning.empty()) {
      if (json) json_line(err, {{"event", "notice"}, {"message", warning}});
      else err << warning << "\n";
    }
    chosen = placement_list(*list);
  }

  core::Project project = load_project(arguments);
  services::Selection selection = services::selection_from_export_settings(project.export_settings);
  // Formats dropped from the stored selection are reported without stopping the batch, which goes
  // on with the rest or with the formats given as options.
  if (!selection.dropped.empty()) {
    if (json) json_line(err, {{"event", "notice"}, {"message", services::format_notice(selection)}});
    else err << services::format_notice(selection) << "\n";
  }
  if (formats) {
    selection.ratios = formats->ratios;
    // Set in both directions: a --formats list of presets alone also turns off a custom size
    // stored in the project.
    selection.custom = formats->custom.has_value();
    if (formats->custom) std::tie(selection.width, selection.height) = *formats->custom;
  }
  // Has to follow the --formats step, which would overwrite the formats added here. With --formats
  // 4:5 and a placement whose format is 9:16 the batch covers both; without --formats the
  // placement's format joins the project's own selection.
  if (chosen) {
    // Each placement's format once, the formats already chosen kept.
    project.ad_placements = *chosen;
    for (const std::string& key : *chosen) {
      // The lookup cannot come back null, since placement_list has already refused unknown keys.
      const std::string& format = placements::find_placement(key)->format;
      if (std::find(selection.ratios.begin(), selection.ratios.end(), format) == selection.ratios.end())
        selection.ratios.push_back(format);
    }
    // Formats added for placements sit at the end, so the list is rebuilt in PRESETS order, the
    // same order format_list gives. A ratio that is not a preset key would be lost in this step.
    std::vector<std::string> ordered;
    for (const services::Preset& preset : services::PRESETS)
      if (std::find(selection.ratios.begin(), selection.ratios.end(), preset.key) != selection.ratios.end())
        ordered.emplace_back(preset.key);
    selection.ratios = std::move(ordered);
  }
  if (languages) selection.languages = *languages;
  if (quality) selection.quality = *quality;
  if (corrections) selection.quality_retries = *corrections;

  // One list of targets serves validation, forecast and run, so the three agree on what is to be
  // made.
  const std::vector<generation::Target> targets = services::selection_targets(selection);
  const fs::path output = output_folder(arguments.value("output").value_or(selection.output.value_or("")));
  records::RequestOptions options;
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = selection.quality;
  options.api_retries = 3;
  options.quality_retries = selection.quality_retries;
  options._retry_direction = core::trimmed(arguments.value("retry-direction").value_or(""));
  options.parallel_chains = parallel;
  options.tier = delivery.tier;
  options.poll_interval = delivery.poll_interval;
  if (arguments.flag("text-check")) options.text_check = true;
  // A run of original copies sends nothing and needs no key; nor does a dry
  // run, which stands in a key that never leaves this process.
  const bool needs_key = generation::needs_request(project, targets, selection.languages);
  // Authentication can read the keychain and fetch an access token, so it is left out wherever no
  // request will be sent.
  if (needs_key && !dry_run) keys.authenticate(options);
  else options.api_key = !needs_key ? std::string() : std::string("dry-run");
  // The window's checks before a job starts: a refusal here writes nothing.
  generation::validate_generation(project, targets, selection.languages, options);
  services::check_output(project, output);

  // The forecast is made only when something uses it. Past the return of the dry run a cap must be
  // present, which is what makes *cap valid below.
  if (dry_run || cap) {
    const recovery::CostForecast forecast =
        services::forecast_batch(project, targets, selection.languages, output, options);
    if (dry_run) {
      print_plan(out, json, targets, selection.languages, options, forecast);
      return EXIT_ALL_COMPLETE;
    }
    check_cost_cap(*cap, forecast);
  }
  // The start is handed over as a function because follow_run first has to note the existing run
  // folders and attach the usage log. The lambda must pass on "given", the copy that carries the
  // log, and not the outer options. Capturing by reference is enough since follow_run calls it
  // before returning.
  return follow_run(out, err, json, static_cast<int>(targets.size() * selection.languages.size()), output, cap,
                    options, event, [&](const records::RequestOptions& given, const records::ProgressFunction& progress) {
                      return services::run_batch(project, targets, selection.languages, output, given, event, progress);
                    });
}

// Calls start once and follows it to its end. An exception with no new run folder is passed on to
// the caller; with one, it becomes EXIT_RUN_FAILED and the folder's path is still printed. The
// options are taken by value because the usage log is put into this copy.
int follow_run(std::ostream& out, std::ostream& err, bool json, int total, const fs::path& output,
               std::optional<double> cap, records::RequestOptions options,
               const std::shared_ptr<records::CancellationEvent>& event, const RunStart& start,
               const std::string& summary) {
  // With a cap, the job stops after its current step once the cap is spent.
  options._usage_log = cap ? std::make_shared<records::UsageLog>(*cap, event) : std::make_shared<records::UsageLog>();
  // Refers to the log that options holds by shared pointer; options lives until this function
  // returns, and so does the log.
  const records::UsageLog& usage = *options._usage_log;

  Counts counts;
  counts.total = total;
  // Stage reports bring no count of finished variants, so the latest one is remembered to show the
  // position.
  int last_done = 0;
  const auto progress = [&](int done, int, const records::ResultRecord& record) {
    // A done of 0 marks a stage of work still under way and leaves the counts untouched; another
    // value reports a finished variant.
    if (done == 0) {
      if (json) return json_line(err, stage_line(record, last_done, counts.total));
      const std::string position = "[" + std::to_string(last_done) + "/" + std::to_string(counts.total) + "] ";
      const std::string stage = record.value("stage", "");
      if (stage == batch_tier::STAGE_WAITING) {
        err << position << record.value("message", "") << std::endl;
        return;
      }
      if (stage == records::STAGE_PREPARING) {
        err << position << "preparing the preservation brief" << std::endl;
        return;
      }
      // Builds a line that starts like "[3/12] 4:5 de" and may end in "(attempt 2 of 3)". The 3
      // says how many variants are finished, not that this is the third.
      std::string line = position + record.value("format", "") + " " + record.value("language", "") + " " + stage;
      if (record.contains("attempt") && record.contains("max_attempts"))
        line += " (attempt " + std::to_string(record["attempt"].get<int>()) + " of " +
                std::to_string(record["max_attempts"].get<int>()) + ")";
      if (record.value("internal_master", false)) line += ", layout for translations";
      // std::endl both completes the line, which the redacting stream waits for, and flushes it,
      // so progress shows at once.
      err << line << std::endl;
      return;
    }
    last_done = done;
    ++counts.finished;
    // A record without a status falls back to an empty text here and so counts as failed.
    const bool ok = record.value("status", "") == records::STATUS_COMPLETE;
    counts.complete += ok;
    if (json) return json_line(err, result_line(record, done, counts.total));
    err << "[" << done << "/" << counts.total << "] " << record.value("format", "") << " "
        << record.value("language", "") << " "
        << (ok ? std::string("complete") : "failed: " + record.value("error", std::string("unknown error")))
        << std::endl;
  };

  // Taken before the start, because the catch block compares against it to find out whether this
  // run got as far as making its folder.
  const std::set<fs::path> before = folders_in(output, records::RUN_FOLDER_PREFIX);
  fs::path folder;
  try {
    folder = fs::absolute(start(options, progress));
  } catch (const std::exception& error) {
    const std::optional<fs::path> started = new_folder(output, records::RUN_FOLDER_PREFIX, before);
    // No new folder means that no run began, so the report is left to the caller.
    if (!started) throw;
    const std::string message = error.what();
    if (json) {
      json_line(err, error_line(message, EXIT_RUN_FAILED));
      // The end line follows the error line so that a JSON reader gets the folder, counts and cost
      // of a failed run as well.
      json_line(err, end_line(fs::absolute(*started), counts, EXIT_RUN_FAILED, usage.spent_usd()));
    } else {
      err << message << std::endl << cost_line(usage) << std::endl;
    }
    out << fs::absolute(*started).string() << std::endl;
    return EXIT_RUN_FAILED;
  }
  // The total is the number of variants planned, not of those reported. Of 12, 11 complete and 1
  // failed gives EXIT_SOME_FAILED, and so does a run that stopped after 5 complete ones.
  const int status =
      counts.complete == counts.total && counts.finished == counts.total ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
  // Reaching the cap adds a notice and leaves the status alone: if the last variant was completed
  // as well, the run still counts as complete. Dereferencing cap relies on a log built without one
  // not reporting it as reached.
  if (usage.cap_reached()) {
    const std::string message = "Stopped at the cost cap of " + model::dollars(*cap) + ", with " +
                                model::dollars(usage.spent_usd()) + " spent.";
    if (json) json_line(err, {{"event", "notice"}, {"message", message}});
    else err << message << std::endl;
  }
  if (!summary.empty()) {
    if (json) json_line(err, {{"event", "notice"}, {"message", summary}});
    else err << summary << std::endl;
  }
  if (json) json_line(err, end_line(folder, counts, status, usage.spent_usd()));
  else err << cost_line(usage) << std::endl;
  // Printed after the run has ended and as the only output here on out, so a script can read the
  // folder from there while progress goes to err.
  out << folder.string() << std::endl;
  return status;
}

}  // namespace tovra::cli

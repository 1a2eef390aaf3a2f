#include "cli.h"

#include "analysis/copy_detection.h"
#include "commands.h"
#include "copy_approval.h"
#include "errors.h"
#include "files/files.h"
#include "generation/variant_generation.h"
#include "identity.h"
#include "image_transport/image_transport.h"
#include "model_config.h"
#include "pricing.h"
#include "processor.h"
#include "records/run_folder.h"
#include "revision.h"
#include "selection.h"
#include "services.h"
#include "text/text.h"
#include "usage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <streambuf>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* USAGE =
    "Usage: tovra-vorid-cli COMMAND [OPTIONS]\n"
    "\n"
    "Commands, in the order of a campaign:\n"
    "  new           Write a new project file for a master visual and its artwork.\n"
    "  direction     Print a draft campaign direction for the master.\n"
    "  detect-copy   Print the copy detected on the master as JSON text blocks.\n"
    "  approve       Approve edited copy and its translations into a new project file.\n"
    "  batch         Generate the adaptations of a project into a new run folder.\n"
    "  sheet         Draw a contact sheet of a run folder.\n"
    "  export        Write a run's images for delivery: sizes, formats and byte caps.\n"
    "  revise        Revise one finished result with a written instruction.\n"
    "  version       Print the version of Tovra Vorid (also: tovra-vorid-cli --version).\n"
    "\n"
    "Run 'tovra-vorid-cli COMMAND --help' for a command's options; write them as --name VALUE or --name=VALUE.\n"
    "The Gemini key comes from GOOGLE_API_KEY or GEMINI_API_KEY, else from the keychain entry of Tovra Vorid.\n";

constexpr const char* BATCH_USAGE =
    "Usage: tovra-vorid-cli batch --project FILE [--output DIR] [--formats LIST] [--languages LIST]\n"
    "                             [--quality 1K|2K|4K] [--corrections 0|1|2] [--retry-direction TEXT]\n"
    "                             [--parallel N] [--progress text|json] [--dry-run] [--max-cost USD]\n"
    "\n"
    "  --project FILE          the project file (*.tovraadapt.json)\n"
    "  --output DIR            the folder that receives the run folder (default: the project's last output)\n"
    "  --formats LIST          comma-separated preset keys (1:1,4:5,9:16,16:9,3:4,4:3,5:4,2:3,3:2,21:9)\n"
    "                          and/or custom:WIDTHxHEIGHT, 64 to 12288 pixels a side (default: the project's selection)\n"
    "  --languages LIST        comma-separated codes: en, ms, zh-CN, zh-TW (default: the project's selection)\n"
    "  --quality Q             1K, 2K or 4K (default: the project's, else 4K)\n"
    "  --corrections N         automatic corrections per variant, 0 to 2 (default: the project's, else 2)\n"
    "  --retry-direction TEXT  a direction given to every attempt as correction feedback\n"
    "  --parallel N            formats generated at once, 1 to 4 (default 1); each request counts against\n"
    "                          the key's per-minute quota and spend\n"
    "  --progress json         progress as one JSON object per line instead of text (see docs/automation.md)\n"
    "  --dry-run               print the plan and its forecast cost in US dollars; nothing is sent or written\n"
    "  --max-cost USD          refuse a batch forecast to cost more than USD, and stop once USD is spent\n"
    "\n"
    "Progress goes to standard error and ends with the cost; the run folder is the last line on standard output.\n"
    "Exit status: 0 all complete, 1 some variant failed or the run stopped, 2 nothing started, 3 the run failed.\n"
    "Ctrl-C stops after the current step (the run folder and manifest are still written); a second Ctrl-C quits.\n";

constexpr const char* DETECT_COPY_USAGE =
    "Usage: tovra-vorid-cli detect-copy --project FILE\n"
    "\n"
    "Detects the copy printed on the master, with translation suggestions, and prints it as an indented JSON\n"
    "array of text blocks in the project file's form: edit it and give it to approve.\n"
    "Exit status: 0 printed, 2 nothing sent, 3 the request failed.\n"
    "Ctrl-C quits at once; nothing is written.\n";

constexpr const char* REVISE_USAGE =
    "Usage: tovra-vorid-cli revise --project FILE --record RESULT_JSON --instruction TEXT --output DIR [--quality Q]\n"
    "                              [--progress text|json]\n"
    "\n"
    "  --record RESULT_JSON  a finished record of a run folder (Details/result_N.json)\n"
    "  --instruction TEXT    what to change\n"
    "  --output DIR          the folder that receives the revision folder\n"
    "  --quality Q           1K, 2K or 4K (default: the record's quality, else 4K)\n"
    "  --progress json       progress as one JSON object per line instead of text\n"
    "\n"
    "The revision folder is the last line on standard output. Exit status: 0 revised, 2 nothing started,\n"
    "3 the revision failed (its folder and manifest are written).\n";

constexpr const char* DIRECTION_USAGE =
    "Usage: tovra-vorid-cli direction --project FILE\n"
    "\n"
    "Analyses the master and prints a draft campaign direction.\n"
    "Exit status: 0 printed, 2 nothing sent, 3 the request failed.\n"
    "Ctrl-C quits at once; nothing is written.\n";

constexpr const char* VERSION_USAGE =
    "Usage: tovra-vorid-cli version\n"
    "\n"
    "Prints the version of Tovra Vorid, as the application's About notice shows it.\n";

constexpr const char* MISSING_KEY =
    "No Gemini key: set GOOGLE_API_KEY or GEMINI_API_KEY, or save the key in Tovra Vorid's API settings (the "
    "system keychain).";

// The key is asked for only when a command is about to need it, after its
// arguments were checked: reading the keychain may ask the user to unlock it.
class KeySource {
public:
  explicit KeySource(std::function<std::string()> reader) : reader_(std::move(reader)) {}

  const std::string& required() {
    if (!asked_) {
      key_ = api_key(reader_);
      asked_ = true;
    }
    if (key_.empty()) throw Error(MISSING_KEY);
    records::RequestOptions options;
    options.api_key = key_;
    (void)model::_client(options);  // a key that cannot be sent fails here, before anything is
    return key_;
  }
  /// What to keep out of every message: "" until the key was read.
  const std::string& known() const { return key_; }

private:
  std::function<std::string()> reader_;
  std::string key_;
  bool asked_ = false;
};

// Holds each line until it ends, then hands it on with the key redacted:
// whatever a command writes, the key never reaches the terminal. The key is
// read late (after the arguments were checked), so the buffer holds a
// reference to it: "" until then.
class RedactingBuffer : public std::streambuf {
public:
  RedactingBuffer(std::ostream& target, const std::string& key) : target_(target), key_(key) {}
  ~RedactingBuffer() override { emit(); }
  RedactingBuffer(const RedactingBuffer&) = delete;
  RedactingBuffer& operator=(const RedactingBuffer&) = delete;

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_ += traits_type::to_char_type(c);
    if (c == '\n') emit();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }
  // A flush passes on the lines that are complete; a line in the making
  // waits for its end, so a key is never split across two writes.
  int sync() override {
    target_.flush();
    return 0;
  }

private:
  void emit() {
    if (line_.empty()) return;
    target_ << core::redacted(std::move(line_), key_);
    line_.clear();
  }

  std::ostream& target_;
  const std::string& key_;
  std::string line_;
};

// A stream whose every line is redacted on its way to `target`.
class RedactedStream : public std::ostream {
public:
  RedactedStream(std::ostream& target, const std::string& key) : std::ostream(nullptr), buffer_(target, key) {
    rdbuf(&buffer_);
  }
  ~RedactedStream() override { flush(); }

private:
  RedactingBuffer buffer_;
};

// ---------------------------------------------------------------- progress

bool json_progress(const Arguments& arguments) {
  const std::string mode = arguments.value("progress").value_or("text");
  if (mode != "text" && mode != "json") throw UsageError("Choose --progress text or --progress json.");
  return mode == "json";
}

// Known before the arguments are read, so that even a usage error reaches a
// scheduler that asked for JSON as JSON.
bool asks_for_json(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--progress=json" || (args[i] == "--progress" && i + 1 < args.size() && args[i + 1] == "json"))
      return true;
  return false;
}

void json_line(std::ostream& err, const Json& line) {
  err << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// A revision's stage reports carry its parent's record, whose attempts are
// not the revision's: `attempts` is false for them.
Json stage_line(const records::ResultRecord& record, int done, int total, bool attempts = true) {
  Json line = {{"event", "stage"}, {"done", done}, {"total", total}, {"stage", record.value("stage", "")}};
  for (const char* key : {"format", "language"})
    if (record.contains(key)) line[key] = record[key];
  if (attempts && record.contains("attempt") && record.contains("max_attempts")) {
    line["attempt"] = record["attempt"];
    line["max_attempts"] = record["max_attempts"];
  }
  if (record.value("internal_master", false)) line["internal_master"] = true;
  return line;
}

Json result_line(const records::ResultRecord& record, int done, int total) {
  return {{"event", "result"},       {"done", done},
          {"total", total},          {"format", record.value("format", "")},
          {"language", record.value("language", "")}, {"status", record.value("status", "")},
          {"record", record}};
}

struct Counts {
  int total = 0;
  int finished = 0;
  int complete = 0;
};

Json end_line(const fs::path& folder, const Counts& counts, int status, double cost_usd) {
  return {{"event", "end"},
          {"run", folder.string()},
          {"total", counts.total},
          {"finished", counts.finished},
          {"complete", counts.complete},
          {"failed", counts.finished - counts.complete},
          {"cost_usd", std::round(cost_usd * 1e6) / 1e6},
          {"exit", status}};
}

Json error_line(const std::string& message, int status) {
  return {{"event", "error"}, {"message", message}, {"exit", status}};
}

// ---------------------------------------------------------------- batch

struct Formats {
  std::vector<std::string> ratios;  // in `PRESETS` order
  std::optional<std::pair<int, int>> custom;
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

Formats format_list(const std::string& list) {
  Formats formats;
  std::set<std::string> presets;
  for (const std::string& item : split(list)) {
    if (services::is_preset(item)) {
      presets.insert(item);
    } else if (item.starts_with("custom:")) {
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

std::string quality_option(const std::string& quality) {
  if (quality != "1K" && quality != "2K" && quality != "4K") throw UsageError("Choose the quality 1K, 2K or 4K.");
  return quality;
}

std::set<fs::path> folders_in(const fs::path& output, std::string_view prefix) {
  std::set<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) folders.insert(it->path());
  return folders;
}

// The folder a failed call left behind in `output`, if it made one.
std::optional<fs::path> new_folder(const fs::path& output, std::string_view prefix, const std::set<fs::path>& before) {
  for (const fs::path& candidate : folders_in(output, prefix))
    if (!before.contains(candidate)) return candidate;
  return std::nullopt;
}

// The output folder as the window takes it.
fs::path output_folder(const std::string& text) {
  if (core::trimmed(text).empty()) throw Error("Choose an output folder.");
  return resolved_path(text);
}

double cost_cap(const std::string& text) {
  const std::string given = core::trimmed(text.starts_with('$') ? text.substr(1) : text);
  double cap = 0.0;
  std::size_t used = 0;
  try {
    cap = std::stod(given, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != given.size() || !std::isfinite(cap) || cap <= 0.0)
    throw UsageError("Give --max-cost as a positive amount of US dollars, for example --max-cost 5.");
  return cap;
}

Json counts_json(const recovery::RequestCounts& counts) {
  return {{"generation", counts.generation},
          {"review", counts.review},
          {"preservation_analysis", counts.preservation},
          {"total", counts.total()}};
}

Json usd_or_null(const std::optional<double>& usd) {
  return usd ? Json(std::round(*usd * 1e6) / 1e6) : Json(nullptr);
}

std::string usd_or_unknown(const std::optional<double>& usd) { return usd ? model::dollars(*usd) : "unknown"; }

std::string request_list(const recovery::RequestCounts& counts) {
  return std::to_string(counts.generation) + " image generation" + (counts.generation == 1 ? "" : "s") + ", " +
         std::to_string(counts.review) + " review" + (counts.review == 1 ? "" : "s") + ", " +
         std::to_string(counts.preservation) + " preservation analys" + (counts.preservation == 1 ? "is" : "es");
}

// `--dry-run`: what the batch would do and cost, on standard output.
void print_plan(std::ostream& out, bool json, const std::vector<generation::Target>& targets,
                const std::vector<std::string>& languages, const records::RequestOptions& options,
                const recovery::CostForecast& forecast) {
  const int variants = static_cast<int>(targets.size() * languages.size());
  if (json) {
    Json formats = Json::array();
    for (const generation::Target& target : targets)
      formats.push_back({{"format", target.key}, {"size", Json::array({target.size.width, target.size.height})}});
    json_line(out, {{"event", "plan"},
                    {"formats", std::move(formats)},
                    {"languages", languages},
                    {"quality", options.quality.value_or("")},
                    {"corrections", options.corrections()},
                    {"variants", variants},
                    {"copies", forecast.copies},
                    {"reused_layouts", forecast.reused},
                    {"internal_layouts", forecast.internal_layouts},
                    {"expected_requests", counts_json(forecast.expected_requests)},
                    {"max_requests", counts_json(forecast.max_requests)},
                    {"expected_cost_usd", usd_or_null(forecast.expected_usd)},
                    {"max_cost_usd", usd_or_null(forecast.max_usd)},
                    {"prices_as_of", forecast.prices_as_of}});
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
      << "  requests: " << request_list(forecast.expected_requests) << "\n"
      << "  at most: " << request_list(forecast.max_requests) << "\n"
      << "Expected cost: " << usd_or_unknown(forecast.expected_usd) << "; at most "
      << usd_or_unknown(forecast.max_usd) << " with every correction (prices as of "
      << (forecast.prices_as_of.empty() ? "unknown" : forecast.prices_as_of) << ").\n";
}

// The closing line of text progress.
std::string cost_line(const records::UsageLog& log) {
  int unknown = 0;
  for (const records::RequestUsage& usage : log.entries()) unknown += !usage.cost_usd;
  std::string line = "Cost: " + model::dollars(log.spent_usd());
  if (unknown > 0) line += " and " + std::to_string(unknown) + " request" + (unknown == 1 ? "" : "s") + " at an unknown price";
  return line + ".";
}

int batch(const Arguments& arguments, std::ostream& out, std::ostream& err,
          std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const bool json = json_progress(arguments);
  std::optional<Formats> formats;
  if (const auto list = arguments.value("formats")) formats = format_list(*list);
  std::optional<std::vector<std::string>> languages;
  if (const auto list = arguments.value("languages")) languages = language_list(*list);
  std::optional<std::string> quality;
  if (const auto given = arguments.value("quality")) quality = quality_option(*given);
  std::optional<int> corrections;
  if (const auto given = arguments.value("corrections")) {
    if (*given != "0" && *given != "1" && *given != "2") throw UsageError("Choose 0, 1 or 2 automatic corrections.");
    corrections = std::stoi(*given);
  }
  std::optional<int> parallel;
  if (const auto given = arguments.value("parallel")) {
    if (given->size() != 1 || (*given)[0] < '1' || (*given)[0] > '0' + records::MAX_PARALLEL_CHAINS)
      throw UsageError("Choose 1 to " + std::to_string(records::MAX_PARALLEL_CHAINS) + " formats at once.");
    parallel = std::stoi(*given);
  }
  std::optional<double> cap;
  if (const auto given = arguments.value("max-cost")) cap = cost_cap(*given);
  const bool dry_run = arguments.flag("dry-run");

  const core::Project project = load_project(arguments);
  services::Selection selection = services::selection_from_export_settings(project.export_settings);
  if (!selection.dropped.empty()) {
    if (json) json_line(err, {{"event", "notice"}, {"message", services::format_notice(selection)}});
    else err << services::format_notice(selection) << "\n";
  }
  if (formats) {
    selection.ratios = formats->ratios;
    selection.custom = formats->custom.has_value();
    if (formats->custom) std::tie(selection.width, selection.height) = *formats->custom;
  }
  if (languages) selection.languages = *languages;
  if (quality) selection.quality = *quality;
  if (corrections) selection.quality_retries = *corrections;

  const std::vector<generation::Target> targets = services::selection_targets(selection);
  const fs::path output = output_folder(arguments.value("output").value_or(selection.output.value_or("")));
  records::RequestOptions options;
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = selection.quality;
  options.api_retries = 3;
  options.quality_retries = selection.quality_retries;
  options._retry_direction = core::trimmed(arguments.value("retry-direction").value_or(""));
  options.parallel_chains = parallel;
  // A run of original copies sends nothing and needs no key; nor does a dry
  // run, which stands in a key that never leaves this process.
  const bool needs_key = generation::needs_request(project, targets, selection.languages);
  options.api_key = !needs_key ? std::string() : dry_run ? std::string("dry-run") : keys.required();
  // The window's checks before a job starts: a refusal here writes nothing.
  generation::validate_generation(project, targets, selection.languages, options);
  services::check_output(project, output);

  if (dry_run || cap) {
    const recovery::CostForecast forecast =
        services::forecast_batch(project, targets, selection.languages, output, options);
    if (dry_run) {
      print_plan(out, json, targets, selection.languages, options, forecast);
      return EXIT_ALL_COMPLETE;
    }
    if (!forecast.expected_usd)
      throw Error("The cost cap of " + model::dollars(*cap) +
                  " cannot be kept: a model of this batch has no known price; nothing was sent.");
    if (*forecast.expected_usd > *cap)
      throw Error("The batch is forecast to cost " + model::dollars(*forecast.expected_usd) +
                  ", more than the cost cap of " + model::dollars(*cap) + "; nothing was sent.");
  }
  // With a cap, the job stops after its current step once the cap is spent.
  options._usage_log = cap ? std::make_shared<records::UsageLog>(*cap, event) : std::make_shared<records::UsageLog>();
  const records::UsageLog& usage = *options._usage_log;

  Counts counts;
  counts.total = static_cast<int>(targets.size() * selection.languages.size());
  int last_done = 0;
  const auto progress = [&](int done, int, const records::ResultRecord& record) {
    if (done == 0) {
      if (json) return json_line(err, stage_line(record, last_done, counts.total));
      const std::string position = "[" + std::to_string(last_done) + "/" + std::to_string(counts.total) + "] ";
      const std::string stage = record.value("stage", "");
      if (stage == records::STAGE_PREPARING) {
        err << position << "preparing the preservation brief" << std::endl;
        return;
      }
      std::string line = position + record.value("format", "") + " " + record.value("language", "") + " " + stage;
      if (record.contains("attempt") && record.contains("max_attempts"))
        line += " (attempt " + std::to_string(record["attempt"].get<int>()) + " of " +
                std::to_string(record["max_attempts"].get<int>()) + ")";
      if (record.value("internal_master", false)) line += ", layout for translations";
      err << line << std::endl;
      return;
    }
    last_done = done;
    ++counts.finished;
    const bool ok = record.value("status", "") == records::STATUS_COMPLETE;
    counts.complete += ok;
    if (json) return json_line(err, result_line(record, done, counts.total));
    err << "[" << done << "/" << counts.total << "] " << record.value("format", "") << " "
        << record.value("language", "") << " "
        << (ok ? std::string("complete") : "failed: " + record.value("error", std::string("unknown error")))
        << std::endl;
  };

  const std::set<fs::path> before = folders_in(output, records::RUN_FOLDER_PREFIX);
  fs::path folder;
  try {
    folder = fs::absolute(services::run_batch(project, targets, selection.languages, output, options, event, progress));
  } catch (const std::exception& error) {
    const std::optional<fs::path> started = new_folder(output, records::RUN_FOLDER_PREFIX, before);
    if (!started) throw;
    const std::string message = error.what();
    if (json) {
      json_line(err, error_line(message, EXIT_RUN_FAILED));
      json_line(err, end_line(fs::absolute(*started), counts, EXIT_RUN_FAILED, usage.spent_usd()));
    } else {
      err << message << std::endl << cost_line(usage) << std::endl;
    }
    out << fs::absolute(*started).string() << std::endl;
    return EXIT_RUN_FAILED;
  }
  const int status =
      counts.complete == counts.total && counts.finished == counts.total ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
  if (usage.cap_reached()) {
    const std::string message = "Stopped at the cost cap of " + model::dollars(*cap) + ", with " +
                                model::dollars(usage.spent_usd()) + " spent.";
    if (json) json_line(err, {{"event", "notice"}, {"message", message}});
    else err << message << std::endl;
  }
  if (json) json_line(err, end_line(folder, counts, status, usage.spent_usd()));
  else err << cost_line(usage) << std::endl;
  out << folder.string() << std::endl;
  return status;
}

// ---------------------------------------------------------------- analysis

// Everything that can fail before the request exits 2; the request's own
// failure exits 3, so a script knows whether anything was sent.
int request_failed(std::ostream& err, const std::exception& error) {
  err << error.what() << std::endl;
  return EXIT_RUN_FAILED;
}

int direction(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const core::Project project = load_project(arguments);
  records::RequestOptions options;
  options.api_key = keys.required();
  options.api_retries = 3;
  options._cancelled_event = std::move(event);
  const records::Payloads payloads = image_transport::reference_payloads(project);
  std::string text;
  try {
    text = services::detect_direction(payloads.front(), options).text;
  } catch (const std::exception& error) {
    return request_failed(err, error);
  }
  out << text << std::endl;
  return EXIT_ALL_COMPLETE;
}

int detect_copy(const Arguments& arguments, std::ostream& out, std::ostream& err, KeySource& keys) {
  const core::Project project = load_project(arguments);
  const std::string& key = keys.required();
  const analysis::MasterImage master = analysis::master_image(project.source);
  Json blocks = Json::array();
  try {
    for (const core::TextRegion& region : analysis::analyse(master, key)) blocks.push_back(core::to_json(region));
  } catch (const std::exception& error) {
    return request_failed(err, error);
  }
  out << json::dump_indented(blocks) << std::endl;
  return EXIT_ALL_COMPLETE;
}

// ---------------------------------------------------------------- revise

int revise(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const bool json = json_progress(arguments);
  const fs::path record_file = arguments.required("record", "Give the finished record with --record RESULT_JSON.");
  const std::string instruction = arguments.required("instruction", "Give what to change with --instruction TEXT.");
  const fs::path output = output_folder(arguments.required("output", "Give the folder for the revision with --output DIR."));
  std::optional<std::string> quality;
  if (const auto given = arguments.value("quality")) quality = quality_option(*given);
  const core::Project project = load_project(arguments);
  records::ResultRecord parent = json::parse(core::read_file(record_file, core::MAX_JSON_FILE_BYTES).toStdString(), "The result record");
  if (!parent.is_object()) throw Error("The result record must hold one JSON object.");
  // A "result_N.json" sits in the Details folder of its run; the window's
  // copy of a record carries the delivered file's absolute path.
  const fs::path run_folder = fs::absolute(record_file).parent_path().parent_path();
  if (parent.contains("file") && parent["file"].is_string() && !parent["file"].get<std::string>().empty())
    parent["path"] = (run_folder / parent["file"].get<std::string>()).string();
  if (!quality) {
    quality = parent.value("quality", std::string("4K"));
    if (*quality != "1K" && *quality != "2K") quality = "4K";
  }

  records::RequestOptions options;
  options.api_key = keys.required();
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = quality;
  options.api_retries = 3;
  options._usage_log = std::make_shared<records::UsageLog>();
  const records::UsageLog& usage = *options._usage_log;

  const auto progress = [&](int, int, const records::ResultRecord& record) {
    if (json) return json_line(err, stage_line(record, 0, 1, false));
    err << "[revision] " << record.value("format", "") << " " << record.value("language", "") << " "
        << record.value("stage", "") << std::endl;
  };
  const std::set<fs::path> before = folders_in(output, records::REVISION_FOLDER_PREFIX);
  try {
    const records::ResultRecord revised =
        services::revise_result(project, parent, instruction, output, options, event, progress);
    const fs::path folder = fs::absolute(revised.value("run", output.string()));
    const bool complete = revised.value("status", "") == records::STATUS_COMPLETE;
    const int status = complete ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
    if (json) {
      json_line(err, result_line(revised, 1, 1));
      json_line(err, end_line(folder, {1, 1, complete ? 1 : 0}, status, usage.spent_usd()));
    } else {
      err << cost_line(usage) << std::endl;
    }
    out << folder.string() << std::endl;
    return status;
  } catch (const std::exception& error) {
    const std::optional<fs::path> started = new_folder(output, records::REVISION_FOLDER_PREFIX, before);
    if (!started) throw;
    const std::string message = error.what();
    if (json) {
      json_line(err, error_line(message, EXIT_RUN_FAILED));
      json_line(err, end_line(fs::absolute(*started), {1, 1, 0}, EXIT_RUN_FAILED, usage.spent_usd()));
    } else {
      err << message << std::endl << cost_line(usage) << std::endl;
    }
    out << fs::absolute(*started).string() << std::endl;
    return EXIT_RUN_FAILED;
  }
}

}  // namespace

std::string api_key(const std::function<std::string()>& keychain_reader) {
  for (const char* variable : {"GOOGLE_API_KEY", "GEMINI_API_KEY"})
    if (const char* value = std::getenv(variable); value && !core::trimmed(value).empty()) return core::trimmed(value);
  return keychain_reader ? core::trimmed(keychain_reader()) : std::string();
}

OnInterrupt on_interrupt(const std::vector<std::string>& args) {
  const bool keeps_a_record = !args.empty() && (args[0] == "batch" || args[0] == "revise" || args[0] == "export");
  return keeps_a_record ? OnInterrupt::stop_after_step : OnInterrupt::quit;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::shared_ptr<records::CancellationEvent> event, const std::function<std::string()>& keychain_reader) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << USAGE;
    return args.empty() ? EXIT_NOT_STARTED : EXIT_ALL_COMPLETE;
  }
  const std::string command = args[0] == "--version" ? "version" : args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  KeySource keys(keychain_reader);
  // Every line goes through redaction, with the key as soon as it was read.
  RedactedStream safe_out(out, keys.known());
  RedactedStream safe_err(err, keys.known());
  // Parses the command's options; true when only its help was asked for.
  const auto parse = [&](const std::set<std::string>& known, const char* usage, Arguments& arguments,
                         std::size_t positionals = 0, const std::set<std::string>& flags = {}) {
    arguments = parse_arguments(rest, known, positionals, flags);
    if (arguments.help) out << usage;
    return arguments.help;
  };
  const bool json_errors = (command == "batch" || command == "revise") && asks_for_json(rest);
  const auto refuse = [&](const std::string& message) {
    if (json_errors) json_line(safe_err, error_line(message, EXIT_NOT_STARTED));
    else safe_err << message << "\n";
    return EXIT_NOT_STARTED;
  };
  try {
    Arguments arguments;
    if (command == "batch") {
      if (parse({"project", "output", "formats", "languages", "quality", "corrections", "retry-direction", "parallel",
                 "progress", "max-cost"},
                BATCH_USAGE, arguments, 0, {"dry-run"}))
        return EXIT_ALL_COMPLETE;
      return batch(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "direction") {
      if (parse({"project"}, DIRECTION_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      return direction(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "detect-copy") {
      if (parse({"project"}, DETECT_COPY_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      return detect_copy(arguments, safe_out, safe_err, keys);
    }
    if (command == "revise") {
      if (parse({"project", "record", "instruction", "output", "quality", "progress"}, REVISE_USAGE, arguments))
        return EXIT_ALL_COMPLETE;
      return revise(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "new") {
      if (parse({"master", "out", "product", "logo", "icons", "background", "direction", "mode", "output"}, NEW_USAGE,
                arguments))
        return EXIT_ALL_COMPLETE;
      return new_project(arguments, safe_out);
    }
    if (command == "approve") {
      if (parse({"project", "copy", "out", "languages"}, APPROVE_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      return approve(arguments, safe_out, safe_err);
    }
    if (command == "version") {
      if (parse({}, VERSION_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      safe_out << "Tovra Vorid " << core::VERSION << "\n";
      return EXIT_ALL_COMPLETE;
    }
    if (command == "sheet") {
      if (parse({"out"}, SHEET_USAGE, arguments, 1)) return EXIT_ALL_COMPLETE;
      return sheet(arguments, safe_out);
    }
    if (command == "export") {
      if (parse({"out", "format", "size", "long-edge", "max-kb", "quality"}, EXPORT_USAGE, arguments, 1))
        return EXIT_ALL_COMPLETE;
      return export_deliverables(arguments, safe_out, safe_err, event);
    }
    throw UsageError("Unknown command \u201c" + command + "\u201d; run tovra-vorid-cli --help.");
  } catch (const services::CopyRefusal& refusal) {
    return refuse(refusal.title() + ": " + refusal.what());
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
}

}  // namespace tovra::cli

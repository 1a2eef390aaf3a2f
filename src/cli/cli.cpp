#include "cli.h"

#include "analysis/copy_detection.h"
#include "errors.h"
#include "files/files.h"
#include "generation/variant_generation.h"
#include "model_config.h"
#include "project/project.h"
#include "records/run_folder.h"
#include "revision.h"
#include "selection.h"
#include "services.h"
#include "text/text.h"

#include <cstdlib>
#include <map>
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
    "Commands:\n"
    "  batch         Generate the adaptations of a project into a new run folder.\n"
    "  detect-copy   Print the copy detected on the master as JSON text blocks.\n"
    "  direction     Print a draft campaign direction for the master.\n"
    "  revise        Revise one finished result with a written instruction.\n"
    "\n"
    "Run 'tovra-vorid-cli COMMAND --help' for a command's options.\n"
    "The Gemini key comes from GOOGLE_API_KEY or GEMINI_API_KEY, else from the keychain entry of Tovra Vorid.\n";

constexpr const char* BATCH_USAGE =
    "Usage: tovra-vorid-cli batch --project FILE [--output DIR] [--formats LIST] [--languages LIST]\n"
    "                             [--quality 1K|2K|4K] [--corrections 0|1|2] [--retry-direction TEXT]\n"
    "\n"
    "  --project FILE          the project file (*.tovraadapt.json)\n"
    "  --output DIR            the folder that receives the run folder (default: the project's last output)\n"
    "  --formats LIST          comma-separated preset keys (1:1,4:5,9:16,16:9,3:4,4:3,5:4,2:3,3:2,21:9)\n"
    "                          and/or custom:WIDTHxHEIGHT (default: the project's selection)\n"
    "  --languages LIST        comma-separated codes: en, ms, zh-CN, zh-TW (default: the project's selection)\n"
    "  --quality Q             1K, 2K or 4K (default: the project's, else 4K)\n"
    "  --corrections N         automatic corrections per variant, 0 to 2 (default: the project's, else 2)\n"
    "  --retry-direction TEXT  a direction given to every attempt as correction feedback\n"
    "\n"
    "Progress goes to standard error; the run folder is the last line on standard output.\n"
    "Exit status: 0 all complete, 1 some variant failed or the run stopped, 2 nothing started, 3 the run failed.\n"
    "Ctrl-C stops after the current step (the run folder and manifest are still written); a second Ctrl-C quits.\n";

constexpr const char* DETECT_COPY_USAGE =
    "Usage: tovra-vorid-cli detect-copy --project FILE\n"
    "\n"
    "Detects the copy printed on the master, with translation suggestions, and prints it as an indented JSON\n"
    "array of text blocks in the project file's form.\n"
    "Ctrl-C quits at once; nothing is written.\n";

constexpr const char* REVISE_USAGE =
    "Usage: tovra-vorid-cli revise --project FILE --record RESULT_JSON --instruction TEXT --output DIR [--quality Q]\n"
    "\n"
    "  --record RESULT_JSON  a finished record of a run folder (Details/result_N.json)\n"
    "  --instruction TEXT    what to change\n"
    "  --output DIR          the folder that receives the revision folder\n"
    "  --quality Q           1K, 2K or 4K (default: the record's quality, else 4K)\n"
    "\n"
    "The revision folder is the last line on standard output. Exit status: 0 revised, 2 nothing started,\n"
    "3 the revision failed (its folder and manifest are written).\n";

constexpr const char* DIRECTION_USAGE =
    "Usage: tovra-vorid-cli direction --project FILE\n"
    "\n"
    "Analyses the master and prints a draft campaign direction.\n"
    "Ctrl-C quits at once; nothing is written.\n";

/// A mistake in the command line itself.
class UsageError : public Error {
public:
  using Error::Error;
};

struct Arguments {
  std::string command;
  std::map<std::string, std::string> values;
  bool help = false;
};

Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg.starts_with("--")) {
      const std::string name = arg.substr(2);
      if (!known.contains(name)) throw UsageError("Unknown option " + arg + ".");
      if (i + 1 >= args.size()) throw UsageError("The option " + arg + " needs a value.");
      parsed.values[name] = args[++i];
    } else {
      throw UsageError("Unexpected argument \u201c" + arg + "\u201d.");
    }
  }
  return parsed;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string item = core::trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

core::Project load_project(const Arguments& arguments) {
  const auto it = arguments.values.find("project");
  if (it == arguments.values.end()) throw UsageError("Give the project file with --project FILE.");
  return core::Project::load(it->second);
}

// The output folder as the window takes it: trimmed, "~" expanded, absolute,
// links resolved; it need not exist.
fs::path output_folder(const std::string& text) {
  std::string path = core::trimmed(text);
  if (path.empty()) throw Error("Choose an output folder.");
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : resolved;
}

std::set<fs::path> run_folders(const fs::path& output) {
  std::set<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(records::RUN_FOLDER_PREFIX)) folders.insert(it->path());
  return folders;
}

// Holds each line until it ends, then hands it on with the key redacted:
// whatever a command writes, the key never reaches the terminal.
class RedactingBuffer : public std::streambuf {
public:
  RedactingBuffer(std::ostream& target, std::string key) : target_(target), key_(std::move(key)) {}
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
  std::string key_;
  std::string line_;
};

// A stream whose every line is redacted on its way to `target`.
class RedactedStream : public std::ostream {
public:
  RedactedStream(std::ostream& target, std::string key) : std::ostream(nullptr), buffer_(target, std::move(key)) {
    rdbuf(&buffer_);
  }
  ~RedactedStream() override { flush(); }

private:
  RedactingBuffer buffer_;
};

int batch(const Arguments& arguments, std::ostream& out, std::ostream& err,
          std::shared_ptr<records::CancellationEvent> event, const std::string& key) {
  const core::Project project = load_project(arguments);
  services::Selection selection = services::selection_from_export_settings(project.export_settings);
  if (!selection.dropped.empty()) err << services::format_notice(selection) << "\n";

  if (const auto it = arguments.values.find("formats"); it != arguments.values.end()) {
    selection.ratios.clear();
    selection.custom = false;
    std::set<std::string> presets;
    for (const std::string& item : split(it->second)) {
      if (services::is_preset(item)) {
        presets.insert(item);
      } else if (item.starts_with("custom:")) {
        int width = 0, height = 0;
        char separator = 0;
        char trailing = 0;
        if (std::sscanf(item.c_str() + 7, "%d%c%d%c", &width, &separator, &height, &trailing) != 3 ||
            separator != 'x' || width <= 0 || height <= 0)
          throw UsageError("Write a custom size as custom:WIDTHxHEIGHT, for example custom:1080x1350.");
        selection.custom = true;
        selection.width = width;
        selection.height = height;
      } else {
        throw UsageError("Unknown format \u201c" + item + "\u201d; use preset keys such as 4:5 or custom:WIDTHxHEIGHT.");
      }
    }
    for (const services::Preset& preset : services::PRESETS)
      if (presets.contains(std::string(preset.key))) selection.ratios.emplace_back(preset.key);
  }
  if (const auto it = arguments.values.find("languages"); it != arguments.values.end())
    selection.languages = services::in_language_order(split(it->second));
  if (const auto it = arguments.values.find("quality"); it != arguments.values.end()) {
    if (it->second != "1K" && it->second != "2K" && it->second != "4K")
      throw UsageError("Choose the quality 1K, 2K or 4K.");
    selection.quality = it->second;
  }
  if (const auto it = arguments.values.find("corrections"); it != arguments.values.end()) {
    if (it->second != "0" && it->second != "1" && it->second != "2")
      throw UsageError("Choose 0, 1 or 2 automatic corrections.");
    selection.quality_retries = std::stoi(it->second);
  }
  std::string output_text = selection.output.value_or("");
  if (const auto it = arguments.values.find("output"); it != arguments.values.end()) output_text = it->second;

  const std::vector<generation::Target> targets = services::selection_targets(selection);
  const fs::path output = output_folder(output_text);
  records::RequestOptions options;
  options.api_key = key;
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = selection.quality;
  options.api_retries = 3;
  options.quality_retries = selection.quality_retries;
  options._retry_direction = core::trimmed(arguments.values.contains("retry-direction")
                                               ? arguments.values.at("retry-direction")
                                               : std::string());
  // The window's checks before a job starts: a refusal here writes nothing.
  generation::validate_generation(project, targets, selection.languages, options);
  services::check_output(project, output);

  const int total = static_cast<int>(targets.size() * selection.languages.size());
  int complete = 0;
  int finished = 0;
  int last_done = 0;
  const auto progress = [&](int done, int, const records::ResultRecord& record) {
    const std::string who = record.value("format", "") + " " + record.value("language", "");
    if (done == 0) {
      const std::string stage = record.value("stage", "");
      if (stage == records::STAGE_PREPARING) {
        err << "[" << last_done << "/" << total << "] preparing the preservation brief" << std::endl;
      } else {
        std::string line = "[" + std::to_string(last_done) + "/" + std::to_string(total) + "] " + who + " " + stage;
        if (record.contains("attempt") && record.contains("max_attempts"))
          line += " (attempt " + std::to_string(record["attempt"].get<int>()) + " of " +
                  std::to_string(record["max_attempts"].get<int>()) + ")";
        if (record.value("internal_master", false)) line += ", layout for translations";
        err << line << std::endl;
      }
      return;
    }
    last_done = done;
    ++finished;
    const bool ok = record.value("status", "") == records::STATUS_COMPLETE;
    complete += ok;
    err << "[" << done << "/" << total << "] " << who << " "
        << (ok ? std::string("complete") : "failed: " + record.value("error", std::string("unknown error")))
        << std::endl;
  };

  const std::set<fs::path> before = run_folders(output);
  fs::path folder;
  try {
    folder = services::run_batch(project, targets, selection.languages, output, options, event, progress);
  } catch (const std::exception& error) {
    std::optional<fs::path> started;
    for (const fs::path& candidate : run_folders(output))
      if (!before.contains(candidate)) started = candidate;
    if (!started) throw;
    err << error.what() << std::endl;
    out << fs::absolute(*started).string() << std::endl;
    return EXIT_RUN_FAILED;
  }
  out << fs::absolute(folder).string() << std::endl;
  return complete == total && finished == total ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
}

int direction(const Arguments& arguments, std::ostream& out, std::shared_ptr<records::CancellationEvent> event,
              const std::string& key) {
  const core::Project project = load_project(arguments);
  records::RequestOptions options;
  options.api_key = key;
  options.api_retries = 3;
  options._cancelled_event = std::move(event);
  out << services::detect_direction(project, options).text << std::endl;
  return EXIT_ALL_COMPLETE;
}

int detect_copy(const Arguments& arguments, std::ostream& out, const std::string& key) {
  const core::Project project = load_project(arguments);
  json::Json blocks = json::Json::array();
  for (const core::TextRegion& region : analysis::analyse(project.source, key)) blocks.push_back(core::to_json(region));
  out << json::dump_indented(blocks) << std::endl;
  return EXIT_ALL_COMPLETE;
}

std::string required(const Arguments& arguments, const std::string& name) {
  const auto it = arguments.values.find(name);
  if (it == arguments.values.end()) throw UsageError("Give --" + name + ".");
  return it->second;
}

int revise(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, const std::string& key) {
  const core::Project project = load_project(arguments);
  const fs::path record_file = required(arguments, "record");
  const std::string instruction = required(arguments, "instruction");
  const fs::path output = output_folder(required(arguments, "output"));
  records::ResultRecord parent =
      json::parse(core::read_file(record_file, core::MAX_JSON_FILE_BYTES).toStdString(), "The result record");
  if (!parent.is_object()) throw Error("The result record must hold one JSON object.");
  // A "result_N.json" sits in the Details folder of its run; the window's
  // copy of a record carries the delivered file's absolute path.
  const fs::path run_folder = fs::absolute(record_file).parent_path().parent_path();
  if (parent.contains("file") && parent["file"].is_string() && !parent["file"].get<std::string>().empty())
    parent["path"] = (run_folder / parent["file"].get<std::string>()).string();

  std::string quality = parent.value("quality", std::string("4K"));
  if (quality != "1K" && quality != "2K") quality = "4K";
  if (const auto it = arguments.values.find("quality"); it != arguments.values.end()) {
    if (it->second != "1K" && it->second != "2K" && it->second != "4K")
      throw UsageError("Choose the quality 1K, 2K or 4K.");
    quality = it->second;
  }
  records::RequestOptions options;
  options.api_key = key;
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = quality;
  options.api_retries = 3;

  const auto progress = [&](int, int, const records::ResultRecord& record) {
    err << "[revision] " << record.value("format", "") << " " << record.value("language", "") << " "
        << record.value("stage", "") << std::endl;
  };
  const std::set<fs::path> before = [&] {
    std::set<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(records::REVISION_FOLDER_PREFIX)) folders.insert(it->path());
    return folders;
  }();
  try {
    const records::ResultRecord revised =
        services::revise_result(project, parent, instruction, output, options, event, progress);
    out << fs::absolute(revised.value("run", output.string())).string() << std::endl;
    return revised.value("status", "") == records::STATUS_COMPLETE ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
  } catch (const std::exception& error) {
    std::error_code ec;
    for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(records::REVISION_FOLDER_PREFIX) && !before.contains(it->path())) {
        err << error.what() << std::endl;
        out << fs::absolute(it->path()).string() << std::endl;
        return EXIT_RUN_FAILED;
      }
    throw;
  }
}

}  // namespace

std::string api_key(const std::function<std::string()>& keychain_reader) {
  for (const char* variable : {"GOOGLE_API_KEY", "GEMINI_API_KEY"})
    if (const char* value = std::getenv(variable); value && !core::trimmed(value).empty()) return core::trimmed(value);
  return keychain_reader ? core::trimmed(keychain_reader()) : std::string();
}

OnInterrupt on_interrupt(const std::vector<std::string>& args) {
  const bool writes_a_folder = !args.empty() && (args[0] == "batch" || args[0] == "revise");
  return writes_a_folder ? OnInterrupt::stop_after_step : OnInterrupt::quit;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::shared_ptr<records::CancellationEvent> event, const std::function<std::string()>& keychain_reader) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << USAGE;
    return args.empty() ? EXIT_NOT_STARTED : EXIT_ALL_COMPLETE;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto known = [&]() -> std::set<std::string> {
    if (command == "batch") return {"project", "output", "formats", "languages", "quality", "corrections", "retry-direction"};
    if (command == "revise") return {"project", "record", "instruction", "output", "quality"};
    return {"project"};
  };
  const std::map<std::string, const char*> usage{{"batch", BATCH_USAGE},
                                                 {"direction", DIRECTION_USAGE},
                                                 {"detect-copy", DETECT_COPY_USAGE},
                                                 {"revise", REVISE_USAGE}};
  Arguments arguments;
  try {
    if (!usage.contains(command))
      throw UsageError("Unknown command \u201c" + command + "\u201d; run tovra-vorid-cli --help.");
    arguments = parse_arguments(rest, known());
  } catch (const UsageError& error) {
    err << error.what() << "\n";
    return EXIT_NOT_STARTED;
  }
  if (arguments.help) {
    out << usage.at(command);
    return EXIT_ALL_COMPLETE;
  }

  std::string key;
  try {
    key = api_key(keychain_reader);
  } catch (const std::exception& error) {
    err << error.what() << "\n";
    return EXIT_NOT_STARTED;
  }
  // From here on every line goes through redaction.
  RedactedStream safe_out(out, key);
  RedactedStream safe_err(err, key);
  try {
    if (command == "batch") return batch(arguments, safe_out, safe_err, event, key);
    if (command == "direction") return direction(arguments, safe_out, event, key);
    if (command == "detect-copy") return detect_copy(arguments, safe_out, key);
    return revise(arguments, safe_out, safe_err, event, key);
  } catch (const std::exception& error) {
    safe_err << error.what() << "\n";
    return EXIT_NOT_STARTED;
  }
}

}  // namespace tovra::cli

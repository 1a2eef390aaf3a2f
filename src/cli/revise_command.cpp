/*
 * Revises one finished result according to an instruction and reports it as a run of a single
 * item. The record, the project and the options are prepared first, then the output folder is
 * listed, and then revise_result does the work while the callback prints its stages. An exception
 * is handled in two ways: if a new revision folder has appeared, the run is closed with an error,
 * its cost and that folder; if not, the exception goes on to the caller.
 */
#include "cli.h"
#include "commands.h"
#include "progress.h"

#include "errors.h"
#include "files/files.h"
#include "model_config.h"
#include "records/run_folder.h"
#include "revision.h"

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

const char* const REVISE_USAGE =
    "Usage: tovra-vorid-cli revise --project FILE --record RESULT_JSON --instruction TEXT --output DIR [--quality Q]\n"
    "                              [--text-check] [--progress text|json] [--vertex]\n"
    "\n"
    "  --record RESULT_JSON  a finished record of a run folder (Details/result_N.json)\n"
    "  --instruction TEXT    what to change\n"
    "  --output DIR          the folder that receives the revision folder\n"
    "  --quality Q           1K, 2K or 4K (default: the record's quality, else 4K)\n"
    "  --text-check          read the revision's text back and compare it with the approved copy before its\n"
    "                        review (one more analysis request); a mismatch fails the revision\n"
    "  --progress json       progress as one JSON object per line instead of text\n"
    "  --vertex              send the requests through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "\n"
    "The revision folder is the last line on standard output. Exit status: 0 revised, 2 nothing started,\n"
    "3 the revision failed (its folder and manifest are written).\n";

// Authentication comes first, on fresh options, so a failure there ends the command before a
// folder is made. The usage log is created here and shared, which lets the caller read the cost
// even after the revision has thrown.
records::RequestOptions revision_options(KeySource& keys, const std::optional<std::string>& quality) {
  records::RequestOptions options;
  keys.authenticate(options);
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = quality;
  options.api_retries = 3;
  options._usage_log = std::make_shared<records::UsageLog>();
  return options;
}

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
  // "file" is relative to the run folder, so it is joined to it to form "path". When it is
  // missing, empty or not a string, the record keeps whatever "path" it already has.
  if (parent.contains("file") && parent["file"].is_string() && !parent["file"].get<std::string>().empty())
    parent["path"] = (run_folder / parent["file"].get<std::string>()).string();
  // An explicit --quality wins. Otherwise the record's value is used if it is 1K or 2K, and any
  // other value becomes 4K, so an unfamiliar one from a record is not refused as it would be on
  // the command line.
  if (!quality) {
    quality = parent.value("quality", std::string("4K"));
    if (*quality != "1K" && *quality != "2K") quality = "4K";
  }

  records::RequestOptions options = revision_options(keys, quality);
  if (arguments.flag("text-check")) options.text_check = true;
  // The reference stays valid in the catch block as well, since options holds the log until the
  // function returns.
  const records::UsageLog& usage = *options._usage_log;

  // The service's own counts are ignored: a revision is one item, so a stage is reported as 0 done
  // of 1.
  const auto progress = [&](int, int, const records::ResultRecord& record) {
    if (json) return json_line(err, stage_line(record, 0, 1, false));
    err << "[revision] " << record.value("format", "") << " " << record.value("language", "") << " "
        << record.value("stage", "") << std::endl;
  };
  // This listing must be taken before revise_result runs. Afterwards the new folder would already
  // be in it, and a failed revision would look as if it had never started.
  const std::set<fs::path> before = folders_in(output, records::REVISION_FOLDER_PREFIX);
  try {
    const records::ResultRecord revised =
        services::revise_result(project, parent, instruction, output, options, event, progress);
    // A result without "run" falls back to the output folder, so the last line still names a
    // place.
    const fs::path folder = fs::absolute(revised.value("run", output.string()));
    const bool complete = revised.value("status", "") == records::STATUS_COMPLETE;
    const int status = complete ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
    if (json) {
      json_line(err, result_line(revised, 1, 1));
      // The counts are total, finished and complete. A revision that ended without completing
      // gives {1, 1, 0}, which end_line turns into one failure.
      json_line(err, end_line(folder, {1, 1, complete ? 1 : 0}, status, usage.spent_usd()));
    } else {
      err << cost_line(usage) << std::endl;
    }
    out << folder.string() << std::endl;
    return status;
  } catch (const std::exception& error) {
    const std::optional<fs::path> started = new_folder(output, records::REVISION_FOLDER_PREFIX, before);
    // No folder was left behind, so there is nothing to point to; the bare throw passes on the
    // original exception with its type intact.
    if (!started) throw;
    const std::string message = error.what();
    if (json) {
      json_line(err, error_line(message, EXIT_RUN_FAILED));
      // The error line goes ahead of the end line, so "end" closes the stream here just as it does
      // after a success, and the cost spent up to the failure is still reported.
      json_line(err, end_line(fs::absolute(*started), {1, 1, 0}, EXIT_RUN_FAILED, usage.spent_usd()));
    } else {
      err << message << std::endl << cost_line(usage) << std::endl;
    }
    out << fs::absolute(*started).string() << std::endl;
    return EXIT_RUN_FAILED;
  }
}

}  // namespace tovra::cli

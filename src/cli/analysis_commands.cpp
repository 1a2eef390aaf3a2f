/*
 * Runs two commands that analyse a project's master: one prints a draft text, the other a JSON
 * array. Both load the project, authenticate and prepare the picture outside the try block and
 * make the service call inside it, so request_failed reports only what goes wrong from the request
 * on. Results go to `out` and errors to `err`, which lets a script redirect the output by itself.
 */
#include "cli.h"
#include "commands.h"

#include "analysis/copy_detection.h"
#include "image_transport/image_transport.h"
#include "selection.h"
#include "services.h"
#include "translation_suggestions.h"

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

const char* const DIRECTION_USAGE =
    "Usage: tovra-vorid-cli direction --project FILE [--vertex]\n"
    "\n"
    "  --vertex  send the request through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "\n"
    "Analyses the master and prints a draft campaign direction.\n"
    "Exit status: 0 printed, 2 nothing sent, 3 the request failed.\n"
    "Ctrl-C quits at once; nothing is written.\n";

const char* const DETECT_COPY_USAGE =
    "Usage: tovra-vorid-cli detect-copy --project FILE [--languages LIST] [--vertex]\n"
    "\n"
    "Detects the copy printed on the master, with translation suggestions, and prints it as an indented JSON\n"
    "array of text blocks in the project file's form: edit it and give it to approve.\n"
    "\n"
    "  --languages LIST   the languages to suggest translations for (default: the project's selection): ms,\n"
    "                     zh-CN and zh-TW come with the copy, any other from one more request. Comma-separated\n"
    "                     codes of the language catalogue:\n"
    "                     {language codes}\n"
    "  --vertex           send the request through Google Cloud Vertex AI (see tovra-vorid-cli help)\n"
    "\n"
    "Exit status: 0 printed, 2 nothing sent, 3 the request failed.\n"
    "Ctrl-C quits at once; nothing is written.\n";

namespace {

// Everything that can fail before the request exits 2; the request's own
// failure exits 3, so a script knows whether anything was sent.
int request_failed(std::ostream& err, const std::exception& error) {
  // Ends with std::endl so the message is flushed before the command returns its status.
  err << error.what() << std::endl;
  return EXIT_RUN_FAILED;
}

}  // namespace

// An exception from loading, authenticating or building the payloads passes through to the caller;
// only the request's own failure is turned into a status here.
int direction(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys) {
  const core::Project project = load_project(arguments);
  records::RequestOptions options;
  keys.authenticate(options);
  options.api_retries = 3;
  // Hands the caller's event to the request options, so a cancellation signalled outside reaches
  // the request.
  options._cancelled_event = std::move(event);
  const records::Payloads payloads = image_transport::reference_payloads(project);
  std::string text;
  try {
    // Only the first reference payload is sent, so the order in which reference_payloads lists
    // them matters here.
    text = services::detect_direction(payloads.front(), options).text;
  } catch (const std::exception& error) {
    return request_failed(err, error);
  }
  out << text << std::endl;
  return EXIT_ALL_COMPLETE;
}

// Languages given on the command line win; the project's saved selection is read only when the
// option is absent, so the list is always set by the time it is dereferenced.
int detect_copy(const Arguments& arguments, std::ostream& out, std::ostream& err, KeySource& keys) {
  warn_of_language_catalogue(err, false);
  std::optional<std::vector<std::string>> languages;
  if (const auto list = arguments.value("languages")) languages = language_list(*list);
  const core::Project project = load_project(arguments);
  if (!languages) languages = services::selection_from_export_settings(project.export_settings).languages;
  records::RequestOptions access;
  keys.authenticate(access);
  const analysis::MasterImage master = analysis::master_image(project.source);
  // The blocks are gathered first and printed after the loop, so a failed request leaves `out`
  // empty and not with half an array.
  Json blocks = Json::array();
  try {
    for (const core::TextRegion& region : services::detect_copy(master, access, *languages))
      blocks.push_back(core::to_json(region));
  } catch (const std::exception& error) {
    return request_failed(err, error);
  }
  out << json::dump_indented(blocks) << std::endl;
  return EXIT_ALL_COMPLETE;
}

}  // namespace tovra::cli

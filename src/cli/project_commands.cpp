/*
 * Writes new project files, either from artwork given on the command line or from an existing
 * project plus reviewed copy, and supplies the path, project and language helpers these commands
 * need. Both commands settle the target file before they read artwork or a project, build the
 * whole project in memory, and save it as their last step before printing its path. An exception
 * on the way therefore ends the command before the save. The window's selection travels through
 * both as a Selection, which is turned back into export settings just before saving.
 */
#include "commands.h"

#include "copy_approval.h"
#include "files/files.h"
#include "identity.h"
#include "json/json_form.h"
#include "imaging/read_image.h"
#include "progress.h"
#include "project/languages.h"
#include "project/validation.h"
#include "project_copies.h"
#include "selection.h"
#include "text/text.h"

#include <cstdlib>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

const char* const NEW_USAGE =
    "Usage: tovra-vorid-cli new --master FILE --out PROJECT [--product FILE] [--logo FILE] [--icons FILE]\n"
    "                           [--background FILE] [--direction TEXT] [--mode size_first|reference_led]\n"
    "                           [--output DIR]\n"
    "\n"
    "Writes a new project file as the window saves a fresh project: the artwork by absolute path, the default\n"
    "selection (six main formats, the original language, 4K, two corrections).\n"
    "\n"
    "  --master FILE      the master visual (PNG, JPEG, WebP or TIFF)\n"
    "  --out PROJECT      the new project file; \".tovraadapt.json\" is appended when missing; never overwritten\n"
    "  --product, --logo, --icons, --background FILE   original artwork references\n"
    "  --direction TEXT   the campaign direction\n"
    "  --mode MODE        size_first (default) or reference_led\n"
    "  --output DIR       the folder that receives the run folders (default: none; give batch --output)\n"
    "\n"
    "The project file is the last line on standard output. Exit status: 0 written, 2 nothing written.\n";

const char* const APPROVE_USAGE =
    "Usage: tovra-vorid-cli approve --project FILE --copy COPY_JSON --out PROJECT [--languages LIST]\n"
    "\n"
    "Approves reviewed copy as the window's review does and writes it into a new project file.\n"
    "\n"
    "  --copy COPY_JSON   the text blocks as detect-copy prints them, edited: \"source\", \"role\" (headline, copy,\n"
    "                     legal, price, logo, product_text), \"translate\" and \"translations\" by language code\n"
    "  --out PROJECT      the new project file; \".tovraadapt.json\" is appended when missing; never overwritten\n"
    "  --languages LIST   the languages the copy must cover, stored in the new project (default: the\n"
    "                     project's selection): comma-separated codes of the language catalogue,\n"
    "                     {language codes}\n"
    "\n"
    "Logos and product text are never translated. Every block needs its source copy, and every translated block\n"
    "a translation for each selected language. The project file is the last line on standard output.\n"
    "Exit status: 0 written, 2 refused or nothing written.\n";

core::Project load_project(const Arguments& arguments) {
  return core::Project::load(arguments.required("project", "Give the project file with --project FILE."));
}

// Trims the text, expands a leading "~", makes the path absolute and resolves its links. With HOME
// set to /home/u, "~/ads" becomes "/home/u/ads", while "~other/ads" is left as an ordinary
// relative name. weakly_canonical is used because it accepts a path whose last parts do not exist
// yet, as output files need; if it fails, the absolute path is returned unresolved.
fs::path resolved_path(const std::string& text) {
  std::string path = core::trimmed(text);
  if (path == "~" || path.starts_with("~/")) {
    // getenv returns null when HOME is not set, and a std::string must not be built from null.
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : resolved;
}

// Joins the codes for a sentence: with " or " as the last separator, three codes read "a, b or c".
// The first position is tested before the last, so a catalogue of one code gets no separator.
std::string catalogue_codes(std::string_view last_separator) {
  const std::vector<core::LanguageEntry>& catalogue = core::language_catalogue();
  std::string codes;
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    codes += (i == 0 ? "" : i + 1 == catalogue.size() ? std::string(last_separator) : ", ") + catalogue[i].code;
  return codes;
}

// Stops at the first code the catalogue lacks and lists the valid ones in the message. The result
// follows the order set by in_language_order, not the order typed.
std::vector<std::string> language_list(const std::string& list) {
  const std::vector<std::string> codes = split(list);
  for (const std::string& code : codes)
    if (!core::find_language(code))
      throw UsageError("Unknown language \u201c" + code + "\u201d; use " + catalogue_codes(" or ") + ".");
  return services::in_language_order(codes);
}

// An empty warning means there is nothing to report. In JSON mode the text is wrapped in a
// "notice" event so that the stream stays one object per line.
void warn_of_language_catalogue(std::ostream& err, bool json) {
  const std::string warning = core::language_catalogue_warning();
  if (warning.empty()) return;
  if (json) json_line(err, {{"event", "notice"}, {"message", warning}});
  else err << warning << "\n";
}

namespace {

// The new project file, refused before anything else is done when taken.
fs::path new_project_file(const Arguments& arguments) {
  const std::string given = arguments.required("out", "Give the new project file with --out PROJECT.");
  if (core::trimmed(given).empty()) throw UsageError("Give the new project file with --out.");
  // The ending is added before the existence test, so the test looks at the name that will really
  // be written: "--out spring" is checked as "spring.tovraadapt.json".
  const fs::path file = services::with_project_ending(resolved_path(given));
  std::error_code ec;
  if (fs::exists(file, ec)) throw Error("That file already exists. Choose a new name to preserve the earlier project.");
  return file;
}

// Artwork as the window accepts it: decoded once, stored by its absolute,
// link-resolved path.
std::string artwork(const Arguments& arguments, const std::string& option) {
  // The option must be present, since its value is dereferenced without a test. new_project sees
  // to that by requiring "master" first and by testing each other option before it calls this.
  const std::string given = *arguments.value(option);
  if (core::trimmed(given).empty()) throw UsageError("Give a file with --" + option + ".");
  const fs::path path = resolved_path(given);
  core::read_image(path);
  return path.string();
}

}  // namespace

// Checks the mode, the output folder and the target name before it decodes an image, so a mistyped
// option is reported without waiting for large artwork.
int new_project(const Arguments& arguments, std::ostream& out) {
  (void)arguments.required("master", "Give the master visual with --master FILE.");
  const std::string mode = arguments.value("mode").value_or("size_first");
  if (mode != "size_first" && mode != "reference_led") throw UsageError("Choose the mode size_first or reference_led.");
  // An empty settings object yields the default selection, the same route a saved project's
  // settings take in approve, so the defaults are kept in one place.
  services::Selection selection = services::selection_from_export_settings(Json::object());
  if (const auto output = arguments.value("output")) {
    if (core::trimmed(*output).empty()) throw UsageError("Give the output folder with --output.");
    selection.output = resolved_path(*output).string();
  }
  const fs::path file = new_project_file(arguments);

  core::Project project;
  project.source = artwork(arguments, "master");
  // Each option name is paired with the project field it fills. An option that was not given
  // leaves its field as the new Project has it.
  for (const auto& [option, field] : {std::pair{"product", &project.product}, std::pair{"logo", &project.logo},
                                      std::pair{"icons", &project.icons}, std::pair{"background", &project.background}})
    if (arguments.value(option)) *field = artwork(arguments, option);
  project.adaptation_mode = mode;
  project.campaign_brief = core::trimmed(arguments.value("direction").value_or(""));
  project.export_settings = services::export_settings(selection, core::VERSION);
  services::save_project_copy(project, file);
  out << file.string() << std::endl;
  return 0;
}

// Reads the edited blocks, runs them through the same review and approval services as the window,
// and replaces the project's regions with the result. The loaded project file is only read; the
// outcome goes to the new file.
int approve(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  const std::string copy_file = arguments.required("copy", "Give the reviewed copy with --copy COPY_JSON.");
  warn_of_language_catalogue(err, false);
  std::optional<std::vector<std::string>> languages;
  // The optional keeps "not given" apart from a given list, because only a given list may replace
  // the project's own selection further down. Unknown codes are refused here, before a file is
  // read.
  if (const auto list = arguments.value("languages")) languages = language_list(*list);
  const fs::path file = new_project_file(arguments);
  core::Project project = load_project(arguments);

  const Json copy = json::parse(core::read_file(copy_file, core::MAX_JSON_FILE_BYTES).toStdString(), "The copy file");
  if (!copy.is_array()) throw Error("The copy file must hold a JSON array of text blocks, as detect-copy prints it.");
  // The bare array is wrapped as the "regions" of a small project, so the blocks go through the
  // project parser and meet the same rules as those in a project file.
  const std::vector<core::TextRegion> blocks =
      core::project_from_json(Json{{"regions", copy}}, "The copy file").regions;

  services::Selection selection = services::selection_from_export_settings(project.export_settings);
  // Formats that were dropped from the selection are reported but do not stop the approval.
  if (!selection.dropped.empty()) err << services::format_notice(selection) << "\n";
  // The replacement has to happen before the rows are built: review_row, approve_copy and
  // export_settings all read selection.languages, and they must agree on the same list.
  if (languages) selection.languages = *languages;
  std::vector<services::CopyRow> rows;
  // A further language gets its column only when selected or already held,
  // so a selected language is never taken as "no column".
  for (const core::TextRegion& block : blocks) rows.push_back(services::review_row(block, selection.languages));
  // blocks and rows run in parallel, one row per block in the same order. The result replaces all
  // earlier regions rather than being merged with them.
  project.regions = services::approve_copy(blocks, rows, selection.languages);
  project.translations_approved = true;

  // Saved as the window saves after an approval: its selections captured.
  project.campaign_brief = core::trimmed(project.campaign_brief);
  project.export_settings = services::export_settings(selection, core::VERSION);
  // Runs on the finished project and ahead of the save, so if it throws, no file has been written.
  core::validate_project(project);
  services::save_project_copy(project, file);
  out << file.string() << std::endl;
  return 0;
}

}  // namespace tovra::cli

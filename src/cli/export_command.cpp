/*
 * Turns the command line into services::ExportOptions, hands the export to
 * services::export_deliverables and reports what came back. Options are parsed in two stages: the
 * helpers here check the form (digits, WIDTHxHEIGHT, known format), then
 * services::check_export_options judges the whole set, and trouble in either is thrown as a
 * UsageError before the export starts. The report is then split over the streams, paths on out and
 * warnings, failures and the stop notice on err, and its failures and stopped count decide the
 * exit status.
 */
#include "commands.h"

#include "cli.h"
#include "deliverables.h"

#include <algorithm>
#include <cctype>

namespace tovra::cli {

namespace fs = std::filesystem;

const char* const EXPORT_USAGE =
    "Usage: tovra-vorid-cli export RUN_FOLDER --out DIR [--format jpeg|png|webp]\n"
    "                              [--size WxH[,WxH...] [--all-variants] | --long-edge N | --placements]\n"
    "                              [--max-kb N] [--quality Q]\n"
    "\n"
    "Writes the delivered images of a finished run (or revision) folder into DIR for ad networks and social\n"
    "platforms, as {format}_{language}_{width}x{height}.{ext}, in sRGB with the sRGB profile and no other\n"
    "metadata, then deliverables.csv (file, format, language, width, height, bytes, source SHA-256, source\n"
    "format). Only files inside the run folder are read; a record that names another file is refused.\n"
    "\n"
    "  --out DIR         the folder for the files (created when missing; never inside the run folder)\n"
    "  --format F        jpeg (default), png or webp\n"
    "  --size WxH,...    exactly these sizes, such as 300x250,300x600,1200x628: for each language one file a\n"
    "                    size, from the variant whose ratio is nearest (the least cut off), scaled to cover\n"
    "                    the size and cropped in the centre\n"
    "  --all-variants    with --size: every variant at every size instead\n"
    "  --long-edge N     the longer side at most N pixels (never enlarged); default: one file per variant at\n"
    "                    its delivered size\n"
    "  --placements      for each ad placement the run was made for and each language, one file at the\n"
    "                    placement's size cut from that format's variant, as {placement}_{language}_{width}x\n"
    "                    {height}.{ext}; deliverables.csv then has a last column placement\n"
    "  --max-kb N        at most N KB (1 KB = 1000 bytes): JPEG and WebP quality is lowered, not below 40\n"
    "  --quality Q       JPEG and WebP quality, 1 to 100 (default 90)\n"
    "\n"
    "The written files go to standard output, one a line, the table last; warnings and what could not be\n"
    "written go to standard error. Nothing is written over an existing file: a taken name gets -2, -3, ...\n"
    "The run folder is never changed.\n"
    "Exit status: 0 all written, 1 some variant could not be written, 2 nothing done.\n";

// The code below looks these names up as plain strings and the usage text repeats them, so a
// renamed option has to be changed in all three places; the compiler does not tie them together.
const std::set<std::string> EXPORT_OPTIONS = {"out", "format", "size", "long-edge", "max-kb", "quality"};
const std::set<std::string> EXPORT_FLAGS = {"all-variants", "placements"};

namespace {

// A whole number in digits only, of a size that fits an int.
std::optional<int> whole_number(const std::string& text) {
  // Nine digits at most keeps std::stoi from overflowing: 999999999 fits a 32-bit int, while ten
  // digits might not. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  // A sign, a space or a decimal point fails here, so "-5" and "1.5" are refused. The unsigned
  // char is needed because std::isdigit is undefined for negative values.
  for (const unsigned char c : text)
    if (!std::isdigit(c)) return std::nullopt;
  return std::stoi(text);
}

// Call it only after checking that the option was given, since the value is dereferenced
// unchecked. `wrong` is the sentence shown when the text is not a whole number.
int number_option(const Arguments& arguments, const std::string& name, const std::string& wrong) {
  const std::optional<int> number = whole_number(*arguments.value(name));
  if (!number) throw UsageError(wrong);
  return *number;
}

// Fields whose option is absent keep the defaults of ExportOptions.
services::ExportOptions export_options(const Arguments& arguments) {
  services::ExportOptions options;
  if (const auto format = arguments.value("format")) {
    const auto chosen = services::export_format(*format);
    if (!chosen) throw UsageError("Choose the format jpeg, png or webp.");
    options.format = *chosen;
  }
  if (const auto sizes = arguments.value("size")) {
    for (const std::string& size : split(*sizes)) {
      // Splits at the first x: "300x250" gives 300 and 250. Both halves must be whole numbers, so
      // "300", "x250" and "300x250x2" are refused, the last because "250x2" is not all digits.
      const std::size_t x = size.find('x');
      const std::optional<int> width = x == std::string::npos ? std::nullopt : whole_number(size.substr(0, x));
      const std::optional<int> height = x == std::string::npos ? std::nullopt : whole_number(size.substr(x + 1));
      if (!width || !height)
        throw UsageError("Write each size in digits as WIDTHxHEIGHT, for example 300x250,300x600.");
      const imaging::Size parsed{*width, *height};
      // A size named twice is one file, not a numbered copy.
      if (std::find(options.sizes.begin(), options.sizes.end(), parsed) == options.sizes.end())
        options.sizes.push_back(parsed);
    }
    // An empty list must not pass: further on, no sizes means that --size was not given.
    if (options.sizes.empty()) throw UsageError("Write each size in digits as WIDTHxHEIGHT, for example 300x250,300x600.");
  }
  options.all_variants = arguments.flag("all-variants");
  options.placements = arguments.flag("placements");
  if (options.all_variants && options.sizes.empty())
    throw UsageError("--all-variants goes with --size; without a size every variant is written anyway.");
  if (arguments.value("long-edge"))
    options.long_edge = number_option(arguments, "long-edge", "Write the long edge in pixels, for example 1920.");
  if (arguments.value("max-kb"))
    options.max_kb = number_option(arguments, "max-kb", "Write the byte cap in KB, for example 150.");
  // Only the digits are checked here: 500 gets through number_option, and its range is left to
  // check_export_options.
  if (arguments.value("quality"))
    options.quality = number_option(arguments, "quality", "Choose a quality from 1 to 100.");
  try {
    // The service raises a general Error; it is rethrown with the same text as a UsageError, so
    // the caller meets one type for every mistake in the options.
    services::check_export_options(options);
  } catch (const Error& error) {
    throw UsageError(error.what());
  }
  return options;
}

}  // namespace

// Both paths and all options are worked out before the service is called, so a usage error comes
// before any image is exported.
int export_deliverables(const Arguments& arguments, std::ostream& out, std::ostream& err,
                        const std::shared_ptr<records::CancellationEvent>& event) {
  if (arguments.positionals.empty())
    throw UsageError("Give the run folder: tovra-vorid-cli export RUN_FOLDER --out DIR.");
  const fs::path destination = resolved_path(arguments.required("out", "Give the folder for the files with --out DIR."));
  const services::ExportOptions options = export_options(arguments);
  const fs::path folder = resolved_path(arguments.positionals.front());

  const services::ExportReport report = services::export_deliverables(folder, destination, options, event);
  // Paths only, one a line with the table last, so a script can read standard output without
  // filtering.
  for (const services::ExportedFile& file : report.written) out << file.file.string() << "\n";
  if (!report.table.empty()) out << report.table.string() << "\n";
  // Flushed before the messages so that, when both streams share a terminal, the paths come ahead
  // of the warnings.
  out.flush();
  for (const std::string& warning : report.warnings) err << warning << "\n";
  for (const std::string& failure : report.failures) err << failure << "\n";
  if (report.stopped > 0)
    err << "Stopped: " << report.stopped << (report.stopped == 1 ? " file was" : " files were") << " not written.\n";
  err.flush();
  // Warnings leave the status alone. Ten files written with one failure, or with one left out by a
  // stop, give EXIT_SOME_FAILED.
  return report.failures.empty() && report.stopped == 0 ? EXIT_ALL_COMPLETE : EXIT_SOME_FAILED;
}

}  // namespace tovra::cli

/*
 * Writes a finished run folder as one HTML page for a client. The options and both paths are
 * checked first, then make_proof builds the whole page in memory, and only then is the file
 * created. Standard output gets the path, the count of variants and the proof's identity once the
 * write has succeeded.
 */
#include "commands.h"

#include "files/exclusive_write.h"
#include "proof.h"

#include <algorithm>
#include <charconv>

namespace tovra::cli {

namespace fs = std::filesystem;

// The default and the range of --long-edge stand here, and in the error message below, as plain
// text, while the check itself uses the PROOF_ constants. Change them together.
const char* const PROOF_USAGE =
    "Usage: tovra-vorid-cli proof RUN_FOLDER --out FILE.html [--long-edge N]\n"
    "\n"
    "Writes one self-contained page of a finished run (or revision) folder for a client: every delivered\n"
    "variant as an embedded JPEG, grouped by format, with its caption, the approved copy its language prints,\n"
    "and its read-back and safe-zone results where the run has them. The client opens it in any browser\n"
    "(it makes no network request), chooses a decision per variant, pins comments to spots of the images,\n"
    "and saves a decisions file to send back (read by the decisions command).\n"
    "\n"
    "  --out FILE.html   the page to write; never written over an existing file\n"
    "  --long-edge N     the images' long side in pixels, 200 to 4096 (default 1600)\n"
    "\n"
    "Nothing is written into the run folder. Prints the page's path and its count of variants.\n"
    "Exit status: 0 written, 2 nothing written.\n";

int proof(const Arguments& arguments, std::ostream& out) {
  if (arguments.positionals.empty())
    throw UsageError("Give the run folder: tovra-vorid-cli proof RUN_FOLDER --out FILE.html.");
  const fs::path file = resolved_path(arguments.required("out", "Give the page's file with --out FILE.html."));
  std::string extension = file.extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold in a non-ASCII name. "Page.HTML" is accepted.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension != ".html" && extension != ".htm") throw UsageError("Name the proof FILE.html; it is written as HTML.");
  int long_edge = services::PROOF_LONG_EDGE;
  if (const auto given = arguments.value("long-edge")) {
    const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), long_edge);
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // too: "1600px" parses as 1600 but is refused because "px" is left over. A number too large
    // for int comes back as an error.
    if (error != std::errc() || end != given->data() + given->size() || long_edge < services::PROOF_SMALLEST_EDGE ||
        long_edge > services::PROOF_LARGEST_EDGE)
      throw UsageError("--long-edge takes a number of pixels from 200 to 4096.");
  }
  const Error taken(file.filename().string() + " already exists; choose a new name for the proof.");
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as taken.
  if (fs::exists(fs::symlink_status(file, ec))) throw taken;
  const fs::path folder = resolved_path(arguments.positionals.front());
  if (!fs::is_directory(folder, ec)) throw Error(folder.string() + " is not a run folder.");

  const services::Proof page = services::make_proof(folder, long_edge);
  try {
    core::exclusive_write(file, page.page);
  } catch (const FileExistsError&) {
    throw taken;
  }
  out << file.string() << '\n'
      << page.variants << (page.variants == 1 ? " variant" : " variants") << " \u00b7 proof "
      << page.identity << '\n';
  out.flush();
  return 0;
}

}  // namespace tovra::cli

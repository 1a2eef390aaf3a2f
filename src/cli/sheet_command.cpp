/*
 * Draws a finished run folder as one PNG contact sheet and prints the same tiles as a
 * tab-separated table. sheet_tiles is read once and feeds both, so row and tile agree. The picture
 * is complete in memory before its file is created, and the table is printed only after the write
 * has succeeded, so a refused write leaves standard output without a table.
 */
#include "commands.h"

#include "contact_sheet.h"
#include "files/exclusive_write.h"
#include "text/text.h"

#include <algorithm>

namespace tovra::cli {

namespace fs = std::filesystem;

const char* const SHEET_USAGE =
    "Usage: tovra-vorid-cli sheet RUN_FOLDER --out FILE.png [--safe-zones]\n"
    "\n"
    "Draws one picture of a finished run (or revision) folder: a tile per variant in manifest order, the\n"
    "delivered image or a plain placeholder, with its format, language, size and state, and the review's\n"
    "issues when it was rejected; the heading ends with the run's cost when the run recorded it. The tiles'\n"
    "facts go to standard output as a table, one tab-separated line\n"
    "per tile after a heading line. The picture is never written over an existing file.\n"
    "\n"
    "  --safe-zones  shade each image's safe zone, where the run's ad placements draw their own buttons\n"
    "Exit status: 0 written, 2 nothing written.\n";

namespace {

// One table cell: tabs and line breaks would split the line.
std::string cell(std::string text) {
  // Each offending character becomes one space, so "logo\ncut off" turns into "logo cut off" and
  // the row keeps its columns.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

int sheet(const Arguments& arguments, std::ostream& out) {
  if (arguments.positionals.empty()) throw UsageError("Give the run folder: tovra-vorid-cli sheet RUN_FOLDER --out FILE.png.");
  const std::string given = arguments.required("out", "Give the picture's file with --out FILE.png.");
  const fs::path file = resolved_path(given);
  std::string extension = file.extension().string();
  // Compares without regard to case, so "Sheet.PNG" passes. unsigned char is needed because
  // tolower is undefined for negative values.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension != ".png") throw UsageError("Name the contact sheet FILE.png; it is written as PNG.");
  // Built once and thrown from two places: the early check, which saves the drawing work, and the
  // handler for a file that appears while the picture is being drawn.
  const Error taken(file.filename().string() + " already exists; choose a new name for the contact sheet.");
  std::error_code ec;
  if (fs::exists(file, ec)) throw taken;
  const fs::path folder = resolved_path(arguments.positionals.front());
  // The error_code overload does not throw, so a path that cannot be examined is reported as not
  // being a run folder.
  if (!fs::is_directory(folder, ec)) throw Error(folder.string() + " is not a run folder.");

  const std::vector<services::SheetTile> tiles = services::sheet_tiles(folder);
  const QByteArray png = services::contact_sheet(tiles, folder.filename().string(), services::run_cost(folder),
                                                    arguments.flag("safe-zones"))
                             .png();
  try {
    core::exclusive_write(file, png);
  } catch (const FileExistsError&) {
    throw taken;
  }

  out << "tile\tformat\tlanguage\tsize\tstate\tfile\tissues\n";
  int position = 0;
  // Each row has the seven columns of the heading. Numbering starts at 1 and follows the order of
  // tiles, and a tile without a delivered image leaves its file cell empty but keeps the tab, so
  // the issues stay in the last column.
  for (const services::SheetTile& tile : tiles) {
    out << ++position << '\t' << cell(tile.format) << '\t' << cell(tile.language) << '\t' << tile.size.width << 'x'
        << tile.size.height << '\t' << cell(tile.state) << '\t' << (tile.delivered ? cell(tile.image.string()) : "")
        << '\t' << cell(services::issues_text(tile)) << '\n';
  }
  out.flush();
  return 0;
}

}  // namespace tovra::cli

#pragma once

#include "imaging/imaging.h"
#include "placements/placements.h"
#include "result_state.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A contact sheet: one picture of a whole run, a tile per variant, for a
// client or an art director. Made through the imaging module from
// thumbnails decoded at tile size, so a run of 4K images costs the memory of
// the sheet, not of the images.
namespace tovra::services {

/// One tile: a finished variant of a run or a revision.
struct SheetTile {
  std::string format;    // "16:9" or "custom"
  std::string language;  // a language code
  imaging::Size size;    // the requested size
  bool delivered = false;
  std::string state;                // `state_line` of the record
  std::filesystem::path image;      // the delivered file, when delivered
  std::vector<std::string> issues;  // the review's, when it rejected the variant; else the error of a missing file
  bool text_matched = false;        // delivered after its text was read back and matched the approved copy
  placements::SafeZone zone;        // its format's, for the run's ad placements
};

/// The tile's issues as one text: sentences joined by a space, other items
/// by "; ".
std::string issues_text(const SheetTile& tile);

/// "9:16 · Thai · ภาษาไทย": the format ("Custom" for a custom size) and the
/// language's catalogue name, and its own name where that differs.
std::string tile_caption(const SheetTile& tile);
/// "1,080 × 1,920 px".
std::string size_caption(imaging::Size size);

/// The tiles of a run folder (its "Details/manifest.json" array, internal
/// layouts left out) or of a revision folder (its one record), in manifest
/// order. A delivered file that no longer exists makes its tile a failure
/// naming it. Throws `tovra::Error` when the folder has no readable
/// manifest (a run that has not ended has none).
std::vector<SheetTile> sheet_tiles(const std::filesystem::path& folder);

/// The tile of one record of `folder`, checked as `sheet_tiles` checks it:
/// a delivered file outside the folder or missing makes it a failure.
SheetTile sheet_tile(const FinishedRecord& finished, const std::filesystem::path& folder);

// Layout in pixels: tiles of a picture area above a caption, in rows of at
// most `SHEET_COLUMNS`, under a heading.
inline constexpr int SHEET_COLUMNS = 4;
inline constexpr int SHEET_MARGIN = 32;
inline constexpr int SHEET_HEADING = 72;
inline constexpr int SHEET_GAP = 24;
inline constexpr int TILE_WIDTH = 360;
inline constexpr int TILE_PICTURE = 360;
inline constexpr int TILE_CAPTION = 132;

/// The sheet's size for `tiles` tiles (at least one).
imaging::Size sheet_size(std::size_t tiles);

/// The sheet: `title` and a count of what was delivered as the heading,
/// then each tile's delivered image scaled to fit (or a plain placeholder
/// of its requested shape when nothing was delivered or the file cannot be
/// read) above its caption: format and language (its catalogue name, and
/// its own name where that differs), size, state, and the review's issues. The heading ends with the run's cost when it is known.
/// With `safe_zones`, each delivered image shows its format's safe zone as
/// the window does. 8-bit sRGB, evaluated when encoded. Throws
/// `tovra::Error` for an empty list.
imaging::Picture contact_sheet(const std::vector<SheetTile>& tiles, const std::string& title,
                               std::optional<double> cost_usd = std::nullopt, bool safe_zones = false);

/// What a run or revision folder's requests cost, from its usage record;
/// nothing when it has none that reads.
std::optional<double> run_cost(const std::filesystem::path& folder);

}  // namespace tovra::services

/*
 * Turns the finished records of a run or revision folder into tiles and draws the tiles as one
 * picture. `sheet_tiles` hands each record to `sheet_tile`, which settles what the tile will say,
 * and then adds the safe zone; `contact_sheet` draws each tile and places it by the measures of
 * `sheet_size`. Drawing never looks at a record, only at the tile, but it does open the delivered
 * image, so the folder must still be in place then.
 */
#include "contact_sheet.h"

#include "deliverables.h"
#include "errors.h"
#include "json/json_form.h"
#include "pricing.h"
#include "project/languages.h"
#include "records/run_folder.h"
#include "result_state.h"
#include "safe_zone_overlay.h"
#include "usage.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tovra::services {

namespace fs = std::filesystem;
using json::Json;
using imaging::Paragraph;
using imaging::Picture;
using imaging::Rgb;

namespace {

constexpr Rgb PAGE{255, 255, 255};
constexpr Rgb PANEL{242, 243, 245};
constexpr Rgb PLACEHOLDER{211, 215, 221};
constexpr Rgb INK{29, 35, 43};
constexpr Rgb MUTED{96, 104, 115};
constexpr Rgb DELIVERED{46, 125, 50};
constexpr Rgb NOT_DELIVERED{228, 91, 47};
// Inset of the picture on all four sides and of the caption at left and right: a 360-pixel tile
// leaves 336 pixels for both.
constexpr int PADDING = 12;
constexpr const char* FONT = "sans 15";
constexpr const char* HEADING_FONT = "sans 18";
// Longer issue lists are cut: the caption has room for about four lines.
constexpr std::size_t ISSUES_LENGTH = 150;

std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "1,080": the card's way of writing a size.
std::string grouped(int number) {
  std::string digits = std::to_string(number);
  // Works from the right so that the positions still to come stay valid: 1234567 becomes
  // "1234,567" and then "1,234,567". With three digits `at` starts at 0 and no comma is added.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// At most `length` bytes, cut at a character boundary, with "…" when cut.
// The catalogue's name, and the language's own name where it differs, so
// that each script shows as it is written; an unknown code as it is.
std::string language_caption(const std::string& code) {
  const core::LanguageEntry* language = core::find_language(code);
  if (!language) return code;
  return language->native == language->name ? language->name : language->name + " \u00b7 " + language->native;
}

std::string shortened(const std::string& text, std::size_t length) {
  if (text.size() <= length) return text;
  // A UTF-8 continuation byte has the top bits 10, so the cut steps back until it stands before a
  // character's first byte. With a limit of 150 and a three-byte character at bytes 149 to 151, it
  // ends at 149 and drops the whole character. The "…" comes on top of the limit.
  std::size_t end = length;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "\u2026";
}

}  // namespace

SheetTile sheet_tile(const FinishedRecord& finished, const fs::path& folder) {
  const Json& record = finished.record;
  SheetTile tile;
  tile.format = text_of(record, "format");
  tile.language = text_of(record, "language");
  if (const auto size = record.find("requested_size"); size != record.end() && size->is_array() && size->size() == 2 &&
                                                          (*size)[0].is_number_integer() && (*size)[1].is_number_integer())
    tile.size = {(*size)[0].get<int>(), (*size)[1].get<int>()};
  tile.delivered = is_delivered(record);
  tile.state = state_line(record);
  const auto text_check = [](const Json& holder) {
    const auto found = holder.find("text_check");
    return found != holder.end() && found->is_object() ? found->value("status", std::string()) : std::string();
  };
  if (tile.delivered) {
    // Still empty after the block below when the path was accepted and the file exists. The
    // `error_code` form reports a file that cannot be examined as missing instead of throwing.
    std::string issue;
    try {
      tile.image = delivered_file(finished, folder);
      std::error_code ec;
      if (!fs::is_regular_file(tile.image, ec))
        issue = "The delivered file " + tile.image.filename().string() + " is missing.";
    } catch (const Error& refusal) {
      issue = refusal.what();
    }
    if (!issue.empty()) {
      tile.delivered = false;
      tile.image.clear();
      // The record itself still tells of a delivery, so the state line comes from an empty record.
      tile.state = state_line(Json::object());
      tile.issues.push_back(issue);
    } else {
      tile.text_matched = text_check(record) == "match";
    }
    return tile;
  }
  // A last candidate whose text did not match was never reviewed: its
  // faults are the error, whatever an earlier attempt's review said.
  const auto attempts = record.find("attempts");
  // The order of the tests matters: `back()` needs a non-empty array, and `text_check` an object.
  // A mismatch without an error text falls through to the review.
  if (attempts != record.end() && attempts->is_array() && !attempts->empty() && attempts->back().is_object() &&
      text_check(attempts->back()) == "mismatch" && !text_of(record, "error").empty()) {
    tile.issues.push_back(text_of(record, "error"));
  } else if (const auto review = record.find("fidelity_review"); review != record.end() && review->is_object() &&
                                                                     review->value("faithful", true) == false) {
    for (const Json& issue : review->value("issues", Json::array()))
      if (issue.is_string()) tile.issues.push_back(issue.get<std::string>());
    if (tile.issues.empty() && !text_of(record, "error").empty()) tile.issues.push_back(text_of(record, "error"));
  }
  return tile;
}

namespace {

// Scales up as well as down and keeps the proportions: 1080 × 1920 in a box of 336 × 336 takes the
// smaller factor, 0.175, and becomes 189 × 336. The clamp keeps a very long shape at least one
// pixel thick, and a size without both sides fills the box.
imaging::Size fitted(imaging::Size size, imaging::Size box) {
  if (size.width < 1 || size.height < 1) return box;
  const double scale = std::min(static_cast<double>(box.width) / size.width,
                                static_cast<double>(box.height) / size.height);
  return {std::clamp(static_cast<int>(std::lround(size.width * scale)), 1, box.width),
          std::clamp(static_cast<int>(std::lround(size.height * scale)), 1, box.height)};
}

Picture tile_picture(const SheetTile& tile, bool safe_zones) {
  const imaging::Size box{TILE_WIDTH - 2 * PADDING, TILE_PICTURE - 2 * PADDING};
  std::optional<Picture> image;
  if (tile.delivered) {
    try {
      image = Picture::thumbnail(tile.image, box);
    } catch (const Error&) {
      // A damaged delivery still gets its tile; the caption tells its state.
    }
  }
  if (!image) {
    const imaging::Size shape = fitted(tile.size, box);
    image = Picture::solid(shape, PLACEHOLDER.red, PLACEHOLDER.green, PLACEHOLDER.blue);
  }
  // Measured after the placeholder is in, so both kinds are centred alike: 189 × 336 lands at x =
  // 12 + 73 = 85, y = 12. The overlay is built for this size too, so it goes on at 0, 0.
  const imaging::Size shown = image->size();
  if (safe_zones && tile.delivered && !tile.zone.empty())
    image = image->composited(Picture::from_bytes(safe_zone_overlay(shown, tile.zone), "the safe zone"), 0, 0);

  std::vector<Paragraph> caption{
      {tile_caption(tile), INK, true},
      {size_caption(tile.size), MUTED, false},
      {tile.state, tile.delivered ? DELIVERED : NOT_DELIVERED, false},
  };
  if (tile.text_matched) caption.push_back({"\u2713 Text read back \u00b7 matches approved copy", DELIVERED, false});
  if (!tile.issues.empty()) caption.push_back({shortened(issues_text(tile), ISSUES_LENGTH), MUTED, false});
  // Held in memory once drawn: small, and the delivered file is closed again.
  return Picture::solid({TILE_WIDTH, TILE_PICTURE + TILE_CAPTION}, PANEL.red, PANEL.green, PANEL.blue)
      .composited(*image, PADDING + (box.width - shown.width) / 2, PADDING + (box.height - shown.height) / 2)
      .composited(Picture::text(caption, FONT, box.width), PADDING, TILE_PICTURE)
      .materialized();
}

}  // namespace

std::string tile_caption(const SheetTile& tile) {
  return (tile.format == "custom" ? std::string("Custom") : tile.format) + " \u00b7 " + language_caption(tile.language);
}

std::string size_caption(imaging::Size size) {
  return grouped(size.width) + " \u00d7 " + grouped(size.height) + " px";
}

std::string issues_text(const SheetTile& tile) {
  std::string text;
  for (const std::string& issue : tile.issues) {
    // The test for an empty text also guards `back()`. "Too dark." and "Logo cut" join as "Too
    // dark. Logo cut"; without the full stop they join as "Too dark; Logo cut".
    if (!text.empty()) text += text.back() == '.' || text.back() == '!' || text.back() == '?' ? " " : "; ";
    text += issue;
  }
  return text;
}

std::vector<SheetTile> sheet_tiles(const fs::path& folder) {
  std::vector<SheetTile> tiles;
  const std::vector<std::string> chosen = run_placements(folder);
  for (const FinishedRecord& record : finished_records(folder)) {
    tiles.push_back(sheet_tile(record, folder));
    // Set here and not in `sheet_tile`, since the placements belong to the whole run and are read
    // once; a tile made on its own keeps its default zone.
    tiles.back().zone = placements::format_zone(chosen, tiles.back().format);
  }
  return tiles;
}

imaging::Size sheet_size(std::size_t tiles) {
  // No tiles are measured as one, so neither gap count goes below zero. Five tiles take 4 columns
  // and 2 rows: 64 + 4 * 360 + 3 * 24 = 1576 wide and 64 + 72 + 2 * 492 + 24 = 1144 high.
  const int count = static_cast<int>(std::max<std::size_t>(tiles, 1));
  const int columns = std::min(count, SHEET_COLUMNS);
  const int rows = (count + SHEET_COLUMNS - 1) / SHEET_COLUMNS;
  return {2 * SHEET_MARGIN + columns * TILE_WIDTH + (columns - 1) * SHEET_GAP,
          2 * SHEET_MARGIN + SHEET_HEADING + rows * (TILE_PICTURE + TILE_CAPTION) + (rows - 1) * SHEET_GAP};
}

std::optional<double> run_cost(const fs::path& folder) {
  return model::recorded_cost(folder / records::DETAILS_FOLDER);
}

Picture contact_sheet(const std::vector<SheetTile>& tiles, const std::string& title, std::optional<double> cost_usd,
                      bool safe_zones) {
  if (tiles.empty()) throw Error("The run has no variants to show.");
  std::vector<Picture> cells;
  int delivered = 0;
  for (const SheetTile& tile : tiles) {
    cells.push_back(tile_picture(tile, safe_zones));
    // Counts the flag, so a delivered file that exists but cannot be decoded still counts as
    // delivered although its tile shows the placeholder.
    delivered += tile.delivered;
  }
  const imaging::Size size = sheet_size(tiles.size());
  std::string count = std::to_string(tiles.size()) + (tiles.size() == 1 ? " variant" : " variants") + " \u00b7 " +
                      std::to_string(delivered) + " delivered \u00b7 " +
                      std::to_string(static_cast<int>(tiles.size()) - delivered) + " not delivered";
  if (cost_usd) count += " \u00b7 cost " + model::dollars(*cost_usd);
  const Picture heading = Picture::text({{title, INK, true}, {count, MUTED, false}}, HEADING_FONT,
                                        size.width - 2 * SHEET_MARGIN);
  // The grid's column count must be the one `sheet_size` uses, or the grid would not match the
  // canvas.
  return Picture::solid(size, PAGE.red, PAGE.green, PAGE.blue)
      .composited(heading, SHEET_MARGIN, SHEET_MARGIN)
      .composited(Picture::grid(cells, std::min<int>(static_cast<int>(tiles.size()), SHEET_COLUMNS), SHEET_GAP, PAGE),
                  SHEET_MARGIN, SHEET_MARGIN + SHEET_HEADING);
}

}  // namespace tovra::services

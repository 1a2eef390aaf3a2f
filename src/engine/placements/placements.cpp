/*
 * Loads the placement catalogue, looks placements up by key, and turns the margins a platform
 * covers into zones and English wording. Lookups go through catalogue_in_force, which reads the
 * installed and the user's file on first use and keeps the result until the process ends, so an
 * edited file counts only after a restart. A placement's margins are then mapped onto the picture
 * of its preset format, the largest value per side wins across the chosen placements, and percent
 * rounds the shares for the text.
 */
#include "placements/placements.h"

#include "errors.h"
#include "files/data_catalogue.h"
#include "files/data_files.h"
#include "files/files.h"
#include "generation/formats.h"
#include "json/json_form.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace tovra::placements {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A key is part of exported file names and of the command line.
bool is_slug(const std::string& key) {
  // Each hyphen needs a letter or digit on both sides: "meta-stories" matches, while "-meta",
  // "meta--stories" and an empty key do not. The length test runs first, so a key above 40 bytes
  // never reaches the expression.
  static const std::regex form(R"([a-z0-9]+(-[a-z0-9]+)*)");
  return key.size() <= 40 && std::regex_match(key, form);
}

// The entries of one catalogue file; throws one sentence naming the file and
// the entry at fault.
std::vector<Placement> read_entries(const fs::path& path) {
  const std::string what = "The placement catalogue " + path.string();
  std::vector<Placement> entries;
  int position = 0;
  for (const Json& item : core::catalogue_list(path, what, "placements")) {
    ++position;
    std::string entry = what + ", entry " + std::to_string(position);
    if (!item.is_object()) throw Error(entry + ", is not an object.");
    const auto text = [&](const char* key, bool required) { return core::entry_text(item, key, required, entry); };
    Placement placement;
    placement.key = text("key", true);
    if (!is_slug(placement.key))
      throw Error(entry + ", needs a \"key\" of lower-case letters, digits and hyphens such as \"meta-stories\".");
    // The text lambda holds entry by reference, so from here on its messages name the key as well
    // as the position.
    entry += " (\"" + placement.key + "\")";
    placement.name = text("name", true);
    if (core::has_control_character(placement.name))
      throw Error(entry + ", has a line break or control character in its name.");
    placement.format = text("format", true);
    if (!generation::is_native_key(placement.format) || generation::is_extreme(placement.format))
      throw Error(entry + ", needs a \"format\" that is a preset key such as \"9:16\".");
    // The order of these tests matters: each value is read only after its type is known. Reading
    // as long long before the cast to int refuses 4294967297 instead of letting it wrap to 1. The
    // lower bound of 1 also keeps format_zone from dividing by a height of 0.
    const auto size = item.find("size");
    if (size == item.end() || !size->is_array() || size->size() != 2 || !(*size)[0].is_number_integer() ||
        !(*size)[1].is_number_integer() || (*size)[0].get<long long>() < 1 || (*size)[1].get<long long>() < 1 ||
        (*size)[0].get<long long>() > 16383 || (*size)[1].get<long long>() > 16383)
      throw Error(entry + ", needs a \"size\" of two whole numbers of pixels, 1 to 16383, such as [1080, 1920].");
    placement.size = {(*size)[0].get<int>(), (*size)[1].get<int>()};
    const auto safe = item.find("safe");
    if (safe == item.end() || !safe->is_object()) throw Error(entry + ", needs a \"safe\" object.");
    // A side left out counts as 0. With each side below 0.5, top and bottom, or left and right,
    // add up to less than 1, so some of the picture stays free.
    const auto side = [&](const char* key) {
      const auto found = safe->find(key);
      if (found == safe->end()) return 0.0;
      if (!found->is_number() || found->get<double>() < 0 || found->get<double>() >= 0.5)
        throw Error(entry + ", needs \"safe\" \"" + key + "\" as a fraction from 0 to below 0.5.");
      return found->get<double>();
    };
    placement.safe = {side("top"), side("bottom"), side("left"), side("right")};
    placement.source = text("source", false);
    if (const auto official = item.find("official"); official != item.end()) {
      if (!official->is_boolean()) throw Error(entry + ", needs \"official\" as true or false.");
      placement.official = official->get<bool>();
    }
    // A repeat within one file is an error, whereas the same key in the user's file is how an
    // installed entry is amended.
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const Placement& earlier) { return earlier.key == placement.key; }))
      throw Error(entry + ", repeats a key given earlier in the file.");
    entries.push_back(std::move(placement));
  }
  return entries;
}

// The function-local static is initialised once even if several threads arrive together. It is
// const and never reloaded, so references and pointers into it stay valid while the program runs.
const PlacementCatalogue& catalogue_in_force() {
  static const PlacementCatalogue catalogue =
      load_placement_catalogue(core::installed_data_file(PLACEMENTS_FILE), core::user_data_file(PLACEMENTS_FILE));
  return catalogue;
}

}  // namespace

PlacementCatalogue load_placement_catalogue(const fs::path& installed, const fs::path& user) {
  core::CatalogueForm<Placement> form;
  form.read = read_entries;
  // Only the key decides identity: a user's entry with the same key but another size or zone still
  // stands for the installed one.
  form.same = [](const Placement& a, const Placement& b) { return a.key == b.key; };
  core::DataCatalogue<Placement> read = core::load_data_catalogue(installed, user, form);
  return {std::move(read.entries), std::move(read.warning)};
}

const std::vector<Placement>& placement_catalogue() { return catalogue_in_force().placements; }

std::string placement_catalogue_warning() { return catalogue_in_force().warning; }

// Exact, case-sensitive match. The pointer leads into the catalogue in force, so callers neither
// own nor free it.
const Placement* find_placement(std::string_view key) {
  for (const Placement& placement : placement_catalogue())
    if (placement.key == key) return &placement;
  return nullptr;
}

std::string placement_keys() {
  std::string keys;
  for (const Placement& placement : placement_catalogue()) keys += (keys.empty() ? "" : ", ") + placement.key;
  return keys;
}

SafeZone format_zone(const Placement& placement) {
  const double format = generation::nominal_ratio(placement.format);
  // The cast avoids whole-number division, in which 1080 / 1920 would be 0.
  const double delivered = static_cast<double>(placement.size.width) / placement.size.height;
  SafeZone zone = placement.safe;
  // A ratio within a tenth of a percent is the format's own: nothing is cut.
  if (std::fabs(std::log(delivered / format)) < 0.001) return zone;
  // With a format ratio of 0.5625 and 1080 × 1350 delivered (0.8), kept is 0.703125 and each band
  // 0.1484375. A top of 0.14 of the delivered height becomes 0.1484375 + 0.14 × 0.703125 =
  // 0.246875 of the format's height. Left and right stay, as the full width is kept.
  if (delivered > format) {
    // Wider than the format: the cut takes bands off the top and the bottom.
    const double kept = format / delivered;
    const double band = (1 - kept) / 2;
    zone.top = band + zone.top * kept;
    zone.bottom = band + zone.bottom * kept;
  } else {
    // The mirror case, cutting the left and right: a square format delivered at 0.8 keeps 0.8 of
    // the width, so each band is 0.1 and a left of 0.06 becomes 0.1 + 0.048 = 0.148.
    const double kept = delivered / format;
    const double band = (1 - kept) / 2;
    zone.left = band + zone.left * kept;
    zone.right = band + zone.right * kept;
  }
  return zone;
}

SafeZone format_zone(const std::vector<std::string>& chosen, std::string_view format) {
  SafeZone zone;
  for (const std::string& key : chosen) {
    const Placement* placement = find_placement(key);
    if (!placement || placement->format != format) continue;
    // Mapped before comparing, because placements of one format may be delivered in different
    // sizes and their raw figures would then measure different pictures.
    const SafeZone own = format_zone(*placement);
    zone.top = std::max(zone.top, own.top);
    zone.bottom = std::max(zone.bottom, own.bottom);
    zone.left = std::max(zone.left, own.left);
    zone.right = std::max(zone.right, own.right);
  }
  return zone;
}

// Uses the same test as the format_zone overload above, so it lists the placements that zone was
// drawn from. A key chosen twice is listed twice.
std::vector<std::string> placements_of(const std::vector<std::string>& chosen, std::string_view format) {
  std::vector<std::string> keys;
  for (const std::string& key : chosen)
    if (const Placement* placement = find_placement(key); placement && placement->format == format) keys.push_back(key);
  return keys;
}

int percent(double share) {
  // 0.14 × 100 is 14.000000000000002 in binary: no 15 % for it.
  return static_cast<int>(std::ceil(share * 100 - 1e-6));
}

namespace {

// The named sides of a zone with their percents, in prompt order.
std::vector<std::pair<std::string, int>> sides_of(const SafeZone& zone) {
  std::vector<std::pair<std::string, int>> sides;
  // The first pair spells out its type because the bare braces after it give the compiler nothing
  // to deduce the list's type from.
  for (const auto& [name, share] : {std::pair<const char*, double>{"top", zone.top}, {"bottom", zone.bottom},
                                    {"left", zone.left}, {"right", zone.right}})
    if (percent(share) > 0) sides.emplace_back(name, percent(share));
  return sides;
}

}  // namespace

std::string zone_sides(const SafeZone& zone) {
  const auto sides = sides_of(zone);
  std::string text;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (i > 0) text += i + 1 == sides.size() ? " and " : ", ";
    text += "the " + sides[i].first + " " + std::to_string(sides[i].second) + " %";
  }
  return text;
}

std::string zone_sentence(const SafeZone& zone) {
  const std::string sides = zone_sides(zone);
  // Tests the worded sides, not zone.empty(), so a share too small to reach 1 % gives no sentence
  // with a gap in it.
  if (sides.empty()) return {};
  return "Keep every text, logo and call to action inside the safe area: leave " + sides +
         " free of them, and let the background continue there.";
}

// Shows the figures of the delivered size, without the cut bands that format_zone adds, so a tool
// tip may say 14 % where the format's zone comes to 25 %.
std::string zone_summary(const Placement& placement) {
  const auto sides = sides_of(placement.safe);
  if (sides.empty()) return "No safe zone published";
  std::string text = "Keep clear: ";
  for (std::size_t i = 0; i < sides.size(); ++i)
    text += (i ? ", " : "") + sides[i].first + " " + std::to_string(sides[i].second) + " %";
  return text + (placement.official ? " \u00b7 published by the platform" : " \u00b7 third-party figures");
}

}  // namespace tovra::placements

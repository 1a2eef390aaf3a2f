#pragma once

#include "imaging/imaging.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Where an ad runs: each placement's format, delivered size and the parts of
// the picture its platform covers with its own buttons. The catalogue is
// installed with the application ("placements.json"); a file of the same
// form in the user's configuration folder extends or amends it by key.
namespace tovra::placements {

inline constexpr std::string_view PLACEMENTS_FILE = "placements.json";

/// The share of each side that must stay free of text, logos and calls to
/// action: of the height for top and bottom, of the width for left and right.
struct SafeZone {
  double top = 0;
  double bottom = 0;
  double left = 0;
  double right = 0;
  bool empty() const { return top <= 0 && bottom <= 0 && left <= 0 && right <= 0; }
  friend bool operator==(const SafeZone&, const SafeZone&) = default;
};

/// One placement of the catalogue.
struct Placement {
  /// A lower-case slug: "meta-stories". Also the file-name part of its export.
  std::string key;
  /// "Meta Stories": in the window, help and tool tips.
  std::string name;
  /// The preset format generated for it: "9:16".
  std::string format;
  /// The delivered pixels.
  imaging::Size size;
  /// The platform's own figures, of the delivered size.
  SafeZone safe;
  std::string source;
  /// True only where the platform itself publishes the figure.
  bool official = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct PlacementCatalogue {
  std::vector<Placement> placements;
  /// One sentence naming the file and the entry not used; "" when both
  /// files served.
  std::string warning;
};

/// Reads the installed catalogue and applies the user's file (see
/// `core::load_data_catalogue`). Never throws for the files' content.
PlacementCatalogue load_placement_catalogue(const std::filesystem::path& installed,
                                            const std::filesystem::path& user);

/// The catalogue in force: the installed file and the user's
/// "placements.json" beside the settings. Read once; thread-safe.
const std::vector<Placement>& placement_catalogue();
/// Why a catalogue file is not in force; "" when both are.
std::string placement_catalogue_warning();
/// The catalogue's placement of a key, or null.
const Placement* find_placement(std::string_view key);
/// The catalogue's keys joined by ", ": for help and usage errors.
std::string placement_keys();

/// A placement's zone on the picture of its format: its own figures, and the
/// bands that the centre cut to its delivered size takes away, so nothing
/// printed is cut off.
SafeZone format_zone(const Placement& placement);

/// The zone of `format` for the chosen placements (keys not in the
/// catalogue are passed over): the largest side by side of the placements of
/// that format. Empty when none of them is of that format or has a zone.
SafeZone format_zone(const std::vector<std::string>& chosen, std::string_view format);

/// The chosen placements of `format`, in the given order.
std::vector<std::string> placements_of(const std::vector<std::string>& chosen, std::string_view format);

/// A side's share as a whole percent, rounded up: 0.14 is 14, 0.0348 is 4.
int percent(double share);

/// The zone's sides as the prompt and the feedback name them: "the top 14 %",
/// "the bottom 35 %", "the left 6 %", "the right 6 %", in that order, sides
/// of 0 left out, joined by ", " with " and " before the last.
std::string zone_sides(const SafeZone& zone);

/// The prompt's sentence for a zone; "" for an empty zone.
std::string zone_sentence(const SafeZone& zone);

/// The window's tool tip for a placement: "Keep clear: top 14 %, bottom 20 %
/// · published by the platform", or "No safe zone published".
std::string zone_summary(const Placement& placement);

}  // namespace tovra::placements

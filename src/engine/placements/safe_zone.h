#pragma once

#include "json/json_form.h"
#include "placements/placements.h"

#include <string>
#include <vector>

// Whether a candidate keeps its text and logos out of its format's safe
// zone, judged from the boxes its read-back gives.
namespace tovra::placements {

/// One thing read on a candidate that must stay out of the zone: a line
/// holding approved text, or a logo (`text` empty).
struct ZoneItem {
  std::string text;
  bool logo = false;
  /// As answered: [ymin, xmin, ymax, xmax] on a 0–1000 scale.
  json::Json box;
};

inline constexpr const char* ZONE_INSIDE = "inside";
inline constexpr const char* ZONE_OUTSIDE = "outside";
inline constexpr const char* ZONE_UNCHECKED = "unchecked";

/// How far into the zone a box may reach, as a share of that side: the
/// boxes are estimates.
inline constexpr double ZONE_TOLERANCE = 0.01;

struct ZoneCheck {
  /// `ZONE_INSIDE` when nothing was read or nothing reaches in,
  /// `ZONE_OUTSIDE` when something does, `ZONE_UNCHECKED` when things were
  /// read but none had a usable box.
  std::string status = ZONE_INSIDE;
  /// One correction line per item and side reached, for the image model:
  /// "Move ‘…’ out of the bottom 35 % of the image." or "Move the logo out
  /// of the top 14 % of the image.".
  std::vector<std::string> faults;
};

/// Judges the items against the zone (fractions of the candidate's sides).
/// A box is usable when it is four numbers within 0 to 1000 with ymin ≤ ymax
/// and xmin ≤ xmax; any other is not judged (an order that looks swapped is
/// not put right: the answer is not trusted to mean it).
ZoneCheck check_zone(const SafeZone& zone, const std::vector<ZoneItem>& items);

/// A zone as a record's {"top", "bottom", "left", "right"}.
json::Json zone_json(const SafeZone& zone);

/// The "safe_zone" mapping of a record and its attempt.
json::Json safe_zone_json(const SafeZone& zone, const std::vector<std::string>& placements, const ZoneCheck& check);

}  // namespace tovra::placements

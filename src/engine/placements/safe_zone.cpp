/*
 * Judges whether the boxes read back for text and logos reach into a safe zone, and lays out zones
 * and verdicts as JSON. check_zone turns each raw box into shares through usable, compares it with
 * the four sides and collects the correction lines from which the status follows.
 */
#include "placements/safe_zone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace tovra::placements {

using json::Json;

namespace {

// Same order as the answered box, so usable can fill it straight from the array.
struct Box {
  double top, left, bottom, right;  // shares of the height and width
};

std::optional<Box> usable(const Json& box) {
  if (!box.is_array() || box.size() != 4) return std::nullopt;
  std::array<double, 4> v{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!box[i].is_number()) return std::nullopt;
    v[i] = box[i].get<double>();
    if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 1000) return std::nullopt;
  }
  if (v[0] > v[2] || v[1] > v[3]) return std::nullopt;
  return Box{v[0] / 1000, v[1] / 1000, v[2] / 1000, v[3] / 1000};
}

std::string fault(const ZoneItem& item, const char* side, double share) {
  const std::string what = item.logo ? "the logo" : "\u2018" + item.text + "\u2019";
  return "Move " + what + " out of the " + side + " " + std::to_string(percent(share)) + " % of the image.";
}

// Six decimals drop binary noise from the record: 0.30000000000000004 is written as 0.3.
double rounded(double share) { return std::round(share * 1e6) / 1e6; }

}  // namespace

ZoneCheck check_zone(const SafeZone& zone, const std::vector<ZoneItem>& items) {
  ZoneCheck check;
  int judged = 0;
  const auto add = [&](std::string line) {
    // Two logos in the same band give the same line, which is kept once.
    if (std::find(check.faults.begin(), check.faults.end(), line) == check.faults.end())
      check.faults.push_back(std::move(line));
  };
  for (const ZoneItem& item : items) {
    const std::optional<Box> box = usable(item.box);
    if (!box) continue;
    ++judged;
    // For a top of 0.14 the limit is 0.13: a box starting at 125 (0.125) is a fault, one at 135 is
    // not. A box can break several sides and adds a line for each.
    if (zone.top > 0 && box->top < zone.top - ZONE_TOLERANCE) add(fault(item, "top", zone.top));
    if (zone.bottom > 0 && box->bottom > 1 - zone.bottom + ZONE_TOLERANCE) add(fault(item, "bottom", zone.bottom));
    if (zone.left > 0 && box->left < zone.left - ZONE_TOLERANCE) add(fault(item, "left", zone.left));
    if (zone.right > 0 && box->right > 1 - zone.right + ZONE_TOLERANCE) add(fault(item, "right", zone.right));
  }
  // A fault decides the status even if other boxes were unusable. Without faults, one judged box
  // is enough to keep the default of inside.
  if (!check.faults.empty()) check.status = ZONE_OUTSIDE;
  else if (!items.empty() && judged == 0) check.status = ZONE_UNCHECKED;
  return check;
}

Json zone_json(const SafeZone& zone) {
  Json out = Json::object();
  out["top"] = rounded(zone.top);
  out["bottom"] = rounded(zone.bottom);
  out["left"] = rounded(zone.left);
  out["right"] = rounded(zone.right);
  return out;
}

Json safe_zone_json(const SafeZone& zone, const std::vector<std::string>& placements, const ZoneCheck& check) {
  Json out = Json::object();
  out["zone"] = zone_json(zone);
  out["placements"] = placements;
  out["status"] = check.status;
  out["faults"] = check.faults;
  return out;
}

}  // namespace tovra::placements

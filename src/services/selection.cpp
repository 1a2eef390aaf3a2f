/*
 * Translates between stored JSON settings and a `Selection`, and turns a selection into generation
 * targets. Reading is lenient: a missing, mistyped or out-of-range value gets a default or a
 * bound, and unknown formats are set aside in `dropped` for `format_notice`. Targets are strict,
 * as they pass the product gate at the end.
 */
#include "selection.h"

#include "project/languages.h"
#include "project/project.h"
#include "services.h"

#include <algorithm>
#include <cmath>

namespace tovra::services {

using json::Json;

namespace {

// A stored number as the window's spin box takes it: truncated toward zero.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  // The clamp comes before the cast because converting a double beyond the range of long long is
  // undefined. NaN and infinity count as no number.
  if (value.is_number_float() && std::isfinite(value.get<double>()))
    return static_cast<long long>(std::trunc(std::clamp(value.get<double>(), -1e15, 1e15)));
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return std::nullopt;
}

// Out of range and unusable are treated differently: for a width, 20 becomes 64 and 99999 becomes
// 12288, but a string or null gives the fallback.
int clamped(const Json& settings, const char* key, int fallback, int low, int high) {
  const auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  const auto number = whole_number(*it);
  return number ? static_cast<int>(std::clamp<long long>(*number, low, high)) : fallback;
}

// Zero, null and empty strings, arrays or objects are false. Any other string is true, even
// "false".
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

bool is_preset(std::string_view key) {
  return std::any_of(PRESETS.begin(), PRESETS.end(), [&](const Preset& p) { return p.key == key; });
}

// Codes outside the catalogue are kept, after the known ones and in the order first met;
// duplicates collapse.
std::vector<std::string> in_language_order(const std::vector<std::string>& codes) {
  std::vector<std::string> ordered;
  for (const core::LanguageEntry& language : core::language_catalogue())
    if (std::find(codes.begin(), codes.end(), language.code) != codes.end()) ordered.push_back(language.code);
  for (const std::string& code : codes)
    if (std::find(ordered.begin(), ordered.end(), code) == ordered.end()) ordered.push_back(code);
  return ordered;
}

Selection selection_from_export_settings(const Json& given) {
  const Json settings = given.is_object() ? given : Json::object();
  Selection selection;
  std::vector<std::string> stored;
  if (const auto it = settings.find("ratios"); it != settings.end() && it->is_array()) {
    for (const Json& key : *it)
      if (key.is_string()) stored.push_back(key.get<std::string>());
  } else {
    // Only a missing or mistyped list brings the first six presets; a stored empty array selects
    // none.
    for (std::size_t i = 0; i < 6; ++i) stored.emplace_back(PRESETS[i].key);
  }
  // Walking the presets rather than the stored list fixes their order and removes duplicates.
  for (const Preset& preset : PRESETS)
    if (std::find(stored.begin(), stored.end(), preset.key) != stored.end()) selection.ratios.emplace_back(preset.key);
  // Each unknown key is listed once, so the notice doesn't repeat it.
  for (const std::string& key : stored)
    if (!is_preset(key) && std::find(selection.dropped.begin(), selection.dropped.end(), key) == selection.dropped.end())
      selection.dropped.push_back(key);
  std::sort(selection.dropped.begin(), selection.dropped.end());

  // English stands in only when no list is stored. Unknown codes vanish without entering
  // `dropped`, which is for formats.
  std::vector<std::string> languages{"en"};
  if (const auto it = settings.find("languages"); it != settings.end() && it->is_array()) {
    languages.clear();
    for (const Json& code : *it)
      if (code.is_string()) languages.push_back(code.get<std::string>());
  }
  // The window offers the catalogue's languages only.
  for (const core::LanguageEntry& language : core::language_catalogue())
    if (std::find(languages.begin(), languages.end(), language.code) != languages.end())
      selection.languages.push_back(language.code);

  if (const auto it = settings.find("custom"); it != settings.end()) selection.custom = truthy(*it);
  selection.width = clamped(settings, "width", 1080, 64, 12288);
  selection.height = clamped(settings, "height", 1350, 64, 12288);
  // The type is tested first because reading a non-string as a string would throw. Strings other
  // than "1K" and "2K" also end as "4K".
  const std::string quality = settings.value("quality", Json("4K")).is_string() ? settings.value("quality", "4K") : "4K";
  selection.quality = quality == "1K" || quality == "2K" ? quality : "4K";
  selection.quality_retries = clamped(settings, "quality_retries", 2, 0, 2);
  if (const auto it = settings.find("output"); it != settings.end() && it->is_string() && !it->empty())
    selection.output = it->get<std::string>();
  return selection;
}

// Uses the keys the reader above looks up, so a selection survives the round trip; `dropped` is
// not stored.
Json export_settings(const Selection& selection, std::string_view version) {
  Json settings = Json::object();
  settings["workflow"] = "full_visual_generation";
  settings["product"] = "Tovra Vorid";
  settings["version"] = std::string(version);
  settings["ratios"] = selection.ratios;
  settings["custom"] = selection.custom;
  settings["width"] = selection.width;
  settings["height"] = selection.height;
  settings["languages"] = selection.languages;
  settings["model"] = std::string(PRODUCT_MODEL);
  settings["quality"] = selection.quality;
  // An unset output is stored as an empty string, which the reader takes as unset again.
  settings["output"] = selection.output.value_or("");
  settings["quality_retries"] = selection.quality_retries;
  return settings;
}

std::string format_notice(const Selection& selection) {
  if (selection.dropped.empty()) return "";
  std::string joined;
  for (const std::string& key : selection.dropped) joined += (joined.empty() ? "" : ", ") + key;
  return "Unsupported Pro formats removed: " + joined + ". ";
}

// Presets take their size from the quality, while the custom target keeps its own width and height
// and comes last. The gate sees the full list before it is returned.
std::vector<generation::Target> selection_targets(const Selection& selection) {
  std::vector<generation::Target> targets;
  for (const std::string& key : selection.ratios)
    targets.push_back({key, generation::native_size(key, selection.quality)});
  if (selection.custom) targets.push_back({"custom", {selection.width, selection.height}});
  check_pro_targets(targets);
  return targets;
}

}  // namespace tovra::services

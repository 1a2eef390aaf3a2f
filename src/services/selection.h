#pragma once

#include "generation/formats.h"
#include "json/json_form.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a batch is asked to make, as the window's sidebar holds it and as a
// project's export settings store it.
namespace tovra::services {

struct Preset {
  std::string_view key;
  std::string_view name;
};

/// The preset formats, in tile, target and gallery order. The first six are
/// the main tiles and the default selection.
inline constexpr std::array<Preset, 10> PRESETS{{
    {"1:1", "Square"},
    {"4:5", "Portrait"},
    {"9:16", "Story"},
    {"16:9", "Landscape"},
    {"3:4", "Poster"},
    {"4:3", "Presentation"},
    {"5:4", "Wide portrait"},
    {"2:3", "Print portrait"},
    {"3:2", "Print landscape"},
    {"21:9", "Ultrawide"},
}};

bool is_preset(std::string_view key);

/// The selection of a batch.
struct Selection {
  std::vector<std::string> ratios;     // preset keys, in `PRESETS` order
  bool custom = false;
  int width = 1080;                    // 64 to 12288
  int height = 1350;                   // 64 to 12288
  std::vector<std::string> languages;  // in the language catalogue's order
  std::string quality = "4K";
  int quality_retries = 2;             // 0 to 2
  std::optional<std::string> output;   // as stored, when present and not empty
  std::vector<std::string> dropped;    // stored ratios that are not presets, sorted
};

/// Reads export settings back the way the window applies a project: absent
/// keys take the defaults (the six main presets, "en", 1080 × 1350, "4K",
/// two corrections), unknown ratios are dropped and listed, numbers are
/// truncated and clamped, an unknown quality becomes "4K".
Selection selection_from_export_settings(const json::Json& settings);

/// The export settings a saved project stores for `selection`, keys in their
/// order: "workflow", "product", "version", "ratios", "custom", "width",
/// "height", "languages", "model", "quality", "output" (the text as given,
/// "" when absent) and "quality_retries". `version` is the application's.
json::Json export_settings(const Selection& selection, std::string_view version);

/// "" when nothing was dropped, else "Unsupported Pro formats removed: " and
/// the dropped keys joined by ", ", then ". ".
std::string format_notice(const Selection& selection);

/// The checked presets at their native size for the quality, in `PRESETS`
/// order, then the custom size exactly as entered; checked with
/// `check_pro_targets` (its errors propagate).
std::vector<generation::Target> selection_targets(const Selection& selection);

/// Orders language codes as the language catalogue does, without repeats. Unknown codes
/// are kept at the end in their order, for the generation checks to refuse.
std::vector<std::string> in_language_order(const std::vector<std::string>& codes);

}  // namespace tovra::services

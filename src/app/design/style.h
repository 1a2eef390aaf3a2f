#pragma once

#include <QString>

namespace tovra::app::design {

/// The accent colour of the theme.
inline constexpr auto ORANGE = "#E45B2F";

/// The application style sheet: the theme's template with "@CONTROLS@"
/// replaced by `controls_dir` (written with forward slashes).
QString style_sheet(const QString& controls_dir);

// The values below are computed once, on first use, and need the
// QApplication to exist (the asset folder is found beside the executable).
// GUI thread only.

/// The absolute `assets` folder: beside the executable, else an installed
/// share/ or bundle Resources folder. Whether it exists is not checked
/// further; missing artwork just draws nothing.
const QString& assets_dir();
/// The brand artwork folder, `assets/brand`.
const QString& BRAND();
/// The control artwork folder (chevrons, tick), `assets/controls`.
const QString& controls_dir();
/// The style sheet with the real controls folder; applied once at start-up.
const QString& STYLE();

}  // namespace tovra::app::design

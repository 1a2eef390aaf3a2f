/*
 * Finds the artwork folder of the running program and writes its path into the theme's style
 * sheet. The values build on each other: `STYLE` needs `controls_dir`, which needs `assets_dir`,
 * which runs `locate_assets`; each is kept after its first call, so that call fixes it for the
 * whole run. The rules pick widgets by class, object name and dynamic properties such as `primary`
 * or `state`, so renaming an object elsewhere silently drops its look. A property changed after a
 * widget has been styled takes effect only once the widget is polished again.
 */
#include "design/style.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tovra::app::design {

namespace {

// One rule per line; later rules win over earlier ones of equal specificity,
// so the order is part of the theme.
constexpr char16_t STYLE_TEMPLATE[] =
    uR"css(
QWidget { color: #F3F0ED; font-size: 13px; }
QMainWindow, QDialog { background: #252525; }
QWidget#header { background: #202020; border-bottom: 1px solid #414141; }
QWidget#sidebar { background: #343434; }
QWidget#canvas, QScrollArea#galleryScroll { background: #292929; }
QLabel { background: transparent; }
QLabel#brandTitle { font-size: 23px; font-weight: 650; }
QLabel#eyebrow { color: #999590; font-size: 10px; font-weight: 600; }
QLabel#sectionTitle { font-size: 15px; font-weight: 600; }
QLabel#muted { color: #ACA7A2; font-size: 12px; }
QLabel#badge { color: #F38A60; background: #492F26; border-radius: 5px; padding: 4px 8px; font-size: 11px; }
QFrame#divider { background: #4A4846; max-height: 1px; border: 0; }
QFrame#resultCard { background: #343434; border: 1px solid #484644; border-radius: 12px; }
QLabel#cardTitle { font-weight: 600; font-size: 14px; }
QLabel#cardState { color: #C1BAB3; font-size: 11px; }
QLabel#cardState[state="complete"] { color: #A5C7A6; }
QLabel#cardState[state="failed"] { color: #F1A079; }
QLabel#cardState[state="working"] { color: #F4BE9E; }
QLabel#approvalStatus { border-radius: 7px; padding: 10px 12px; color: #D6C5B6; background: #3D3732; }
QLabel#approvalStatus[approved="true"] { color: #BDE0BD; background: #293D30; border: 1px solid #466D4E; }
QPushButton#detailsButton { padding: 2px 9px; font-size: 11px; }
QPushButton { background: #41403E; border: 1px solid #53504D; border-radius: 7px; padding: 9px 12px; font-weight: 500; }
QPushButton:hover { background: #504B47; border-color: #77675D; }
QPushButton:pressed { background: #38322E; }
QPushButton:focus, QLineEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus { border: 1px solid #E45B2F; }
QPushButton[primary="true"] { background: #E45B2F; border-color: #E45B2F; color: white; font-weight: 600; }
QPushButton[primary="true"]:hover { background: #F16B3F; }
QPushButton:disabled { color: #827C77; background: #3A3836; border-color: #45413E; }
QPushButton[sizeTile="true"] { text-align: left; padding: 12px; background: #303030; }
QPushButton[sizeTile="true"]:checked { background: #493229; border-color: #E45B2F; color: #FFB496; }
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QComboBox { background: #292929; border: 1px solid #55514E; border-radius: 6px; padding: 8px; selection-background-color: #B84B29; }
QLineEdit:disabled, QTextEdit:disabled { color: #8C8884; }
QComboBox { padding: 0 44px 0 12px; border-radius: 8px; combobox-popup: 0; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 30px; height: 30px; margin-right: 4px; border: 0; border-radius: 6px; background: #E45B2F; }
QComboBox::drop-down:hover, QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: #F16B3F; }
QComboBox::down-arrow { image: url("@CONTROLS@/chevron-down.svg"); width: 18px; height: 18px; }
QComboBox QAbstractItemView { background: #303030; color: #F3F0ED; border: 1px solid #63564D; border-radius: 8px; selection-background-color: #714029; outline: 0; padding: 5px; }
QComboBox QAbstractItemView::item { min-height: 32px; padding: 0 8px; }
QSpinBox { padding: 0 30px 0 12px; border-radius: 8px; }
QSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 20px; height: 15px; top: 4px; right: 4px; border: 0; border-radius: 4px; background: #E45B2F; }
QSpinBox::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 20px; height: 15px; bottom: 4px; right: 4px; border: 0; border-radius: 4px; background: #E45B2F; }
QSpinBox::up-arrow { image: url("@CONTROLS@/chevron-up.svg"); width: 11px; height: 11px; }
QSpinBox::down-arrow { image: url("@CONTROLS@/chevron-down.svg"); width: 11px; height: 11px; }
QSpinBox::up-button:disabled, QSpinBox::down-button:disabled, QComboBox::drop-down:disabled { background: #57463C; }
QCheckBox { spacing: 10px; padding: 0 0 0 2px; min-height: 28px; }
QCheckBox::indicator { width: 15px; height: 15px; border: 1px solid #79716B; border-radius: 4px; background: #292929; }
QCheckBox::indicator:checked { background: #E45B2F; border-color: #F17C52; image: url("@CONTROLS@/check.svg"); }
QLabel#modelLabel { background: #292929; border: 1px solid #55514E; border-radius: 8px; padding: 0 12px; font-weight: 600; }
QGroupBox { border: 1px solid #55504C; border-radius: 8px; margin-top: 12px; padding: 16px 10px 10px; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; color: #BDB4AD; }
QScrollArea { border: 0; background: transparent; }
QScrollBar:vertical { background: transparent; width: 9px; margin: 2px; }
QScrollBar::handle:vertical { background: #65605B; border-radius: 3px; min-height: 35px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QSplitter::handle { background: #202020; width: 1px; }
QProgressBar { background: #3E3935; border: 0; border-radius: 3px; height: 5px; }
QProgressBar::chunk { background: #E45B2F; border-radius: 3px; }
QTableWidget { background: #292929; alternate-background-color: #333130; border: 1px solid #514B46; gridline-color: #494440; selection-background-color: #62402E; }
QTableWidget#copyTable { border-radius: 8px; }
QTableWidget#copyTable::item { padding: 10px; border-bottom: 1px solid #44403C; }
QWidget#tableControl { background: transparent; }
QHeaderView::section { background: #403B37; padding: 10px; border: 0; border-bottom: 1px solid #5B514A; }
QToolTip { background: #191919; color: #F3F0ED; border: 1px solid #65554B; padding: 6px; }
QMenu { background: #343434; border: 1px solid #56504B; }
QMenu::item { padding: 7px 24px; }
QMenu::item:selected { background: #714029; }
)css";

// Returns the first candidate that is a folder, in the order listed. For a program in /usr/bin
// that means /usr/bin/assets, then /usr/share/tovra-vorid/assets, then /usr/Resources/assets. If
// none exists the result is still the first path, not an empty string, so callers can append to it
// without a check.
QString locate_assets() {
  // Needs the application object: without one Qt returns an empty string, and the first candidate
  // would become /assets at the root of the file system.
  const QString beside = QCoreApplication::applicationDirPath();
  // A build or a plain install keeps assets/ beside the executable; a
  // Unix-style install keeps it under share/; a macOS bundle under Resources.
  const QStringList candidates{beside + QStringLiteral("/assets"),
                               beside + QStringLiteral("/../share/tovra-vorid/assets"),
                               beside + QStringLiteral("/../Resources/assets")};
  // A plain file called assets does not count. `absolutePath` also removes the ".." steps, so the
  // style sheet gets a short, direct path.
  for (const QString& candidate : candidates)
    if (QFileInfo(candidate).isDir()) return QDir(candidate).absolutePath();
  // Missing artwork is tolerated: Qt simply draws nothing where it would go.
  return QDir(candidates.front()).absolutePath();
}

}  // namespace

// Depends on its argument alone, so it can build the sheet for any folder, even before the
// application exists. The folder is not checked; a wrong one costs the arrows and the tick, while
// colours and spacing still apply.
QString style_sheet(const QString& controls_dir) {
  QString style = QString::fromUtf16(STYLE_TEMPLATE);
  // A backslash starts an escape in a style sheet, so on Windows C:\Tovra\controls must be written
  // C:/Tovra/controls. The path lands inside quoted url("…") values, which lets it contain spaces;
  // every placeholder is replaced, giving for example url("C:/Tovra/controls/check.svg").
  style.replace(QStringLiteral("@CONTROLS@"), QDir::fromNativeSeparators(controls_dir));
  return style;
}

// The disk is searched on the first call only, so a folder that appears later goes unnoticed. The
// reference stays valid until the program exits.
const QString& assets_dir() {
  static const QString dir = locate_assets();
  return dir;
}

// Only joins the path; whether the folder exists is left to whoever opens a file in it.
const QString& BRAND() {
  static const QString dir = assets_dir() + QStringLiteral("/brand");
  return dir;
}

// The file names in the template, such as chevron-down.svg, are looked up directly in this folder,
// so they must change together.
const QString& controls_dir() {
  static const QString dir = assets_dir() + QStringLiteral("/controls");
  return dir;
}

const QString& STYLE() {
  // The first call runs the whole chain down to the folder search, so it must come after the
  // application object is created; `configure_application` does it in that order.
  static const QString style = style_sheet(controls_dir());
  return style;
}

}  // namespace tovra::app::design

#pragma once

#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QWidget;

namespace tovra::app {

namespace controls {
class ComboBox;
class SpinBox;
}  // namespace controls
namespace widgets {
class ImageWell;
}  // namespace widgets

/// The sidebar's controls: every input of a job, owned by the window's
/// widget tree. Ordered lists keep the order of the presets, artwork slots
/// and languages.
struct SidebarInputs {
  widgets::ImageWell* master = nullptr;
  QLabel* source_name = nullptr;
  /// Asset name ("product", "logo", "icons", "background") → its field.
  std::vector<std::pair<std::string, QLineEdit*>> asset_fields;
  QWidget* assets_panel = nullptr;
  QPushButton* detect_button = nullptr;
  QTextEdit* direction = nullptr;
  controls::ComboBox* mode = nullptr;
  /// Preset format key → its tile, in preset order.
  std::vector<std::pair<std::string, QPushButton*>> ratios;
  QWidget* more_panel = nullptr;
  QCheckBox* custom = nullptr;
  controls::SpinBox* width = nullptr;
  controls::SpinBox* height = nullptr;
  /// "Placements": shows or hides `placements_panel`.
  QPushButton* placements_button = nullptr;
  QWidget* placements_panel = nullptr;
  /// Placement key → its box, in catalogue order.
  std::vector<std::pair<std::string, QCheckBox*>> placements;
  /// Language code → its box, in catalogue order: the four boxes of the
  /// section, then those of the more-languages panel.
  std::vector<std::pair<std::string, QCheckBox*>> languages;
  /// "More languages": shows or hides `languages_panel`.
  QPushButton* more_languages = nullptr;
  /// A box for every catalogue language after the first four; hidden at start.
  QWidget* languages_panel = nullptr;
  QPushButton* detect_copy = nullptr;
  QPushButton* review_copy = nullptr;
  QLabel* copy_state = nullptr;
  QLabel* model_label = nullptr;
  controls::ComboBox* quality = nullptr;
  controls::ComboBox* corrections = nullptr;
  /// Formats a batch generates at once, kept in the application settings.
  controls::SpinBox* parallel = nullptr;
  /// "Read back text", kept in the application settings.
  QCheckBox* text_check = nullptr;
  /// "Now" or "Within 24 hours · half price" (the batch tier).
  controls::ComboBox* delivery = nullptr;
  QLabel* provider_note = nullptr;
  QLineEdit* output = nullptr;
};

}  // namespace tovra::app

#pragma once

#include "project/project.h"

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QTableWidget;
class QTimer;

namespace tovra::app::controls {
class ComboBox;
}

namespace tovra::app::dialogs {

/// "Review & approve copy": one table row per block of copy, with its
/// "Translate" box, its role, its source and its three translations, all
/// editable. Ends accepted only through a successful `approve`, with the
/// approved blocks in `regions`; the project itself is never touched here.
class TranslationsDialog : public QDialog {
  Q_OBJECT
public:
  TranslationsDialog(const std::vector<core::TextRegion>& regions, const std::vector<std::string>& selected_languages,
                     QWidget* parent = nullptr);

  /// Appends a row showing `region` (not a block: see `add_blank`).
  void add_row(const core::TextRegion& region);
  /// Appends an empty block, marked for translation, and its row, and
  /// scrolls to it.
  void add_blank();
  /// `control` inside a transparent "tableControl" container with cell
  /// padding, centred both ways or only vertically (then it fills the width).
  static QWidget* cell(QWidget* control, bool centered = false);
  /// Takes the table into a copy of the blocks and ends the dialog accepted,
  /// or tells, in a notice, which row lacks its source or a translation the
  /// selected languages need (or that there is no row), changing nothing.
  void approve();

  std::vector<core::TextRegion> regions;  // one per row; the approved blocks after acceptance
  std::vector<QCheckBox*> checks;         // each row's "Translate" box
  std::vector<controls::ComboBox*> roles;  // each row's role selector
  std::vector<std::string> selected_languages;
  QTableWidget* table = nullptr;

private:
  QTimer* refit_ = nullptr;  // refits row heights once after column widths change
};

}  // namespace tovra::app::dialogs

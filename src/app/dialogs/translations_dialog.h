#pragma once

#include "copy_approval.h"
#include "project/project.h"

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace tovra::app::controls {
class ComboBox;
}

namespace tovra::app::dialogs {

/// "Review & approve copy": one table row per block of copy, with its
/// "Translate" box, its role, its source and its translations, all editable:
/// Bahasa Melayu and both Chinese scripts always, then every further
/// selected language and every language a block already holds, in catalogue
/// order. Ends accepted only through a successful `approve`, with the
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

  /// "Suggest translations": asks, through `suggestions_requested`, for the
  /// translated rows with source copy in the languages shown.
  void request_suggestions();
  /// Takes the blocks of the last request back with their suggestions (one
  /// per block asked for, in order) into the cells of the shown languages
  /// that are empty now: a cell with text keeps it, and a row whose source
  /// changed since is left alone. Returns how many cells were filled.
  int add_suggestions(const std::vector<core::TextRegion>& suggested);
  /// While suggestions are asked for, "Suggest translations" waits.
  void set_suggesting(bool suggesting);

  std::vector<core::TextRegion> regions;  // one per row; the approved blocks after acceptance
  std::vector<QCheckBox*> checks;         // each row's "Translate" box
  std::vector<controls::ComboBox*> roles;  // each row's role selector
  std::vector<std::string> selected_languages;
  /// The language code of each translation column, from column 3 on.
  std::vector<std::string> translation_codes;
  QTableWidget* table = nullptr;
  QPushButton* suggest = nullptr;

Q_SIGNALS:
  /// The translated rows with source copy, read as blocks, and the languages
  /// shown; only the empty translations are asked for.
  void suggestions_requested(std::vector<tovra::core::TextRegion> regions, std::vector<std::string> languages);

private:
  int column_of(const std::string& code) const;
  /// The table as the reviewer left it, a row each.
  std::vector<services::CopyRow> rows() const;
  /// `translation_codes` after the seed's three.
  std::vector<std::string> further_codes() const;

  QTimer* refit_ = nullptr;  // refits row heights once after column widths change
  QLabel* suggestion_note_ = nullptr;
  std::vector<int> suggested_rows_;  // the row of each block of the last request
};

}  // namespace tovra::app::dialogs

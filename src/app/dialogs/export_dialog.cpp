/*
 * Gathers the export settings in one form and turns them into services::ExportOptions; it writes
 * no files. The constructor builds the widgets, connects them and then applies the starting state.
 * A change of the size choice goes through size_changed(), which enables the matching fields, and
 * a change of a folder or a ticked ad size goes to update_export_button(), which decides whether
 * Export can be pressed. After acceptance run_folder(), export_folder() and options() read the
 * widgets directly, so the dialog must still exist when they are called.
 */
#include "dialogs/export_dialog.h"

#include "controls/controls.h"
#include "design/widgets.h"
#include "notices/file_choice.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra::app::dialogs {

namespace {

// Positions in the `size` list, which must match the order of its addItem() calls. Position 0,
// "Delivered size", needs no constant: it is what remains when no other item matches.
constexpr int LONG_EDGE_ITEM = 1;
constexpr int AD_SIZES_ITEM = 2;
constexpr int CUSTOM_ITEM = 3;
constexpr int PLACEMENTS_ITEM = 4;
constexpr int AD_SIZE_COLUMNS = 4;
// Only an example for the tooltip; the field itself starts without a limit.
constexpr int DEFAULT_CAP_KB = 150;

QString size_text(imaging::Size size) { return QStringLiteral("%1 × %2").arg(size.width).arg(size.height); }

controls::SpinBox* side_box(int value, const QString& name) {
  auto* box = new controls::SpinBox();
  // The range comes before the value because a spin box clamps to its current range: with Qt's
  // standard upper limit of 99, a value of 1920 set first would end up as 99.
  box->setRange(1, services::MAX_EXPORT_SIDE);
  box->setValue(value);
  box->setSuffix(QStringLiteral(" px"));
  box->setAccessibleName(name);
  return box;
}

// A folder field with its "Choose…" button in one row.
QHBoxLayout* folder_row(QLineEdit* field, QPushButton* choose) {
  // Returned without a parent; the form takes it over when the row is added. The stretch of 1
  // gives the field all the spare width.
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  field->setFixedHeight(40);
  row->addWidget(field, 1);
  row->addWidget(choose);
  return row;
}

}  // namespace

ExportDialog::ExportDialog(const QString& proposed, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tovra Vorid · Export deliverables"));
  setMinimumWidth(600);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  layout->addWidget(design::label(QStringLiteral("Export deliverables"), QStringLiteral("sectionTitle")));
  layout->addWidget(design::label(QStringLiteral("Every delivered image of the run, in sRGB and named by format, "
                                                 "language and size. The run folder is never changed, and nothing "
                                                 "is written over an existing file."),
                                  QStringLiteral("muted"), true));

  auto* form = new QFormLayout();
  form->setSpacing(10);
  // The buddy does more than move the focus: size_changed() finds a field's caption through it.
  // For a row of several widgets `row` is what gets laid out, and `buddy` is the one that stands
  // for it.
  const auto add_row = [form](const QString& caption, QWidget* buddy, QLayout* row = nullptr) {
    QLabel* label = design::label(caption, QStringLiteral("muted"));
    label->setBuddy(buddy);
    if (row) form->addRow(label, row);
    else form->addRow(label, buddy);
  };

  run = new QLineEdit();
  run->setAccessibleName(QStringLiteral("Run folder"));
  run->setPlaceholderText(QStringLiteral("A finished run folder"));
  choose_run = design::button(QStringLiteral("Choose…"), QStringLiteral("folder"));
  choose_run->setAccessibleName(QStringLiteral("Choose the run folder"));
  add_row(QStringLiteral("Run folder"), run, folder_row(run, choose_run));

  destination = new QLineEdit();
  destination->setAccessibleName(QStringLiteral("Export folder"));
  destination->setPlaceholderText(QStringLiteral("Where the files go"));
  choose_destination = design::button(QStringLiteral("Choose…"), QStringLiteral("folder"));
  choose_destination->setAccessibleName(QStringLiteral("Choose the export folder"));
  add_row(QStringLiteral("Export to"), destination, folder_row(destination, choose_destination));

  format = new controls::ComboBox();
  format->setAccessibleName(QStringLiteral("File format"));
  // Each item carries its enum value, which options() casts back, so the formats can be reordered
  // here freely, unlike the sizes below.
  format->addItem(QStringLiteral("JPEG"), static_cast<int>(imaging::Format::jpeg));
  format->addItem(QStringLiteral("PNG"), static_cast<int>(imaging::Format::png));
  format->addItem(QStringLiteral("WebP"), static_cast<int>(imaging::Format::webp));
  add_row(QStringLiteral("Format"), format);

  size = new controls::ComboBox();
  size->setAccessibleName(QStringLiteral("Size"));
  size->addItem(QStringLiteral("Delivered size"));
  size->addItem(QStringLiteral("Long edge"));
  size->addItem(QStringLiteral("Ad sizes"));
  size->addItem(QStringLiteral("Custom size"));
  size->addItem(QStringLiteral("Placement sizes"));
  size->setItemData(PLACEMENTS_ITEM,
                    QStringLiteral("For each ad placement the run was made for, one file a language at the "
                                   "placement's size, named with its key"),
                    Qt::ToolTipRole);
  add_row(QStringLiteral("Size"), size);

  long_edge = side_box(1920, QStringLiteral("Long edge"));
  add_row(QStringLiteral("Long edge"), long_edge);

  auto* ad_grid = new QGridLayout();
  ad_grid->setHorizontalSpacing(12);
  ad_grid->setVerticalSpacing(6);
  for (std::size_t i = 0; i < AD_SIZES.size(); ++i) {
    auto* box = new QCheckBox(size_text(AD_SIZES[i]));
    // Connected before export_button exists. That works because the boxes start unticked and
    // nothing toggles them during construction.
    connect(box, &QCheckBox::toggled, this, [this] { update_export_button(); });
    // Fills the grid row by row: entry 5, 1080 × 1080, lands in row 5 / 4 = 1 and column 5 % 4 =
    // 1.
    ad_grid->addWidget(box, static_cast<int>(i) / AD_SIZE_COLUMNS, static_cast<int>(i) % AD_SIZE_COLUMNS);
    ad_sizes.push_back(box);
  }
  // The caption belongs to the first box, which stands for the whole grid when the caption is
  // enabled or greyed out.
  add_row(QStringLiteral("Ad sizes"), ad_sizes.front(), ad_grid);

  width = side_box(1080, QStringLiteral("Custom width"));
  height = side_box(1350, QStringLiteral("Custom height"));
  auto* custom = new QHBoxLayout();
  custom->setSpacing(8);
  custom->addWidget(width, 1);
  custom->addWidget(design::label(QStringLiteral("×"), QStringLiteral("muted")));
  custom->addWidget(height, 1);
  // Width and height share one caption, tied to the width.
  add_row(QStringLiteral("Custom size"), width, custom);

  all_variants = new QCheckBox(QStringLiteral("Every variant at each size"));
  all_variants->setToolTip(QStringLiteral("Otherwise each language gets one file a size, from the layout whose "
                                          "aspect ratio is nearest, so the least is cut off."));
  form->addRow(QString(), all_variants);

  max_kb = new controls::SpinBox();
  max_kb->setAccessibleName(QStringLiteral("Largest file size"));
  max_kb->setRange(0, 1'000'000);
  // Qt shows this text in place of the number at the range's minimum, so the minimum has to stay
  // 0, the value options() reads as no limit.
  max_kb->setSpecialValueText(QStringLiteral("No limit"));
  max_kb->setSuffix(QStringLiteral(" KB"));
  max_kb->setValue(0);
  max_kb->setToolTip(QStringLiteral("JPEG and WebP quality is lowered until each file fits (1 KB = 1000 bytes); "
                                    "for example %1 KB for an uploaded Google Ads image.")
                         .arg(DEFAULT_CAP_KB));
  add_row(QStringLiteral("Largest file"), max_kb);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  buttons->addStretch();
  QPushButton* cancel = design::button(QStringLiteral("Cancel"));
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  export_button = design::button(QStringLiteral("Export"), QStringLiteral("save"), true);
  export_button->setAccessibleName(QStringLiteral("Export"));
  // Enter presses Export, as long as it is enabled.
  export_button->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(export_button);
  layout->addLayout(buttons);

  connect(choose_run, &QPushButton::clicked, this, [this] {
    const QString folder = notices::choose_folder(this, QStringLiteral("Choose a run folder"), run->text());
    // An empty answer means no folder was chosen and keeps the present one. A chosen run also
    // moves the export folder, whereas typing in the run field leaves it alone.
    if (!folder.isEmpty()) set_run_folder(folder);
  });
  connect(choose_destination, &QPushButton::clicked, this, [this] {
    const QString folder =
        notices::choose_folder(this, QStringLiteral("Choose the export folder"), destination->text());
    if (!folder.isEmpty()) destination->setText(folder);
  });
  connect(run, &QLineEdit::textChanged, this, [this] { update_export_button(); });
  connect(destination, &QLineEdit::textChanged, this, [this] { update_export_button(); });
  connect(size, &QComboBox::currentIndexChanged, this, [this] { size_changed(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(export_button, &QPushButton::clicked, this, &QDialog::accept);

  if (!proposed.isEmpty()) set_run_folder(proposed);
  // The list was filled before its signal was connected, so the fields are matched to the first
  // item by hand. It has to come after the form joined the dialog's layout, or the captions would
  // not be found.
  size_changed();
  update_export_button();
}

// Replaces whatever export folder was there, typed or proposed. For "/work/runs/spring" the
// proposal is "/work/runs/Deliverables/spring". The name is what follows the last slash, so
// `folder` should come without a trailing one.
void ExportDialog::set_run_folder(const QString& folder) {
  run->setText(folder);
  const QFileInfo info(folder);
  destination->setText(QDir(info.absolutePath()).filePath(QStringLiteral("Deliverables/") + info.fileName()));
}

// Trimmed, so a field of blanks counts as empty and keeps Export disabled.
QString ExportDialog::run_folder() const { return run->text().trimmed(); }

QString ExportDialog::export_folder() const { return destination->text().trimmed(); }

// Only the fields of the chosen size item are read; values left in the others do not reach the
// result. "Delivered size" matches no branch and leaves the size options at their defaults.
services::ExportOptions ExportDialog::options() const {
  services::ExportOptions chosen;
  chosen.format = static_cast<imaging::Format>(format->currentData().toInt());
  const int item = size->currentIndex();
  if (item == LONG_EDGE_ITEM) {
    chosen.long_edge = long_edge->value();
  } else if (item == CUSTOM_ITEM) {
    chosen.sizes = {imaging::Size{width->value(), height->value()}};
  } else if (item == AD_SIZES_ITEM) {
    for (std::size_t i = 0; i < AD_SIZES.size(); ++i)
      if (ad_sizes[i]->isChecked()) chosen.sizes.push_back(AD_SIZES[i]);
  } else if (item == PLACEMENTS_ITEM) {
    chosen.placements = true;
  }
  // Counts only with explicit sizes. The box keeps its tick while disabled, so after a switch from
  // "Ad sizes" to "Long edge" it may still be ticked, but `sizes` is empty and the result is
  // false.
  chosen.all_variants = !chosen.sizes.empty() && all_variants->isChecked();
  // At 0 the option keeps its default instead of becoming a cap of 0 KB.
  if (max_kb->value() > 0) chosen.max_kb = max_kb->value();
  return chosen;
}

void ExportDialog::size_changed() {
  const int item = size->currentIndex();
  // Each field, and its caption, takes part only under its own choice.
  const auto take_part = [](QWidget* field, bool chosen) {
    field->setEnabled(chosen);
    // Captions are not kept as members, so they are searched for by buddy. A field without a
    // caption of its own is simply switched itself.
    for (QLabel* caption : field->window()->findChildren<QLabel*>())
      if (caption->buddy() == field) caption->setEnabled(chosen);
  };
  take_part(long_edge, item == LONG_EDGE_ITEM);
  // Only the first box finds a caption, and that one serves them all.
  for (QCheckBox* box : ad_sizes) take_part(box, item == AD_SIZES_ITEM);
  take_part(width, item == CUSTOM_ITEM);
  // Has no caption to switch, since the row's caption follows the width.
  height->setEnabled(item == CUSTOM_ITEM);
  all_variants->setEnabled(item == AD_SIZES_ITEM || item == CUSTOM_ITEM);
  // The size choice itself counts: moving to "Ad sizes" with nothing ticked must disable Export,
  // and moving away must enable it again.
  update_export_button();
}

// Ticks matter only under "Ad sizes". With both folders filled and no box ticked, Export is
// disabled there but enabled under "Long edge". Whether the folders exist is not checked here.
void ExportDialog::update_export_button() {
  const bool sizes_ticked = std::any_of(ad_sizes.begin(), ad_sizes.end(), [](QCheckBox* box) { return box->isChecked(); });
  export_button->setEnabled(!run_folder().isEmpty() && !export_folder().isEmpty() &&
                            (size->currentIndex() != AD_SIZES_ITEM || sizes_ticked));
}

}  // namespace tovra::app::dialogs

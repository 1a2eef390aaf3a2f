#include "dialogs/translations_dialog.h"

#include "controls/controls.h"
#include "copy_approval.h"
#include "design/widgets.h"
#include "notices/notice.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tovra::app::dialogs {

namespace {

struct TranslationColumn {
  std::string_view code;
  const char* header;
};

constexpr int SOURCE_COLUMN = 2;
constexpr int FIRST_TRANSLATION_COLUMN = 3;
// All three are always shown, whatever languages are selected.
constexpr std::array<TranslationColumn, 3> TRANSLATION_COLUMNS{{
    {"ms", "Bahasa Melayu"},
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
}};

constexpr bool columns_follow_languages() {
  for (std::size_t i = 0; i < TRANSLATION_COLUMNS.size(); ++i)
    if (TRANSLATION_COLUMNS[i].code != core::LANGUAGES[i + 1].code) return false;
  return core::LANGUAGES.size() == TRANSLATION_COLUMNS.size() + 1;
}
static_assert(columns_follow_languages(), "every target language after the master's own has its column, in order");

constexpr bool columns_follow_approval() {
  for (std::size_t i = 0; i < TRANSLATION_COLUMNS.size(); ++i)
    if (TRANSLATION_COLUMNS[i].code != services::TRANSLATION_CODES[i]) return false;
  return services::TRANSLATION_CODES.size() == TRANSLATION_COLUMNS.size();
}
static_assert(columns_follow_approval(), "the table's columns are the approval's translations, in order");

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string value_of(const QComboBox* role) { return role->currentData().toString().toStdString(); }

void apply_protection(QCheckBox* translate, const QComboBox* role) {
  const bool locked = services::is_protected_role(value_of(role));
  if (locked) translate->setChecked(false);
  translate->setEnabled(!locked);
  translate->setToolTip(locked ? QStringLiteral("Protected artwork stays in its original wording.")
                               : QStringLiteral("Include this block in translation"));
}

QTableWidgetItem* text_item(const std::string& text) {
  auto* item = new QTableWidgetItem(QString::fromStdString(text));
  item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return item;
}

// Behind a cell's control: clicks in the container's padding reach the table,
// which must not open a text editor hidden under the control.
QTableWidgetItem* inert_item() {
  auto* item = new QTableWidgetItem();
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

// The style sheet pads every copy cell by 10 on each side, but Qt wraps a
// cell's text for its size hint at the full column width and adds the
// padding afterwards: a row could come out a line short and elide its last
// line. Measures at the width the text is drawn in; editing stays Qt's own.
class PaddedTextSizes : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    constexpr int CELL_PADDING = 10;
    QStyleOptionViewItem inner(option);
    inner.rect.setWidth(std::max(0, option.rect.width() - 2 * CELL_PADDING));
    return QStyledItemDelegate::sizeHint(inner, index);
  }
};

}  // namespace

TranslationsDialog::TranslationsDialog(const std::vector<core::TextRegion>& blocks,
                                       const std::vector<std::string>& languages, QWidget* parent)
    : QDialog(parent), regions(blocks), selected_languages(languages) {
  setWindowTitle(QStringLiteral("Tovra Vorid · Review & approve copy"));
  resize(1150, 620);
  setMinimumSize(920, 480);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  layout->addWidget(design::label(QStringLiteral("Make every word intentional."), QStringLiteral("sectionTitle")));
  layout->addWidget(design::label(QStringLiteral("Review the source and translated copy. Only checked marketing "
                                                 "blocks are translated. Logos and product labels stay in their "
                                                 "original wording. Double-click a cell to edit."),
                                  QStringLiteral("muted"), true));

  table = new QTableWidget(0, FIRST_TRANSLATION_COLUMN + static_cast<int>(TRANSLATION_COLUMNS.size()));
  table->setObjectName(QStringLiteral("copyTable"));
  auto* translate_header = new QTableWidgetItem(QStringLiteral("Translate"));
  translate_header->setTextAlignment(Qt::AlignCenter);
  table->setHorizontalHeaderItem(0, translate_header);
  table->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("Role")));
  table->setHorizontalHeaderItem(SOURCE_COLUMN, new QTableWidgetItem(QStringLiteral("Source copy")));
  for (std::size_t i = 0; i < TRANSLATION_COLUMNS.size(); ++i)
    table->setHorizontalHeaderItem(FIRST_TRANSLATION_COLUMN + static_cast<int>(i),
                                   new QTableWidgetItem(QString::fromUtf8(TRANSLATION_COLUMNS[i].header)));

  QHeaderView* header = table->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Stretch);
  header->setSectionResizeMode(0, QHeaderView::Fixed);
  header->setSectionResizeMode(1, QHeaderView::Fixed);
  header->resizeSection(0, 88);
  header->resizeSection(1, 228);
  header->setFixedHeight(44);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->verticalHeader()->hide();
  table->verticalHeader()->setMinimumSectionSize(84);
  table->setSelectionBehavior(QAbstractItemView::SelectItems);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setShowGrid(false);
  table->setAlternatingRowColors(true);
  table->setWordWrap(true);
  table->setItemDelegate(new PaddedTextSizes(table));
  connect(table, &QTableWidget::itemChanged, table, &QTableView::resizeRowsToContents);
  // Wrapped text needs other heights when the stretching columns change
  // width (first layout, dialog resized); one refit per burst of changes.
  refit_ = new QTimer(this);
  refit_->setSingleShot(true);
  refit_->setInterval(0);
  connect(refit_, &QTimer::timeout, table, &QTableView::resizeRowsToContents);
  connect(header, &QHeaderView::sectionResized, refit_, qOverload<>(&QTimer::start));
  layout->addWidget(table, 1);

  for (const core::TextRegion& region : regions) add_row(region);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(12);
  QPushButton* add = design::button(QStringLiteral("Add copy block"), QStringLiteral("language"));
  connect(add, &QPushButton::clicked, this, &TranslationsDialog::add_blank);
  bottom->addWidget(add);
  bottom->addStretch();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  QPushButton* approve_button = buttons->addButton(QStringLiteral("Approve copy"), QDialogButtonBox::AcceptRole);
  approve_button->setProperty("primary", true);
  connect(buttons, &QDialogButtonBox::accepted, this, &TranslationsDialog::approve);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  bottom->addWidget(buttons);
  layout->addLayout(bottom);
}

void TranslationsDialog::add_row(const core::TextRegion& region) {
  const int row = table->rowCount();
  const QString n = QString::number(row + 1);
  table->insertRow(row);
  table->setRowHeight(row, 84);

  auto* translate = new QCheckBox();
  translate->setAccessibleName(QStringLiteral("Translate copy block %1").arg(n));
  const services::CopyRow opened = services::review_row(region);
  translate->setChecked(opened.translate);
  checks.push_back(translate);
  table->setItem(row, 0, inert_item());
  table->setCellWidget(row, 0, cell(translate, true));

  auto* role = new controls::ComboBox();
  role->setAccessibleName(QStringLiteral("Role for copy block %1").arg(n));
  for (const services::CopyRole& each : services::COPY_ROLES) role->addItem(utf8(each.title), utf8(each.value));
  role->setCurrentIndex(std::max(0, role->findData(QString::fromStdString(opened.role))));
  roles.push_back(role);
  table->setItem(row, 1, inert_item());
  table->setCellWidget(row, 1, cell(role));

  apply_protection(translate, role);
  connect(role, &QComboBox::currentIndexChanged, translate, [translate, role] { apply_protection(translate, role); });

  table->setItem(row, SOURCE_COLUMN, text_item(opened.source));
  for (std::size_t i = 0; i < opened.translations.size(); ++i)
    table->setItem(row, FIRST_TRANSLATION_COLUMN + static_cast<int>(i), text_item(opened.translations[i]));
}

void TranslationsDialog::add_blank() {
  core::TextRegion blank;
  blank.source.clear();
  blank.translate = true;
  regions.push_back(blank);
  add_row(blank);
  table->scrollToBottom();
}

QWidget* TranslationsDialog::cell(QWidget* control, bool centered) {
  auto* container = new QWidget();
  container->setObjectName(QStringLiteral("tableControl"));
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setAlignment(centered ? Qt::AlignCenter : Qt::AlignVCenter);
  layout->addWidget(control);
  return container;
}

void TranslationsDialog::approve() {
  const auto text_at = [this](int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item != nullptr ? item->text().toStdString() : std::string();
  };
  std::vector<services::CopyRow> rows;
  for (int row = 0; row < table->rowCount(); ++row) {
    services::CopyRow& edited = rows.emplace_back();
    edited.source = text_at(row, SOURCE_COLUMN);
    edited.role = value_of(roles[static_cast<std::size_t>(row)]);
    edited.translate = checks[static_cast<std::size_t>(row)]->isChecked();
    for (std::size_t i = 0; i < edited.translations.size(); ++i)
      edited.translations[i] = text_at(row, FIRST_TRANSLATION_COLUMN + static_cast<int>(i));
  }
  try {
    regions = services::approve_copy(regions, rows, selected_languages);
  } catch (const services::CopyRefusal& refusal) {
    notices::notice(this, QString::fromStdString(refusal.title()), QString::fromUtf8(refusal.what()));
    return;
  }
  accept();
}

}  // namespace tovra::app::dialogs

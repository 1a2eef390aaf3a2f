#include "dialogs/translations_dialog.h"

#include "controls/controls.h"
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

struct Role {
  const char* title;
  const char* value;
};

// The selector's order; detection may store other roles, which open as the
// first.
constexpr std::array<Role, 6> ROLES{{
    {"Headline", "headline"},
    {"Copy", "copy"},
    {"Legal", "legal"},
    {"Price", "price"},
    {"Logo", "logo"},
    {"Product text", "product_text"},
}};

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

// Logos and product labels keep their original wording.
bool is_protected(std::string_view role) { return role == "logo" || role == "product_text"; }

std::string value_of(const QComboBox* role) { return role->currentData().toString().toStdString(); }

void apply_protection(QCheckBox* translate, const QComboBox* role) {
  const bool locked = is_protected(value_of(role));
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
  translate->setChecked(region.translate && !is_protected(region.role));
  checks.push_back(translate);
  table->setItem(row, 0, inert_item());
  table->setCellWidget(row, 0, cell(translate, true));

  auto* role = new controls::ComboBox();
  role->setAccessibleName(QStringLiteral("Role for copy block %1").arg(n));
  for (const Role& each : ROLES) role->addItem(QString::fromUtf8(each.title), QString::fromUtf8(each.value));
  role->setCurrentIndex(std::max(0, role->findData(QString::fromStdString(region.role))));
  roles.push_back(role);
  table->setItem(row, 1, inert_item());
  table->setCellWidget(row, 1, cell(role));

  apply_protection(translate, role);
  connect(role, &QComboBox::currentIndexChanged, translate, [translate, role] { apply_protection(translate, role); });

  table->setItem(row, SOURCE_COLUMN, text_item(region.source));
  for (std::size_t i = 0; i < TRANSLATION_COLUMNS.size(); ++i) {
    const std::string* translation = region.translations.find(std::string(TRANSLATION_COLUMNS[i].code));
    table->setItem(row, FIRST_TRANSLATION_COLUMN + static_cast<int>(i),
                   text_item(translation != nullptr ? *translation : std::string()));
  }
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
    return item != nullptr ? item->text().trimmed().toStdString() : std::string();
  };
  const int rows = table->rowCount();
  std::vector<core::TextRegion> edited = regions;
  // A row added through `add_row` alone has no block yet: it starts from the
  // defaults, and the table supplies everything it shows.
  if (edited.size() < static_cast<std::size_t>(rows)) edited.resize(static_cast<std::size_t>(rows));

  for (int row = 0; row < rows; ++row) {
    core::TextRegion& block = edited[static_cast<std::size_t>(row)];
    block.source = text_at(row, SOURCE_COLUMN);
    block.role = value_of(roles[static_cast<std::size_t>(row)]);
    block.translate = checks[static_cast<std::size_t>(row)]->isChecked() && !is_protected(block.role);
    block.translations.clear();
    for (std::size_t i = 0; i < TRANSLATION_COLUMNS.size(); ++i)
      block.translations[std::string(TRANSLATION_COLUMNS[i].code)] =
          text_at(row, FIRST_TRANSLATION_COLUMN + static_cast<int>(i));

    bool complete = !block.source.empty();
    // Codes without a column ("en", anything unknown) need no translation.
    for (const std::string& code : selected_languages) {
      const std::string* translation = block.translations.find(code);
      if (block.translate && translation != nullptr && translation->empty()) complete = false;
    }
    if (!complete) {
      notices::notice(this, QStringLiteral("Incomplete copy"),
                      QStringLiteral("Complete source copy and selected translations in row %1.").arg(row + 1));
      return;
    }
  }
  if (rows == 0) {
    notices::notice(this, QStringLiteral("No copy to approve"),
                    QStringLiteral("Detect copy or add a copy block before approving."));
    return;
  }
  regions = std::move(edited);
  accept();
}

}  // namespace tovra::app::dialogs

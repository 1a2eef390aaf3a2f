#include "dialogs/translations_dialog.h"

#include "controls/controls.h"
#include "copy_approval.h"
#include "design/widgets.h"
#include "notices/notice.h"
#include "project/languages.h"
#include "selection.h"
#include "text/text.h"
#include "translation_suggestions.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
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
constexpr std::array<TranslationColumn, 3> SEED_COLUMNS{{
    {"ms", "Bahasa Melayu"},
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
}};

constexpr bool columns_follow_languages() {
  for (std::size_t i = 0; i < SEED_COLUMNS.size(); ++i)
    if (SEED_COLUMNS[i].code != core::LANGUAGES[i + 1].code) return false;
  return core::LANGUAGES.size() == SEED_COLUMNS.size() + 1;
}
static_assert(columns_follow_languages(), "every seed language after the master's own has its column, in order");

constexpr bool columns_follow_approval() {
  for (std::size_t i = 0; i < SEED_COLUMNS.size(); ++i)
    if (SEED_COLUMNS[i].code != services::TRANSLATION_CODES[i]) return false;
  return services::TRANSLATION_CODES.size() == SEED_COLUMNS.size();
}
static_assert(columns_follow_approval(), "the seed's columns are the approval's three translations, in order");

// The seed's three, then every further language that is selected or that
// some block holds, in catalogue order (codes the catalogue no longer lists
// last): a translation on screen is never dropped by approving.
std::vector<std::string> columns_for(const std::vector<core::TextRegion>& blocks,
                                     const std::vector<std::string>& selected) {
  std::vector<std::string> further = services::further_languages(selected);
  for (const core::TextRegion& block : blocks)
    for (const auto& [code, text] : services::review_row(block, further).further) further.push_back(code);
  std::vector<std::string> codes(services::TRANSLATION_CODES.begin(), services::TRANSLATION_CODES.end());
  for (const std::string& code : services::in_language_order(further)) codes.push_back(code);
  return codes;
}

bool right_to_left(const std::string& code) {
  const core::LanguageEntry* language = core::find_language(code);
  return language != nullptr && language->right_to_left();
}

// The seed's columns keep their own headers; a further language is headed
// by its own name, with the catalogue's English name in the tool tip.
QTableWidgetItem* header_item(const std::string& code) {
  for (const TranslationColumn& seed : SEED_COLUMNS)
    if (seed.code == code) return new QTableWidgetItem(QString::fromUtf8(seed.header));
  const core::LanguageEntry* language = core::find_language(code);
  if (language == nullptr) return new QTableWidgetItem(QString::fromStdString(code));
  auto* item = new QTableWidgetItem(QString::fromStdString(language->native));
  item->setToolTip(QString::fromStdString(language->name));
  return item;
}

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
// Cells of a right-to-left language are laid out and edited right to left.
class CopyCells : public QStyledItemDelegate {
public:
  CopyCells(std::vector<int> right_to_left_columns, QObject* parent)
      : QStyledItemDelegate(parent), right_to_left_columns_(std::move(right_to_left_columns)) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    constexpr int CELL_PADDING = 10;
    QStyleOptionViewItem inner(option);
    inner.rect.setWidth(std::max(0, option.rect.width() - 2 * CELL_PADDING));
    return QStyledItemDelegate::sizeHint(inner, index);
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (editor && right_to_left(index)) editor->setLayoutDirection(Qt::RightToLeft);
    return editor;
  }

protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // The leading edge of a right-to-left text is the right one.
    if (right_to_left(index)) option->direction = Qt::RightToLeft;
  }

private:
  bool right_to_left(const QModelIndex& index) const {
    return std::find(right_to_left_columns_.begin(), right_to_left_columns_.end(), index.column()) !=
           right_to_left_columns_.end();
  }

  std::vector<int> right_to_left_columns_;
};

}  // namespace

TranslationsDialog::TranslationsDialog(const std::vector<core::TextRegion>& blocks,
                                       const std::vector<std::string>& languages, QWidget* parent)
    : QDialog(parent), regions(blocks), selected_languages(languages), translation_codes(columns_for(blocks, languages)) {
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

  table = new QTableWidget(0, FIRST_TRANSLATION_COLUMN + static_cast<int>(translation_codes.size()));
  table->setObjectName(QStringLiteral("copyTable"));
  auto* translate_header = new QTableWidgetItem(QStringLiteral("Translate"));
  translate_header->setTextAlignment(Qt::AlignCenter);
  table->setHorizontalHeaderItem(0, translate_header);
  table->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("Role")));
  table->setHorizontalHeaderItem(SOURCE_COLUMN, new QTableWidgetItem(QStringLiteral("Source copy")));
  std::vector<int> right_to_left_columns;
  for (std::size_t i = 0; i < translation_codes.size(); ++i) {
    const int column = FIRST_TRANSLATION_COLUMN + static_cast<int>(i);
    table->setHorizontalHeaderItem(column, header_item(translation_codes[i]));
    if (right_to_left(translation_codes[i])) right_to_left_columns.push_back(column);
  }

  QHeaderView* header = table->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Stretch);
  header->setSectionResizeMode(0, QHeaderView::Fixed);
  header->setSectionResizeMode(1, QHeaderView::Fixed);
  header->resizeSection(0, 88);
  header->resizeSection(1, 228);
  if (translation_codes.size() > SEED_COLUMNS.size()) {
    // Texts stay readable however many languages there are: the columns
    // keep a working width, the dialog grows to show them as the screen
    // allows, and the table scrolls sideways for the rest.
    constexpr int LANGUAGE_COLUMN_WIDTH = 230;
    for (int column = SOURCE_COLUMN; column < table->columnCount(); ++column) {
      header->setSectionResizeMode(column, QHeaderView::Interactive);
      header->resizeSection(column, LANGUAGE_COLUMN_WIDTH);
    }
    header->setStretchLastSection(true);
    // The fixed columns, source and languages, the margins, the table's frame.
    const int wanted = 88 + 228 + LANGUAGE_COLUMN_WIDTH * (table->columnCount() - SOURCE_COLUMN) + 2 * 24 + 24;
    const QScreen* shown_on = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const int room = shown_on ? shown_on->availableGeometry().width() * 9 / 10 : wanted;
    resize(std::max(1150, std::min(wanted, room)), 620);
  }
  header->setFixedHeight(44);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->verticalHeader()->hide();
  table->verticalHeader()->setMinimumSectionSize(84);
  table->setSelectionBehavior(QAbstractItemView::SelectItems);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setShowGrid(false);
  table->setAlternatingRowColors(true);
  table->setWordWrap(true);
  table->setItemDelegate(new CopyCells(std::move(right_to_left_columns), table));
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
  suggest = design::button(QStringLiteral("Suggest translations"), QStringLiteral("spark"));
  suggest->setToolTip(QStringLiteral("Fill the empty cells of the languages shown with Gemini's suggestions; "
                                     "text already in a cell stays."));
  connect(suggest, &QPushButton::clicked, this, &TranslationsDialog::request_suggestions);
  bottom->addWidget(suggest);
  suggestion_note_ = design::label(QString(), QStringLiteral("muted"), true);
  bottom->addWidget(suggestion_note_, 1);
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
  const services::CopyRow opened = services::review_row(region, further_codes());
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
  for (const auto& [code, text] : opened.further) table->setItem(row, column_of(code), text_item(text));
}

int TranslationsDialog::column_of(const std::string& code) const {
  const auto found = std::find(translation_codes.begin(), translation_codes.end(), code);
  return FIRST_TRANSLATION_COLUMN + static_cast<int>(found - translation_codes.begin());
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

std::vector<services::CopyRow> TranslationsDialog::rows() const {
  const auto text_at = [this](int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item != nullptr ? item->text().toStdString() : std::string();
  };
  const std::vector<std::string> further = further_codes();
  std::vector<services::CopyRow> read;
  for (int row = 0; row < table->rowCount(); ++row) {
    services::CopyRow& edited = read.emplace_back();
    edited.source = text_at(row, SOURCE_COLUMN);
    edited.role = value_of(roles[static_cast<std::size_t>(row)]);
    edited.translate = checks[static_cast<std::size_t>(row)]->isChecked();
    for (std::size_t i = 0; i < edited.translations.size(); ++i)
      edited.translations[i] = text_at(row, FIRST_TRANSLATION_COLUMN + static_cast<int>(i));
    for (const std::string& code : further) edited.further.emplace_back(code, text_at(row, column_of(code)));
  }
  return read;
}

std::vector<std::string> TranslationsDialog::further_codes() const {
  return {translation_codes.begin() + static_cast<std::ptrdiff_t>(SEED_COLUMNS.size()), translation_codes.end()};
}

void TranslationsDialog::request_suggestions() {
  const std::vector<services::CopyRow> edited = rows();
  std::vector<core::TextRegion> asked;
  suggested_rows_.clear();
  for (std::size_t row = 0; row < edited.size(); ++row) {
    if (!edited[row].translate || core::trimmed(edited[row].source).empty()) continue;
    // The row read as a block, as approving it with no language required would.
    asked.push_back(services::approve_copy({regions[row]}, {edited[row]}, {}).front());
    suggested_rows_.push_back(static_cast<int>(row));
  }
  if (asked.empty()) {
    suggestion_note_->setText(QStringLiteral("Check a block with source copy to have it translated."));
    return;
  }
  Q_EMIT suggestions_requested(asked, translation_codes);
}

int TranslationsDialog::add_suggestions(const std::vector<core::TextRegion>& suggested) {
  int filled = 0;
  for (std::size_t k = 0; k < std::min(suggested.size(), suggested_rows_.size()); ++k) {
    const int row = suggested_rows_[k];
    // A suggestion for words the reviewer has since changed is no longer one.
    if (row >= table->rowCount() ||
        core::trimmed(table->item(row, SOURCE_COLUMN)->text().toStdString()) != core::trimmed(suggested[k].source))
      continue;
    for (const std::string& code : translation_codes) {
      QTableWidgetItem* cell = table->item(row, column_of(code));
      const std::string* offered = suggested[k].translations.find(code);
      if (cell == nullptr || !cell->text().trimmed().isEmpty() || offered == nullptr || core::trimmed(*offered).empty())
        continue;
      cell->setText(QString::fromStdString(core::trimmed(*offered)));
      ++filled;
    }
  }
  suggestion_note_->setText(filled > 0 ? QStringLiteral("Suggested %1 translations. Check each before approving.")
                                             .arg(filled)
                                       : QStringLiteral("No suggestion for the empty cells."));
  return filled;
}

void TranslationsDialog::set_suggesting(bool suggesting) {
  const QString asking = QStringLiteral("Asking Gemini for translations…");
  suggest->setEnabled(!suggesting);
  // A request that failed leaves no promise behind; the window tells why.
  if (suggesting)
    suggestion_note_->setText(asking);
  else if (suggestion_note_->text() == asking)
    suggestion_note_->clear();
}

void TranslationsDialog::approve() {
  try {
    regions = services::approve_copy(regions, rows(), selected_languages);
  } catch (const services::CopyRefusal& refusal) {
    notices::notice(this, QString::fromStdString(refusal.title()), QString::fromUtf8(refusal.what()));
    return;
  }
  accept();
}

}  // namespace tovra::app::dialogs

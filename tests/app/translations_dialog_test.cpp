/*
 * Exercises the dialog in which detected copy is given a role, ticked for translation, edited in a
 * table and approved. Blocks go in as text regions; edits stay in the table's widgets until
 * approval writes them back to the dialog's regions, and a refusal or a cancel leaves those as
 * they were. Refusals are read from a recorder that answers every notice, so no message box stops
 * a test. Controls are found by their accessible names, which count rows from 1, while table and
 * region indices count from 0.
 */
#include "dialogs/translations_dialog.h"

#include "notice_recorder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <string>
#include <vector>

using tovra::app::dialogs::TranslationsDialog;
using tovra::app::testing::NoticeRecorder;
using tovra::core::TextRegion;

namespace {

// Translation columns start at index 3, so a code's column is 3 plus its place in the dialog's
// list of codes: "zh-TW" is third and lands on 3 + 2 = 5.
constexpr int MS = 3;
constexpr int ZH_CN = 4;
constexpr int ZH_TW = 5;

const QString PROTECTED_TIP = QStringLiteral("Protected artwork stays in its original wording.");
const QString TRANSLATE_TIP = QStringLiteral("Include this block in translation");

TextRegion block(const std::string& source, const std::string& role = "copy", bool translate = true) {
  TextRegion region;
  region.source = source;
  region.role = role;
  region.translate = translate;
  return region;
}

// The row number is the one the user sees, so the block at index 1 is reported as row 2.
QString incomplete(int n) {
  return QStringLiteral("Complete source copy and selected translations in row %1.").arg(n);
}

// The cell's item must already exist. Setting its text goes through the same change signal as an
// edit, which is what makes row heights follow.
void set_cell(TranslationsDialog& dialog, int row, int column, const QString& text) {
  dialog.table->item(row, column)->setText(text);
}

// Returns null when no box has that name, so a test that is unsure of the row checks the pointer
// before using it.
QCheckBox* translate_box(const TranslationsDialog& dialog, int n) {
  for (QCheckBox* each : dialog.findChildren<QCheckBox*>())
    if (each->accessibleName() == QStringLiteral("Translate copy block %1").arg(n)) return each;
  return nullptr;
}

QComboBox* role_box(const TranslationsDialog& dialog, int n) {
  for (QComboBox* each : dialog.findChildren<QComboBox*>())
    if (each->accessibleName() == QStringLiteral("Role for copy block %1").arg(n)) return each;
  return nullptr;
}

void choose_role(const TranslationsDialog& dialog, int n, const QString& title) {
  // Choosing by title runs the dialog's own handling of a role change. An unknown title would give
  // index -1 and clear the choice.
  QComboBox* role = role_box(dialog, n);
  role->setCurrentIndex(role->findText(title));
}

// The height a row's content asks for at the current column widths.
int fitted_height(const QAbstractItemView* view, int row) { return view->sizeHintForRow(row); }

class TranslationsDialogTest : public ::testing::Test {
protected:
  // Being a fixture member, the recorder is in place before a test builds its dialog and outlives
  // it.
  NoticeRecorder notices;
};

}  // namespace

TEST_F(TranslationsDialogTest, ProtectedBlocksOpenLockedAndAreApprovedUntranslated) {
  // Both blocks arrive with translate set, so the unticked boxes come from the roles alone.
  TranslationsDialog dialog({block("ACME", "logo"), block("Net 200 ml", "product_text")}, {"en", "ms", "zh-TW"});
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    QCheckBox* box = translate_box(dialog, n);
    ASSERT_NE(box, nullptr);
    // The dialog's own list must hold the same boxes in row order, with n - 1 turning a row number
    // into an index.
    EXPECT_EQ(box, dialog.checks.at(static_cast<std::size_t>(n - 1)));
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->toolTip(), PROTECTED_TIP);
  }

  dialog.approve();
  EXPECT_TRUE(notices.shown.empty()) << "empty translation cells do not matter for protected blocks";
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // Approval writes the enforced value back: the regions went in as true and come out false.
  EXPECT_FALSE(dialog.regions.at(0).translate);
  EXPECT_EQ(dialog.regions.at(0).role, "logo");
  EXPECT_FALSE(dialog.regions.at(1).translate);
  EXPECT_EQ(dialog.regions.at(1).role, "product_text");
}

TEST_F(TranslationsDialogTest, AnUnknownRoleOpensAsHeadlineAndIsApprovedAsHeadline) {
  TranslationsDialog dialog({block("Big sale", "tagline")}, {"en"});
  ASSERT_NE(role_box(dialog, 1), nullptr);
  // "tagline" is not a role on offer. The block still opens with a usable choice, and approving
  // replaces the stored role for good.
  EXPECT_EQ(role_box(dialog, 1)->currentText(), QStringLiteral("Headline"));
  dialog.approve();
  EXPECT_EQ(dialog.regions.at(0).role, "headline");
}

TEST_F(TranslationsDialogTest, LeavingAProtectedRoleEnablesTheBoxButLeavesItUnchecked) {
  TranslationsDialog dialog({block("ACME", "logo")}, {"en"});
  QCheckBox* box = translate_box(dialog, 1);
  choose_role(dialog, 1, QStringLiteral("Copy"));
  // Leaving the protected role unlocks the box but does not tick it: translating former artwork
  // takes a deliberate choice.
  EXPECT_TRUE(box->isEnabled());
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(box->toolTip(), TRANSLATE_TIP);

  // Ticked by hand first, to show that returning to a protected role takes the tick away as well
  // as locking the box.
  box->setChecked(true);
  choose_role(dialog, 1, QStringLiteral("Product text"));
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(box->isEnabled());
  EXPECT_EQ(box->toolTip(), PROTECTED_TIP);
}

// Row 1 is complete in every language; row 2's Bahasa Melayu and 繁體中文
// cells hold only blanks.
TEST_F(TranslationsDialogTest, ApprovalNeedsTheSelectedTranslationsOfCheckedRowsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    bool row_2_checked;
    bool accepted;
  };
  // Row 2 is refused only when its box is ticked and a selected language's cell is blank. With
  // "ms" selected and the box ticked that is so; with "en" alone, or the box unticked, the same
  // blanks pass.
  const Case cases[] = {
      {"only the master's language", {"en"}, true, true},
      {"Malay selected, row 2 checked", {"en", "ms"}, true, false},
      {"Malay selected, row 2 unchecked", {"en", "ms"}, false, true},
      {"Traditional Chinese selected, row 2 unchecked", {"zh-TW"}, false, true},
      {"Simplified Chinese selected, its cell filled", {"en", "zh-CN"}, true, true},
  };
  for (const Case& approval : cases) {
    SCOPED_TRACE(approval.name);
    // The recorder lives as long as the test, so an earlier case's notice has to go before the
    // next one is checked.
    notices.shown.clear();
    TextRegion first = block("Big sale");
    first.translations["ms"] = "Jualan besar";
    first.translations["zh-CN"] = "大减价";
    first.translations["zh-TW"] = "大減價";
    // The surrounding blanks and the line break are there to be trimmed on approval.
    TextRegion second = block("  Today only \n", "copy", approval.row_2_checked);
    // French is held by the block but selected in none of the cases, so it tests that approving
    // does not drop a language nobody asked for.
    second.translations["fr"] = "Aujourd'hui seulement";
    second.translations["zh-CN"] = "仅限今天";
    // The box and the bold flag have no place in the expected edits; they are set to non-default
    // values so that losing them would be noticed.
    second.box = {0.2, 0.5, 0.6, 0.1};
    second.bold = true;
    const std::vector<TextRegion> opened{first, second};
    TranslationsDialog dialog(opened, approval.languages);
    set_cell(dialog, 1, MS, QStringLiteral(" \t "));
    // U+3000 is the full-width space that Chinese input produces. It has to count as blank just
    // like the space and tab above.
    set_cell(dialog, 1, ZH_TW, QStringLiteral("\u3000"));
    dialog.approve();

    if (!approval.accepted) {
      EXPECT_EQ(notices.shown,
                (std::vector<NoticeRecorder::Shown>{{QStringLiteral("Incomplete copy"), incomplete(2)}}));
      EXPECT_NE(dialog.result(), QDialog::Accepted);
      // A refusal writes nothing back, not even the trimmed source text.
      EXPECT_EQ(dialog.regions, opened);
      continue;
    }
    EXPECT_TRUE(notices.shown.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(dialog.regions.size(), 2u);
    TextRegion expected = second;
    expected.source = "Today only";
    // The expected map is rebuilt in full because approving stores every column's code, with blank
    // cells as empty strings instead of missing keys.
    expected.translations.clear();
    expected.translations["ms"] = "";
    expected.translations["zh-CN"] = "仅限今天";
    expected.translations["zh-TW"] = "";
    expected.translations["fr"] = "Aujourd'hui seulement";
    EXPECT_EQ(dialog.regions[1], expected) << "trimmed text, the three codes and the French it held, other fields kept";
    TextRegion first_expected = first;
    first_expected.translations["fr"] = "";  // French has a column: row 2 holds it
    EXPECT_EQ(dialog.regions[0], first_expected);
  }
}

// Further languages: a column for each selected one and each one a block
// already holds, in catalogue order after the seed's three; a code the
// catalogue does not list keeps its column too, so approving drops nothing.
TEST_F(TranslationsDialogTest, FurtherLanguagesHaveColumnsInCatalogueOrderAndArabicRunsRightToLeft) {
  // French is in the catalogue and "sw" is not, and neither is selected: each earns its column
  // only by being held here.
  TextRegion held = block("Fresh every day");
  held.translations["fr"] = "Frais chaque jour";
  held.translations["sw"] = "Safi kila siku";
  TranslationsDialog dialog({held}, {"en", "ar", "th"});
  // The seed's three come first, selected or not. Thai, Arabic and French follow in catalogue
  // order, though "ar" was passed before "th", and the unlisted "sw" comes last.
  EXPECT_EQ(dialog.translation_codes, (std::vector<std::string>{"ms", "zh-CN", "zh-TW", "th", "ar", "fr", "sw"}));
  // Three leading columns and seven codes make ten, so Thai is column 6, Arabic 7, French 8 and
  // "sw" 9.
  ASSERT_EQ(dialog.table->columnCount(), 10);
  const auto header = [&](int column) { return dialog.table->horizontalHeaderItem(column); };
  EXPECT_EQ(header(ZH_TW)->text(), QStringLiteral("繁體中文"));
  EXPECT_EQ(header(6)->text(), QStringLiteral("ภาษาไทย"));
  EXPECT_EQ(header(6)->toolTip(), QStringLiteral("Thai"));
  EXPECT_EQ(header(7)->text(), QStringLiteral("العربية"));
  // Without a catalogue entry there is no native name to show, so the header is the bare code.
  EXPECT_EQ(header(9)->text(), QStringLiteral("sw"));
  EXPECT_EQ(dialog.table->item(0, 8)->text(), QStringLiteral("Frais chaque jour"));

  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // Opens the cell's editor, reads its direction and closes it with Escape, so the cell keeps its
  // text. If no editor took the focus, the result is LayoutDirectionAuto, which matches neither
  // expectation.
  const auto editor_direction = [&](int column) {
    dialog.table->editItem(dialog.table->item(0, column));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    const Qt::LayoutDirection direction = editor ? editor->layoutDirection() : Qt::LayoutDirectionAuto;
    if (editor) QTest::keyClick(editor, Qt::Key_Escape);
    return direction;
  };
  EXPECT_EQ(editor_direction(7), Qt::RightToLeft);
  EXPECT_EQ(editor_direction(6), Qt::LeftToRight);

  // Thai is selected, so its empty cell refuses approval; filled, every
  // shown language is kept.
  dialog.approve();
  // Arabic is selected and empty as well, yet there is a single notice, naming the row and not
  // each cell.
  EXPECT_EQ(notices.shown, (std::vector<NoticeRecorder::Shown>{{QStringLiteral("Incomplete copy"), incomplete(1)}}));
  set_cell(dialog, 0, 6, QStringLiteral("สดใหม่ทุกวัน"));
  set_cell(dialog, 0, 7, QStringLiteral("طازج كل يوم"));
  dialog.approve();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  const TextRegion& approved = dialog.regions.at(0);
  EXPECT_EQ(approved.translations.at("th"), "สดใหม่ทุกวัน");
  EXPECT_EQ(approved.translations.at("ar"), "طازج كل يوم");
  EXPECT_EQ(approved.translations.at("fr"), "Frais chaque jour");
  // Neither French nor "sw" was edited or selected, and both come through approval unchanged.
  EXPECT_EQ(approved.translations.at("sw"), "Safi kila siku");
}

TEST_F(TranslationsDialogTest, AddedBlockIsCheckedAndMustBeFilledBeforeApproval) {
  TranslationsDialog dialog({block("Big sale")}, {"en"});
  QPushButton* add = nullptr;
  for (QPushButton* each : dialog.findChildren<QPushButton*>())
    if (each->text() == QStringLiteral("Add copy block")) add = each;
  ASSERT_NE(add, nullptr);
  add->click();

  ASSERT_EQ(dialog.table->rowCount(), 2);
  ASSERT_EQ(dialog.regions.size(), 2u);
  // The new block is in the regions at once, not just in the table, so the row and region counts
  // stay equal.
  EXPECT_EQ(dialog.regions[1].source, "");
  EXPECT_TRUE(dialog.regions[1].translate);
  EXPECT_TRUE(translate_box(dialog, 2)->isChecked());
  EXPECT_TRUE(translate_box(dialog, 2)->isEnabled());
  EXPECT_EQ(role_box(dialog, 2)->currentText(), QStringLiteral("Copy"));
  // 84 is the minimum row height, which an empty row must have as well.
  EXPECT_GE(dialog.table->rowHeight(1), 84);

  // The first row is complete, so the refusal names row 2. No translation is selected, which
  // leaves the new block's empty source as the reason.
  dialog.approve();
  EXPECT_EQ(notices.shown, (std::vector<NoticeRecorder::Shown>{{QStringLiteral("Incomplete copy"), incomplete(2)}}));
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST_F(TranslationsDialogTest, AnEmptyTableIsNotApproved) {
  TranslationsDialog dialog({}, {"en", "ms"});
  // With no rows there is none to report as incomplete, so this needs its own notice; approving
  // nothing is not treated as success.
  dialog.approve();
  EXPECT_EQ(notices.shown,
            (std::vector<NoticeRecorder::Shown>{
                {QStringLiteral("No copy to approve"), QStringLiteral("Detect copy or add a copy block before approving.")}}));
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST_F(TranslationsDialogTest, CancelAfterEditsLeavesTheBlocksAsOpened) {
  const std::vector<TextRegion> opened{block("Big sale"), block("ACME", "logo")};
  TranslationsDialog dialog(opened, {"en", "ms"});
  // One edit of each kind, a cell text and a role, so that both are shown to stay out of the
  // regions.
  set_cell(dialog, 0, MS, QStringLiteral("Jualan besar"));
  choose_role(dialog, 2, QStringLiteral("Copy"));
  // The real button is clicked, so its connection to the dialog's rejection is tested too.
  dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();

  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(notices.shown.empty());
  EXPECT_EQ(dialog.regions, opened);
}

TEST_F(TranslationsDialogTest, ChineseAndMalayTextIsEditedThroughTheCellEditorAndInputMethods) {
  TextRegion region = block("Jimat sehingga 50%");
  region.translations["zh-CN"] = "立省一半";
  TranslationsDialog dialog({region}, {"en", "ms", "zh-CN", "zh-TW"});
  // The cell editor is found through the keyboard focus, so the window must be on screen before
  // any edit.
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.table->item(0, ZH_CN)->text(), QStringLiteral("立省一半"));

  // Opens a cell, replaces its text by way of `type` and commits with Return. An assertion that
  // fails here leaves this lambda, not the whole test.
  const auto edit = [&](int column, const auto& type) {
    QTableWidgetItem* item = dialog.table->item(0, column);
    dialog.table->setCurrentItem(item);
    dialog.table->editItem(item);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    // Selecting everything makes the input replace the old text; otherwise the new Chinese would
    // be added to "立省一半".
    editor->selectAll();
    type(editor);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();  // the delegate commits on the next turn of the loop
  };
  edit(MS, [](QWidget* editor) { QTest::keyClicks(editor, QStringLiteral("Jimat sehingga 50% hari ini")); });
  // As an input method delivers composed Chinese: preedit first, then commit.
  const auto compose = [](const QString& commit) {
    // The text is copied into the returned lambda, because the argument is gone by the time the
    // editor calls for it.
    return [commit](QWidget* editor) {
      QInputMethodEvent preedit(QStringLiteral("sheng"), {});
      // The composition text is provisional. The commit must replace it, so "sheng" may not appear
      // in the approved translation.
      QApplication::sendEvent(editor, &preedit);
      QInputMethodEvent committed;
      committed.setCommitString(commit);
      QApplication::sendEvent(editor, &committed);
    };
  };
  edit(ZH_CN, compose(QStringLiteral("今天省一半")));
  edit(ZH_TW, compose(QStringLiteral("今天省一半，僅限門市")));

  dialog.approve();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  const TextRegion& approved = dialog.regions.at(0);
  // The source column was not touched, so its text passes through unchanged beside the three
  // edited ones.
  EXPECT_EQ(approved.source, "Jimat sehingga 50%");
  EXPECT_EQ(approved.translations.at("ms"), "Jimat sehingga 50% hari ini");
  EXPECT_EQ(approved.translations.at("zh-CN"), "今天省一半");
  EXPECT_EQ(approved.translations.at("zh-TW"), "今天省一半，僅限門市");
}

TEST_F(TranslationsDialogTest, RowsGrowToTheirWrappedText) {
  const std::string long_text =
      "Nikmati diskaun istimewa untuk semua produk penjagaan kulit sepanjang bulan ini di semua cawangan kami "
      "di seluruh negara, tertakluk kepada terma dan syarat yang dinyatakan di kaunter.";
  // One long and two short rows: the first must grow, the second must stay at the minimum, and the
  // third is rewritten below.
  TranslationsDialog dialog({block(long_text), block("Big sale"), block("Today only")}, {"en"});
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // Column widths settle when the window is laid out, so pending events are handled before any
  // height is read.
  QCoreApplication::processEvents();
  QTableWidget* table = dialog.table;
  // Fitted to the columns as shown, not as they were before the first layout.
  EXPECT_GT(table->rowHeight(0), 84);
  // Equality rules out a row that is merely tall enough: the height must be what the content asks
  // for at the present widths.
  EXPECT_EQ(table->rowHeight(0), fitted_height(table, 0));
  EXPECT_EQ(table->rowHeight(1), 84) << "short rows keep the minimum height";

  // Text of every shape fits inside the cell's padding (10 on each side),
  // so no line is cut off, wherever the line breaks fall.
  const QFontMetrics metrics(table->font());
  // The padding is taken off both sides first, so a column 200 wide would leave 180 for text.
  const int text_width = table->columnWidth(ZH_CN) - 2 * 10;
  // Word lengths from 2 to 9 and counts from 12 to 40 in steps of 2 make 8 × 15 = 120 texts, which
  // moves the line breaks across the whole width.
  for (int letters = 2; letters <= 9; ++letters) {
    for (int words = 12; words <= 40; words += 2) {
      const QString typed = QStringList(words, QString(letters, QLatin1Char('m'))).join(QLatin1Char(' '));
      set_cell(dialog, 2, ZH_CN, typed);
      // Measured separately with the table's font; the rectangle's great height lets the text wrap
      // freely without a limit on its lines.
      const int wrapped = metrics.boundingRect(QRect(0, 0, text_width, 100000), Qt::TextWordWrap, typed).height();
      // The height is read right after the text is set, with no events handled between, so the row
      // has to be refitted during the change itself.
      ASSERT_GE(table->rowHeight(2), wrapped + 2 * 10) << letters << " letters, " << words << " words";
    }
  }
  set_cell(dialog, 2, ZH_CN, QString::fromStdString(long_text + " " + long_text));
  // Twice the long text must exceed the first row, so a height is not capped at what the first
  // layout needed.
  EXPECT_GT(table->rowHeight(2), table->rowHeight(0));
}

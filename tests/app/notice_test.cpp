/*
 * Shows notice dialogs and answers them by keyboard, then checks which button was taken as the
 * default and which code the dialog ended with. Tests build a dialog from a set of standard
 * buttons and an optional default, read the buttons back in screen order and send keys through one
 * helper. The buttons' order comes from their laid-out positions, so a dialog has to be shown
 * before its order means anything.
 */
#include "notices/notice.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <vector>

using tovra::app::notices::NoticeDialog;

namespace {

std::vector<QPushButton*> buttons_of(const QDialog& dialog) {
  std::vector<QPushButton*> found;
  for (QPushButton* candidate : dialog.findChildren<QPushButton*>()) found.push_back(candidate);
  // Child order need not be screen order, so the buttons are sorted by their left edge.
  std::sort(found.begin(), found.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  return found;
}

QStringList captions(const std::vector<QPushButton*>& buttons) {
  QStringList result;
  for (QPushButton* each : buttons) result << each->text();
  return result;
}

/// Shows the dialog as a user would meet it and presses `key` on whatever
/// has the focus (or on `focus` when given).
void press(NoticeDialog& dialog, Qt::Key key, QWidget* focus = nullptr) {
  // A test may have shown the dialog already; otherwise it is shown here, because focus and keys
  // need a window on screen. A failed wait leaves this helper alone, and the calling test goes on.
  if (!dialog.isVisible()) {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  if (focus != nullptr) focus->setFocus();
  // With no focus widget, as in a dialog without buttons, the key goes to the dialog itself.
  QWidget* target = dialog.focusWidget() != nullptr ? dialog.focusWidget() : &dialog;
  QTest::keyClick(target, key);
}

}  // namespace

TEST(Notice, SaveDiscardCancelInOrderWithSaveAsOrangeDefault) {
  NoticeDialog dialog(nullptr, QStringLiteral("Unsaved changes"), QStringLiteral("Save a copy first?"),
                      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const auto buttons = buttons_of(dialog);
  EXPECT_EQ(captions(buttons),
            (QStringList{QStringLiteral("Don't save"), QStringLiteral("Cancel"), QStringLiteral("Save a copy")}));
  ASSERT_EQ(buttons.size(), 3u);
  for (QPushButton* each : buttons) {
    // The default is expected rightmost, so the last of the sorted buttons must be the one that is
    // both primary and default.
    const bool is_save = each == buttons.back();
    EXPECT_EQ(each->property("primary").toBool(), is_save) << each->text().toStdString();
    EXPECT_EQ(each->isDefault(), is_save) << each->text().toStdString();
  }
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tovra Vorid · Unsaved changes"));
  EXPECT_EQ(dialog.width(), 540);
}

TEST(Notice, ReturnAnswersTheDefaultEvenWithFocusOnAnotherButton) {
  NoticeDialog dialog(nullptr, QStringLiteral("Unsaved changes"), QStringLiteral("Save a copy first?"),
                      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // The leftmost button, "Don't save", gets the focus. Qt would normally let a focused button take
  // Return, so this shows that Save still wins.
  press(dialog, Qt::Key_Return, buttons_of(dialog).front());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QMessageBox::Save);
}

TEST(Notice, DefaultButtonsAnswerOkOnReturnAndCancelOnEscape) {
  {
    NoticeDialog dialog(nullptr, QStringLiteral("Needs attention"), QStringLiteral("Something happened."));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const auto buttons = buttons_of(dialog);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons.front()->text(), QStringLiteral("OK"));
    EXPECT_TRUE(buttons.front()->property("primary").toBool());
    press(dialog, Qt::Key_Return);
    // 1024 is the value of QMessageBox::Ok: the dialog's result is the button's code, not Accepted
    // or Rejected.
    EXPECT_EQ(dialog.result(), 1024);
  }
  {
    NoticeDialog dialog(nullptr, QStringLiteral("Needs attention"), QStringLiteral("Something happened."));
    press(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    // 4194304 is QMessageBox::Cancel, given by Escape although the dialog has no Cancel button.
    EXPECT_EQ(dialog.result(), 4194304);
  }
}

TEST(Notice, DefaultOutsideTheButtonsMakesNoDefault) {
  // Save is asked for as default but is not among OK and Cancel, so neither button may be promoted
  // in its place.
  NoticeDialog dialog(nullptr, QStringLiteral("Title"), QStringLiteral("Text"), QMessageBox::Ok | QMessageBox::Cancel,
                      QMessageBox::Save);
  press(dialog, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible()) << "Return has no default to press";
  for (QPushButton* each : buttons_of(dialog)) {
    EXPECT_FALSE(each->property("primary").toBool());
    EXPECT_FALSE(each->isDefault());
  }
}

TEST(Notice, WithoutKnownButtonsOnlyEscapeEndsIt) {
  // Retry and Ignore get no button here, and naming Retry as default does not create one.
  NoticeDialog dialog(nullptr, QStringLiteral("Title"), QStringLiteral("Text"),
                      QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Retry);
  EXPECT_TRUE(buttons_of(dialog).empty());
  press(dialog, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  press(dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QMessageBox::Cancel);
}

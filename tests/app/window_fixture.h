/*
 * Runs the window with scripted answers in place of the outside world. SetUp clears the stored
 * settings and registers the key store and the file, notice and desktop responders; TearDown lets
 * a running job finish, destroys the window and then unregisters them. Tests fill the answer
 * queues before the action that asks, and read what was asked or shown from the recorded lists.
 * The window is opened separately, which leaves room to change the key store first.
 */
#pragma once

// The real main window on the offscreen platform, with the user's answers
// (file dialogs, notices, the desktop, the keychain) played by the test.

#include "dialogs/key_store.h"
#include "notices/file_choice.h"
#include "notices/notice.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"
#include "widgets/result_card.h"
#include "window/adapt_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QTest>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::test {

/// A keychain held in memory; `refuse` makes every call fail.
class MemoryKeyStore : public app::dialogs::KeyStore {
public:
  std::map<std::string, std::string> entries;
  bool refuse = false;

  std::optional<std::string> read(std::string_view account) override {
    fail_if_refusing();
    const auto it = entries.find(std::string(account));
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  void write(std::string_view account, const std::string& secret) override {
    fail_if_refusing();
    entries[std::string(account)] = secret;
  }
  void remove(std::string_view account) override {
    fail_if_refusing();
    entries.erase(std::string(account));
  }

private:
  void fail_if_refusing() const {
    if (refuse) throw keychain::KeychainError("The keychain refused.");
  }
};

struct ShownNotice {
  QString title;
  QString text;
};

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    QSettings(QString::fromUtf8(app::SETTINGS_ORGANISATION), QString::fromUtf8(app::SETTINGS_APPLICATION)).clear();
    app::dialogs::set_key_store(&store);
    app::notices::set_file_responder([this](app::notices::FileChoice, const QString& title) {
      file_titles.push_back(title);
      // An unanswered file question returns a null string, which is also what Qt's file dialogs
      // return when the user cancels.
      if (file_answers.empty()) return QString();
      const QString answer = file_answers.front();
      file_answers.pop_front();
      return answer;
    });
    app::notices::set_notice_responder(
        [this](const QString& title, const QString& text, app::notices::Buttons, app::notices::Code) {
          notices.push_back({title, text});
          // With no answer queued a notice counts as confirmed, so a test queues one only where
          // another button matters.
          if (notice_answers.empty()) return int(QMessageBox::Ok);
          const int answer = notice_answers.front();
          notice_answers.pop_front();
          return answer;
        });
    app::notices::set_desktop_responder([this](const QUrl& url) { opened.push_back(url); });
  }

  void TearDown() override {
    if (window) {
      // A job still running finishes before the window goes.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !window->is_busy(); }, 240000));
      // The window goes while the responders are still registered, so a question asked during its
      // destruction would still be answered here.
      window.reset();
    }
    app::notices::set_file_responder(nullptr);
    app::notices::set_notice_responder(nullptr);
    app::notices::set_desktop_responder(nullptr);
    app::dialogs::set_key_store(nullptr);
  }

  app::AdaptWindow& open_window() {
    // The new window is built before the assignment frees an old one; a test that reopens the
    // window resets it first, so the two don't overlap.
    window = std::make_unique<app::AdaptWindow>();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return *window;
  }

  /// The status line's text.
  QString status() const { return window->status_text(); }

  // Waiting runs the event loop, so the window keeps working meanwhile. A timeout returns false.
  bool wait_idle(int milliseconds = 240000) {
    return QTest::qWaitFor([&] { return !window->is_busy(); }, milliseconds);
  }

  // Null when the gallery has no such card, so a caller that dereferences the result relies on
  // that variant being selected.
  app::widgets::ResultCard* card(const std::string& format, const std::string& language) const {
    for (const auto& [identity, each] : window->gallery_view().cards)
      if (identity.format == format && identity.language == language) return each;
    return nullptr;
  }

  MemoryKeyStore store;
  TempFolder dir;
  std::unique_ptr<app::AdaptWindow> window;
  std::deque<QString> file_answers;
  std::vector<QString> file_titles;
  std::deque<int> notice_answers;
  std::vector<ShownNotice> notices;
  std::vector<QUrl> opened;
};

}  // namespace tovra::test

#include "dialogs/credentials_dialog.h"

#include "dialogs/key_store.h"
#include "notice_recorder.h"
#include "notices/file_choice.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <map>
#include <optional>
#include <string>

using namespace tovra::app::dialogs;
using tovra::app::testing::NoticeRecorder;
using tovra::keychain::KeychainError;

namespace {

/// A keychain in memory that can be told to refuse.
class FakeKeyStore : public KeyStore {
public:
  std::optional<std::string> read(std::string_view account) override {
    ++calls;
    if (refuse_reads) throw KeychainError("The keychain is locked.");
    const auto found = entries.find(std::string(account));
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view account, const std::string& secret) override {
    ++calls;
    if (refuse_writes) throw KeychainError("The keychain refused.");
    entries[std::string(account)] = secret;
  }
  void remove(std::string_view account) override {
    ++calls;
    entries.erase(std::string(account));
  }

  std::map<std::string, std::string> entries;
  bool refuse_reads = false;
  bool refuse_writes = false;
  int calls = 0;
};

class CredentialsDialogTest : public ::testing::Test {
protected:
  void SetUp() override { set_key_store(&store); }
  void TearDown() override { set_key_store(nullptr); }

  static QLineEdit* key_field(const CredentialsDialog& dialog) {
    return dialog.findChild<QLineEdit*>(QStringLiteral("geminiKey"));
  }
  static QCheckBox* keychain_box(const CredentialsDialog& dialog) {
    return dialog.findChild<QCheckBox*>(QStringLiteral("saveInKeychain"));
  }
  static void press(const CredentialsDialog& dialog, QDialogButtonBox::StandardButton which) {
    dialog.findChild<QDialogButtonBox*>()->button(which)->click();
  }

  FakeKeyStore store;
  NoticeRecorder notices;
};

const QString SESSION_TEXT = QStringLiteral(
    "Keychain is unavailable. Your keys will work for this session. Any previously saved keys may still remain in "
    "Keychain.");

}  // namespace

TEST_F(CredentialsDialogTest, AnAbsentEmptyOrUnreadableEntryLoadsAsNoKey) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    bool refuse_reads;
  };
  for (const Case& start : {Case{"no entry", {}, false}, Case{"empty secret", {{"gemini", ""}}, false},
                            Case{"locked keychain", {{"gemini", "stored"}}, true}}) {
    SCOPED_TRACE(start.name);
    store.entries = start.entries;
    store.refuse_reads = start.refuse_reads;
    const Credentials loaded = load_credentials();
    EXPECT_EQ(loaded, (Credentials{{"gemini", ""}}));

    CredentialsDialog dialog(loaded);
    EXPECT_EQ(key_field(dialog)->text(), QString());
    EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", ""}}));
  }
  EXPECT_TRUE(notices.shown.empty()) << "reading at start-up reports nothing";

  store.refuse_reads = false;
  store.entries = {{"gemini", "stored-key"}};
  EXPECT_EQ(load_credentials(), (Credentials{{"gemini", "stored-key"}}));
}

TEST_F(CredentialsDialogTest, TheKeyIsMaskedAndFoundByItsAccessibleName) {
  CredentialsDialog dialog(Credentials{{"gemini", "AIza-secret"}, {"other", "ignored"}});
  EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", "AIza-secret"}}));
  QLineEdit* field = key_field(dialog);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->accessibleName(), QStringLiteral("Gemini API key"));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->text(), QStringLiteral("AIza-secret"));
  EXPECT_FALSE(field->displayText().contains(QStringLiteral("AIza")));
#ifdef Q_OS_MACOS
  EXPECT_EQ(keychain_box(dialog)->accessibleName(), QStringLiteral("Save in macOS Keychain"));
#else
  EXPECT_EQ(keychain_box(dialog)->accessibleName(), QStringLiteral("Save in system keychain"));
#endif
  EXPECT_TRUE(keychain_box(dialog)->isChecked());
}

TEST_F(CredentialsDialogTest, PastedKeyIsStoredAndUsedWithoutSurroundingWhiteSpace) {
  CredentialsDialog dialog(Credentials{{"gemini", ""}});
  QApplication::clipboard()->setText(QStringLiteral("  AIza-pasted\u3000\t\n"));
  key_field(dialog)->paste();
  press(dialog, QDialogButtonBox::Save);

  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"gemini", "AIza-pasted"}}));
  EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", "AIza-pasted"}}));
}

TEST_F(CredentialsDialogTest, SaveWritesRemovesOrLeavesTheStoredKeyByTheBox) {
  struct Case {
    const char* name;
    const char* typed;
    bool keep_in_keychain;
    std::map<std::string, std::string> stored_after;
    std::string used;
  };
  const Case cases[] = {
      {"new key, saved", "new-key", true, {{"gemini", "new-key"}}, "new-key"},
      {"new key, this session only", "new-key", false, {{"gemini", "old-key"}}, "new-key"},
      {"emptied, saved: removes the stored key", "  ", true, {}, ""},
      {"emptied, this session only: the next start finds the old key", "", false, {{"gemini", "old-key"}}, ""},
  };
  for (const Case& save : cases) {
    SCOPED_TRACE(save.name);
    store.entries = {{"gemini", "old-key"}};
    store.calls = 0;
    CredentialsDialog dialog(Credentials{{"gemini", "old-key"}});
    key_field(dialog)->setText(QString::fromUtf8(save.typed));
    keychain_box(dialog)->setChecked(save.keep_in_keychain);
    press(dialog, QDialogButtonBox::Save);

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", save.used}}));
    EXPECT_EQ(store.entries, save.stored_after);
    if (!save.keep_in_keychain) {
      EXPECT_EQ(store.calls, 0) << "the keychain is not even read";
    }
  }
  EXPECT_TRUE(notices.shown.empty());
}

TEST_F(CredentialsDialogTest, CancelAfterEditingChangesNothing) {
  store.entries = {{"gemini", "old-key"}};
  CredentialsDialog dialog(Credentials{{"gemini", "old-key"}});
  key_field(dialog)->setText(QStringLiteral("typed-key"));
  press(dialog, QDialogButtonBox::Cancel);

  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(store.calls, 0);
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"gemini", "old-key"}}));
  EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", "old-key"}}));
}

TEST_F(CredentialsDialogTest, ARefusingKeychainGetsOneNoticeAndTheTypedKeyIsStillUsed) {
  struct Case {
    const char* name;
    const char* typed;
    bool refuse_reads;
    bool refuse_writes;
  };
  for (const Case& refusal : {Case{"writing a key", "typed-key", false, true}, Case{"removing a key", "", true, false}}) {
    SCOPED_TRACE(refusal.name);
    notices.shown.clear();
    store.entries = {{"gemini", "old-key"}};
    store.refuse_reads = refusal.refuse_reads;
    store.refuse_writes = refusal.refuse_writes;
    CredentialsDialog dialog(Credentials{{"gemini", "old-key"}});
    key_field(dialog)->setText(QString::fromUtf8(refusal.typed));
    press(dialog, QDialogButtonBox::Save);

    EXPECT_EQ(notices.shown,
              (std::vector<NoticeRecorder::Shown>{{QStringLiteral("Session credentials"), SESSION_TEXT}}));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.credentials, (Credentials{{"gemini", refusal.typed}}));
  }
}

TEST_F(CredentialsDialogTest, VertexImportsAKeyFileIntoTheKeychainAndNowhereElse) {
  // Gemini stays the default, and choosing it never asks for a key file.
  {
    CredentialsDialog dialog(Credentials{{"gemini", "AIza-kept"}});
    EXPECT_TRUE(dialog.findChild<QRadioButton*>(QStringLiteral("useGemini"))->isChecked());
    EXPECT_FALSE(dialog.findChild<QWidget*>(QStringLiteral("vertexPanel"))->isEnabled());
    press(dialog, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.choice, ProviderChoice{});
    EXPECT_FALSE(store.entries.contains(VERTEX_ACCOUNT));
  }

  tovra::test::TempFolder folder;
  const std::string key_text =
      R"({"type": "service_account", "project_id": "acme-ads", "private_key_id": "k1", "private_key": )"
      R"("-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n", "client_email": )"
      R"("render@acme-ads.iam.gserviceaccount.com", "token_uri": "https://oauth2.googleapis.com/token"})";
  tovra::test::write_file(folder / "key.json", key_text);
  tovra::test::write_file(folder / "user.json", R"({"type": "authorized_user", "client_id": "c"})");
  QString answer;
  tovra::app::notices::set_file_responder([&](auto, const QString&) { return answer; });

  CredentialsDialog dialog(Credentials{{"gemini", ""}});
  dialog.findChild<QRadioButton*>(QStringLiteral("useVertex"))->click();
  EXPECT_TRUE(dialog.findChild<QWidget*>(QStringLiteral("vertexPanel"))->isEnabled());
  auto* location = dialog.findChild<QComboBox*>(QStringLiteral("vertexLocation"));
  auto* import = dialog.findChild<QPushButton*>(QStringLiteral("importKeyFile"));

  // Not a service account's key: one notice, nothing kept.
  answer = QString::fromStdString((folder / "user.json").string());
  import->click();
  ASSERT_EQ(notices.shown.size(), 1u);
  // No key file yet, then a location that could change the host: refused.
  press(dialog, QDialogButtonBox::Save);
  answer = QString::fromStdString((folder / "key.json").string());
  import->click();
  EXPECT_EQ(dialog.findChild<QLineEdit*>(QStringLiteral("vertexProject"))->text(), QStringLiteral("acme-ads"));
  location->setCurrentText(QStringLiteral("evil.example.com/x"));
  press(dialog, QDialogButtonBox::Save);
  EXPECT_EQ(notices.shown.size(), 3u);
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(store.entries.contains(VERTEX_ACCOUNT)) << "nothing is stored before Save succeeds";

  location->setCurrentText(QStringLiteral("europe-west4"));
  press(dialog, QDialogButtonBox::Save);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.choice, (ProviderChoice{true, "acme-ads", "europe-west4", false}));
  EXPECT_EQ(store.entries.at(VERTEX_ACCOUNT), key_text);
  EXPECT_FALSE(dialog.imported_key_file) << "kept in the keychain, not in memory";
  EXPECT_EQ(provider_note(dialog.choice), "Vertex AI \u00b7 acme-ads \u00b7 europe-west4");
  tovra::app::notices::set_file_responder({});

  // The next dialog finds the stored key file and reopens on Vertex AI.
  CredentialsDialog again(Credentials{{"gemini", ""}}, dialog.choice);
  EXPECT_TRUE(again.findChild<QRadioButton*>(QStringLiteral("useVertex"))->isChecked());
  EXPECT_EQ(again.findChild<QLabel*>(QStringLiteral("keyFileStatus"))->text(),
            QStringLiteral("Key file: render@acme-ads.iam.gserviceaccount.com"));
}

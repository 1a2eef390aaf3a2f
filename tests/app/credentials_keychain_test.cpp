// Runs against a real Secret Service: a throw-away gnome-keyring on a private
// session bus, started by the test's wrapper script. Never run it bare, or it
// uses the developer's own keychain.
#include "dialogs/credentials_dialog.h"

#include "notice_recorder.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>

using namespace tovra::app::dialogs;

TEST(SystemKeychain, SavedKeyIsReadAtTheNextStartAndAnEmptySaveRemovesIt) {
  tovra::app::testing::NoticeRecorder notices;
  const auto save = [](const QString& typed) {
    CredentialsDialog dialog(load_credentials());
    dialog.findChild<QLineEdit*>(QStringLiteral("geminiKey"))->setText(typed);
    ASSERT_TRUE(dialog.findChild<QCheckBox*>(QStringLiteral("saveInKeychain"))->isChecked());
    dialog.save();
  };

  save(QStringLiteral(" AIza-integration-key\n"));
  EXPECT_EQ(load_credentials(), (Credentials{{"gemini", "AIza-integration-key"}}));
  save(QString());
  EXPECT_EQ(load_credentials(), (Credentials{{"gemini", ""}}));
  EXPECT_TRUE(notices.shown.empty()) << "the keychain answered every request";
}

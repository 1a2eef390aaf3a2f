#include "dialogs/credentials_dialog.h"

#include "design/widgets.h"
#include "dialogs/key_store.h"
#include "keychain.h"
#include "notices/notice.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string_view>

namespace tovra::app::dialogs {

namespace {

QString title_of(std::string_view provider) {
  if (provider == "gemini") return QStringLiteral("Gemini API key");
  return QString::fromUtf8(provider.data(), static_cast<qsizetype>(provider.size()));
}

// Writes or removes each provider's entry. The first refusal stops the rest;
// the typed keys still apply to this run, so it is a notice, not an error.
void store(const Credentials& keys, QWidget* parent) {
  KeyStore& secrets = key_store();
  try {
    for (std::string_view provider : keychain::PROVIDERS) {
      const std::string& key = keys.at(std::string(provider));
      if (!key.empty())
        secrets.write(provider, key);
      else if (!secrets.read(provider).value_or("").empty())
        secrets.remove(provider);
    }
  } catch (const keychain::KeychainError&) {
    notices::notice(parent, QStringLiteral("Session credentials"),
                    QStringLiteral("Keychain is unavailable. Your keys will work for this session. Any previously "
                                   "saved keys may still remain in Keychain."));
  }
}

}  // namespace

Credentials load_credentials() {
  return keychain::load_credentials([](std::string_view account) { return key_store().read(account); });
}

CredentialsDialog::CredentialsDialog(const Credentials& current, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tovra Vorid · API settings"));
  setMinimumWidth(540);
  for (std::string_view provider : keychain::PROVIDERS) {
    const auto given = current.find(std::string(provider));
    credentials[std::string(provider)] = given != current.end() ? given->second : std::string();
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  layout->addWidget(design::label(QStringLiteral("Connect to Gemini"), QStringLiteral("sectionTitle")));
  layout->addWidget(design::label(QStringLiteral("Your Gemini key powers Pro image generation, translation "
                                                 "suggestions and output review. These operations send your "
                                                 "artwork to Google and incur API charges."),
                                  QStringLiteral("muted"), true));

  auto* form = new QVBoxLayout();
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(8);
  for (std::string_view provider : keychain::PROVIDERS) {
    const QString title = title_of(provider);
    QLabel* caption = design::label(title, QStringLiteral("muted"));
    auto* field = new QLineEdit(QString::fromStdString(credentials.at(std::string(provider))));
    field->setObjectName(QString::fromUtf8(provider.data(), static_cast<qsizetype>(provider.size())) +
                         QStringLiteral("Key"));
    field->setAccessibleName(title);
    field->setFixedHeight(40);
    // Masked echo also blocks copying the key out and tells input methods
    // not to learn or suggest it.
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QStringLiteral("Paste API key"));
    caption->setBuddy(field);
    form->addWidget(caption);
    form->addWidget(field);
    fields_.emplace_back(provider, field);
  }
  layout->addLayout(form);

#ifdef Q_OS_MACOS
  keep_in_keychain_ = new QCheckBox(QStringLiteral("Save in macOS Keychain"));
#else
  // Elsewhere the key goes to the desktop's own secret store.
  keep_in_keychain_ = new QCheckBox(QStringLiteral("Save in system keychain"));
#endif
  keep_in_keychain_->setObjectName(QStringLiteral("saveInKeychain"));
  keep_in_keychain_->setAccessibleName(keep_in_keychain_->text());
  keep_in_keychain_->setChecked(true);
  layout->addWidget(keep_in_keychain_);
  layout->addWidget(design::label(QStringLiteral("Keys are never stored in project files. Without Keychain saving, "
                                                 "keys are used only for this session; any previously saved keys "
                                                 "remain in Keychain."),
                                  QStringLiteral("muted"), true));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &CredentialsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void CredentialsDialog::save() {
  Credentials keys;
  for (const auto& [provider, field] : fields_) keys[provider] = field->text().trimmed().toStdString();
  if (keep_in_keychain_->isChecked()) store(keys, this);
  credentials = keys;
  accept();
}

}  // namespace tovra::app::dialogs

/*
 * Collects how the program reaches the model and saves that in one step. The constructor copies
 * the given keys and choice into widgets. update_enabled() then switches between the API key
 * fields and the Vertex AI panel, and looks up the stored key file the first time that panel is
 * needed. import_key_file() keeps a new file's text in pending_key_file_ without storing it.
 * save() checks a Vertex choice first, then writes to the key store, and sets `credentials` and
 * `choice` last, so they are to be read after acceptance.
 */
#include "dialogs/credentials_dialog.h"

#include "controls/controls.h"
#include "design/widgets.h"
#include "dialogs/key_store.h"
#include "errors.h"
#include "files/files.h"
#include "keychain.h"
#include "notices/file_choice.h"
#include "notices/notice.h"
#include "vertex/vertex_access.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <filesystem>
#include <string_view>
#include <variant>

namespace tovra::app::dialogs {

namespace {

// A provider without a title of its own is shown by its id. The size is passed along because a
// string_view need not end in a null character.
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
      // at() relies on an entry for each provider. save() makes them from fields_, which the
      // constructor fills from this same PROVIDERS list.
      const std::string& key = keys.at(std::string(provider));
      // An empty key means the field was cleared, so a stored key is deleted. Reading first leaves
      // the keychain untouched when it holds nothing, or only an empty text, for the provider.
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

// The lambda looks the store up on each read, so a store set with set_key_store() is the one
// asked.
Credentials load_credentials() {
  return keychain::load_credentials([](std::string_view account) { return key_store().read(account); });
}

CredentialsDialog::CredentialsDialog(const Credentials& current, QWidget* parent)
    : CredentialsDialog(current, ProviderChoice{}, parent) {}

CredentialsDialog::CredentialsDialog(const Credentials& current, const ProviderChoice& way, QWidget* parent)
    : QDialog(parent), choice(way) {
  setWindowTitle(QStringLiteral("Tovra Vorid · API settings"));
  setMinimumWidth(540);
  // Gives each listed provider an entry, empty when `current` has none, so credentials.at() below
  // cannot throw. Entries of `current` for providers outside the list are not taken over.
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

  use_gemini_ = new QRadioButton(QStringLiteral("Gemini API key"));
  use_gemini_->setObjectName(QStringLiteral("useGemini"));
  use_vertex_ = new QRadioButton(QStringLiteral("Google Cloud Vertex AI"));
  use_vertex_->setObjectName(QStringLiteral("useVertex"));
  // The group makes the two ways exclusive: checking Gemini unchecks Vertex AI. Watching
  // use_vertex_ alone therefore catches a switch in either direction.
  auto* ways = new QButtonGroup(this);
  ways->addButton(use_gemini_);
  ways->addButton(use_vertex_);
  (choice.vertex ? use_vertex_ : use_gemini_)->setChecked(true);
  auto* way_row = new QHBoxLayout();
  way_row->addWidget(use_gemini_);
  way_row->addWidget(use_vertex_);
  way_row->addStretch();
  layout->addLayout(way_row);

  auto* form = new QVBoxLayout();
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(8);
  for (std::string_view provider : keychain::PROVIDERS) {
    const QString title = title_of(provider);
    QLabel* caption = design::label(title, QStringLiteral("muted"));
    auto* field = new QLineEdit(QString::fromStdString(credentials.at(std::string(provider))));
    // The provider "gemini" gets the object name "geminiKey".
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
    // save() reads the keys back through these pairs. The vector owns no widget; the dialog does,
    // once the form is in its layout.
    fields_.emplace_back(provider, field);
  }
  layout->addLayout(form);

  vertex_panel_ = new QWidget();
  vertex_panel_->setObjectName(QStringLiteral("vertexPanel"));
  auto* vertex = new QVBoxLayout(vertex_panel_);
  vertex->setContentsMargins(0, 0, 0, 0);
  vertex->setSpacing(8);
  QLabel* project_caption = design::label(QStringLiteral("Google Cloud project"), QStringLiteral("muted"));
  project_ = new QLineEdit(QString::fromStdString(choice.project));
  project_->setObjectName(QStringLiteral("vertexProject"));
  project_->setAccessibleName(QStringLiteral("Google Cloud project"));
  project_->setPlaceholderText(QStringLiteral("Project ID"));
  project_->setFixedHeight(40);
  project_caption->setBuddy(project_);
  QLabel* location_caption = design::label(QStringLiteral("Location"), QStringLiteral("muted"));
  location_ = new controls::ComboBox();
  location_->setObjectName(QStringLiteral("vertexLocation"));
  location_->setAccessibleName(QStringLiteral("Location"));
  // Editable, so a region missing from the list below can be typed; save() has it checked by
  // check_location().
  location_->setEditable(true);
  location_->addItems({QStringLiteral("global"), QStringLiteral("us-central1"), QStringLiteral("us-east5"),
                       QStringLiteral("europe-west1"), QStringLiteral("europe-west4"),
                       QStringLiteral("asia-northeast1"), QStringLiteral("asia-southeast1")});
  // Has to follow setEditable() and addItems(). An editable box takes a text outside its list,
  // such as a region typed in an earlier run, where a fixed list would ignore it; and adding the
  // first items selects "global", which this replaces.
  location_->setCurrentText(QString::fromStdString(choice.location));
  location_->setToolTip(QStringLiteral("global has the most capacity; a region keeps data in that region."));
  location_caption->setBuddy(location_);
  auto* key_row = new QHBoxLayout();
  QPushButton* import = design::button(QStringLiteral("Import key file…"));
  import->setObjectName(QStringLiteral("importKeyFile"));
  connect(import, &QPushButton::clicked, this, [this] { import_key_file(); });
  key_file_status_ = design::label(QStringLiteral("No key file imported."), QStringLiteral("muted"), true);
  key_file_status_->setObjectName(QStringLiteral("keyFileStatus"));
  key_row->addWidget(import);
  key_row->addWidget(key_file_status_, 1);
  application_default_ = new QCheckBox(QStringLiteral("Use application default credentials"));
  application_default_->setObjectName(QStringLiteral("useApplicationDefault"));
  application_default_->setAccessibleName(application_default_->text());
  application_default_->setToolTip(QStringLiteral("The credentials of \u201cgcloud auth application-default login\u201d."));
  application_default_->setChecked(choice.application_default);
  // The element type is spelled out because the four pointers have different types, from which no
  // common one could be deduced.
  for (QWidget* widget : std::initializer_list<QWidget*>{project_caption, project_, location_caption, location_})
    vertex->addWidget(widget);
  vertex->addLayout(key_row);
  vertex->addWidget(application_default_);
  layout->addWidget(vertex_panel_);
  connect(use_vertex_, &QRadioButton::toggled, this, [this] { update_enabled(); });
  connect(application_default_, &QCheckBox::toggled, this, [this] { update_enabled(); });
  // The buttons were set before their signals were connected, so the starting state is applied by
  // hand. When the dialog opens on Vertex AI, this call already reads the keychain; it needs the
  // panel, the project field and the status label to exist.
  update_enabled();

#ifdef Q_OS_MACOS
  keep_in_keychain_ = new QCheckBox(QStringLiteral("Save in macOS Keychain"));
#else
  // Elsewhere the key goes to the desktop's own secret store.
  keep_in_keychain_ = new QCheckBox(QStringLiteral("Save in system keychain"));
#endif
  keep_in_keychain_->setObjectName(QStringLiteral("saveInKeychain"));
  keep_in_keychain_->setAccessibleName(keep_in_keychain_->text());
  // Starts checked at each opening; an earlier decision to leave it off is not remembered.
  keep_in_keychain_->setChecked(true);
  layout->addWidget(keep_in_keychain_);
  layout->addWidget(design::label(QStringLiteral("Keys are never stored in project files. Without Keychain saving, "
                                                 "keys are used only for this session; any previously saved keys "
                                                 "remain in Keychain."),
                                  QStringLiteral("muted"), true));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  // Save leads to save() and not straight to accept(), so a choice that fails its checks can keep
  // the dialog open.
  connect(buttons, &QDialogButtonBox::accepted, this, &CredentialsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Greys out the side that is not chosen without clearing it, so switching back and forth loses no
// typed text, and save() still reads the disabled fields.
void CredentialsDialog::update_enabled() {
  vertex_panel_->setEnabled(use_vertex_->isChecked());
  // The keychain is asked about a key file only once Vertex AI is chosen.
  if (use_vertex_->isChecked() && !looked_for_key_file_) {
    // Set before the read, so a keychain that fails is asked once per dialog and not again at each
    // switch. As importing needs the enabled panel, this lookup also comes before any click on the
    // import button and cannot replace a newly imported file's status.
    looked_for_key_file_ = true;
    try {
      if (const auto stored = key_store().read(VERTEX_ACCOUNT); stored && !stored->empty()) show_key_file(*stored);
    } catch (const keychain::KeychainError&) {
      // An unreadable keychain shows as no key file.
    }
  }
  // The API key fields are the panel's opposite: enabled exactly while Vertex AI is not chosen.
  for (const auto& [provider, field] : fields_) field->setEnabled(!use_vertex_->isChecked());
}

// Shows a key file's account, whether the text comes from the keychain or from a fresh import.
// Text that does not parse, or is another kind of credentials, leaves the status, the project and
// has_key_file_ as they were.
void CredentialsDialog::show_key_file(const std::string& text) {
  try {
    const auto key = model::vertex::read_key_file(text, "The key file");
    const auto* account = std::get_if<model::vertex::ServiceAccount>(&key);
    if (!account) return;
    // Lets save() accept Vertex AI without application default credentials. Nothing in the dialog
    // sets it back to false.
    has_key_file_ = true;
    key_file_status_->setText(QStringLiteral("Key file: ") + QString::fromStdString(account->client_email));
    // Fills only a blank project field, since a service account may be used for a project other
    // than its own. With "studio-a" typed, a file naming "studio-b" leaves "studio-a" in place.
    if (project_->text().trimmed().isEmpty()) project_->setText(QString::fromStdString(account->project_id));
  } catch (const Error&) {
    // A broken entry shows as none; importing a file replaces it.
  }
}

// Checks the chosen file and keeps its text until save(), so cancelling the dialog stores nothing.
// An empty path means no file was chosen and changes nothing.
void CredentialsDialog::import_key_file() {
  const QString path = notices::open_file(this, QStringLiteral("Import key file"),
                                          QStringLiteral("Key files (*.json);;All files (*)"));
  if (path.isEmpty()) return;
  try {
    // Parsed here for its kind alone: read_key_file() can also return other credentials, which are
    // refused. The assignment to pending_key_file_ comes after the check, so a refused file leaves
    // an earlier import in place.
    const auto key = model::vertex::read_key_file(std::filesystem::path(path.toStdString()));
    if (!std::holds_alternative<model::vertex::ServiceAccount>(key))
      throw Error("The key file " + path.toStdString() + " is not a service account's key.");
    // Keeps the file's whole text, not the parsed fields, because the text is what goes into the
    // keychain and is parsed again when read back.
    pending_key_file_ = core::read_file(std::filesystem::path(path.toStdString())).toStdString();
  } catch (const Error& error) {
    notices::notice(this, QStringLiteral("Import key file"), QString::fromStdString(error.what()));
    return;
  }
  // Importing a file is taken as choosing it, so the other kind of credentials is switched off.
  application_default_->setChecked(false);
  show_key_file(*pending_key_file_);
}

// The order matters: each check that can keep the dialog open runs before the first write, so a
// refused choice has stored nothing.
void CredentialsDialog::save() {
  Credentials keys;
  // Trimming drops spaces and line ends caught while pasting. A field of blanks becomes the empty
  // text, which store() treats as a cleared key.
  for (const auto& [provider, field] : fields_) keys[provider] = field->text().trimmed().toStdString();
  ProviderChoice chosen;
  chosen.vertex = use_vertex_->isChecked();
  chosen.project = project_->text().trimmed().toStdString();
  chosen.location = location_->currentText().trimmed().toStdString();
  chosen.application_default = application_default_->isChecked();
  // Only Vertex AI is checked. With Gemini chosen, an empty key is accepted and the Vertex values
  // are carried along as typed.
  if (chosen.vertex) {
    try {
      model::vertex::check_location(chosen.location);
      if (chosen.project.empty()) throw Error("Enter the Google Cloud project.");
      if (!chosen.application_default && !has_key_file_)
        throw Error("Import a service account's key file, or use application default credentials.");
    } catch (const Error& error) {
      notices::notice(this, QStringLiteral("API settings"), QString::fromStdString(error.what()));
      return;
    }
  }
  // With the box unchecked the keychain is left alone: a cleared field then does not delete the
  // key stored there.
  if (keep_in_keychain_->isChecked()) store(keys, this);
  if (pending_key_file_) {
    // The key file lives in the keychain and nowhere else; when it refuses,
    // the file serves this session only.
    try {
      key_store().write(VERTEX_ACCOUNT, *pending_key_file_);
    } catch (const keychain::KeychainError&) {
      imported_key_file = pending_key_file_;
      notices::notice(this, QStringLiteral("Session credentials"),
                      QStringLiteral("Keychain is unavailable. The key file will work for this session only."));
    }
  }
  // Reached also when the keychain refused, since the keys then still serve this session.
  credentials = keys;
  choice = chosen;
  accept();
}

}  // namespace tovra::app::dialogs

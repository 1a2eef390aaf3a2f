#pragma once

#include "dialogs/model_provider.h"

#include <QDialog>

#include <map>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace tovra::app::dialogs {

/// API keys in use while the program runs, by provider ("gemini"); a
/// provider without a key maps to the empty text.
using Credentials = std::map<std::string, std::string>;

/// Every provider's stored key through `key_store()`, the empty text where
/// the key is absent, empty or cannot be read. Reports nothing: a missing key
/// is asked for when a model operation needs it. For the window's start-up.
Credentials load_credentials();

/// "API settings": the way to the model ("Gemini API key" or "Google Cloud
/// Vertex AI"), one masked field per API-key provider and the choice to keep
/// the keys in the keychain; for Vertex AI the project, the location and the
/// credentials: a service account's key file imported into the keychain
/// (and nowhere else), or gcloud's application default credentials. After
/// an accepted run `credentials` and `choice` hold what to use; after a
/// rejected one nothing was stored or changed.
class CredentialsDialog : public QDialog {
  Q_OBJECT
public:
  explicit CredentialsDialog(const Credentials& current, QWidget* parent = nullptr);
  CredentialsDialog(const Credentials& current, const ProviderChoice& way, QWidget* parent = nullptr);

  /// Stores or removes the keys when the box is checked (a refusing keychain
  /// gets one notice and the keys still apply to this run), stores an
  /// imported key file, sets `credentials` and `choice` and ends the dialog
  /// accepted. A Vertex choice that cannot work (a bad location, no
  /// credentials) gets one notice and the dialog stays open.
  void save();
  /// Reads a service account's key file chosen by the user; the project
  /// field takes its project when empty. A file that is not one gets a
  /// notice.
  void import_key_file();

  Credentials credentials;
  ProviderChoice choice;
  /// The key file imported in this run, for this session when the keychain
  /// refused it; empty otherwise.
  std::optional<std::string> imported_key_file;

private:
  void show_key_file(const std::string& text);
  void update_enabled();

  std::vector<std::pair<std::string, QLineEdit*>> fields_;  // by provider, in order
  QCheckBox* keep_in_keychain_ = nullptr;
  QRadioButton* use_gemini_ = nullptr;
  QRadioButton* use_vertex_ = nullptr;
  QWidget* vertex_panel_ = nullptr;
  QLineEdit* project_ = nullptr;
  QComboBox* location_ = nullptr;
  QCheckBox* application_default_ = nullptr;
  QLabel* key_file_status_ = nullptr;
  bool has_key_file_ = false;
  bool looked_for_key_file_ = false;
  std::optional<std::string> pending_key_file_;
};

}  // namespace tovra::app::dialogs

#pragma once

#include <QDialog>

#include <map>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace tovra::app::dialogs {

/// API keys in use while the program runs, by provider ("gemini"); a
/// provider without a key maps to the empty text.
using Credentials = std::map<std::string, std::string>;

/// Every provider's stored key through `key_store()`, the empty text where
/// the key is absent, empty or cannot be read. Reports nothing: a missing key
/// is asked for when a model operation needs it. For the window's start-up.
Credentials load_credentials();

/// "API settings": one masked field per provider and the choice to keep the
/// keys in the keychain. After an accepted run `credentials` holds the keys
/// to use; after a rejected one nothing was stored or changed.
class CredentialsDialog : public QDialog {
  Q_OBJECT
public:
  explicit CredentialsDialog(const Credentials& current, QWidget* parent = nullptr);

  /// Stores or removes the keys when the box is checked (a refusing keychain
  /// gets one notice and the keys still apply to this run), sets
  /// `credentials` to the trimmed keys and ends the dialog accepted.
  void save();

  Credentials credentials;

private:
  std::vector<std::pair<std::string, QLineEdit*>> fields_;  // by provider, in order
  QCheckBox* keep_in_keychain_ = nullptr;
};

}  // namespace tovra::app::dialogs

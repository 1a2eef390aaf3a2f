#pragma once

#include "records/model_access.h"

#include <QSettings>

#include <memory>
#include <optional>
#include <string>

// Which way the window's requests reach the model: the Gemini API with its
// key, or Google Cloud Vertex AI with a project's credentials. Kept in the
// application settings; the secrets stay in the keychain.
namespace tovra::app::dialogs {

/// The keychain account of the imported service-account key file.
inline constexpr const char* VERTEX_ACCOUNT = "vertex";

struct ProviderChoice {
  bool vertex = false;
  std::string project;
  std::string location = "global";
  /// gcloud's application-default credentials, else the key file in the
  /// keychain.
  bool application_default = false;

  bool operator==(const ProviderChoice&) const = default;
};

ProviderChoice load_provider_choice(const QSettings& settings);
void save_provider_choice(QSettings& settings, const ProviderChoice& choice);

/// The Vertex access of a choice, with one access token for every request
/// of the process: the key file `key_file` (JSON text) when given, else the
/// one in the keychain (through `key_store()`), or gcloud's file. Reads the
/// keychain: GUI thread. Throws `tovra::Error` with one sentence.
std::shared_ptr<const records::ModelAccess> vertex_access(const ProviderChoice& choice,
                                                          const std::optional<std::string>& key_file = std::nullopt);

/// "Vertex AI · {project} · {location}".
std::string provider_note(const ProviderChoice& choice);

}  // namespace tovra::app::dialogs

/*
 * Keeps the provider choice in the settings and turns it into access to Vertex AI.
 * load_provider_choice() and save_provider_choice() share the setting names below and hold no
 * secret; vertex_access() fetches the credentials separately, from a file or the key store, and
 * throws an Error with a text for the user when something is missing.
 */
#include "dialogs/model_provider.h"

#include "dialogs/key_store.h"
#include "errors.h"
#include "vertex/vertex_access.h"

namespace tovra::app::dialogs {

namespace {

// Renaming one of these loses the choice users have already saved under it.
constexpr auto PROVIDER_SETTING = "model_provider";
constexpr auto PROJECT_SETTING = "vertex_project";
constexpr auto LOCATION_SETTING = "vertex_location";
constexpr auto CREDENTIALS_SETTING = "vertex_credentials";

// The fallback applies only to an absent key; a stored blank still comes back empty.
std::string text(const QSettings& settings, const char* key, const QString& fallback = {}) {
  return settings.value(QString::fromUtf8(key), fallback).toString().trimmed().toStdString();
}

}  // namespace

ProviderChoice load_provider_choice(const QSettings& settings) {
  ProviderChoice choice;
  // Any other value, or none, means Gemini. The "vertex" written on saving has to equal this
  // constant to be recognised.
  choice.vertex = text(settings, PROVIDER_SETTING) == model::vertex::PROVIDER;
  choice.project = text(settings, PROJECT_SETTING);
  choice.location = text(settings, LOCATION_SETTING, QStringLiteral("global"));
  // Catches a location stored as blank, which the fallback does not.
  if (choice.location.empty()) choice.location = model::vertex::GLOBAL;
  choice.application_default = text(settings, CREDENTIALS_SETTING) == "application_default";
  return choice;
}

void save_provider_choice(QSettings& settings, const ProviderChoice& choice) {
  settings.setValue(QString::fromUtf8(PROVIDER_SETTING), choice.vertex ? QStringLiteral("vertex") : QStringLiteral("gemini"));
  settings.setValue(QString::fromUtf8(PROJECT_SETTING), QString::fromStdString(choice.project));
  settings.setValue(QString::fromUtf8(LOCATION_SETTING), QString::fromStdString(choice.location));
  settings.setValue(QString::fromUtf8(CREDENTIALS_SETTING),
                    choice.application_default ? QStringLiteral("application_default") : QStringLiteral("key_file"));
}

std::shared_ptr<const records::ModelAccess> vertex_access(const ProviderChoice& choice,
                                                          const std::optional<std::string>& key_file) {
  using namespace model::vertex;
  std::optional<KeyFile> key;
  if (choice.application_default) {
    key = read_key_file(application_default_file());
  } else {
    // A file handed in for this session goes before the stored one, and the keychain is then not
    // asked.
    std::optional<std::string> stored = key_file;
    if (!stored) {
      try {
        stored = key_store().read(VERTEX_ACCOUNT);
      } catch (const keychain::KeychainError&) {
        throw Error("The keychain is unavailable, so the Vertex AI key file cannot be read; import it again.");
      }
    }
    if (!stored || stored->empty())
      throw Error("Import a service account's key file in API settings to use Vertex AI.");
    key = read_key_file(*stored, "The imported key file");
  }
  // A project typed by the user wins over the one named in the credentials.
  std::string project = choice.project.empty() ? project_of(*key) : choice.project;
  if (project.empty()) throw Error("Enter the Google Cloud project in API settings to use Vertex AI.");
  return std::make_shared<VertexAccess>(project, choice.location, std::make_shared<AccessTokens>(*key));
}

std::string provider_note(const ProviderChoice& choice) {
  return "Vertex AI \u00b7 " + choice.project + " \u00b7 " + choice.location;
}

}  // namespace tovra::app::dialogs

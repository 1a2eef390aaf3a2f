#pragma once

#include "records/model_access.h"
#include "vertex/access_tokens.h"
#include "vertex/credentials.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Google Cloud Vertex AI: the same models and bodies as the Gemini API,
// reached through a Google Cloud project with its credentials, or in
// express mode with an API key and no project. Chosen by the conventions of
// Google's own clients.
namespace tovra::model::vertex {

inline constexpr std::string_view PROVIDER = "vertex";
inline constexpr std::string_view GLOBAL = "global";
inline constexpr std::string_view API_VERSION = "v1";
inline constexpr std::string_view USE_VERTEX_VARIABLE = "GOOGLE_GENAI_USE_VERTEXAI";
inline constexpr std::string_view PROJECT_VARIABLE = "GOOGLE_CLOUD_PROJECT";
inline constexpr std::string_view LOCATION_VARIABLE = "GOOGLE_CLOUD_LOCATION";
inline constexpr std::string_view CREDENTIALS_VARIABLE = "GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr std::string_view BASE_URL_VARIABLE = "GOOGLE_VERTEX_BASE_URL";
/// The role an account needs to generate.
inline constexpr std::string_view NEEDED_ROLE = "Vertex AI User";

inline constexpr const char* MISSING_PROJECT =
    "Vertex AI needs a Google Cloud project: set GOOGLE_CLOUD_PROJECT, use a service-account key file that names "
    "one, or give an API key for express mode.";
inline constexpr const char* MISSING_CREDENTIALS =
    "Vertex AI needs credentials: set GOOGLE_APPLICATION_CREDENTIALS to a key file, run \u201cgcloud auth "
    "application-default login\u201d, or import a key file in Tovra Vorid's API settings.";

/// Refuses (one sentence) a location that is not "global" or a region's
/// name: letters, digits and hyphens only, so it can never change the host.
void check_location(const std::string& location);

/// `https://aiplatform.googleapis.com` for "global" (and express mode),
/// `https://{location}-aiplatform.googleapis.com` for a region;
/// `GOOGLE_VERTEX_BASE_URL` overrides both. Without a trailing slash.
std::string base_url_for(const std::string& location);

/// Where requests go and how they are authorised. Project mode: a project,
/// a location and the access tokens of a key file; express mode: none of
/// them, the options' API key instead.
class VertexAccess : public records::ModelAccess {
public:
  /// Project mode. Throws `tovra::Error` for a bad location.
  VertexAccess(std::string project, std::string location, std::shared_ptr<AccessTokens> tokens);
  /// Express mode.
  VertexAccess();

  std::string provider() const override { return std::string(PROVIDER); }
  std::vector<std::string> secrets() const override;

  bool express() const { return tokens_ == nullptr; }
  const std::string& project() const { return project_; }
  const std::string& location() const { return location_; }
  /// Null in express mode.
  AccessTokens* tokens() const { return tokens_.get(); }
  /// "Vertex AI · {project} · {location}", or "Vertex AI · express mode".
  std::string description() const;

  /// The generate address of a model under `base_url`.
  std::string generate_url(const std::string& base_url, const std::string& model) const;

private:
  std::string project_;
  std::string location_;
  std::shared_ptr<AccessTokens> tokens_;
};

/// True when `GOOGLE_GENAI_USE_VERTEXAI` reads "true" or "1".
bool requested_by_environment();

/// gcloud's application-default credentials file (under `CLOUDSDK_CONFIG`
/// when set, else ~/.config/gcloud).
std::filesystem::path application_default_file();

/// The access of the environment, as Google's clients choose it: the
/// project from `GOOGLE_CLOUD_PROJECT`, else the key file's; the location
/// from `GOOGLE_CLOUD_LOCATION`, else "global"; the key file from
/// `GOOGLE_APPLICATION_CREDENTIALS`, else gcloud's application-default file
/// when there is one, else the text `keychain` returns (the keychain entry
/// "vertex", read only when needed). Without a project, `api_key` (when not
/// empty) chooses express mode. Throws `tovra::Error` with one sentence for
/// a missing project, missing credentials or an unreadable key file. Fetches
/// nothing.
std::shared_ptr<VertexAccess> access_from_environment(const std::string& api_key,
                                                      const std::function<std::string()>& keychain,
                                                      Clock clock = {});

}  // namespace tovra::model::vertex

#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

// The key files of Google Cloud: a service account's key, or the
// authorized user that `gcloud auth application-default login` writes, and
// the signed assertion a service account trades for an access token.
namespace tovra::model::vertex {

/// Google's token endpoint, for files that name none.
inline constexpr const char* GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
/// The one scope every Vertex AI request needs.
inline constexpr const char* CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform";

/// A service account's key file (`"type": "service_account"`).
struct ServiceAccount {
  std::string project_id;
  std::string private_key_id;
  std::string private_key;  // PEM
  std::string client_email;
  std::string token_uri;
};

/// An authorized user's file (`"type": "authorized_user"`).
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;        // Google's when the file names none
  std::string quota_project_id;  // may be empty
};

using KeyFile = std::variant<ServiceAccount, AuthorizedUser>;

/// The project a key file names: a service account's `project_id`, an
/// authorized user's `quota_project_id`; empty when it names none.
std::string project_of(const KeyFile& key);

/// A key file's text read; `source` names it in the one-sentence error
/// ("The key file /path/key.json", "The keychain entry of Vertex AI").
/// Throws `tovra::Error` for text that is not such a file or lacks a field;
/// the error never quotes the text.
KeyFile read_key_file(const std::string& text, const std::string& source);
/// The same for a file on disk: an unreadable file is one sentence naming
/// it.
KeyFile read_key_file(const std::filesystem::path& path);

/// The service account's assertion at `now`: a JWT with header {"alg":
/// "RS256", "typ": "JWT", "kid": private_key_id} and claims iss =
/// client_email, scope = the cloud-platform scope, aud = token_uri, iat,
/// exp = iat + 3600, signed with the account's RSA key (SHA-256, PKCS#1
/// v1.5) by OpenSSL. Throws `tovra::Error` when the key cannot be read or
/// sign.
std::string signed_assertion(const ServiceAccount& account, std::chrono::system_clock::time_point now);

}  // namespace tovra::model::vertex

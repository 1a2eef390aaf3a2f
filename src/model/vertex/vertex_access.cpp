/*
 * Works out how Vertex AI requests are addressed and authorised. access_from_environment settles
 * the location, then the credentials, then the project, and returns a VertexAccess either with
 * AccessTokens or, for express mode, without. The null token pointer is the only mode flag, read
 * through express() by description and generate_url. base_url_for supplies the host part that
 * generate_url takes as its base.
 */
#include "vertex/vertex_access.h"

#include "errors.h"
#include "text/text.h"

#include <QDir>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <algorithm>
#include <cctype>

namespace tovra::model::vertex {

namespace {

// Unset and blank variables both read as empty. The copy adds the terminating null that a
// string_view need not have.
std::string variable(std::string_view name) {
  return core::trimmed(qEnvironmentVariable(std::string(name).c_str()).toStdString());
}

// Keeps a name within its own path segment: "a/b" becomes "a%2Fb".
std::string segment(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace

void check_location(const std::string& location) {
  // The emptiness test must come first, as front() and back() are undefined on an empty string.
  // "us-central1" passes; "-us" and "us.central1" do not.
  const bool valid = !location.empty() && location.size() <= 63 && location.front() != '-' &&
                     location.back() != '-' && std::all_of(location.begin(), location.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '-';
                     });
  if (!valid)
    throw Error("The Google Cloud location \u201c" + core::outside_text(location, 80) +
                "\u201d is not valid; use \u201cglobal\u201d or a region such as \u201cus-central1\u201d.");
}

// The location is spliced in unchecked, so pass one that check_location accepted, as
// VertexAccess::location() is. Trailing slashes go because generate_url adds its own.
std::string base_url_for(const std::string& location) {
  std::string base = variable(BASE_URL_VARIABLE);
  if (base.empty())
    base = location.empty() || location == GLOBAL ? std::string("https://aiplatform.googleapis.com")
                                                  : "https://" + location + "-aiplatform.googleapis.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

VertexAccess::VertexAccess(std::string project, std::string location, std::shared_ptr<AccessTokens> tokens)
    : project_(core::trimmed(project)), location_(core::trimmed(location)), tokens_(std::move(tokens)) {
  // The default must be filled in before the check, which refuses an empty location.
  if (location_.empty()) location_ = GLOBAL;
  check_location(location_);
  if (project_.empty()) throw Error(MISSING_PROJECT);
  if (!tokens_) throw Error(MISSING_CREDENTIALS);
}

VertexAccess::VertexAccess() : location_(GLOBAL) {}

std::vector<std::string> VertexAccess::secrets() const { return tokens_ ? tokens_->secrets() : std::vector<std::string>(); }

std::string VertexAccess::description() const {
  if (express()) return "Vertex AI \u00b7 express mode";
  return "Vertex AI \u00b7 " + project_ + " \u00b7 " + location_;
}

// For base "B", project "p", location "global" and model "m" this gives
// "B/v1/projects/p/locations/global/publishers/google/models/m:generateContent"; express mode
// drops the projects and locations part.
std::string VertexAccess::generate_url(const std::string& base_url, const std::string& model) const {
  std::string url = base_url + "/" + std::string(API_VERSION);
  if (!express()) url += "/projects/" + segment(project_) + "/locations/" + segment(location_);
  return url + "/publishers/google/models/" + segment(model) + ":generateContent";
}

bool requested_by_environment() {
  const std::string value = QString::fromStdString(variable(USE_VERTEX_VARIABLE)).toLower().toStdString();
  return value == "true" || value == "1";
}

std::filesystem::path application_default_file() {
  const std::string config = variable("CLOUDSDK_CONFIG");
  const std::filesystem::path folder = !config.empty() ? std::filesystem::path(config)
                                                       : std::filesystem::path(QDir::homePath().toStdString()) /
                                                             ".config" / "gcloud";
  return folder / "application_default_credentials.json";
}

std::shared_ptr<VertexAccess> access_from_environment(const std::string& api_key,
                                                      const std::function<std::string()>& keychain, Clock clock) {
  // Checked before any file or the keychain is touched, so a malformed location fails even where
  // express mode would not use it.
  const std::string location = variable(LOCATION_VARIABLE).empty() ? std::string(GLOBAL) : variable(LOCATION_VARIABLE);
  check_location(location);
  std::string project = variable(PROJECT_VARIABLE);

  std::optional<KeyFile> key;
  if (const std::string file = variable(CREDENTIALS_VARIABLE); !file.empty()) {
    // A file named by the variable is final: if it cannot be read, the error goes to the caller
    // and no other source is tried.
    key = read_key_file(std::filesystem::path(file));
  } else if (std::error_code error; std::filesystem::exists(application_default_file(), error)) {
    key = read_key_file(application_default_file());
  } else if (!project.empty() || api_key.empty()) {
    // The keychain may ask to be unlocked: only when express mode is out.
    const std::string stored = keychain ? core::trimmed(keychain()) : std::string();
    if (!stored.empty()) key = read_key_file(stored, "The keychain entry of Vertex AI");
  }
  if (project.empty() && key) project = project_of(*key);
  if (project.empty()) {
    // Also reached with a key in hand that names no project: the API key then wins and that key is
    // dropped.
    if (!api_key.empty()) return std::make_shared<VertexAccess>();
    throw Error(MISSING_PROJECT);
  }
  // Once a project is known, an API key does not stand in for credentials.
  if (!key) throw Error(MISSING_CREDENTIALS);
  return std::make_shared<VertexAccess>(project, location, std::make_shared<AccessTokens>(*key, std::move(clock)));
}

}  // namespace tovra::model::vertex

/*
 * Trades a key file's credentials for an access token over HTTP and keeps the token until shortly
 * before it expires. A request takes the token from the cache, or triggers a fetch when the cache
 * is empty or due; reporting a token as refused empties the cache. One mutex guards the token, its
 * renewal time, the spent list and the count. It stays held during the network call, so other
 * threads wait and then find the new token instead of fetching their own.
 */
#include "vertex/access_tokens.h"

#include "errors.h"
#include "gemini/api_error.h"
#include "json/json_form.h"
#include "text/text.h"

#include <QUrl>

#include <algorithm>
#include <cctype>

namespace tovra::model::vertex {

namespace {

// Without the encoding, a "&" or "=" in a secret would break up the form and a "+" would be read
// as a space: "a+b&c" becomes "a%2Bb%26c".
std::string form_value(const std::string& value) {
  return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

std::string text_at(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A token goes into a header line: only the characters of an OAuth bearer
// token, so an answer cannot smuggle in headers of its own.
bool is_token_text(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

// An empty clock is replaced by the system clock, so later calls need no check. The address is
// checked once here, before any secret is sent, and stays valid because the key is const.
AccessTokens::AccessTokens(KeyFile key, Clock clock, gemini::HttpLimits limits)
    : key_(std::move(key)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      limits_(limits) {
  const std::string& uri = std::holds_alternative<ServiceAccount>(key_) ? std::get<ServiceAccount>(key_).token_uri
                                                                        : std::get<AuthorizedUser>(key_).token_uri;
  const QUrl url(QString::fromStdString(uri));
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") || url.host().isEmpty())
    throw Error("The key file's token address is not an http or https address.");
  if (gemini::is_plain_http_elsewhere(uri))
    throw Error("The key file's token address may use plain http only on this computer (127.0.0.1, ::1 or "
                "localhost); use https for any other host.");
}

std::string AccessTokens::token() {
  std::lock_guard lock(mutex_);
  if (token_.empty() || clock_() >= renew_at_) return fetch_locked();
  return token_;
}

void AccessTokens::refused(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Comparing first protects a newer token. If two threads used T1 and the first report already
  // led to T2, the second report of T1 no longer matches and T2 stays.
  if (token == token_) token_.clear();
}

gemini::HttpLimits AccessTokens::token_limits() {
  gemini::HttpLimits limits;
  limits.low_speed_time = std::chrono::seconds(60);
  // 1048576 bytes, one mebibyte.
  limits.max_body_bytes = std::size_t{1} << 20;
  return limits;
}

std::vector<std::string> AccessTokens::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_locked();
}

// The caller must hold the mutex. It is not recursive, so code that already holds it has to call
// this and not secrets(), which would lock again.
std::vector<std::string> AccessTokens::secrets_locked() const {
  std::vector<std::string> all = spent_;
  if (!token_.empty()) all.push_back(token_);
  if (const auto* account = std::get_if<ServiceAccount>(&key_)) {
    all.push_back(account->private_key);
    // A gateway may echo the key a line at a time.
    std::size_t start = 0;
    // The loop runs once more after the last line break: the search then finds nothing, substr
    // takes the rest of the text, and the condition ends the loop before the wrapped start is
    // used.
    for (std::size_t end = 0; end != std::string::npos; start = end + 1) {
      end = account->private_key.find('\n', start);
      const std::string line = core::trimmed(account->private_key.substr(start, end - start));
      // Short lines are left out, since redacting them could blot out ordinary words of a message.
      if (line.size() >= 16) all.push_back(line);
    }
  } else {
    const auto& user = std::get<AuthorizedUser>(key_);
    all.push_back(user.refresh_token);
    all.push_back(user.client_secret);
  }
  return all;
}

int AccessTokens::fetched() const {
  std::lock_guard lock(mutex_);
  return fetched_;
}

// Needs the mutex held. The time is taken before the request, so a slow answer makes the renewal
// come earlier, not later.
std::string AccessTokens::fetch_locked() {
  const auto now = clock_();
  std::string uri;
  std::string form;
  if (const auto* account = std::get_if<ServiceAccount>(&key_)) {
    uri = account->token_uri;
    const std::string assertion = signed_assertion(*account, now);
    // Remembered before it is sent, so a refusal that echoes the assertion has it redacted below.
    spent_.push_back(assertion);
    form = "grant_type=" + form_value("urn:ietf:params:oauth:grant-type:jwt-bearer") +
           "&assertion=" + form_value(assertion);
  } else {
    const auto& user = std::get<AuthorizedUser>(key_);
    uri = user.token_uri;
    form = "grant_type=refresh_token&client_id=" + form_value(user.client_id) +
           "&client_secret=" + form_value(user.client_secret) + "&refresh_token=" + form_value(user.refresh_token);
  }
  if (!token_.empty()) spent_.push_back(token_);
  // Cleared before the request: if the fetch throws, no old token is left and the next call tries
  // again.
  token_.clear();

  gemini::Http http(limits_);
  const gemini::HttpAnswer answer =
      http.perform("POST", uri, {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, form);
  json::Json body;
  try {
    body = json::parse(answer.body, "The token answer");
  } catch (const Error&) {
    // An unreadable body is not yet an error, because the status says more: a 503 with an HTML
    // page still ends in the sentence with its status. With status 200, the null body fails the
    // token check.
    body = nullptr;
  }
  if (answer.status != 200) {
    // "invalid_grant: Invalid JWT Signature." as the endpoint words it; the
    // status stays in the text, so a busy endpoint (503) is retried.
    std::string reason = body.is_object() ? text_at(body, "error") : std::string();
    const std::string description = body.is_object() ? text_at(body, "error_description") : std::string();
    if (!description.empty()) reason += (reason.empty() ? "" : ": ") + description;
    std::string text = "Google Cloud refused an access token (HTTP " + std::to_string(answer.status) +
                       (reason.empty() ? std::string(")") : "; " + reason + ")") + ".";
    for (const std::string& secret : secrets_locked()) text = core::redacted(std::move(text), secret);
    throw Error(core::outside_text(text));
  }
  const std::string token = body.is_object() ? text_at(body, "access_token") : std::string();
  // Checked before it is stored, so a malformed token never enters the cache. An empty text fails
  // too, which means that the body is an object from here on.
  if (!is_token_text(token)) throw Error("Google Cloud's token endpoint answered without a usable access token.");
  long long lifetime = 3600;
  if (const auto found = body.find("expires_in"); found != body.end() && found->is_number())
    lifetime = std::max(0LL, found->get<long long>());
  token_ = token;
  // With a lifetime of 3600 seconds the token is renewed 3300 seconds after the start of the
  // fetch. One of 300 seconds or less is due at once, so each call fetches again.
  renew_at_ = now + std::chrono::seconds(lifetime) - RENEW_BEFORE_EXPIRY;
  ++fetched_;
  return token_;
}

}  // namespace tovra::model::vertex

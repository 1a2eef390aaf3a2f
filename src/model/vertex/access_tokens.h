#pragma once

#include "gemini/http.h"
#include "vertex/credentials.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::model::vertex {

/// The time as the token cache reads it; tests move it on.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// A token is renewed this long before it expires.
inline constexpr std::chrono::minutes RENEW_BEFORE_EXPIRY{5};

/// The access token of one key file, shared by every request of the
/// process: fetched when first needed, reused until five minutes before it
/// expires, and fetched anew once a request reports it refused (401). A
/// service account trades a signed assertion for it, an authorized user its
/// refresh token, at the file's token endpoint (https, or plain http only on
/// this computer). Thread-safe: requests on several threads wait for one
/// fetch. Nothing it holds is ever written anywhere.
class AccessTokens {
public:
  explicit AccessTokens(KeyFile key, Clock clock = {}, gemini::HttpLimits limits = token_limits());

  /// A token answer is small and quick: a stalled endpoint fails within a
  /// minute, not the ten an image may take.
  static gemini::HttpLimits token_limits();

  /// A valid token. Throws `tovra::Error` with one sentence when the token
  /// endpoint refuses ("Google Cloud refused an access token …") and
  /// `gemini::ConnectionError` when it cannot be reached.
  std::string token();
  /// A request was refused with `token`: the next `token()` fetches a new
  /// one, unless another thread already did.
  void refused(const std::string& token);
  /// The key file's secrets and every token and assertion used so far.
  std::vector<std::string> secrets() const;
  /// How many tokens were fetched so far.
  int fetched() const;

private:
  std::string fetch_locked();
  std::vector<std::string> secrets_locked() const;

  const KeyFile key_;
  const Clock clock_;
  const gemini::HttpLimits limits_;
  mutable std::mutex mutex_;
  std::string token_;
  std::chrono::system_clock::time_point renew_at_;
  std::vector<std::string> spent_;  // tokens and assertions already used
  int fetched_ = 0;
};

}  // namespace tovra::model::vertex

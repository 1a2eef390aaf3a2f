#pragma once

#include "errors.h"

#include <optional>
#include <string>

namespace tovra::model::gemini {

/// The service answered with a status other than 200. `what()` reads
/// "{code} {STATUS}. {message}" from Google's error body, so both a person
/// and the retry policy's token test can read it; `status()` keeps the
/// numeric HTTP status for code that must not rely on the text.
class ApiError : public tovra::Error {
public:
  ApiError(int status, const std::string& text, std::optional<double> retry_delay_seconds = std::nullopt)
      : tovra::Error(text), status_(status), retry_delay_seconds_(retry_delay_seconds) {}
  int status() const { return status_; }
  /// How long the service asked to wait before the next request: its
  /// `google.rpc.RetryInfo` detail, else the message's "retry in 41.2s".
  std::optional<double> retry_delay_seconds() const { return retry_delay_seconds_; }

  /// The error for one failed answer. A Google-shaped body (also wrapped in a
  /// one-element array, as some gateways do) gives code, status word and
  /// message; anything else gives the reason phrase and the body's first 500
  /// characters. The text is valid UTF-8 (bytes that are not become U+FFFD)
  /// and at most `core::MAX_OUTSIDE_TEXT` characters long. The retry delay
  /// is read from the body; the text stays the service's own.
  static ApiError from_answer(int status, const std::string& reason, const std::string& body);

private:
  int status_;
  std::optional<double> retry_delay_seconds_;
};

/// The request did not complete at the transport level (no connection, a
/// time-out, a dropped connection). The text keeps libcurl's own words, so
/// "Timeout was reached" counts as transient for the retry policy.
class ConnectionError : public tovra::Error {
public:
  using tovra::Error::Error;
};

}  // namespace tovra::model::gemini

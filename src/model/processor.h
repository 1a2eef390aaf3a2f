#pragma once

#include "errors.h"
#include "gemini/client.h"
#include "records/request_options.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace tovra::model {

/// A Stop ended a request before or between its attempts. `cause()` is the
/// error of the attempt that was to be retried, when there was one.
class RequestCancelled : public tovra::Error {
public:
  explicit RequestCancelled(const std::string& sentence, std::exception_ptr cause = nullptr)
      : tovra::Error(sentence), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

private:
  std::exception_ptr cause_;
};

/// The service asked to wait longer than a batch should (a daily quota): the
/// request gives up with one sentence naming the quota and the wait.
class QuotaExhausted : public tovra::Error {
public:
  using tovra::Error::Error;
};

inline constexpr const char* CANCELLED_BEFORE_RETRY = "Request cancelled before retry.";
inline constexpr const char* CANCELLED_WHILE_WAITING = "Request cancelled while waiting to retry.";

/// A Gemini client for exactly one operation, authenticated with the
/// options' trimmed `api_key`, or a Vertex AI client when the options carry
/// a `vertex::VertexAccess` (its express mode with the key). Throws
/// `tovra::Error` ("Gemini API key is missing.") before any network traffic
/// when a key is needed and absent or blank.
gemini::Client _client(const records::RequestOptions& options);

/// True when the options can authenticate a request: a non-blank key, or a
/// Vertex AI project's credentials.
bool has_credentials(const records::RequestOptions& options);

/// True when the lower-cased text holds one of the transient tokens ("429",
/// "500", "502", "503", "504", "deadline", "unavailable", "timed out",
/// "timeout", "rate limit") as a plain substring.
bool is_transient(const std::string& error_text);

/// The wait after failed attempt index `n` (0-based) with jitter `u` in
/// [0, 1): min(30, 2^(n+1) + 2u) seconds.
double retry_delay(int n, double u);

/// The longest wait the service may ask for that a request waits out; a
/// longer one is a daily quota, which a wait inside a batch does not serve.
inline constexpr double LONGEST_SERVER_WAIT_SECONDS = 120.0;

/// What follows a transient failure, decided from the error alone.
struct RetryDecision {
  enum class Kind {
    policy_wait,  // the policy's own growing, jittered wait
    server_wait,  // the service's retry delay, `seconds`
    give_up,      // fail at once with `sentence`
  };
  Kind kind = Kind::policy_wait;
  double seconds = 0;
  std::string sentence;
};

/// The service's retry delay (`gemini::ApiError::retry_delay_seconds`)
/// decides: up to `LONGEST_SERVER_WAIT_SECONDS` it is waited out, above it
/// the request gives up with "The Gemini quota is used up; the service asks
/// to wait about N minutes." (or hours); without one the policy waits.
RetryDecision retry_decision(const std::exception& error);

/// Where the retry policy gets its randomness and spends its waits. Tests
/// replace it (see `ScopedRetryTiming`) so the waits are pinned and cost no
/// wall time; production uses the real clock and a uniform random source.
struct RetryTiming {
  /// A uniform number in [0, 1).
  std::function<double()> uniform;
  /// Waits `seconds`, on the event when there is one; returns true when the
  /// event was set before or during the wait.
  std::function<bool(records::CancellationEvent* event, double seconds)> pause;
};

/// The real timing: a seeded Mersenne Twister and timed waits on the event.
RetryTiming real_retry_timing();

/// Installs a timing for as long as it lives, then restores the previous
/// one. For tests; install it while no request runs.
class ScopedRetryTiming {
public:
  explicit ScopedRetryTiming(RetryTiming timing);
  ~ScopedRetryTiming();
  ScopedRetryTiming(const ScopedRetryTiming&) = delete;
  ScopedRetryTiming& operator=(const ScopedRetryTiming&) = delete;

private:
  RetryTiming previous_;
};

/// The engine of `_gemini_request` for a call whose result the caller keeps
/// itself.
void _run_with_retries(const std::function<void()>& attempt, const records::RequestOptions& options);

/// Runs `call` (one API request) with the options' attempt count: transient
/// failures are retried after a growing, jittered wait, or after the wait
/// the service asked for (see `retry_decision`), which a Stop ends at once;
/// anything else, and the last attempt's failure, escapes as the very error
/// `call` threw. With the options' rate gate, every attempt first waits for
/// it, and a wait the service asks for holds it for every request sharing
/// it. Throws `RequestCancelled` when the options' event is set before an
/// attempt or during a wait, and `QuotaExhausted` when the service asks for
/// a wait too long to wait out. Safe to run on several threads at once.
template <typename Call>
auto _gemini_request(Call&& call, const records::RequestOptions& options) -> std::invoke_result_t<Call&> {
  using Result = std::invoke_result_t<Call&>;
  if constexpr (std::is_void_v<Result>) {
    _run_with_retries([&] { call(); }, options);
  } else {
    std::optional<Result> result;
    _run_with_retries([&] { result.emplace(call()); }, options);
    return std::move(*result);
  }
}

}  // namespace tovra::model

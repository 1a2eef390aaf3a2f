/*
 * Builds the client for a Gemini or Vertex AI request and runs API calls under one retry policy.
 * An attempt passes the cancel check and the rate gate shared by a batch; its failure is then
 * sorted, by its text and by the delay the service named, into rethrowing, giving up or waiting.
 * Waits and jitter come from a process-wide timing that a run copies once at its start, so a
 * replacement must be installed before the run that is to use it.
 */
#include "processor.h"

#include "gemini/api_error.h"
#include "records/rate_gate.h"
#include "text/text.h"
#include "vertex/vertex_access.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>
#include <string_view>

namespace tovra::model {

// Project credentials need no key, so that case returns before the key is checked. Express mode
// and the plain Gemini API both go through the key checks, and an access object of another type is
// treated like none.
gemini::Client _client(const records::RequestOptions& options) {
  const auto vertex = std::dynamic_pointer_cast<const vertex::VertexAccess>(options.model_access);
  const std::string key = core::trimmed(options.api_key.value_or(""));
  if (vertex && !vertex->express()) return gemini::Client(vertex, {}, vertex::base_url_for(vertex->location()));
  if (key.empty()) throw Error("Gemini API key is missing.");
  // The key becomes a header line: a line break inside it would smuggle in
  // headers of its own.
  for (const QChar c : QString::fromStdString(key))
    if (c.category() == QChar::Other_Control) throw Error("The Gemini API key contains characters that cannot be sent.");
  if (vertex) return gemini::Client(vertex, key, vertex::base_url_for(vertex->location()));
  return gemini::Client(key);
}

bool has_credentials(const records::RequestOptions& options) {
  const auto vertex = std::dynamic_pointer_cast<const vertex::VertexAccess>(options.model_access);
  return (vertex && !vertex->express()) || !core::trimmed(options.api_key.value_or("")).empty();
}

// The tokens are lower case because the text is lowered first. The wording of an error thus
// decides whether it is retried: a sentence holding "HTTP 503" is, one holding "HTTP 400" alone is
// not.
bool is_transient(const std::string& error_text) {
  static constexpr std::array<std::string_view, 10> TOKENS{"429",         "500",       "502",     "503",
                                                           "504",         "deadline",  "unavailable",
                                                           "timed out",   "timeout",   "rate limit"};
  std::string text = error_text;
  // Taking unsigned char matters: tolower is undefined for the negative values a plain char can
  // hold in UTF-8 text.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(TOKENS.begin(), TOKENS.end(),
                     [&](std::string_view token) { return text.find(token) != std::string::npos; });
}

// With u = 0.5 the waits are 3, 5, 9 and 17 seconds; from n = 4 on, 32 already exceeds the cap, so
// it is 30 whatever the jitter.
double retry_delay(int n, double u) { return std::min(30.0, std::pow(2.0, n + 1) + 2.0 * u); }

RetryTiming real_retry_timing() {
  // Engine and mutex are held by shared pointers because the timing is copied for each run: all
  // copies draw from one sequence under one lock.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto engine_mutex = std::make_shared<std::mutex>();
  return RetryTiming{
      [engine, engine_mutex] {
        std::lock_guard lock(*engine_mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
      },
      records::pause_on};
}

namespace {

// "about 2 minutes" up to an hour and a half, then "about 3 hours".
std::string wait_in_words(double seconds) {
  // 5400 seconds is 1.5 hours and rounds to "about 2 hours"; 125 seconds gives "about 2 minutes".
  // The floor of 1 keeps a short wait from reading as zero.
  const bool hours = seconds >= 90 * 60;
  const long count = std::max(1L, std::lround(seconds / (hours ? 3600.0 : 60.0)));
  return "about " + std::to_string(count) + (hours ? " hour" : " minute") + (count == 1 ? "" : "s");
}

}  // namespace

RetryDecision retry_decision(const std::exception& error) {
  const auto* api_error = dynamic_cast<const gemini::ApiError*>(&error);
  const std::optional<double> delay = api_error ? api_error->retry_delay_seconds() : std::nullopt;
  if (!delay) return {};
  // Exactly 120 seconds is still waited out; only more than that gives up.
  if (*delay > LONGEST_SERVER_WAIT_SECONDS)
    return {RetryDecision::Kind::give_up, *delay,
            "The Gemini quota is used up; the service asks to wait " + wait_in_words(*delay) + "."};
  return {RetryDecision::Kind::server_wait, *delay, {}};
}

namespace {
// The language guards the first construction only. Assigning through the returned reference takes
// no lock.
RetryTiming& current_timing() {
  static RetryTiming timing = real_retry_timing();
  return timing;
}
}  // namespace

ScopedRetryTiming::ScopedRetryTiming(RetryTiming timing) : previous_(current_timing()) {
  current_timing() = std::move(timing);
}

// Nested scopes must end in reverse order, or an outer timing comes back too late.
ScopedRetryTiming::~ScopedRetryTiming() { current_timing() = std::move(previous_); }

void _run_with_retries(const std::function<void()>& attempt, const records::RequestOptions& options) {
  const int attempts = options.api_attempts();
  records::CancellationEvent* cancel = options._cancelled_event.get();
  records::RateGate* gate = options._rate_gate.get();
  const RetryTiming timing = current_timing();
  std::exception_ptr last_failure;
  for (int n = 0; n < attempts; ++n) {
    if (cancel && cancel->is_set()) throw RequestCancelled(CANCELLED_BEFORE_RETRY);
    // Another request of the batch may have been asked to wait: the quota
    // it hit is this one's too.
    if (gate && gate->wait(cancel, timing.pause)) {
      // On the first attempt there is no earlier error to carry, so the plain sentence is used;
      // later the cause goes along.
      if (last_failure) throw RequestCancelled(CANCELLED_WHILE_WAITING, last_failure);
      throw RequestCancelled(CANCELLED_BEFORE_RETRY);
    }
    try {
      attempt();
      return;
    } catch (const std::exception& error) {
      // The bare throw passes on the original object, so callers can still catch its own type.
      if (!is_transient(error.what())) throw;
      const RetryDecision decision = retry_decision(error);
      if (decision.kind == RetryDecision::Kind::give_up) throw QuotaExhausted(decision.sentence);
      // Held even when this request has no attempt left: the others still
      // owe the service its wait.
      if (decision.kind == RetryDecision::Kind::server_wait && gate) gate->hold_for(decision.seconds);
      if (n + 1 >= attempts) throw;
      bool stopped = false;
      // A service delay of 20 seconds was already put on the gate, so waiting at the gate spends
      // it; without a gate this request pauses for the 20 seconds itself.
      if (decision.kind == RetryDecision::Kind::policy_wait)
        stopped = timing.pause(cancel, retry_delay(n, timing.uniform()));
      else
        stopped = gate ? gate->wait(cancel, timing.pause) : timing.pause(cancel, decision.seconds);
      if (stopped && cancel) throw RequestCancelled(CANCELLED_WHILE_WAITING, std::current_exception());
      // Kept for the next round, where a stop at the gate reports it as the cause.
      last_failure = std::current_exception();
    }
  }
}

}  // namespace tovra::model

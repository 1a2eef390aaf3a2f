#include "processor.h"

#include "text/text.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

namespace tovra::model {

gemini::Client _client(const records::RequestOptions& options) {
  const std::string key = core::trimmed(options.api_key.value_or(""));
  if (key.empty()) throw Error("Gemini API key is missing.");
  // The key becomes a header line: a line break inside it would smuggle in
  // headers of its own.
  for (const QChar c : QString::fromStdString(key))
    if (c.category() == QChar::Other_Control) throw Error("The Gemini API key contains characters that cannot be sent.");
  return gemini::Client(key);
}

bool is_transient(const std::string& error_text) {
  static constexpr std::array<std::string_view, 10> TOKENS{"429",         "500",       "502",     "503",
                                                           "504",         "deadline",  "unavailable",
                                                           "timed out",   "timeout",   "rate limit"};
  std::string text = error_text;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(TOKENS.begin(), TOKENS.end(),
                     [&](std::string_view token) { return text.find(token) != std::string::npos; });
}

double retry_delay(int n, double u) { return std::min(30.0, std::pow(2.0, n + 1) + 2.0 * u); }

RetryTiming real_retry_timing() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto engine_mutex = std::make_shared<std::mutex>();
  return RetryTiming{
      [engine, engine_mutex] {
        std::lock_guard lock(*engine_mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
      },
      [](records::CancellationEvent* event, double seconds) {
        const auto wait = std::chrono::duration<double>(seconds);
        if (event) return event->wait_for(wait);
        std::this_thread::sleep_for(wait);
        return false;
      }};
}

namespace {
RetryTiming& current_timing() {
  static RetryTiming timing = real_retry_timing();
  return timing;
}
}  // namespace

ScopedRetryTiming::ScopedRetryTiming(RetryTiming timing) : previous_(current_timing()) {
  current_timing() = std::move(timing);
}

ScopedRetryTiming::~ScopedRetryTiming() { current_timing() = std::move(previous_); }

void _run_with_retries(const std::function<void()>& attempt, const records::RequestOptions& options) {
  const int attempts = options.api_attempts();
  records::CancellationEvent* cancel = options._cancelled_event.get();
  const RetryTiming timing = current_timing();
  for (int n = 0; n < attempts; ++n) {
    if (cancel && cancel->is_set()) throw RequestCancelled(CANCELLED_BEFORE_RETRY);
    try {
      attempt();
      return;
    } catch (const std::exception& error) {
      if (!is_transient(error.what()) || n + 1 >= attempts) throw;
      const double delay = retry_delay(n, timing.uniform());
      if (timing.pause(cancel, delay) && cancel)
        throw RequestCancelled(CANCELLED_WHILE_WAITING, std::current_exception());
    }
  }
}

}  // namespace tovra::model

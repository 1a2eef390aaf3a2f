/*
 * Keeps one earliest send time that threads share: holds push it later, and waiters read it again
 * after each pause until it has passed or their event is set. The mutex is released before a
 * waiter pauses, so new holds can be placed meanwhile.
 */
#include "records/rate_gate.h"

#include <algorithm>
#include <thread>

namespace tovra::records {

bool pause_on(CancellationEvent* event, double seconds) {
  const auto wait = std::chrono::duration<double>(seconds);
  if (event) return event->wait_for(wait);
  std::this_thread::sleep_for(wait);
  return false;
}

RateGate::RateGate(std::function<Clock::time_point()> now) : now_(std::move(now)), not_before_(now_()) {}

void RateGate::hold_for(double seconds) {
  // Bounded to a day (and NaN to nothing) so the conversion to clock ticks
  // cannot overflow.
  const double bounded = seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
  const Clock::time_point until =
      now_() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
  std::lock_guard lock(mutex_);
  // A 5 s hold placed while 41 s remain leaves the 41 s in force.
  not_before_ = std::max(not_before_, until);
}

double RateGate::remaining_seconds() const {
  Clock::time_point not_before;
  {
    std::lock_guard lock(mutex_);
    not_before = not_before_;
  }
  return std::max(0.0, std::chrono::duration<double>(not_before - now_()).count());
}

bool RateGate::wait(CancellationEvent* event, const Pause& pause) const {
  for (;;) {
    if (event && event->is_set()) return true;
    const double remaining = remaining_seconds();
    if (remaining <= 0) return false;
    // A pause that ends without the event is no permission to send: the time may have moved on
    // meanwhile, so the loop looks again.
    if (pause(event, remaining)) return true;
  }
}

}  // namespace tovra::records

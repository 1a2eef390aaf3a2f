#pragma once

#include "records/cancellation.h"

#include <chrono>
#include <functional>
#include <mutex>

namespace tovra::records {

/// Waits up to `seconds`: on the event when there is one, so a Stop ends the
/// wait at once, else asleep. True when the event was set before or during
/// the wait.
bool pause_on(CancellationEvent* event, double seconds);

/// The time before which no request of one batch (or revision) is sent,
/// shared by every thread that sends them. When the service asks to wait
/// ("retry in 41 s"), the request that was told moves the time forward, and
/// every request waits for it before it goes out. Thread-safe.
///
/// Waiters sleep on the batch's cancellation event, whose `set` wakes all of
/// them at once, so a Stop needs no signal of the gate's own; a later time
/// set while they sleep is seen when they wake and look again.
class RateGate {
public:
  using Clock = std::chrono::steady_clock;
  /// How a waiter spends up to `seconds`; true when the event was set.
  using Pause = std::function<bool(CancellationEvent* event, double seconds)>;

  /// `now` is the clock the gate reads; tests give one that a fake pause
  /// moves, so long waits cost no wall time.
  explicit RateGate(std::function<Clock::time_point()> now = &Clock::now);

  /// Holds every request for at least `seconds` from now. A shorter hold
  /// never shortens a longer one already set.
  void hold_for(double seconds);
  /// Seconds until requests may go out again; 0 when they may go now.
  double remaining_seconds() const;
  /// Returns once requests may go out; true, at once, when the event is set
  /// before or while it waits.
  bool wait(CancellationEvent* event, const Pause& pause = pause_on) const;

private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  Clock::time_point not_before_;
};

}  // namespace tovra::records

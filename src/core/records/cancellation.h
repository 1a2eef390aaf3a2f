#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovra::records {

/// A set-once flag shared by the GUI thread (Stop, close) and the job's
/// thread. `wait_for` sleeps until the flag is set or the time runs out, so a
/// Stop ends a retry wait at once. Thread-safe; never reset.
class CancellationEvent {
public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      flag_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }

  bool is_set() const { return flag_.load(std::memory_order_acquire); }

  /// True when the flag is set (now or during the wait).
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return is_set(); });
  }

private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace tovra::records

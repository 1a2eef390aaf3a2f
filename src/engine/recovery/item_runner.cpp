/*
 * Spreads numbered work items over a small pool of threads that share one state table, one waiting
 * count and one error slot, guarded by a single mutex. Each worker sleeps until an item may start
 * or nothing is left, marks the item, runs it unlocked, then records its end and wakes the others.
 * Dependencies are met through the state table alone, so an item may run on another thread than
 * the one it waited for.
 */
#include "recovery/item_runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tovra::recovery {

ItemRunner::ItemRunner(int at_once) : at_once_(static_cast<std::size_t>(std::max(1, at_once))) {}

void ItemRunner::run(const std::vector<std::optional<std::size_t>>& after,
                     const std::function<void(std::size_t index)>& item) const {
  enum class State { waiting, running, ended };
  const std::size_t count = after.size();
  std::vector<State> states(count, State::waiting);
  std::size_t waiting = count;
  std::exception_ptr first_error;
  std::mutex mutex;
  std::condition_variable changed;

  // The first waiting item whose wait is over; called under the lock.
  const auto next = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (states[i] == State::waiting && (!after[i] || states[*after[i]] == State::ended)) return i;
    return std::nullopt;
  };
  const auto take_items = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      std::optional<std::size_t> index;
      // The predicate sets index only when it finds an item, so waking without an error and with
      // index empty means that every item has been taken. With two items, the second after the
      // first, the second thread sleeps here until item 0 has ended.
      changed.wait(lock, [&] { return first_error || waiting == 0 || (index = next()); });
      if (first_error || !index) return;
      states[*index] = State::running;
      --waiting;
      lock.unlock();
      std::exception_ptr error;
      try {
        item(*index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      states[*index] = State::ended;
      if (error && !first_error) first_error = error;
      changed.notify_all();
    }
  };

  const std::size_t threads = std::min(at_once_, count);
  if (threads <= 1) {
    take_items();
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(take_items);
  }  // the workers join here
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tovra::recovery

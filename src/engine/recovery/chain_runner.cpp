/*
 * Hands out chain numbers from one shared counter to a few threads, or to the calling thread
 * alone, and holds back the first error until all of them are done.
 */
#include "recovery/chain_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::recovery {

ChainRunner::ChainRunner(int at_once) : at_once_(static_cast<std::size_t>(std::max(1, at_once))) {}

void ChainRunner::run(std::size_t count, const std::function<void(std::size_t index)>& chain) const {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr first_error;
  const auto take_chains = [&] {
    while (!failed.load()) {
      const std::size_t index = next.fetch_add(1);
      // Each thread overshoots the count once before it leaves, so `next` can end above `count`.
      if (index >= count) return;
      try {
        chain(index);
      } catch (...) {
        // Two chains may throw together; the lock lets one error be stored and the later one is
        // dropped.
        std::lock_guard lock(mutex);
        if (!first_error) first_error = std::current_exception();
        failed.store(true);
      }
    }
  };
  const std::size_t threads = std::min(at_once_, count);
  if (threads <= 1) {
    take_chains();
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(take_chains);
  }  // the workers join here
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tovra::recovery

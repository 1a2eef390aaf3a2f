#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tovra::recovery {

/// Runs a batch's work items, numbered from 0 in plan order, with up to
/// `at_once` of them at the same time. `after[i]` names the item that must
/// end before item i starts (always an earlier one); among the items whose
/// wait is over, the first in plan order starts first. One at a time, the
/// items run in that order on the calling thread. An error thrown by an item
/// keeps further items from starting; the items already running go on to
/// their end, and `run` rethrows the first error once every one has ended.
class ItemRunner {
public:
  explicit ItemRunner(int at_once);

  void run(const std::vector<std::optional<std::size_t>>& after,
           const std::function<void(std::size_t index)>& item) const;

private:
  std::size_t at_once_;
};

}  // namespace tovra::recovery

#pragma once

#include <cstddef>
#include <functional>

namespace tovra::recovery {

/// Runs a batch's format chains, numbered from 0, with up to `at_once` of
/// them at the same time; chains start in number order as earlier ones end.
/// One at a time, they run one after another on the calling thread. An error
/// thrown by a chain keeps further chains from starting; the chains already
/// running go on to their end, and `run` rethrows the first error once every
/// chain has ended.
class ChainRunner {
public:
  explicit ChainRunner(int at_once);

  void run(std::size_t count, const std::function<void(std::size_t index)>& chain) const;

private:
  std::size_t at_once_;
};

}  // namespace tovra::recovery

#pragma once

#include <compare>
#include <string>
#include <utility>

namespace tovra::app {

/// What keys a card, its result and its snapshot: a format key ("4:5" or
/// "custom"), a language code and the pixel size. The same format has a
/// different identity at each quality, since a preset's size depends on it.
struct CardIdentity {
  std::string format;
  std::string language;
  std::pair<int, int> size;

  friend auto operator<=>(const CardIdentity&, const CardIdentity&) = default;
};

}  // namespace tovra::app

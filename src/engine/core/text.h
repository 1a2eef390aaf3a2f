#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tovra::core {

/// The text without leading and trailing ASCII whitespace.
inline std::string trimmed(std::string_view text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto begin = std::find_if_not(text.begin(), text.end(), blank);
  const auto end = std::find_if_not(text.rbegin(), std::string_view::reverse_iterator(begin), blank).base();
  return std::string(begin, end);
}

}  // namespace tovra::core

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

/// The lines joined by line feeds; with `final_line_feed`, the last line
/// ends in one too. The prompt texts are kept as one array element a line.
template <typename Lines>
std::string join_lines(const Lines& lines, bool final_line_feed) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += '\n';
  }
  if (!final_line_feed && !text.empty()) text.pop_back();
  return text;
}

}  // namespace tovra::core

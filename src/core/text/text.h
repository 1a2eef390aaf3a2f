#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::core {

/// The text without leading and trailing white space, by the rule of Qt's
/// trimming (`QChar::isSpace`: the ASCII blanks, U+0085, U+00A0 and every
/// Unicode space, line and paragraph separator), so the window and the
/// layers below agree on what is blank. The rest is left byte for byte.
std::string trimmed(std::string_view text);

/// The text as valid UTF-8: every byte that is not part of a well-formed
/// sequence (overlong forms and surrogates included) becomes U+FFFD.
std::string valid_utf8(std::string_view text);

/// The longest text from outside (an error page, a library's message) that
/// reaches a record, a card or a terminal, in code points.
inline constexpr std::size_t MAX_OUTSIDE_TEXT = 2000;

/// A text from outside made fit to be stored and shown: valid UTF-8 and at
/// most `max_chars` code points, a cut marked with "…".
std::string outside_text(std::string_view text, std::size_t max_chars = MAX_OUTSIDE_TEXT);

/// The text with every occurrence of `secret` (trimmed; nothing happens
/// when that leaves it blank) replaced by "[redacted]".
std::string redacted(std::string text, std::string_view secret);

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

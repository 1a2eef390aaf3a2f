/*
 * Works on strings byte by byte: one UTF-8 decoder drives the trimming, the repair and the cut to
 * a length, and the redaction builds on the trimming. The path for outside text repairs first,
 * which lets its counting loop rely on a non-zero length at each position. No state is shared
 * between calls.
 */
#include "text/text.h"

#include <QChar>

#include <algorithm>

namespace tovra::core {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `at` and its code point,
// or length 0 when the byte there starts none.
struct Decoded {
  std::size_t length = 0;
  char32_t code = 0;
};

// Gathers the payload bits six at a time: E2 82 AC gives 0x2, then 0x82, then 0x20AC. `at` must
// lie inside the text.
Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F, smallest = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F, smallest = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07, smallest = 0x10000;
  else return {};
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // E0 80 80 has the right shape but decodes to 0, below the smallest code its length may carry.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {length, code};
}

}  // namespace

std::string trimmed(std::string_view text) {
  // Forward only: the end of the last non-blank character is where the
  // blank tail starts.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode(text, at);
    // A malformed byte counts as one non-blank character, so it is kept and the loop still
    // advances.
    const std::size_t length = decoded.length ? decoded.length : 1;
    if (!decoded.length || !QChar::isSpace(decoded.code)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode(text, at);
    if (decoded.length) {
      out.append(text.substr(at, decoded.length));
      at += decoded.length;
    } else {
      out.append(REPLACEMENT);
      // One byte only, so a good character right after a broken sequence survives: E2 82 "a"
      // becomes two replacements and "a".
      ++at;
    }
  }
  return out;
}

std::string outside_text(std::string_view text, std::size_t max_chars) {
  std::string valid = valid_utf8(text);
  std::size_t count = 0;
  for (std::size_t at = 0; at < valid.size(); ++count) {
    // Reached only when another code point follows the limit; a text of exactly `max_chars` comes
    // back unmarked.
    if (count == max_chars) {
      valid.resize(at);
      return valid + "\u2026";
    }
    at += decode(valid, at).length;
  }
  return valid;
}

std::string redacted(std::string text, std::string_view secret) {
  const std::string key = trimmed(secret);
  if (key.empty()) return text;
  static constexpr std::string_view MARK = "[redacted]";
  // Resuming behind the inserted mark ends the loop even for a secret such as "red", which the
  // mark itself contains.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + MARK.size()))
    text.replace(at, key.size(), MARK);
  return text;
}

}  // namespace tovra::core

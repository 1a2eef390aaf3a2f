/*
 * Encodes bytes as padded standard Base64 and decodes text in the standard or the URL-safe
 * alphabet, padded or not. Both directions pack a group of three bytes or four characters into one
 * integer, then handle a shorter last group separately. Decoding looks each character up in a
 * table built at compile time; one outside both alphabets, such as a space or a misplaced '=',
 * makes the whole result empty.
 */
#include "gemini/base64.h"

#include <array>
#include <cstdint>

namespace tovra::model::gemini {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has bits above the low six, which no real value (0 to 63) has; the decoder's combined range test
// depends on this.
constexpr std::uint8_t NOT_BASE64 = 0xff;

constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& value : table) value = NOT_BASE64;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  table['-'] = 62;
  table['_'] = 63;
  return table;
}

constexpr std::array<std::uint8_t, 256> DECODING = decoding_table();

}  // namespace

void append_base64(std::string& out, const QByteArray& bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
  const std::size_t size = static_cast<std::size_t>(bytes.size());
  std::size_t at = out.size();
  // Grows the string once, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters. `target` is taken afterwards because resizing may move the buffer.
  out.resize(at + (size + 2) / 3 * 4);
  char* target = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    target[at++] = ALPHABET[group >> 18];
    target[at++] = ALPHABET[(group >> 12) & 63];
    target[at++] = ALPHABET[(group >> 6) & 63];
    target[at++] = ALPHABET[group & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    // The absent bytes count as zero bits. The single byte 77 gives the indexes 19 and 16, so
    // "TQ==".
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    target[at++] = ALPHABET[group >> 18];
    target[at++] = ALPHABET[(group >> 12) & 63];
    target[at++] = rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    target[at++] = '=';
  }
}

std::optional<QByteArray> decode_base64(std::string_view text) {
  // Padding: one or two '=' at the very end of a whole number of groups.
  std::size_t length = text.size();
  if (length > 0 && text[length - 1] == '=') {
    if (length % 4 != 0) return std::nullopt;
    length -= length > 1 && text[length - 2] == '=' ? 2 : 1;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The exact size, since the bytes start uninitialized: 6 characters give 3 + 2 * 3 / 4 = 4
  // bytes.
  QByteArray out(static_cast<qsizetype>(length / 4 * 3 + (length % 4) * 3 / 4), Qt::Uninitialized);
  char* target = out.data();
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const std::uint8_t a = DECODING[in[i]], b = DECODING[in[i + 1]], c = DECODING[in[i + 2]], d = DECODING[in[i + 3]];
    // One test for four characters: a single invalid one lifts the OR above 63.
    if ((a | b | c | d) > 63) return std::nullopt;
    const std::uint32_t group = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    target[at++] = static_cast<char>(group >> 16);
    target[at++] = static_cast<char>(group >> 8);
    target[at++] = static_cast<char>(group);
  }
  // A last group of one character carries no whole byte: its bits are
  // dropped, as Qt drops them.
  std::uint32_t group = 0;
  const std::size_t rest = length - i;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::uint8_t value = DECODING[in[i + k]];
    if (value == NOT_BASE64) return std::nullopt;
    group = group << 6 | value;
  }
  // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and 1232 >> 4 is
  // 77.
  if (rest == 2) target[at++] = static_cast<char>(group >> 4);
  // Three characters hold 18 bits: two bytes and 2 filler bits.
  if (rest == 3) {
    target[at++] = static_cast<char>(group >> 10);
    target[at++] = static_cast<char>(group >> 2);
  }
  return out;
}

}  // namespace tovra::model::gemini

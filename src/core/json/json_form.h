#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tovra::json {

using Json = nlohmann::ordered_json;

/// The indented form of every JSON file the system writes: two-space indent,
/// "," at line ends, ": " between key and value, UTF-8 unescaped, keys in
/// insertion order, no trailing newline. Numbers: integers plainly, doubles
/// in the shortest round-tripping form with ".0" on whole values and
/// exponent notation below 1e-4 and from 1e16 up.
/// Throws `tovra::Error` for a non-finite number or text that is not UTF-8.
std::string dump_indented(const Json& value);

/// The one-line form used inside prompts: ", " and ": " separators, keys in
/// insertion order, numbers and text as in the indented form.
std::string dump_line(const Json& value);

/// The compact sorted form hashed for fingerprints: as `dump_line`, with the
/// keys of every object sorted by code point.
std::string dump_sorted(const Json& value);

/// One number in the file form ("1.0", "1e-05", "1000000000000000.0").
std::string format_double(double value);

/// Nesting deeper than this is refused: nothing the system reads needs a
/// tenth of it, and every copy and dump of a value recurses.
inline constexpr int MAX_DEPTH = 64;

/// Parses UTF-8 JSON text into an insertion-ordered value, in time linear in
/// the text. Integers and fractional numbers keep their kind; a repeated key
/// keeps its first place and takes its last value. Throws `tovra::Error`
/// naming `what` (for example "The project file"), one sentence whatever is
/// wrong: the position of a syntax error or of a number out of range, or
/// nesting deeper than `MAX_DEPTH`.
Json parse(const std::string& text, const std::string& what);

/// The value with every text and key made valid UTF-8 (bytes that are not
/// become U+FFFD), so that it can always be written.
Json with_valid_text(const Json& value);

/// Appends a member to an object without looking for the key first (the
/// object's own insertion does, which makes building a large object
/// quadratic). The caller knows the key is not there yet.
void append_member(Json& object, std::string key, Json value);

}  // namespace tovra::json

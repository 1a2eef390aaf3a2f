#include "json/json_form.h"

#include "errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tovra::json {
namespace {

void append_string(std::string& out, const std::string& text) {
  // nlohmann's own escaping matches the file form (short escapes for the
  // usual controls, lower-case \u00XX for the rest, UTF-8 left as it is) and
  // rejects text that is not UTF-8.
  try {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw Error("Text to be written as JSON is not valid UTF-8.");
  }
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      out += format_double(value.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    default:  // null, booleans and integers print the same everywhere
      out += value.dump();
  }
}

void append_indented(std::string& out, const Json& value, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_string(out, key);
      out += ": ";
      append_indented(out, member, depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_indented(out, element, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

void append_line(std::string& out, const Json& value, bool sort_keys) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    for (const auto& member : value.items()) keys.push_back(&member.key());
    // UTF-8 byte order is code point order.
    if (sort_keys) std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ", ";
      append_string(out, *keys[i]);
      out += ": ";
      append_line(out, value.at(*keys[i]), sort_keys);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_line(out, element, sort_keys);
    }
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) throw Error("A number to be written as JSON is not finite.");
  // Shortest round-tripping digits, then laid out the way the file form
  // wants: fixed notation while the decimal point sits within 16 digits of
  // the first one and above 1e-4, exponent notation otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int point = exponent + 1;  // digits before the decimal point

  if (point > -4 && point <= 16) {
    std::string out = sign;
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp_text;
}

std::string dump_indented(const Json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

std::string dump_line(const Json& value) {
  std::string out;
  append_line(out, value, false);
  return out;
}

std::string dump_sorted(const Json& value) {
  std::string out;
  append_line(out, value, true);
  return out;
}

Json parse(const std::string& text, const std::string& what) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts bytes from 1 up to where it stopped; people count lines.
    const std::size_t stop = std::min<std::size_t>(e.byte, text.size() + 1);
    const std::size_t line_start = stop > 1 ? text.rfind('\n', stop - 2) : std::string::npos;
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(stop > 0 ? stop - 1 : 0), '\n');
    const std::size_t column = line_start == std::string::npos ? stop : stop - line_start - 1;
    throw Error(what + " is not valid JSON (line " + std::to_string(line) + ", column " + std::to_string(column) + ").");
  }
}

}  // namespace tovra::json

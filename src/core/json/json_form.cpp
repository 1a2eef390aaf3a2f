#include "json/json_form.h"

#include "errors.h"
#include "text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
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
    // The members themselves are sorted, never looked up by key: a lookup in
    // an ordered object is a linear search.
    const auto& members = value.get_ref<const Json::object_t&>();
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    // UTF-8 byte order is code point order.
    if (sort_keys)
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out += ", ";
      append_string(out, order[i]->first);
      out += ": ";
      append_line(out, order[i]->second, sort_keys);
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

// "line L, column C" of the byte where the reader stopped (counted from 1,
// as nlohmann counts it).
std::string position(const std::string& text, std::size_t byte) {
  const std::size_t stop = std::min<std::size_t>(byte, text.size() + 1);
  const std::size_t line_start = stop > 1 ? text.rfind('\n', stop - 2) : std::string::npos;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(stop > 0 ? stop - 1 : 0), '\n');
  const std::size_t column = line_start == std::string::npos ? stop : stop - line_start - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds the value as the reader reports it. Members are appended without
// the ordered object's own key search; a hash of each open object's keys
// finds a repeated one instead.
class Builder {
public:
  Builder(const std::string& text, const std::string& what) : text_(text), what_(what) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
  bool string(std::string& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& error) {
    // 406 is a number beyond a double's range: valid syntax, but unreadable.
    failure_ = what_ + (error.id == 406 ? " holds a number out of range (" : " is not valid JSON (") +
               position(text_, byte) + ").";
    return false;
  }

  Json take() {
    if (!failure_.empty()) throw Error(failure_);
    return std::move(root_);
  }

private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> keys;  // objects only
  };

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = stack_.back();
    if (parent.value->is_array()) {
      auto& elements = parent.value->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(parent.value->get_ref<Json::object_t&>());
    const auto [found, added] = parent.keys.try_emplace(key_, members.size());
    if (!added) {
      members[found->second].second = std::move(value);
      return &members[found->second].second;
    }
    append_member(*parent.value, std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= MAX_DEPTH) {
      failure_ = what_ + " is nested more than " + std::to_string(MAX_DEPTH) + " levels deep.";
      return false;
    }
    // The parent's storage does not move while this child is open: nothing
    // else is added to it until the child closes.
    stack_.push_back({place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const std::string& text_;
  const std::string& what_;
  Json root_;
  std::vector<Open> stack_;
  std::string key_;
  std::string failure_;
};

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
  Builder builder(text, what);
  try {
    Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception&) {
    // The reader reports its own failures through the builder; anything
    // else from the library still ends as one sentence.
    throw Error(what + " is not valid JSON.");
  }
  return builder.take();
}

Json with_valid_text(const Json& value) {
  if (value.is_string()) return core::valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(with_valid_text(element));
    return out;
  }
  if (value.is_object()) {
    // Two keys that differ only in invalid bytes may become one; the first
    // keeps its place, as a reader of such a file would keep it.
    Json out = Json::object();
    std::unordered_set<std::string> seen;
    for (const auto& [key, member] : value.items()) {
      std::string valid = core::valid_utf8(key);
      if (seen.insert(valid).second) append_member(out, std::move(valid), with_valid_text(member));
    }
    return out;
  }
  return value;
}

void append_member(Json& object, std::string key, Json value) {
  using Members = Json::object_t::Container;
  static_cast<Members&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

}  // namespace tovra::json

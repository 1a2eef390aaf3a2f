#pragma once

#include "json/json_form.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::core {

/// A language code with its display name.
struct Language {
  std::string_view code;
  std::string_view name;
};

/// Every language list of the system follows this order. "en" stands for the
/// master's own language, whatever it is.
inline constexpr std::array<Language, 4> LANGUAGES{{
    {"en", "Original"},
    {"ms", "Bahasa Melayu"},
    {"zh-CN", "Chinese · Simplified"},
    {"zh-TW", "Chinese · Traditional"},
}};

/// A coordinate as the file gave it: an integer stays an integer, so a loaded
/// project saves back byte for byte.
struct Number {
  double value = 0.0;
  bool integral = false;

  Number() = default;
  Number(double v) : value(v) {}  // NOLINT: a double is a number
  Number(int v) : value(v), integral(true) {}  // NOLINT: so is an int
  friend bool operator==(const Number&, const Number&) = default;
};

/// x, y, width, height as fractions of the master's width and height, origin
/// top left. Valid boxes have four elements; see `validate_box`.
using Box = std::vector<Number>;

/// A small insertion-ordered, string-keyed mapping: the file keeps the order
/// it was given. (nlohmann's ordered_map holds const keys, which makes whole
/// projects impossible to assign.)
template <typename Value>
class OrderedMap {
public:
  using Entry = std::pair<std::string, Value>;

  Value& operator[](const std::string& key) {
    if (auto* found = find(key)) return *found;
    return entries_.emplace_back(key, Value{}).second;
  }
  const Value& at(const std::string& key) const {
    if (auto* found = find(key)) return *found;
    throw std::out_of_range("no entry " + key);
  }
  Value* find(const std::string& key) {
    for (auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  const Value* find(const std::string& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  /// Adds an entry without looking for the key first, for keys known to be
  /// new (the members of one parsed JSON object): loading stays linear.
  void append(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
  void erase(const std::string& key) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

private:
  std::vector<Entry> entries_;
};

/// One block of copy printed on the master.
struct TextRegion {
  std::string source = "New text";
  OrderedMap<std::string> translations;  // language code -> approved text
  Box box{0.1, 0.1, 0.8, 0.15};
  bool translate = false;
  std::string font = "Arial";
  std::string cjk_font = "Arial";
  std::string color = "#FFFFFF";
  std::string fill = "#12171D";
  bool bold = false;
  bool italic = false;
  std::string alignment = "left";
  std::string role = "copy";

  friend bool operator==(const TextRegion&, const TextRegion&) = default;
};

/// The project record. A plain value: copying copies every nested list and
/// mapping. Text is UTF-8; paths are stored as the user's absolute paths.
struct Project {
  std::string source;
  std::string background;
  std::string product;
  std::string logo;
  std::string icons;
  std::string adaptation_mode = "size_first";
  std::string campaign_brief;
  std::string background_color = "#12171D";
  bool layered = false;
  bool patch_approved = false;
  bool translations_approved = false;
  std::vector<TextRegion> regions;
  OrderedMap<Box> placements;
  OrderedMap<OrderedMap<Box>> text_placements;
  json::Json export_settings = json::Json::object();
  OrderedMap<std::string> generated_backgrounds;
  json::Json preservation = json::Json::object();
  std::string preservation_notes;
  /// The ad placements chosen (keys of the placement catalogue), in the
  /// order chosen; not written to the file when empty.
  std::vector<std::string> ad_placements;

  friend bool operator==(const Project&, const Project&) = default;

  /// Writes the project file with `exclusive_write`: fails with
  /// `FileExistsError` when the path exists, leaving that file untouched.
  void save(const std::filesystem::path& destination) const;

  /// Reads and validates a project file. A relative artwork path is taken
  /// from the project file's folder, not the working directory, and comes
  /// back absolute. Throws `tovra::Error` (one sentence, naming the
  /// offending member) on invalid JSON, an unknown member or a wrong type,
  /// and the `validate_project` message on a broken rule. Only a regular
  /// file of at most `MAX_JSON_FILE_BYTES` is read.
  static Project load(const std::filesystem::path& path);
};

/// The project as the JSON object of its file, fields in their order.
json::Json to_json(const Project& project);
/// A box as a JSON array, each number in the kind it was given.
json::Json to_json(const Box& box);
/// The region as the JSON object of the file, fields in their order.
json::Json to_json(const TextRegion& region);
/// Builds a project from a parsed file without validating it. `what` names
/// the document in error sentences ("The project file").
Project project_from_json(const json::Json& document, const std::string& what);

}  // namespace tovra::core

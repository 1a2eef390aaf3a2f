#pragma once

#include "errors.h"
#include "files/data_files.h"
#include "files/files.h"
#include "json/json_form.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A catalogue installed with the application as a data file, which a file of
// the same form in the user's configuration folder extends or amends by key
// (the languages, the ad placements). One way of reading both, so every
// catalogue treats a broken file alike.
namespace tovra::core {

template <typename Entry>
struct DataCatalogue {
  std::vector<Entry> entries;
  /// One sentence naming the file and the entry that could not be used, ""
  /// when both files served (a missing user file is no problem).
  std::string warning;
};

/// How one kind of catalogue is read: `read` returns a file's entries or
/// throws `tovra::Error` naming the file and the entry; `same` tells whether
/// two entries share a key; `adopt` lets a replacing entry keep what the
/// replaced one's users rely on (the spelling of its key); `fallback` is
/// what stands when the installed file does not read, or fails
/// `check_installed` (a rule only the installed file keeps).
template <typename Entry>
struct CatalogueForm {
  std::function<std::vector<Entry>(const std::filesystem::path&)> read;
  std::function<bool(const Entry&, const Entry&)> same;
  std::function<void(const Entry& replaced, Entry& replacing)> adopt = [](const Entry&, Entry&) {};
  std::function<std::vector<Entry>()> fallback = [] { return std::vector<Entry>{}; };
  std::function<void(const std::vector<Entry>&, const std::filesystem::path&)> check_installed =
      [](const std::vector<Entry>&, const std::filesystem::path&) {};
};

/// Reads the installed catalogue and applies the user's file to it: an entry
/// with a key already present replaces that entry in place, any other is
/// added at the end, in the file's order. A user's file that does not read
/// as a whole is ignored; an installed file that does not read leaves the
/// fallback in force. Never throws for the files' content.
template <typename Entry>
DataCatalogue<Entry> load_data_catalogue(const std::filesystem::path& installed, const std::filesystem::path& user,
                                         const CatalogueForm<Entry>& form) {
  DataCatalogue<Entry> catalogue;
  try {
    catalogue.entries = form.read(installed);
    form.check_installed(catalogue.entries, installed);
  } catch (const Error& error) {
    catalogue.entries = form.fallback();
    catalogue.warning = error.what();
  }
  std::error_code ec;
  if (user.empty() || !std::filesystem::exists(user, ec)) return catalogue;
  try {
    std::vector<Entry> entries = catalogue.entries;
    for (Entry& entry : form.read(user)) {
      const auto known = std::find_if(entries.begin(), entries.end(),
                                      [&](const Entry& held) { return form.same(held, entry); });
      if (known == entries.end()) {
        entries.push_back(std::move(entry));
      } else {
        form.adopt(*known, entry);
        *known = std::move(entry);
      }
    }
    catalogue.entries = std::move(entries);
  } catch (const Error& error) {
    // The user's file is applied whole or not at all.
    catalogue.warning = error.what();
  }
  return catalogue;
}

/// The list named `list` of a catalogue file, which `what` names in errors
/// ("The language catalogue PATH"); throws one sentence when the file does
/// not read or has no such list.
inline json::Json catalogue_list(const std::filesystem::path& path, const std::string& what, const char* list) {
  const json::Json value = json::parse(read_file(path, MAX_JSON_FILE_BYTES).toStdString(), what);
  const auto found = value.is_object() ? value.find(list) : value.end();
  if (found == value.end() || !found->is_array()) throw Error(what + " needs a \"" + list + "\" list.");
  return *found;
}

/// A text member of a catalogue entry (`entry` names it in errors); "" for
/// a missing optional one. A required one must be there and not empty.
inline std::string entry_text(const json::Json& item, const char* key, bool required, const std::string& entry) {
  const auto found = item.find(key);
  if (found == item.end() && !required) return {};
  if (found == item.end() || !found->is_string() || (required && found->get<std::string>().empty()))
    throw Error(entry + ", needs a \"" + key + "\" text.");
  return found->get<std::string>();
}

/// True when a name holds a line break or another control character.
inline bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

/// The installed copy of a data file to read: the first of
/// `installed_data_files` that exists, else the last place looked.
inline std::filesystem::path installed_data_file(std::string_view name) {
  std::error_code ec;
  const std::vector<std::filesystem::path> places = installed_data_files(name);
  for (const std::filesystem::path& path : places)
    if (std::filesystem::is_regular_file(path, ec)) return path;
  return places.back();
}

}  // namespace tovra::core

/*
 * Builds the list of languages from an installed file and a user's file and answers lookups on it.
 * Reading, seed checking, matching and fallback are written here as plain functions and handed to
 * `load_data_catalogue` as hooks, which does the merging. The result sits in one function-local
 * static that the public lookups share, so the first lookup triggers the load and later ones see
 * the same entries.
 */
#include "project/languages.h"

#include "errors.h"
#include "files/data_catalogue.h"
#include "files/data_files.h"
#include "files/files.h"
#include "json/json_form.h"
#include "project/project.h"

#include <algorithm>
#include <regex>

namespace tovra::core {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A tag that is safe as part of a file name: a primary language subtag and
// optional subtags, letters and digits only.
bool is_language_tag(const std::string& code) {
  // The length test runs first and bounds what the regex has to match. "pt-BR" passes; "pt_BR",
  // "e" and a subtag of nine characters do not.
  static const std::regex form(R"([A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*)");
  return code.size() <= 35 && std::regex_match(code, form);
}

// Compares without regard to ASCII case. The size test must come first, because `std::equal` is
// given no end for `b`; the casts are needed because `std::tolower` is undefined for negative char
// values.
bool same_code(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const Language* seed_language(std::string_view code) {
  for (const Language& language : LANGUAGES)
    if (language.code == code) return &language;
  return nullptr;
}

// The fallback list. A seed has no separate native name, so the display name fills both fields, as
// in "Chinese · Simplified" for "zh-CN".
std::vector<LanguageEntry> seed_entries() {
  std::vector<LanguageEntry> entries;
  for (const Language& language : LANGUAGES)
    entries.push_back({std::string(language.code), std::string(language.name), std::string(language.name), "ltr",
                       {}, {}});
  return entries;
}

// The entries of one catalogue file; throws one sentence naming the file and
// the entry at fault.
std::vector<LanguageEntry> read_entries(const fs::path& path) {
  const std::string what = "The language catalogue " + path.string();
  std::vector<LanguageEntry> entries;
  int position = 0;
  for (const Json& item : catalogue_list(path, what, "languages")) {
    // Counted before any check, so that messages number entries from 1.
    ++position;
    std::string entry = what + ", entry " + std::to_string(position);
    if (!item.is_object()) throw Error(entry + ", is not an object.");
    // Captures `entry` by reference: once the code is appended to it below, later messages from
    // this lambda carry the code too.
    const auto text = [&](const char* key, bool required) { return entry_text(item, key, required, entry); };
    LanguageEntry language;
    language.code = text("code", true);
    if (!is_language_tag(language.code))
      throw Error(entry + ", needs a \"code\" written as a language tag such as \"th\" or \"pt-BR\".");
    entry += " (\"" + language.code + "\")";
    language.name = text("name", true);
    language.native = text("native", true);
    if (has_control_character(language.name) || has_control_character(language.native))
      throw Error(entry + ", has a line break or control character in its name.");
    language.direction = text("direction", true);
    if (language.direction != "ltr" && language.direction != "rtl")
      throw Error(entry + ", needs a \"direction\" of \"ltr\" or \"rtl\".");
    // An absent "models" leaves the list empty, but a null or a single string in its place is an
    // error.
    if (const auto models = item.find("models"); models != item.end()) {
      if (!models->is_array()) throw Error(entry + ", needs \"models\" as a list of model names.");
      for (const Json& model : *models) {
        if (!model.is_string()) throw Error(entry + ", needs \"models\" as a list of model names.");
        language.models.push_back(model.get<std::string>());
      }
    }
    language.source = text("source", false);
    // Compares with the entries accepted so far, ignoring case, so "TH" after "th" is refused.
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const LanguageEntry& earlier) { return same_code(earlier.code, language.code); }))
      throw Error(entry + ", repeats a code given earlier in the file.");
    // Projects, records and the window's four language choices name these
    // four by their fixed names.
    if (const Language* seed = seed_language(language.code); seed && seed->name != language.name)
      throw Error(entry + ", cannot rename one of the four built-in languages.");
    entries.push_back(std::move(language));
  }
  // Reached when no entry failed; a throw above discards the whole list, so a file is never half
  // used.
  return entries;
}

// The installed catalogue must open with the four built-in languages.
void check_seed(const std::vector<LanguageEntry>& entries, const fs::path& path) {
  // The bound is tested before the index is used: a list of three entries fails at i = 3 instead
  // of reading past its end. Codes must match in order and in case.
  for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
    if (i >= entries.size() || entries[i].code != LANGUAGES[i].code)
      throw Error("The language catalogue " + path.string() + " does not begin with en, ms, zh-CN and zh-TW.");
}

}  // namespace

LanguageCatalogue load_language_catalogue(const fs::path& installed, const fs::path& user) {
  CatalogueForm<LanguageEntry> form;
  form.read = read_entries;
  form.check_installed = check_seed;
  // Matching ignores case, so a user's "ZH-cn" replaces "zh-CN", and the hook below then restores
  // the spelling "zh-CN".
  form.same = [](const LanguageEntry& a, const LanguageEntry& b) { return same_code(a.code, b.code); };
  // The code keeps the spelling the projects and records already use.
  form.adopt = [](const LanguageEntry& replaced, LanguageEntry& replacing) { replacing.code = replaced.code; };
  form.fallback = seed_entries;
  DataCatalogue<LanguageEntry> read = load_data_catalogue(installed, user, form);
  return {std::move(read.entries), std::move(read.warning)};
}

namespace {

const LanguageCatalogue& catalogue_in_force() {
  // The language initializes this static once even when threads race to it. Changes to either file
  // after that are not seen until the program restarts.
  static const LanguageCatalogue catalogue =
      load_language_catalogue(installed_data_file(LANGUAGES_FILE), user_data_file(LANGUAGES_FILE));
  return catalogue;
}

}  // namespace

const std::vector<LanguageEntry>& language_catalogue() { return catalogue_in_force().languages; }

// Case counts here: "zh-cn" finds nothing when the catalogue holds "zh-CN". The pointer leads into
// the static catalogue, so callers may keep it but do not own it.
const LanguageEntry* find_language(std::string_view code) {
  for (const LanguageEntry& entry : language_catalogue())
    if (entry.code == code) return &entry;
  return nullptr;
}

std::string language_catalogue_warning() { return catalogue_in_force().warning; }

}  // namespace tovra::core

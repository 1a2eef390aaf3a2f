#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The languages the system localizes into: the catalogue installed with the
// application ("languages.json"), which a file of the same form in the
// user's configuration folder extends or amends by code. Its first four
// entries are always `LANGUAGES`, and its order is the order of every
// language list.
namespace tovra::core {

inline constexpr std::string_view LANGUAGES_FILE = "languages.json";

/// One language of the catalogue.
struct LanguageEntry {
  /// A BCP 47 tag: "th", "pt-BR". Also the file-name part of every variant.
  std::string code;
  /// The English name used in prompts, cards, captions and the command line.
  std::string name;
  /// The language's own name for itself.
  std::string native;
  /// "ltr" or "rtl".
  std::string direction;
  /// The image models documented as writing this language well.
  std::vector<std::string> models;
  /// Where that documentation is.
  std::string source;

  bool right_to_left() const { return direction == "rtl"; }
  friend bool operator==(const LanguageEntry&, const LanguageEntry&) = default;
};

/// A catalogue as read from an installed file and a user's file.
struct LanguageCatalogue {
  std::vector<LanguageEntry> languages;
  /// One sentence naming the file and the entry that could not be used, ""
  /// when both files served (a missing user file is no problem).
  std::string warning;
};

/// Reads the installed catalogue and applies the user's file to it: an entry
/// with a code already present replaces that entry in place, any other is
/// added at the end, in the file's order. A user's file that does not read
/// as a whole is ignored; an installed file that does not read leaves the
/// four `LANGUAGES` alone in force. Never throws for the files' content.
LanguageCatalogue load_language_catalogue(const std::filesystem::path& installed,
                                          const std::filesystem::path& user);

/// The catalogue in force: the installed file found beside the program (or
/// in the build tree) and the user's "languages.json" beside the settings.
/// Read once; thread-safe.
const std::vector<LanguageEntry>& language_catalogue();

/// The catalogue's entry for a code (exact match), or null.
const LanguageEntry* find_language(std::string_view code);

/// Why the user's catalogue file is not in force; "" when it is or there is
/// none.
std::string language_catalogue_warning();

}  // namespace tovra::core

/*
 * Covers the list of languages, built from an installed file and an optional file of the user's.
 * The first test reads the real installed catalogue through the global functions; the others write
 * small files to a temporary folder and pass both paths to load_language_catalogue. A fault in
 * either file does not throw: the loader falls back to a list it can still use and puts the reason
 * in the warning returned beside it.
 */
#include "project/languages.h"

#include "project/project.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovra::core {
namespace {

using test::TempFolder;

// Reduces a catalogue to its codes in order, so one comparison checks membership, order and count.
std::vector<std::string> codes(const std::vector<LanguageEntry>& languages) {
  std::vector<std::string> list;
  for (const LanguageEntry& language : languages) list.push_back(language.code);
  return list;
}

TEST(LanguageCatalogue, TheInstalledCatalogueOpensWithTheFourBuiltInLanguages) {
  const std::vector<LanguageEntry>& catalogue = language_catalogue();
  // Stops the test here if the list is short, before the loop indexes into it.
  ASSERT_GE(catalogue.size(), 18u);
  for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
    EXPECT_EQ(catalogue[i].code, LANGUAGES[i].code);
    EXPECT_EQ(catalogue[i].name, LANGUAGES[i].name);
  }
  // The exact list and order of the installed catalogue; adding or moving a language there means
  // changing this too.
  const std::vector<std::string> expected{"en", "ms", "zh-CN", "zh-TW", "id", "th", "vi", "fil", "ta",
                                          "ja", "ko", "hi", "ar", "es", "fr", "de", "pt-BR", "it"};
  EXPECT_EQ(codes(catalogue), expected);
  for (const LanguageEntry& language : catalogue) {
    EXPECT_FALSE(language.native.empty()) << language.code;
    EXPECT_FALSE(language.source.empty()) << language.code;
    EXPECT_EQ(language.right_to_left(), language.code == "ar") << language.code;
  }
  // The next line follows the pointer, so a missing entry has to stop the test first.
  ASSERT_NE(find_language("pt-BR"), nullptr);
  EXPECT_EQ(find_language("pt-BR")->name, "Portuguese · Brazil");
  EXPECT_EQ(find_language("th")->name, "Thai");
  // An empty model list is valid: Thai names no model, while Vietnamese names at least the one
  // looked for below.
  EXPECT_TRUE(find_language("th")->models.empty());
  EXPECT_NE(std::find(find_language("vi")->models.begin(), find_language("vi")->models.end(), "gemini-3-pro-image"),
            find_language("vi")->models.end());
  EXPECT_EQ(find_language("sw"), nullptr);
  EXPECT_EQ(language_catalogue_warning(), "");
}

// A small installed catalogue, so the cases do not change with the real one. The four built-in
// languages must open it; th then sits at index 4 and ar at index 5, which the checks at the end
// of the next test rely on.
constexpr const char* INSTALLED = R"({"languages": [
  {"code": "en", "name": "Original", "native": "Original", "direction": "ltr"},
  {"code": "ms", "name": "Bahasa Melayu", "native": "Bahasa Melayu", "direction": "ltr"},
  {"code": "zh-CN", "name": "Chinese · Simplified", "native": "简体中文", "direction": "ltr"},
  {"code": "zh-TW", "name": "Chinese · Traditional", "native": "繁體中文", "direction": "ltr"},
  {"code": "th", "name": "Thai", "native": "ภาษาไทย", "direction": "ltr", "models": [], "source": "docs"},
  {"code": "ar", "name": "Arabic", "native": "العربية", "direction": "rtl", "models": ["m"], "source": "docs"}]})";

TEST(LanguageCatalogue, AUsersFileAddsAndReplacesByCodeOrIsIgnoredWhole) {
  // One user file with the codes and warning it should lead to. An empty warning means the file
  // was accepted or absent.
  struct Case {
    const char* user;     // nullptr: no user file
    std::vector<std::string> codes;
    std::string warning;  // after the file's path
  };
  const std::vector<std::string> installed{"en", "ms", "zh-CN", "zh-TW", "th", "ar"};
  // Entries are counted from 1 in the warnings, and the code is quoted once it is known to be well
  // formed; the "../sw" case therefore gives the number alone.
  const std::string entry2 = ", entry 2 (\"sw\"), ";
  // Most faulty files open with a valid "fil" entry. Its absence from the expected codes shows
  // that one bad entry discards the whole file and not just itself. In the accepted case "TH"
  // matches the installed "th" despite its capitals, so it adds no code, while the new "sw" goes
  // to the end.
  const Case cases[] = {
      {nullptr, installed, ""},
      {R"({"languages": [{"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr"},
                         {"code": "TH", "name": "Thai, Thailand", "native": "ไทย", "direction": "ltr"}]})",
       {"en", "ms", "zh-CN", "zh-TW", "th", "ar", "sw"}, ""},
      {R"({"languages": []})", installed, ""},
      {"{", installed, " is not valid JSON"},
      {R"({"langs": []})", installed, " needs a \"languages\" list."},
      {R"({"languages": [{"code": "fil", "name": "Filipino", "native": "Filipino", "direction": "ltr"},
                         {"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "up"}]})",
       installed, entry2 + "needs a \"direction\" of \"ltr\" or \"rtl\"."},
      {R"({"languages": [{"code": "fil", "name": "Filipino", "native": "Filipino", "direction": "ltr"},
                         {"code": "sw", "native": "Kiswahili", "direction": "ltr"}]})",
       installed, entry2 + "needs a \"name\" text."},
      {R"({"languages": [{"code": "fil", "name": "Filipino", "native": "Filipino", "direction": "ltr"},
                         {"code": "sw", "name": "Swa\nhili", "native": "Kiswahili", "direction": "ltr"}]})",
       installed, entry2 + "has a line break or control character in its name."},
      {R"({"languages": [{"code": "fil", "name": "Filipino", "native": "Filipino", "direction": "ltr"},
                         {"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr", "models": "all"}]})",
       installed, entry2 + "needs \"models\" as a list of model names."},
      {R"({"languages": [{"code": "fil", "name": "Filipino", "native": "Filipino", "direction": "ltr"},
                         {"code": "../sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr"}]})",
       installed, ", entry 2, needs a \"code\" written as a language tag such as \"th\" or \"pt-BR\"."},
      {R"({"languages": [{"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr"},
                         {"code": "sw", "name": "Swahili", "native": "Kiswahili", "direction": "ltr"}]})",
       installed, entry2 + "repeats a code given earlier in the file."},
      {R"({"languages": [{"code": "ms", "name": "Malay", "native": "Bahasa Melayu", "direction": "ltr"}]})",
       installed, ", entry 1 (\"ms\"), cannot rename one of the four built-in languages."},
  };
  // Each case gets a fresh folder, so no user file is carried over into the case that expects
  // none.
  for (const Case& c : cases) {
    TempFolder dir;
    test::write_file(dir / "installed.json", INSTALLED);
    const std::filesystem::path user = dir / "languages.json";
    // For the nullptr case the path is still passed on but nothing exists there, which must count
    // as having no user file and give no warning.
    if (c.user) test::write_file(user, c.user);
    const LanguageCatalogue catalogue = load_language_catalogue(dir / "installed.json", user);
    EXPECT_EQ(codes(catalogue.languages), c.codes) << (c.user ? c.user : "no file");
    if (c.warning.empty()) EXPECT_EQ(catalogue.warning, "") << c.user;
    else {
      const std::string opening = "The language catalogue " + user.string() + c.warning;
      // Compares the opening only, so the text after "is not valid JSON" can vary; the count below
      // still holds the warning to one line.
      EXPECT_EQ(catalogue.warning.substr(0, opening.size()), opening);
      EXPECT_EQ(std::count(catalogue.warning.begin(), catalogue.warning.end(), '\n'), 0);
    }
  }

  // A replaced entry keeps its place and the installed spelling of its code.
  TempFolder dir;
  test::write_file(dir / "installed.json", INSTALLED);
  test::write_file(dir / "languages.json",
                   R"({"languages": [{"code": "TH", "name": "Thai, Thailand", "native": "ไทย", "direction": "ltr"}]})");
  const LanguageCatalogue catalogue = load_language_catalogue(dir / "installed.json", dir / "languages.json");
  // The code stays "th" as installed although the user wrote "TH"; the name is the user's.
  EXPECT_EQ(catalogue.languages[4].code, "th");
  EXPECT_EQ(catalogue.languages[4].name, "Thai, Thailand");
  // Arabic is still at index 5, so the replacement neither moved nor duplicated an entry.
  EXPECT_EQ(catalogue.languages[5].name, "Arabic");
}

TEST(LanguageCatalogue, ABrokenInstalledCatalogueLeavesTheFourBuiltInLanguages) {
  TempFolder dir;
  // The Thai entry is valid in itself, but the file does not open with the four built-in codes. It
  // is dropped as a whole, so th is missing from the result as well.
  test::write_file(dir / "installed.json", R"({"languages": [{"code": "th", "name": "Thai", "native": "ไทย", "direction": "ltr"}]})");
  const LanguageCatalogue catalogue = load_language_catalogue(dir / "installed.json", dir / "none.json");
  EXPECT_EQ(codes(catalogue.languages), (std::vector<std::string>{"en", "ms", "zh-CN", "zh-TW"}));
  EXPECT_EQ(catalogue.warning, "The language catalogue " + (dir / "installed.json").string() +
                                   " does not begin with en, ms, zh-CN and zh-TW.");
}

}  // namespace
}  // namespace tovra::core

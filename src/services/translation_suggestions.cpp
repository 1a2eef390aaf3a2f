#include "translation_suggestions.h"

#include "project/languages.h"
#include "text/text.h"

#include <algorithm>

namespace tovra::services {

namespace {

bool is_built_in(std::string_view code) {
  return std::any_of(core::LANGUAGES.begin(), core::LANGUAGES.end(),
                     [&](const core::Language& language) { return language.code == code; });
}

bool lacks(const core::TextRegion& region, const std::string& code) {
  const std::string* text = region.translations.find(code);
  return !text || core::trimmed(*text).empty();
}

}  // namespace

std::vector<std::string> further_languages(const std::vector<std::string>& codes) {
  std::vector<std::string> further;
  for (const core::LanguageEntry& language : core::language_catalogue())
    if (!is_built_in(language.code) && std::find(codes.begin(), codes.end(), language.code) != codes.end())
      further.push_back(language.code);
  return further;
}

std::vector<core::TextRegion> merge_suggestions(const std::vector<core::TextRegion>& regions,
                                                const std::vector<std::optional<analysis::Suggestion>>& suggestions) {
  std::vector<core::TextRegion> merged = regions;
  for (std::size_t r = 0; r < merged.size() && r < suggestions.size(); ++r) {
    if (!suggestions[r]) continue;
    for (const auto& [code, text] : suggestions[r]->translations)
      if (lacks(merged[r], code) && !core::trimmed(text).empty()) merged[r].translations[code] = text;
  }
  return merged;
}

std::vector<core::TextRegion> suggest_translations(const std::vector<core::TextRegion>& regions,
                                                   const std::vector<std::string>& codes,
                                                   const records::RequestOptions& options) {
  std::vector<std::string> wanted;
  for (const core::LanguageEntry& language : core::language_catalogue())
    if (language.code != "en" && std::find(codes.begin(), codes.end(), language.code) != codes.end() &&
        std::any_of(regions.begin(), regions.end(),
                    [&](const core::TextRegion& region) { return lacks(region, language.code); }))
      wanted.push_back(language.code);
  if (wanted.empty()) return regions;
  return merge_suggestions(regions, analysis::suggest_translations(regions, wanted, options));
}

std::vector<core::TextRegion> detect_copy(const analysis::MasterImage& master, const records::RequestOptions& access,
                                          const std::vector<std::string>& languages) {
  const std::vector<core::TextRegion> regions = analysis::analyse(master, access);
  return suggest_translations(regions, further_languages(languages), access);
}

}  // namespace tovra::services

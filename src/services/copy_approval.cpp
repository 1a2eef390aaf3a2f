/*
 * Converts copy blocks to the rows a reviewer edits, and the edited rows back to approved blocks.
 * `review_row` opens a block, and `approve_copy` writes the rows over the same blocks by position,
 * so the rows must keep the blocks' order. The first fault throws `CopyRefusal`, and since the
 * work is done on a copy, the caller's blocks stay unchanged.
 */
#include "copy_approval.h"

#include "project/languages.h"
#include "text/text.h"

#include <algorithm>

namespace tovra::services {

bool is_protected_role(std::string_view role) { return role == "logo" || role == "product_text"; }

CopyRow review_row(const core::TextRegion& block, const std::vector<std::string>& shown) {
  CopyRow row;
  row.source = block.source;
  const bool offered = std::any_of(COPY_ROLES.begin(), COPY_ROLES.end(),
                                   [&](const CopyRole& role) { return role.value == block.role; });
  row.role = offered ? block.role : std::string(COPY_ROLES.front().value);
  row.translate = block.translate && !is_protected_role(row.role);
  for (std::size_t i = 0; i < TRANSLATION_CODES.size(); ++i)
    if (const std::string* text = block.translations.find(std::string(TRANSLATION_CODES[i]))) row.translations[i] = *text;
  const auto is_seed = [](std::string_view code) {
    return std::find(TRANSLATION_CODES.begin(), TRANSLATION_CODES.end(), code) != TRANSLATION_CODES.end();
  };
  for (const core::LanguageEntry& language : core::language_catalogue()) {
    if (language.code == "en" || is_seed(language.code)) continue;
    const std::string* text = block.translations.find(language.code);
    // A stored translation is shown even when its language was not asked for; dropping it here
    // would lose it, because approval rebuilds the translations from the row alone.
    if (text || std::find(shown.begin(), shown.end(), language.code) != shown.end())
      row.further.emplace_back(language.code, text ? *text : std::string());
  }
  // Words in a language the catalogue no longer lists are kept, not lost.
  for (const auto& [code, text] : block.translations)
    if (code != "en" && !is_seed(code) && !core::find_language(code)) row.further.emplace_back(code, text);
  return row;
}

std::vector<core::TextRegion> approve_copy(const std::vector<core::TextRegion>& blocks,
                                           const std::vector<CopyRow>& rows,
                                           const std::vector<std::string>& selected_languages) {
  std::vector<core::TextRegion> approved = blocks;
  // More rows than blocks add default blocks at the end; fewer rows drop the last blocks.
  approved.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const CopyRow& row = rows[r];
    core::TextRegion& block = approved[r];
    block.source = core::trimmed(row.source);
    block.role = row.role;
    block.translate = row.translate && !is_protected_role(row.role);
    // Cleared first so that a code the row no longer holds does not survive approval.
    block.translations.clear();
    for (std::size_t i = 0; i < TRANSLATION_CODES.size(); ++i)
      block.translations[std::string(TRANSLATION_CODES[i])] = core::trimmed(row.translations[i]);
    for (const auto& [code, text] : row.further) block.translations[code] = core::trimmed(text);

    bool complete = !block.source.empty();
    for (const std::string& code : selected_languages) {
      const std::string* translation = block.translations.find(code);
      // A null `translation` means the row has no field for that language, which is no reason to
      // refuse; only a field left empty is.
      if (block.translate && translation && translation->empty()) complete = false;
    }
    if (!complete)
      throw CopyRefusal("Incomplete copy",
                        "Complete source copy and selected translations in row " + std::to_string(r + 1) + ".");
  }
  if (rows.empty()) throw CopyRefusal("No copy to approve", "Detect copy or add a copy block before approving.");
  return approved;
}

}  // namespace tovra::services

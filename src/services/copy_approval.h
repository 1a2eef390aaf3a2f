#pragma once

#include "errors.h"
#include "project/project.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The human approval of the copy: no translated word reaches an image unless
// a person approved it. The review dialog and the command line's `approve`
// both run this one check on what the person left in the table.
namespace tovra::services {

struct CopyRole {
  std::string_view title;  // as the role selector shows it
  std::string_view value;  // as the project stores it
};

/// The roles a reviewer can choose, in the selector's order.
inline constexpr std::array<CopyRole, 6> COPY_ROLES{{
    {"Headline", "headline"},
    {"Copy", "copy"},
    {"Legal", "legal"},
    {"Price", "price"},
    {"Logo", "logo"},
    {"Product text", "product_text"},
}};

/// Logos and product labels keep their original wording: a block with one
/// of these roles is never translated, whatever its flag says.
bool is_protected_role(std::string_view role);

/// The translation codes of a review row, in `LANGUAGES` order after "en".
inline constexpr std::array<std::string_view, 3> TRANSLATION_CODES{"ms", "zh-CN", "zh-TW"};

/// One row of the review as the reviewer left it: texts as typed, the
/// role's stored value, the row's Translate box.
struct CopyRow {
  std::string source;
  std::string role = "headline";
  bool translate = false;
  std::array<std::string, TRANSLATION_CODES.size()> translations;  // by `TRANSLATION_CODES`
  /// (code, text) of the further catalogue languages the row shows, in
  /// catalogue order.
  std::vector<std::pair<std::string, std::string>> further;
};

/// The row a block opens as: a role outside `COPY_ROLES` becomes
/// "headline" (the selector's first), the box is checked only for a
/// translated block of an unprotected role, and a missing translation is
/// an empty text. Further languages: each one the block holds a
/// translation for, and each one of `shown`, in catalogue order (a code
/// outside the catalogue that the block holds comes last).
CopyRow review_row(const core::TextRegion& block, const std::vector<std::string>& shown = {});

/// Approval refused; `what()` is the notice's text.
class CopyRefusal : public Error {
public:
  CopyRefusal(std::string title, const std::string& text) : Error(text), title_(std::move(title)) {}
  /// The notice's title: "Incomplete copy" or "No copy to approve".
  const std::string& title() const { return title_; }

private:
  std::string title_;
};

/// Approves the rows over the blocks they were opened from (row i edits
/// block i; a row beyond the blocks starts from a default block). Each
/// block takes the row's source trimmed (`core::trimmed`), its role, its
/// Translate box unless the role is protected, and exactly the three
/// translations and the row's further ones, trimmed (empty texts kept);
/// every other field stays. Refuses with "Incomplete copy" /
/// "Complete source copy and selected translations in row {n}." for the
/// first row whose source is empty or that is translated and lacks one of
/// `selected_languages` (codes without a column need nothing), then with
/// "No copy to approve" / "Detect copy or add a copy block before
/// approving." when there are no rows. Pure: nothing else is read.
std::vector<core::TextRegion> approve_copy(const std::vector<core::TextRegion>& blocks,
                                           const std::vector<CopyRow>& rows,
                                           const std::vector<std::string>& selected_languages);

}  // namespace tovra::services

#pragma once

#include "imaging/imaging.h"
#include "json/json_form.h"
#include "project/project.h"
#include "records/request_options.h"

#include <map>
#include <string>
#include <string_view>

namespace tovra::generation {

/// The language catalogue's name of a code ("Original" for "en", "Thai");
/// the code itself when it is not listed.
std::string language_name(std::string_view code);

/// True when a region's copy is translated into `language`: its flag is set
/// and it is neither logo nor product text.
bool is_translated(const core::TextRegion& region);

/// The layout copy list: every region with its wording kept and its
/// location on the master.
json::Json layout_copy_list(const core::Project& project);
/// The reference-led copy list: every region with the wording to render in
/// `language`.
json::Json reference_led_copy_list(const core::Project& project, std::string_view language);
/// The localization change list: the translated regions whose approved text
/// for `language` differs from the source.
json::Json localization_changes(const core::Project& project, std::string_view language);

/// The base prompt of a generated variant: reference-led for a
/// "reference_led" project, the new-size layout prompt otherwise. Ends with a
/// line feed.
std::string build_prompt(const core::Project& project, std::string_view key, imaging::Size size,
                         std::string_view language);

/// The whole prompt of an image request: `_prompt_override` or the base
/// prompt, then the preservation inventory, the user's requirements and the
/// correction feedback, each where it applies.
std::string assemble_prompt(const core::Project& project, std::string_view key, imaging::Size size,
                            std::string_view language, const records::RequestOptions& options);

/// Fills "{name}" placeholders in one pass; unknown braces stay as they are.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

}  // namespace tovra::generation

#pragma once

#include "analysis/copy_detection.h"
#include "analysis/translation_suggestions.h"
#include "project/project.h"
#include "records/request_options.h"

#include <optional>
#include <string>
#include <vector>

// Suggestions for every catalogue language: copy detection suggests the
// built-in three, one more request the others. A suggestion only ever fills
// an empty cell; words a person typed are never replaced.
namespace tovra::services {

/// The languages of `codes` that copy detection does not suggest: catalogue
/// languages other than the four built-in ones, in catalogue order.
std::vector<std::string> further_languages(const std::vector<std::string>& codes);

/// The regions with each suggestion put where the region's translation for
/// that code is missing or blank; every other text stays as it was. Pure.
std::vector<core::TextRegion> merge_suggestions(const std::vector<core::TextRegion>& regions,
                                                const std::vector<std::optional<analysis::Suggestion>>& suggestions);

/// Fills the empty translations of `codes` ("en" and codes outside the
/// catalogue are passed over) with the analysis model's suggestions, asked
/// for every region in one request; sends nothing when no region lacks one
/// of them. Throws `tovra::Error`. Runs on the worker thread.
std::vector<core::TextRegion> suggest_translations(const std::vector<core::TextRegion>& regions,
                                                   const std::vector<std::string>& codes,
                                                   const records::RequestOptions& options);

/// Copy detection for `languages`: the detected regions, with suggestions
/// for the further languages among them from one more request. Throws
/// `tovra::Error`; runs on the worker thread.
std::vector<core::TextRegion> detect_copy(const analysis::MasterImage& master, const records::RequestOptions& access,
                                          const std::vector<std::string>& languages);

}  // namespace tovra::services

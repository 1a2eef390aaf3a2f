#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/request_options.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Translation suggestions for languages beyond those copy detection covers:
// one more request to the analysis model, with the detected blocks' copy as
// data. Like every suggestion, nothing it returns is approved.
namespace tovra::analysis {

/// One block's suggestions as the model returned them.
struct Suggestion {
  std::string source;
  /// (language code, suggested text), in the order of the codes asked for.
  std::vector<std::pair<std::string, std::string>> translations;
};

/// The response schema: an object with one property "suggestions", a list
/// of objects with "source" and one text property per code, all required.
json::Json suggestions_schema(const std::vector<std::string>& codes);

/// The prompt: the languages by code and catalogue name, then the blocks'
/// copy and roles as one line of JSON (no final line feed).
std::string suggestions_prompt(const std::vector<core::TextRegion>& regions, const std::vector<std::string>& codes);

/// Reads an answer's text against `suggestions_schema(codes)`: a missing
/// member or a value of the wrong type fails; members the schema does not
/// name are ignored. Throws `tovra::Error`.
std::vector<Suggestion> parse_suggestions(const std::optional<std::string>& text,
                                          const std::vector<std::string>& codes);

/// The suggestions for each region, in region order: the one whose "source"
/// is the region's copy, else the one at the region's place; none when the
/// answer has neither.
std::vector<std::optional<Suggestion>> suggestions_by_region(const std::vector<core::TextRegion>& regions,
                                                             const std::vector<Suggestion>& suggestions);

/// Asks the analysis model for suggestions in `codes` for every region, and
/// returns them by region (`suggestions_by_region`). Sends nothing when there
/// are no regions or no codes. Throws `tovra::Error`. Runs on the worker
/// thread.
std::vector<std::optional<Suggestion>> suggest_translations(const std::vector<core::TextRegion>& regions,
                                                            const std::vector<std::string>& codes,
                                                            const records::RequestOptions& options);

}  // namespace tovra::analysis

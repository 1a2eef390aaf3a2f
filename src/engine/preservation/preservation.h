#pragma once

#include "json/json_form.h"
#include "records/request_options.h"

#include <QByteArray>

#include <string>

namespace tovra::preservation {

/// The analysis prompt sent with the master (17 lines, no final line feed).
const std::string& preservation_prompt();

/// `ApiPreservationBrief` as a response schema in the protocol's form
/// (upper-case types, `required`, `propertyOrdering`); no limits.
json::Json wire_schema();

/// The same brief as a JSON Schema, for the compatibility request that
/// carries the schema in its prompt.
json::Json json_schema();

/// Checks a parsed response against `PreservationBrief`: types without
/// conversion, text lengths in code points, list sizes. Returns the four
/// fields in their order (elements as "name", "appearance",
/// "must_preserve"), ignoring other keys. Throws `tovra::Error` naming the
/// field and the limit it breaks.
json::Json validate_brief(const json::Json& value);

/// Masters longer than this travel through the Files API.
inline constexpr qsizetype UPLOAD_THRESHOLD = 12'000'000;

/// Asks the analysis model for the master's preservation inventory and
/// returns the validated report: the four brief fields, then
/// "source_sha256", "model" and "response_mode" ("simple_schema", or
/// "json_fallback" when the structured request was refused as an invalid
/// argument and the schema travelled in the prompt instead). A master over
/// `UPLOAD_THRESHOLD` bytes is uploaded once and always deleted afterwards.
/// Throws `tovra::Error`; a Stop ends it with the cancellation message.
/// Runs on the worker thread.
json::Json analyse_preservation(const QByteArray& data, const std::string& mime,
                                const records::RequestOptions& options);

/// True when `report` was made from exactly these master bytes and still
/// passes `validate_brief`.
bool valid_brief(const json::Json& report, const QByteArray& source);

}  // namespace tovra::preservation

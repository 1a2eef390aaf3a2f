#pragma once

#include "gemini/content.h"
#include "gemini/uploaded_files.h"
#include "json/json_form.h"
#include "project/project.h"
#include "records/reference_payload.h"

#include <cstdint>
#include <exception>
#include <vector>

// The reference images of a request: frozen into byte payloads once per
// batch, sent inline or through the Files API, and re-sent as bounded sRGB
// copies when the service refuses a Files-API request.
namespace tovra::image_transport {

namespace gemini = model::gemini;

/// Payloads larger than this in total travel through the Files API.
inline constexpr std::int64_t TRANSPORT_LIMIT = 12'000'000;
/// Total bytes of the inline compatibility copies.
inline constexpr std::int64_t INLINE_BUDGET = 10'000'000;
/// Longest side of a compatibility copy.
inline constexpr int FALLBACK_EDGE = 4096;
/// A copy whose shorter side falls below this is not shrunk further.
inline constexpr int SMALLEST_SIDE = 128;

inline constexpr const char* MASTER_ROLE = "MASTER VISUAL";

/// The project's reference images in role order ("MASTER VISUAL", product,
/// logo, icons, background), empty paths skipped. JPEG, PNG and WebP files
/// (by content) are sent byte for byte; anything else decodable becomes an
/// upright RGBA PNG, the same bytes for the same file every time. Every file
/// is decoded completely first. Throws `tovra::Error` for an unreadable or
/// undecodable file, and when there is no master.
records::Payloads reference_payloads(const core::Project& project);

/// The sum of the payloads' byte lengths.
std::int64_t total_bytes(const records::Payloads& payloads);
/// True when the payloads must go through the Files API (more than
/// `TRANSPORT_LIMIT` bytes in total); a request never mixes the two ways.
bool uses_files_api(const records::Payloads& payloads);

/// The content parts of the references: each role's label text followed by
/// its image, inline or (when `uses_files_api` and the client has a Files
/// API) as a file reference uploaded through `uploads`, which deletes them when the operation ends, also when
/// a later upload fails.
gemini::Content reference_parts(const records::Payloads& payloads, gemini::UploadedFiles& uploads);

/// The compatibility copies with one audit entry each, in input order.
struct InlineReferences {
  records::Payloads payloads;
  std::vector<json::Json> audit;
};

/// Reduced sRGB copies within the inline budget: upright, profile converted,
/// at most 4096 pixels a side, PNG when there is alpha and JPEG quality 95 at
/// 4:4:4 otherwise, shrunk by 0.8 until each copy fits its share of
/// `INLINE_BUDGET`. The input is not changed. Throws `tovra::Error` with
/// "Unable to convert the reference colour profile safely." or "Reference is
/// too large for the bounded inline fallback.".
InlineReferences inline_references(const records::Payloads& payloads);

/// True when the service refused a request as too large (413), as Vertex AI
/// does for big inline payloads.
bool is_payload_too_large(const std::exception& error);

/// True when the error reads "INVALID_ARGUMENT" and either carries status
/// 400 (`gemini::ApiError`) or says "400".
bool is_invalid_argument(const std::exception& error);

}  // namespace tovra::image_transport

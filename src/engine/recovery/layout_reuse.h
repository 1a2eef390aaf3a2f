#pragma once

#include "imaging/imaging.h"
#include "json/json_form.h"
#include "project/project.h"
#include "records/reference_payload.h"
#include "records/request_options.h"
#include "records/result_record.h"
#include "recovery/earlier_records.h"

#include <QByteArray>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Accepted master-language layouts are expensive; a later batch asking for
// the same format from the same inputs copies one instead of generating it.
namespace tovra::recovery {

/// The fingerprint binding a layout to its inputs: SHA-256 (64 lowercase hex
/// digits) of the compact sorted JSON of "schema" 1, "format", "size",
/// the options' "model" and "quality" (null when absent), the project's
/// "mode", "brief" and "notes", "references" ([role, SHA-256] per payload,
/// in order) and "copy" (every region without its translations). Editing a
/// translation keeps it; any other change to those inputs changes it.
/// Layouts of earlier runs stay reusable only while this form is kept
/// exactly.
std::string layout_key(const core::Project& project, const std::string& format_key, imaging::Size size,
                       const records::RequestOptions& options, const records::Payloads& payloads);

/// An accepted layout found in an earlier run folder.
struct CachedLayout {
  QByteArray bytes;
  /// MIME type of the decoded format ("image/png", …).
  std::string mime;
  /// Absolute path of the file (its run folder's links resolved; the file
  /// itself is never reached through one).
  std::filesystem::path path;
  /// The earlier run's record of that layout.
  records::ResultRecord record;
};

/// The largest layout file read back: a layout is one received image.
inline constexpr std::size_t MAX_LAYOUT_BYTES = MAX_EARLIER_IMAGE_BYTES;

/// Looks for the latest complete "en" record whose "layout_key" equals
/// `fingerprint` in the manifests of the run folders directly inside
/// `output`, visiting the manifests in descending order of their paths (not
/// chronological) and each manifest's records from last to first. A reused
/// layout passes the tests of a new candidate: a record is skipped when its
/// "native_file" leaves its run folder or passes through a link, when its
/// file no longer hashes to its "image_sha256", or when the picture's header
/// fails the aspect test against `requested`, the resolution test against
/// `native` or is far beyond `native` (see `generation::far_beyond`). The
/// file is opened without following a link, as a regular file of at most
/// `MAX_LAYOUT_BYTES`. An unreadable or unparsable manifest, a missing,
/// unreadable or undecodable file or a malformed record abandons the rest of
/// that manifest. Never throws: nothing found is nothing. Reads the
/// manifests afresh on every call.
std::optional<CachedLayout> cached_layout(const std::filesystem::path& output, const std::string& fingerprint,
                                          imaging::Size requested, imaging::Size native);

}  // namespace tovra::recovery

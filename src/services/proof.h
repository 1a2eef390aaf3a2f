#pragma once

#include <QByteArray>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// The client's proof: one self-contained HTML page of a run's delivered
// variants that a client opens in any browser, decides on and comments on,
// and saves as a decisions file. The page loads nothing: its images are
// embedded, its own script and style are allowed by hash, and every other
// request is forbidden by its Content-Security-Policy.
namespace tovra::services {

/// The long edge of the proof's images unless told otherwise.
inline constexpr int PROOF_LONG_EDGE = 1600;
/// The smallest and largest long edge a proof accepts.
inline constexpr int PROOF_SMALLEST_EDGE = 200;
inline constexpr int PROOF_LARGEST_EDGE = 4096;

/// The proof's identity: the sha256 of the run's "Details/manifest.json", so
/// a decisions file can be matched to its run without the proof writing
/// anything into it. Throws `tovra::Error` when the manifest cannot be read.
std::string proof_identity(const std::filesystem::path& run);

/// `text` safe in HTML text and in a quoted attribute: & < > " ' escaped.
std::string html_escaped(std::string_view text);

/// What a proof holds.
struct Proof {
  QByteArray page;
  int variants = 0;
  std::string identity;  // `proof_identity` of the run as the page carries it
};

/// The proof page of a run (or revision) folder, read as the contact sheet
/// reads it: every delivered variant as a JPEG at most `long_edge` pixels
/// on its long side, grouped by format, with its caption, the approved copy
/// its language prints, and its read-back and safe-zone results where the
/// record has them. Throws `tovra::Error` when the folder has no readable
/// manifest or no delivered variant.
Proof make_proof(const std::filesystem::path& run, int long_edge = PROOF_LONG_EDGE);

}  // namespace tovra::services

#pragma once

#include "imaging/imaging.h"
#include "records/cancellation.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Deliverables: the delivered images of a finished run re-encoded for ad
// networks and social platforms, at exact pixel sizes and under byte caps,
// in sRGB with the profile embedded and no other metadata. The run folder is
// only read.
namespace tovra::services {

/// The largest side an export takes: WebP's limit, and far above any ad size.
inline constexpr int MAX_EXPORT_SIDE = 16383;
/// JPEG and WebP quality is never lowered below this to meet a byte cap.
inline constexpr int LOWEST_CAPPED_QUALITY = 40;
inline constexpr int DEFAULT_EXPORT_QUALITY = 90;
/// A crop that cuts off more than this share of the width or height is
/// reported.
inline constexpr double CROP_WARNING_SHARE = 0.15;
/// The table written beside the files.
inline constexpr const char* DELIVERABLES_TABLE = "deliverables.csv";

struct ExportOptions {
  /// PNG, JPEG or WebP.
  imaging::Format format = imaging::Format::jpeg;
  /// Exactly these sizes, each scaled to cover and cropped in the centre:
  /// for each language one file a size, cut from the variant whose ratio is
  /// nearest (`nearest_layout`); with `all_variants`, one from every variant.
  std::vector<imaging::Size> sizes;
  /// Else the longer side at most this (scaled down only); else the
  /// delivered size.
  std::optional<int> long_edge;
  /// At most this many kilobytes of 1000 bytes (the stricter reading of
  /// "KB", so a file fits either).
  std::optional<int> max_kb;
  /// JPEG and WebP quality, 1 to 100; the starting point under a cap.
  int quality = DEFAULT_EXPORT_QUALITY;
  /// With `sizes`: every variant at every size, however much is cut off.
  bool all_variants = false;
  /// Instead of sizes or a long edge: for each ad placement the run was
  /// made for and each language, one file at the placement's size, cut from
  /// that format's variant and named with the placement's key.
  bool placements = false;
};

/// "jpeg", "jpg", "png" or "webp" (any case); nothing for anything else.
std::optional<imaging::Format> export_format(const std::string& name);

/// Throws `tovra::Error` with one sentence for options that cannot be
/// exported: another format, a size or long edge outside 1 to
/// `MAX_EXPORT_SIDE`, both sizes and a long edge, a cap below 1 KB or a
/// quality outside 1 to 100.
void check_export_options(const ExportOptions& options);

/// The ad placements a run folder was made for: its project copy's, in
/// order; none when it has none or no readable copy.
std::vector<std::string> run_placements(const std::filesystem::path& run);

/// Which of the `delivered` sizes to cut `wanted` from: the one nearest in
/// aspect ratio, so the least is cut off; on a tie the larger, then the
/// first. Nothing for an empty list.
std::optional<std::size_t> nearest_layout(const std::vector<imaging::Size>& delivered, imaging::Size wanted);

struct ExportedFile {
  std::filesystem::path file;
  std::string format;    // the record's format key: "4:5", "custom"
  std::string language;  // a language code
  imaging::Size size;
  std::uint64_t bytes = 0;
  std::string source_sha256;  // of the delivered file as read
  std::string placement = {};  // its key, for a placement size
};

struct ExportReport {
  std::vector<ExportedFile> written;
  /// One sentence per file written with a strong crop.
  std::vector<std::string> warnings;
  /// One sentence per variant or file that could not be written.
  std::vector<std::string> failures;
  /// Files left unwritten because the export was stopped.
  int stopped = 0;
  /// The table of what was written; empty when nothing was.
  std::filesystem::path table;
};

/// The name of a variant's file without extension:
/// "{format key with x}_{language}_{width}x{height}", as "4x5_ms_1080x1350";
/// any other character that does not belong in a file name becomes "_".
std::string deliverable_stem(const std::string& format, const std::string& language, imaging::Size size);

/// Writes the delivered variants of the finished run or revision folder
/// `run` into `out` (created when missing, never inside `run`): one file per
/// variant, or with fixed `sizes` one per language and size (see
/// `ExportOptions`), named by `deliverable_stem` and the format's extension,
/// then the table "deliverables.csv" (file, format, language, width, height,
/// bytes, source SHA-256, source format, and with `placements` a last column
/// placement; a text cell that a spreadsheet
/// would take for a formula is written as text). Nothing is overwritten: a
/// taken name gets "-2", "-3", … Only files inside the run folder are read:
/// a record naming another is refused with one sentence. A variant that
/// cannot be written (refused, its file missing or damaged, too large for
/// the cap) is reported and the others are still written. Checks
/// `cancelled`, when given, between files. Throws `tovra::Error` when
/// nothing can be done: bad options, a folder that is not a finished run, a
/// run without delivered variants, an unusable `out`.
ExportReport export_deliverables(const std::filesystem::path& run, const std::filesystem::path& out,
                                 const ExportOptions& options,
                                 const std::shared_ptr<records::CancellationEvent>& cancelled = nullptr);

}  // namespace tovra::services

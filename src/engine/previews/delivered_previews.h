#pragma once

#include "imaging/imaging.h"

#include <QByteArray>

#include <cstddef>
#include <filesystem>

// Reduced JPEG copies of delivered images, kept in the user's cache folder.
// Decoding a delivered 2K or 4K PNG is most of what a proof costs, so the
// batch keeps each variant's preview as it delivers it, and a proof made
// later reads the small copy instead of the large file. A copy is found
// only while its file is unchanged (same place, size, inode and times);
// anything else is made afresh, so a replaced file never shows an old
// picture.
namespace tovra::previews {

/// The long edge a preview is kept at: the proof's default.
inline constexpr int PREVIEW_LONG_EDGE = 1600;
/// The JPEG quality of a preview. Photographs at this quality stay under
/// 200 KB at 1600 pixels (base64 included), and artefacts a client would
/// mistake for faults stay out of sight.
inline constexpr int PREVIEW_JPEG_QUALITY = 75;
/// How many previews the store keeps; the oldest go first.
inline constexpr std::size_t MAX_KEPT_PREVIEWS = 4000;

/// A JPEG of an image fitted within a square of some long edge.
struct Preview {
  QByteArray jpeg;
  imaging::Size size;
};

/// `file` fitted within `long_edge` pixels as a JPEG: the kept copy while
/// `file` is unchanged, else made from `file` (and kept). Throws
/// `tovra::Error` when `file` cannot be read or decoded.
Preview preview_of(const std::filesystem::path& file, int long_edge = PREVIEW_LONG_EDGE);

/// Makes and keeps the preview of a file just delivered. A preview is never
/// worth failing a variant for, so nothing is thrown.
void keep_preview(const std::filesystem::path& file) noexcept;

/// Removes the least recently used previews while the store holds more
/// than `most` (`MAX_KEPT_PREVIEWS` after keeping one).
void prune_previews(std::size_t most);

/// Where the previews are kept: "previews" in the application's folder of
/// the user's cache.
std::filesystem::path preview_store();

}  // namespace tovra::previews

#pragma once

#include "json/json_form.h"

#include <QByteArray>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Records and files of earlier run folders, read the one careful way both
// layout reuse and a resumed run need: a folder received from elsewhere must
// not make its reader open any file outside it, and a file that no longer
// hashes to its record is never taken.
namespace tovra::recovery {

/// The largest image file read back from an earlier run: one received image.
inline constexpr std::size_t MAX_EARLIER_IMAGE_BYTES = std::size_t{256} << 20;

/// The records of a run's "manifest.json", in order. Throws `tovra::Error`
/// when it cannot be read or is not a JSON array.
json::Json read_manifest(const std::filesystem::path& manifest);

/// The records a run folder wrote as its variants finished
/// ("Details/result_{n}.json"), by n. A file that cannot be read or is not a
/// JSON object is left out: it never counts as finished. Never throws.
std::map<int, json::Json> read_results(const std::filesystem::path& run_folder);

/// An image an earlier record names, as read from disk.
struct EarlierImage {
  QByteArray bytes;
  std::filesystem::path path;
};

/// The file `name` (relative to `run_folder`, whose own links must already
/// be resolved) read without following a link, as a regular file of at most
/// `MAX_EARLIER_IMAGE_BYTES`. Nothing when the name leaves the folder or
/// passes through a link, or when `sha256` is not empty and the bytes no
/// longer hash to it. Throws `tovra::Error` when the file cannot be read.
std::optional<EarlierImage> earlier_image(const std::filesystem::path& run_folder, const std::string& name,
                                          std::string_view sha256);

}  // namespace tovra::recovery

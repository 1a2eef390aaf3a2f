#pragma once

#include <QByteArray>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tovra::core {

/// The largest file `read_file` reads unless told otherwise: far above any
/// artwork or image the system handles.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 30;
/// The largest JSON file read back: a project, a manifest, a record.
inline constexpr std::size_t MAX_JSON_FILE_BYTES = std::size_t{16} << 20;

/// Whether `read_file` follows a symbolic link at the path itself.
enum class Links { follow, refuse };

/// How a bounded read ended.
enum class ReadFailure { none, unreadable, too_large };

/// The whole of a regular file of at most `max_bytes`, or why not. Opened
/// without blocking and checked after opening, so a folder, a device, a
/// FIFO or a socket is refused (`unreadable`) and never read forever.
struct FileRead {
  QByteArray bytes;
  ReadFailure failure = ReadFailure::none;
};
FileRead read_bounded(const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::follow);

/// The whole file by `read_bounded`. Throws `tovra::Error` naming the file:
/// "{name} could not be read." or "{name} is larger than {limit}.".
QByteArray read_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_FILE_BYTES,
                     Links links = Links::follow);

/// A byte count for a sentence: "4 bytes", "16 MB" (in units of 2^20).
std::string byte_count(std::size_t bytes);

/// Moves a file to a path where nothing exists yet; never replaces anything
/// there (`FileExistsError`). Within one file system the move is a new link
/// and an unlink, so the bytes are never rewritten; elsewhere they are
/// copied with `exclusive_write` first.
void move_file_exclusively(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovra::core

#pragma once

#include <QByteArray>

#include <filesystem>

namespace tovra::core {

/// The whole file. Throws `tovra::Error` naming the file when it cannot be
/// read.
QByteArray read_file(const std::filesystem::path& path);

/// Moves a file to a path where nothing exists yet; never replaces anything
/// there (`FileExistsError`). Within one file system the move is a new link
/// and an unlink, so the bytes are never rewritten; elsewhere they are
/// copied with `exclusive_write` first.
void move_file_exclusively(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovra::core

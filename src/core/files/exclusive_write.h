#pragma once

#include <QByteArray>

#include <filesystem>
#include <string_view>

namespace tovra::core {

/// Creates `path` and writes `bytes` into it. Fails with `FileExistsError`
/// when anything (a file, a folder, a link, even a dangling one) is at the
/// path; never replaces it. Creates no folders. The bytes are written to a
/// hidden part-file in the same folder, flushed to disk and only then
/// linked to `path`, so a file under its final name is always complete,
/// whatever ends the process (a kill, a power loss, a full disk); a part-file
/// left by such an end starts with "." and the final name. Other failures
/// are `tovra::Error`.
void exclusive_write(const std::filesystem::path& path, std::string_view bytes);
void exclusive_write(const std::filesystem::path& path, const QByteArray& bytes);

}  // namespace tovra::core

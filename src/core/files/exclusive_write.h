#pragma once

#include <QByteArray>

#include <filesystem>
#include <string>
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

/// `exclusive_write` to `folder`/`stem``extension` ("4x5_ms_1080x1350",
/// ".jpg"), or, when that name is taken, to the first free of `stem`-2,
/// `stem`-3, … with the same extension; never replaces anything. Returns the
/// path written. Throws `tovra::Error` when no name up to `stem`-9999 is free.
std::filesystem::path exclusive_write_numbered(const std::filesystem::path& folder, const std::string& stem,
                                               const std::string& extension, std::string_view bytes);

}  // namespace tovra::core

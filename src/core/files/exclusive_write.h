#pragma once

#include <QByteArray>

#include <filesystem>
#include <string_view>

namespace tovra::core {

/// Creates `path` and writes `bytes` into it. Fails with `FileExistsError`
/// when anything (a file, a folder, a link, even a dangling one) is at the
/// path; never replaces it. Creates no folders. If writing fails part-way
/// (a full disk) the partial file is removed, so a truncated file is never
/// left looking complete. Other failures are `tovra::Error`.
void exclusive_write(const std::filesystem::path& path, std::string_view bytes);
void exclusive_write(const std::filesystem::path& path, const QByteArray& bytes);

}  // namespace tovra::core

#pragma once

#include <filesystem>
#include <string>

namespace tovra::core {

/// True when the stored path names a regular file (a folder does not count).
inline bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

/// True when something exists at the stored path.
inline bool names_existing_path(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace tovra::core

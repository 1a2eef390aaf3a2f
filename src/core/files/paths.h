#pragma once

#include <filesystem>
#include <string>

namespace tovra::core {

/// True when the stored path names a regular file: not a folder, a device,
/// a FIFO or a socket, whose reads could block or never end.
inline bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

}  // namespace tovra::core

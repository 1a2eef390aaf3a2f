#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <string>

namespace tovra::test {

/// A fresh folder removed with everything in it when the test ends.
class TempFolder {
public:
  TempFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  QTemporaryDir dir_;
  std::filesystem::path path_;
};

/// The whole content of a file as bytes.
std::string read_file(const std::filesystem::path& path);
/// Writes a file for a fixture (overwrites: test scratch only).
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tovra::test

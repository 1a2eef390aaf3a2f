#pragma once

#include <QTemporaryDir>

#include "json/json_form.h"

#include <filesystem>
#include <map>
#include <set>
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

/// The names of the regular files directly inside a folder.
std::set<std::string> files_in(const std::filesystem::path& folder);
/// Every regular file under a folder, by its path inside it, with its bytes:
/// to show that a folder did not change.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& folder);
/// A JSON file of a run folder, parsed.
json::Json read_json(const std::filesystem::path& path);

}  // namespace tovra::test

/*
 * Gives tests a scratch folder and whole-file helpers; the folder listings and the JSON reader
 * build on the same plain byte reads.
 */
#include "support/temp_folder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::test {

// dir_ is declared before path_, so it already exists when path_ copies its location; swapping the
// members would break this.
TempFolder::TempFolder() : path_(dir_.path().toStdString()) {
  if (!dir_.isValid()) throw std::runtime_error("could not create a temporary folder");
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  return names;
}

// Keys are relative to the folder, such as "Details/manifest.json", so snapshots of two different
// folders can be compared directly.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), folder).string()] = read_file(entry.path());
  return files;
}

json::Json read_json(const std::filesystem::path& path) {
  return json::parse(read_file(path), path.filename().string());
}

}  // namespace tovra::test

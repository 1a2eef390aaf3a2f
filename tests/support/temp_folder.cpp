#include "support/temp_folder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::test {

TempFolder::TempFolder() : path_(dir_.path().toStdString()) {
  if (!dir_.isValid()) throw std::runtime_error("could not create a temporary folder");
}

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

}  // namespace tovra::test

#include "files/data_files.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace tovra::core {

namespace fs = std::filesystem;

fs::path user_data_file(std::string_view name) {
  // The settings live in "<config>/Tovra Creative Studio/Tovra Vorid 2026.conf";
  // the data files beside them, in the application's own folder.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return fs::path(config.toStdString()) / "Tovra Creative Studio" / "Tovra Vorid 2026" / fs::path(name);
}

std::vector<fs::path> installed_data_files(std::string_view name) {
  std::vector<fs::path> candidates;
  if (QCoreApplication::instance()) {
    const fs::path beside = QCoreApplication::applicationDirPath().toStdString();
    candidates.push_back(beside / ".." / "share" / "tovra-vorid" / fs::path(name));
    candidates.push_back(beside / ".." / "Resources" / fs::path(name));
  }
  candidates.push_back(fs::path(TOVRA_BUILD_SHARE) / fs::path(name));
  return candidates;
}

}  // namespace tovra::core

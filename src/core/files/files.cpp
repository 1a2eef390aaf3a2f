#include "files/files.h"

#include "errors.h"
#include "files/exclusive_write.h"

#include <QFile>
#include <QString>

namespace tovra::core {

QByteArray read_file(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) throw Error(path.filename().string() + " could not be read.");
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) throw Error(path.filename().string() + " could not be read.");
  return bytes;
}

void move_file_exclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename() would silently replace a file at the destination; a hard link
  // fails instead when anything is there.
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec == std::errc::file_exists) throw FileExistsError("A file already exists at " + to.string() + ".");
  if (ec) exclusive_write(to, read_file(from));
  std::filesystem::remove(from, ec);
  if (ec) throw Error("Could not move " + from.filename().string() + " out of the Details folder.");
}

}  // namespace tovra::core

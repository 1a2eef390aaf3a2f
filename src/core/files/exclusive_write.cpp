#include "files/exclusive_write.h"

#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::core {

namespace {

std::string reason(int error) { return std::strerror(error); }

std::string random_hex() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

[[noreturn]] void already_there(const std::filesystem::path& path) {
  throw FileExistsError("A file already exists at " + path.string() + ".");
}

// Writes everything and flushes it to the disk; the error number, or 0.
int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Gives the complete part-file its final name without ever replacing what
// is there: a hard link fails on anything at the path; where a file system
// has no hard links, a rename that refuses to replace does the same.
int publish(const std::filesystem::path& part, const std::filesystem::path& path) {
  if (::link(part.c_str(), path.c_str()) == 0) return 0;
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) return error;
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

void sync_folder(const std::filesystem::path& folder) {
  // Makes the new name itself durable. Some file systems cannot sync a
  // folder; the file's bytes are on disk already, so that is not a failure.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void exclusive_write(const std::filesystem::path& path, std::string_view bytes) {
  // Refused before anything is written; the link below refuses again,
  // atomically, should something appear in between.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) already_there(path);

  const std::filesystem::path folder = path.parent_path();
  std::filesystem::path part;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    part = folder / ("." + path.filename().string() + "." + random_hex() + ".part");
    // O_EXCL with O_NOFOLLOW: nothing outside the folder is written through
    // a link planted at the part-file's name either.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw Error("Could not create " + path.string() + ": " + reason(errno) + ".");

  int error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = publish(part, path);
  ::unlink(part.c_str());
  if (error == EEXIST) already_there(path);
  if (error != 0) throw Error("Could not write " + path.string() + ": " + reason(error) + ".");
  sync_folder(folder);
}

std::filesystem::path exclusive_write_numbered(const std::filesystem::path& folder, const std::string& stem,
                                               const std::string& extension, std::string_view bytes) {
  constexpr int LAST_NUMBER = 9999;
  for (int number = 1; number <= LAST_NUMBER; ++number) {
    const std::filesystem::path path =
        folder / (stem + (number == 1 ? std::string() : "-" + std::to_string(number)) + extension);
    try {
      exclusive_write(path, bytes);
      return path;
    } catch (const FileExistsError&) {
      // Taken: the next number.
    }
  }
  throw Error("Every name for " + stem + extension + " up to number " + std::to_string(LAST_NUMBER) +
              " is taken in " + folder.string() + ".");
}

void exclusive_write(const std::filesystem::path& path, const QByteArray& bytes) {
  exclusive_write(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace tovra::core

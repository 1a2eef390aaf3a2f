#include "files/files.h"

#include "errors.h"
#include "files/exclusive_write.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::core {

FileRead read_bounded(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return {{}, ReadFailure::unreadable};
  FileRead result;
  struct stat info {};
  // The type is checked on what was opened, not on the name, which may
  // have changed in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result.failure = ReadFailure::unreadable;
  } else if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    result.failure = ReadFailure::too_large;
  } else {
    result.bytes.resize(static_cast<qsizetype>(info.st_size));
    std::size_t filled = 0;
    // A file that grows while it is read is cut at the limit, one byte
    // over it, and refused.
    for (;;) {
      if (filled == static_cast<std::size_t>(result.bytes.size())) {
        if (filled > max_bytes) break;
        result.bytes.resize(static_cast<qsizetype>(std::min(max_bytes + 1, std::max<std::size_t>(filled * 2, 4096))));
      }
      const ssize_t got = ::read(fd, result.bytes.data() + filled, static_cast<std::size_t>(result.bytes.size()) - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result.failure = ReadFailure::unreadable;
        break;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    result.bytes.resize(static_cast<qsizetype>(filled));
    if (result.failure == ReadFailure::none && filled > max_bytes) result.failure = ReadFailure::too_large;
  }
  ::close(fd);
  if (result.failure != ReadFailure::none) result.bytes.clear();
  return result;
}

std::string byte_count(std::size_t bytes) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  if (bytes >= MB && bytes % MB == 0) return std::to_string(bytes / MB) + " MB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

QByteArray read_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  FileRead read = read_bounded(path, max_bytes, links);
  switch (read.failure) {
    case ReadFailure::none: return std::move(read.bytes);
    case ReadFailure::too_large:
      throw Error(path.filename().string() + " is larger than " + byte_count(max_bytes) + ".");
    case ReadFailure::unreadable: break;
  }
  throw Error(path.filename().string() + " could not be read.");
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

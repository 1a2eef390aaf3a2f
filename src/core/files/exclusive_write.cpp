#include "files/exclusive_write.h"

#include "errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tovra::core {

namespace {
std::string reason(int error) { return std::strerror(error); }
}  // namespace

void exclusive_write(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the path, dangling or
  // not, so nothing outside the caller's folder can be written through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) throw FileExistsError("A file already exists at " + path.string() + ".");
    throw Error("Could not create " + path.string() + ": " + reason(error) + ".");
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  int error = 0;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw Error("Could not write " + path.string() + ": " + reason(error) + ".");
  }
}

void exclusive_write(const std::filesystem::path& path, const QByteArray& bytes) {
  exclusive_write(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace tovra::core

#include "imaging/read_image.h"

#include <utility>

namespace tovra::core {

QImage read_image(const std::filesystem::path& path) {
  return imaging::Picture::open(path, imaging::Access::once).upright().to_srgb().to_qimage();
}

QImage read_display_image(const std::filesystem::path& path, imaging::Size box, imaging::Size* upright_size) {
  QImage image = imaging::Picture::thumbnail(path, box).to_qimage();
  if (upright_size) {
    const imaging::Picture header = imaging::Picture::open(path);
    imaging::Size size = header.size();
    if (header.orientation() >= 5) std::swap(size.width, size.height);
    *upright_size = size;
  }
  return image;
}

}  // namespace tovra::core

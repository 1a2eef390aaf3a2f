/*
 * Full reads go straight to the backend, while display reads and size queries go through
 * `Picture`.
 */
#include "imaging/read_image.h"

#include "imaging/backend.h"

namespace tovra::core {

QImage read_image(const std::filesystem::path& path) {
  return imaging::backend().read_once(path);
}

QImage read_display_image(const std::filesystem::path& path, imaging::Size box, imaging::Size* upright_size) {
  QImage image = imaging::Picture::thumbnail(path, box).to_qimage();
  // The thumbnail is already scaled down, so the file's own size takes a second open.
  if (upright_size) *upright_size = read_upright_size(path);
  return image;
}

imaging::Size read_upright_size(const std::filesystem::path& path) {
  return imaging::Picture::open(path).upright_size();
}

}  // namespace tovra::core

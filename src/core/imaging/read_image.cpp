#include "imaging/read_image.h"

#include "imaging/imaging.h"

namespace tovra::core {

QImage read_image(const std::filesystem::path& path) {
  return imaging::Picture::open(path, imaging::Access::once).upright().to_srgb().to_qimage();
}

}  // namespace tovra::core

#pragma once

#include "imaging/imaging.h"

#include <QImage>

#include <filesystem>

namespace tovra::core {

/// Decodes a PNG, JPEG, WebP or TIFF file for display and measurement: EXIF
/// orientation applied, an embedded ICC profile converted to sRGB with alpha
/// kept, returned as an RGBA8888 image tagged sRGB that owns its pixels.
/// Throws `tovra::Error` for any other format, a damaged or truncated file,
/// or a header claiming more than `imaging::MAX_PIXELS`.
QImage read_image(const std::filesystem::path& path);

/// The same image as `read_image`, but decoded straight at a size that fits
/// inside `box` (never enlarged), for showing a large file without holding
/// its full-size pixels. `upright_size`, when given, receives the file's own
/// pixel size as shown (from its header, quarter turns applied). Same errors.
QImage read_display_image(const std::filesystem::path& path, imaging::Size box, imaging::Size* upright_size = nullptr);

}  // namespace tovra::core

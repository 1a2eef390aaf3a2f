#pragma once

#include <QImage>

#include <filesystem>

namespace tovra::core {

/// Decodes a PNG, JPEG, WebP or TIFF file for display and measurement: EXIF
/// orientation applied, an embedded ICC profile converted to sRGB with alpha
/// kept, returned as an RGBA8888 image tagged sRGB that owns its pixels.
/// Throws `tovra::Error` for any other format, a damaged or truncated file,
/// or a header claiming more than `imaging::MAX_PIXELS`.
QImage read_image(const std::filesystem::path& path);

}  // namespace tovra::core

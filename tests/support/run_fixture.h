#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::test {

/// One delivered variant of a fixture run: its format key, its language and
/// the shared test image that stands for its delivered file.
struct DeliveredVariant {
  std::string format;
  std::string language;
  std::string image;
};

/// A finished run folder "Tovra_Adaptations_AI_0123456789ab" made inside
/// `parent` without any request: each variant's image copied byte for byte
/// to "{prefix}_native.{ext}" at the folder's top, and "Details/manifest.json"
/// with one complete record per variant (the image's own size as requested
/// size, its hash, its file), in order. Returns the folder.
std::filesystem::path finished_run(const std::filesystem::path& parent, const std::vector<DeliveredVariant>& variants);

}  // namespace tovra::test

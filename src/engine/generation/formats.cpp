/*
 * Turns a wanted delivery format into the ratio and pixel size the image model works with, and
 * tests pictures against them. request_ratio and native_size settle what is asked for;
 * aspect_matches, resolution_suffices and far_beyond judge a candidate by its dimensions or
 * decoded size. The ratio tests use logarithms, so too wide and too tall by the same factor count
 * alike. Nothing is stored between calls.
 */
#include "generation/formats.h"

#include "errors.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tovra::generation {

// "4:5" gives 0.8. Keep "custom" away from here: std::stod finds no number in it and throws.
double nominal_ratio(std::string_view key) {
  const auto colon = key.find(':');
  const double a = std::stod(std::string(key.substr(0, colon)));
  const double b = std::stod(std::string(key.substr(colon + 1)));
  return a / b;
}

bool is_native_key(std::string_view key) {
  return std::any_of(NATIVE_4K.begin(), NATIVE_4K.end(), [&](const NativeFormat& f) { return f.key == key; });
}

bool is_extreme(std::string_view key) { return std::find(EXTREME.begin(), EXTREME.end(), key) != EXTREME.end(); }

Size native_size(std::string_view ratio, std::string_view quality) {
  int divisor = 0;
  // Each table size divides evenly by 4, so the integer division loses nothing: 4:5 is 3712 ×
  // 4608, 1856 × 2304 at 2K and 928 × 1152 at 1K.
  if (quality == "4K") divisor = 1;
  else if (quality == "2K") divisor = 2;
  else if (quality == "1K") divisor = 4;
  else throw std::invalid_argument("unknown quality " + std::string(quality));
  for (const NativeFormat& format : NATIVE_4K)
    if (format.key == ratio) return {format.size_4k.width / divisor, format.size_4k.height / divisor};
  throw std::invalid_argument("unknown ratio " + std::string(ratio));
}

std::string request_ratio(std::string_view key, Size size) {
  if (is_native_key(key)) return std::string(key);
  const double r = static_cast<double>(size.width) / static_cast<double>(size.height);
  const NativeFormat* best = nullptr;
  double best_distance = 0;
  for (const NativeFormat& format : NATIVE_4K) {
    const double distance = std::fabs(std::log(r / nominal_ratio(format.key)));
    if (!best || distance < best_distance) {
      best = &format;
      best_distance = distance;
    }
  }
  // Chosen by logarithmic distance, accepted by relative difference: a size
  // exactly 2 % off (1020 × 1000) computes to just over 0.02 and is refused.
  const double nominal = nominal_ratio(best->key);
  if (std::fabs(r / nominal - 1) > 0.02)
    throw Error(
        "Custom dimensions must match an API aspect ratio within 2%. Choose a listed ratio to avoid cropping the "
        "generated design.");
  return std::string(best->key);
}

bool same_source_ratio(const core::Project& project, std::string_view key, Size size) {
  const Size stored = imaging::Picture::open(project.source).upright_size();
  const double target = key == "custom" ? static_cast<double>(size.width) / static_cast<double>(size.height)
                                        : nominal_ratio(key);
  const double source = static_cast<double>(stored.width) / static_cast<double>(stored.height);
  return std::fabs(std::log(source / target)) <= 0.01;
}

bool aspect_matches(Size candidate, Size requested) {
  const double ratio = static_cast<double>(candidate.width) / candidate.height;
  const double wanted = static_cast<double>(requested.width) / requested.height;
  return std::fabs(std::log(ratio / wanted)) <= 0.04;
}

// Only the area counts. For 4096 × 4096 the floor is 13,421,772.8 pixels, so 3664 × 3664 passes
// and 3663 × 3663 fails.
bool resolution_suffices(Size candidate, Size native) {
  return static_cast<double>(candidate.width) * candidate.height >= static_cast<double>(native.width) * native.height * 0.8;
}

bool far_beyond(std::uint64_t decoded_bytes, Size native) {
  // Four bytes a pixel: a native 4096 × 4096 allows 268,435,456 bytes, and exactly that much is
  // still accepted.
  const auto allowed = static_cast<std::uint64_t>(2 * native.width) * static_cast<std::uint64_t>(2 * native.height) * 4;
  return decoded_bytes > allowed;
}

}  // namespace tovra::generation

#pragma once

#include "imaging/imaging.h"
#include "project/project.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::generation {

using imaging::Size;

/// A format to deliver: a ratio key such as "4:5", or "custom", with its
/// requested size in pixels.
struct Target {
  std::string key;
  Size size;
  friend bool operator==(const Target&, const Target&) = default;
};

struct NativeFormat {
  std::string_view key;
  Size size_4k;
};

/// The ratios the image model accepts, with their pixel size at 4K. Ordered:
/// the order breaks ties in `request_ratio`. The sizes are what the model
/// returns, not exactly proportional to the keys.
inline constexpr std::array<NativeFormat, 14> NATIVE_4K{{
    {"1:1", {4096, 4096}},
    {"2:3", {3392, 5056}},
    {"3:2", {5056, 3392}},
    {"3:4", {3584, 4800}},
    {"4:3", {4800, 3584}},
    {"4:5", {3712, 4608}},
    {"5:4", {4608, 3712}},
    {"9:16", {3072, 5504}},
    {"16:9", {5504, 3072}},
    {"21:9", {6336, 2688}},
    {"1:4", {2048, 8192}},
    {"4:1", {8192, 2048}},
    {"1:8", {1536, 12288}},
    {"8:1", {12288, 1536}},
}};

/// Ratios the Pro image model is never asked for.
inline constexpr std::array<std::string_view, 4> EXTREME{"1:4", "1:8", "4:1", "8:1"};

/// a ÷ b of an "a:b" key.
double nominal_ratio(std::string_view key);

/// True for a key of `NATIVE_4K`.
bool is_native_key(std::string_view key);
/// True for a key in `EXTREME`.
bool is_extreme(std::string_view key);

/// The pixel size of a `NATIVE_4K` ratio at "1K", "2K" or "4K". Anything else
/// is the caller's mistake and throws `std::invalid_argument`.
Size native_size(std::string_view ratio, std::string_view quality);

/// The ratio under which a target is sent: a native key unchanged, or for
/// "custom" the nearest ratio by logarithmic distance (earlier entry wins a
/// tie). Throws `tovra::Error` when a custom size is more than 2 % off it.
std::string request_ratio(std::string_view key, Size size);

/// True when the target has the master's displayed proportions (EXIF
/// quarter turns counted) within 1 % on a logarithmic scale. Reads only the
/// master's header, at every call; throws `tovra::Error` when it cannot.
bool same_source_ratio(const core::Project& project, std::string_view key, Size size);

/// The tests every candidate image passes, generated or reused: its ratio
/// within 0.04 of the requested one on a natural-log scale, and at least
/// 80 % of the native pixels of the request.
bool aspect_matches(Size candidate, Size requested);
bool resolution_suffices(Size candidate, Size native);

/// True when a picture whose header promises `decoded_bytes` is far beyond
/// its native size: more than an 8-bit RGBA picture twice as wide and twice
/// as high. Such a candidate is refused from its header, undecoded, since a
/// small compressed file can declare pixels that fill the memory.
bool far_beyond(std::uint64_t decoded_bytes, Size native);

}  // namespace tovra::generation

#pragma once

#include <string_view>

namespace tovra::core {

/// The application's version, as the About notice shows it and as every
/// saved project's export settings record it.
inline constexpr std::string_view VERSION = "2026.6";

}  // namespace tovra::core

#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The data files installed with the application (the price list, the
// language catalogue) and the user's own copies that take their place.
namespace tovra::core {

/// The user's own copy of a data file: in the application's configuration
/// folder, beside its settings.
std::filesystem::path user_data_file(std::string_view name);

/// Where the copy installed with the application may be, in the order to
/// try: beside the program under share/tovra-vorid, in a bundle's
/// Resources, then the build tree's share/ (programs and tests run there).
std::vector<std::filesystem::path> installed_data_files(std::string_view name);

}  // namespace tovra::core

#pragma once

#include <filesystem>
#include <string>

namespace tovra::test {

/// The shared folder beside the project (test images, protocol notes).
/// Checked once at start-up by the test main, which stops with a clear
/// message when it is missing.
std::filesystem::path shared_dir();

/// A file of the shared test images, by name.
std::filesystem::path test_image(const std::string& name);

}  // namespace tovra::test

/*
 * Builds paths from the compile-time TOVRA_SHARED_DIR; neither function checks that they exist.
 */
#include "support/shared_data.h"

namespace tovra::test {

std::filesystem::path shared_dir() { return std::filesystem::path(TOVRA_SHARED_DIR); }

std::filesystem::path test_image(const std::string& name) { return shared_dir() / "testdata" / "images" / name; }

}  // namespace tovra::test

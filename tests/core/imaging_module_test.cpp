#include "imaging/backend.h"

#include "support/error_message.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <dlfcn.h>

#include <fstream>

namespace tovra::imaging {
namespace {

// Whatever is wrong with the module, the user gets one sentence naming the
// cause, and the program goes on.
TEST(ImagingModule, OneThatCannotBeUsedIsOneSentence) {
  const test::TempFolder folder;
  test::write_file(folder / "text.so", "not a shared object\n");
  // A real shared object without the module's entry point: Qt Core, found
  // through one of its functions so that no system path is assumed.
  Dl_info qt_core{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&qVersion), &qt_core), 0);
  const std::filesystem::path library = qt_core.dli_fname;

  const std::pair<std::filesystem::path, std::string> cases[] = {
      {folder / "missing.so", "Images cannot be read because the imaging module could not be loaded ("},
      {folder / "text.so", "Images cannot be read because the imaging module could not be loaded ("},
      {library, "Images cannot be read because " + library.string() + " is not the imaging module."},
  };
  for (const auto& [module, start] : cases) {
    SCOPED_TRACE(module.string());
    const std::string sentence = test::error_message([&] { load_module(module, "tovra-test"); });
    EXPECT_EQ(sentence.substr(0, start.size()), start);
    EXPECT_EQ(sentence.back(), '.');
    EXPECT_EQ(sentence.find('\n'), std::string::npos);
  }
}

// libvips's optional modules read no format accepted here; the test's main
// has started libvips, and a picture is read to be sure.
TEST(ImagingModule, LibvipsStartsWithoutItsOptionalModules) {
  EXPECT_EQ(Picture::from_bytes(Picture::solid({4, 3}, 1, 2, 3).png(), "solid.png").size(), (Size{4, 3}));
  std::ifstream maps("/proc/self/maps");
  bool libvips = false;
  for (std::string line; std::getline(maps, line);) {
    libvips |= line.find("/libvips.so") != std::string::npos;
    EXPECT_EQ(line.find("/vips-modules-"), std::string::npos) << line;
  }
  EXPECT_TRUE(libvips);
}

}  // namespace
}  // namespace tovra::imaging

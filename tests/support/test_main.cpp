#include "support/shared_data.h"

#include "imaging/imaging.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto images = tovra::test::shared_dir() / "testdata" / "images";
  if (!std::filesystem::is_directory(images)) {
    std::fprintf(stderr,
                 "The shared test data is missing: expected %s beside the project (configure with "
                 "-DTOVRA_SHARED_DIR=... to point elsewhere).\n",
                 images.c_str());
    return 1;
  }
  // Previews of delivered images go to a throw-away cache, never the user's.
  QTemporaryDir cache;
  if (!cache.isValid()) {
    std::fprintf(stderr, "Could not create a temporary cache folder for the tests.\n");
    return 1;
  }
  setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
  tovra::imaging::initialise(argv[0]);
  // QColor names and QImage need no display; a GUI application with the
  // offscreen platform covers whatever else Qt Gui wants to set up.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

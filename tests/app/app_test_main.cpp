// Widget tests run headless in one QApplication dressed as the real one
// (fonts, style sheet), with a throw-away home folder so that settings,
// caches and default folders never touch the user's own.
#include "app.h"
#include "imaging/imaging.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "Could not create a temporary home folder for the widget tests.\n");
    return 1;
  }
  setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit().constData(), 1);
  setenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit().constData(), 1);
  tovra::imaging::initialise(argv[0]);
  QApplication application(argc, argv);
  tovra::app::configure_application(application);
  return RUN_ALL_TESTS();
}

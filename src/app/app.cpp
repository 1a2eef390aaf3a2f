#include "app.h"

#include "imaging/imaging.h"

#include <QApplication>
#include <QMainWindow>

namespace tovra::app {

int run(int argc, char** argv) {
  imaging::initialise(argc > 0 ? argv[0] : nullptr);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tovra Vorid"));
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Tovra Vorid"));
  window.resize(1480, 980);
  window.show();
  return QApplication::exec();
}

}  // namespace tovra::app

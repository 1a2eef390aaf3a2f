// The yardstick: the least a Qt Widgets program can do to show a themed
// window, an empty QMainWindow with the application's style sheet.
#include "startup_bench.h"

#include "design/style.h"

#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  tovra::bench::FirstPaint first_paint;
  application.installEventFilter(&first_paint);
  application.setStyleSheet(tovra::app::design::STYLE());
  QMainWindow window;
  window.resize(1480, 980);
  window.show();
  return QApplication::exec();
}

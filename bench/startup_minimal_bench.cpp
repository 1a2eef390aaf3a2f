// The yardstick: the least a Qt Widgets program can do to show a themed
// window, an empty QMainWindow with the application's style sheet. With
// "--text" it also shows one line of text in the application's font: the
// first text a window shows loads the font database and shapes a line,
// which any window with words pays, so it marks the floor for one.
#include "startup_bench.h"

#include "design/style.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMainWindow>

#include <cstring>

int main(int argc, char** argv) {
  const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
  QApplication application(argc, argv);
  tovra::bench::FirstPaint first_paint;
  application.installEventFilter(&first_paint);
  if (text) QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  application.setStyleSheet(tovra::app::design::STYLE());
  QMainWindow window;
  window.resize(1480, 980);
  if (text) window.setCentralWidget(new QLabel(QStringLiteral("Choose your master visual to begin.")));
  window.show();
  return QApplication::exec();
}

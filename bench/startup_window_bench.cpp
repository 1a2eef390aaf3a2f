// Tovra Vorid's start-up up to its first painted frame: the application's
// own steps, with a stop at the first paint.
#include "startup_bench.h"

#include "app.h"
#include "window/adapt_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  tovra::bench::FirstPaint first_paint;
  application.installEventFilter(&first_paint);
  tovra::app::configure_application(application);
  const auto window = tovra::app::open_main_window(argv[0]);
  return QApplication::exec();
}

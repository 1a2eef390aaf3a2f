#include "app.h"

#include "design/style.h"
#include "imaging/imaging.h"
#include "window/adapt_window.h"

#include <QApplication>
#include <QFontDatabase>

namespace tovra::app {

void configure_application(QApplication& application) {
  QApplication::setApplicationName(QString::fromUtf8(PRODUCT));
  QApplication::setApplicationDisplayName(QStringLiteral("Tovra Vorid 2026"));
  QApplication::setOrganizationName(QString::fromUtf8(SUITE));
  QApplication::setApplicationVersion(QString::fromUtf8(VERSION));
  QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  application.setStyleSheet(design::STYLE());
}

int run(int argc, char** argv) {
  imaging::initialise(argc > 0 ? argv[0] : nullptr);
  QApplication application(argc, argv);
  configure_application(application);
  AdaptWindow window;
  window.show();
  return QApplication::exec();
}

}  // namespace tovra::app

#include "app.h"

#include "design/application_style.h"
#include "design/style.h"
#include "imaging/imaging.h"
#include "imaging/memory.h"
#include "window/adapt_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

namespace tovra::app {

namespace {

/// Runs `work` once, right after `window` has painted its first frame, or
/// after half a second if it has not painted by then.
class AfterFirstFrame : public QObject {
public:
  AfterFirstFrame(QWidget& window, std::function<void()> work) : QObject(&window), work_(std::move(work)) {
    window.installEventFilter(this);
    QTimer::singleShot(500, this, [this] { run(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) QTimer::singleShot(0, this, [this] { run(); });
    return QObject::eventFilter(watched, event);
  }

private:
  void run() {
    if (!work_) return;
    std::exchange(work_, nullptr)();
    parent()->removeEventFilter(this);
  }

  std::function<void()> work_;
};

}  // namespace

void configure_application(QApplication& application) {
  QApplication::setApplicationName(QString::fromUtf8(PRODUCT));
  // X11 and Wayland window titles get the display name appended unless the
  // title already ends with it; the window's title begins with it instead,
  // so there it is left unset rather than shown twice.
  const QString platform = QGuiApplication::platformName();
  if (platform != QStringLiteral("xcb") && !platform.startsWith(QStringLiteral("wayland")))
    QApplication::setApplicationDisplayName(QStringLiteral("Tovra Vorid 2026"));
  QApplication::setOrganizationName(QString::fromUtf8(SUITE));
  QApplication::setApplicationVersion(QString::fromUtf8(VERSION));
  // The desktop entry's id: Wayland compositors and desktops find the
  // launcher, and so the icon, of the window by it.
  QGuiApplication::setDesktopFileName(QStringLiteral(TOVRA_APP_ID));
  QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  QApplication::setStyle(new design::ApplicationStyle());
  application.setStyleSheet(design::STYLE());
}

std::unique_ptr<AdaptWindow> open_main_window(const char* program, const QString& project) {
  auto window = std::make_unique<AdaptWindow>();
  // Starting libvips takes about as long as building the whole window, and
  // nothing reads an image before the user acts, so it starts once the
  // window is on screen. Code that reads images earlier must call
  // imaging::initialise itself (it runs once, whoever calls it first).
  // A project given at start-up reads its master, so it waits for libvips.
  new AfterFirstFrame(*window, [program, project, shown = window.get()] {
    imaging::initialise(program);
    if (!project.isEmpty()) shown->open_project_file(project);
  });
  window->show();
  return window;
}

int run(int argc, char** argv) {
  imaging::keep_one_allocator_arena();
  imaging::return_large_buffers_to_the_system();
  QApplication application(argc, argv);
  configure_application(application);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Adapts a master advertising visual to new formats and languages."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("project"), QStringLiteral("A project file (*.tovraadapt.json) to open."),
                               QStringLiteral("[project]"));
  parser.process(application);
  const QStringList given = parser.positionalArguments();
  // Absolute now, so that the working directory no longer matters.
  const QString project = given.isEmpty() ? QString() : QFileInfo(given.front()).absoluteFilePath();
  const auto window = open_main_window(argc > 0 ? argv[0] : nullptr, project);
  return QApplication::exec();
}

}  // namespace tovra::app

// The image well's cost in a full gallery, for bench/image_well, which runs
// each mode in its own process under /usr/bin/time and prints the table.
//
//   image_well_bench prepare FOLDER
//     writes the two 4K results the other modes show (5504 × 3072 and
//     4096 × 4096 PNG, made from the large test photo).
//   image_well_bench wells FOLDER bounded|full|empty
//     shows 44 preview wells of 300 × 215 in one window, then gives each a
//     result: through set_image (bounded), as a full-size decoded pixmap the
//     way a well without a display decode would hold it (full), or none
//     (empty, the yardstick). Prints "<set seconds> <shown seconds> <pixmap
//     MB>": the time of the 44 calls, the time until every well has painted
//     its picture, and the pixels the wells keep.
//   image_well_bench overlay FOLDER FRAMES
//     renders one 300 × 215 well showing a result at device pixel ratio 2,
//     FRAMES times with the animated overlay and FRAMES times without.
//     Prints the medians "<wall ms with> <wall ms without> <processor ms
//     with> <processor ms without>".

#include "app.h"
#include "imaging/imaging.h"
#include "imaging/read_image.h"
#include "widgets/image_well.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tovra::app::widgets::ImageWell;
using Clock = std::chrono::steady_clock;
namespace imaging = tovra::imaging;

constexpr int WELLS = 44;
constexpr int COLUMNS = 4;
const char* const RESULTS[] = {"result_5504x3072.png", "result_4096x4096.png"};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

QString result_path(const std::filesystem::path& folder, int index) {
  return QString::fromStdString((folder / RESULTS[index % 2]).string());
}

int prepare(const std::filesystem::path& folder, const char* photo) {
  const imaging::Picture source = imaging::Picture::open(photo);
  const imaging::Size sizes[] = {{5504, 3072}, {4096, 4096}};
  for (int i = 0; i < 2; ++i) {
    QFile out(result_path(folder, i));
    if (!out.open(QIODevice::WriteOnly) || out.write(source.resized(sizes[i]).png(1)) < 0) return 1;
  }
  return 0;
}

// Counts the paint events of the wells it watches.
class Paints : public QObject {
public:
  int count = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return QObject::eventFilter(watched, event);
  }
};

int wells(const std::filesystem::path& folder, const std::string& mode) {
  QWidget window;
  auto* grid = new QGridLayout(&window);
  std::vector<ImageWell*> shown;
  for (int i = 0; i < WELLS; ++i) {
    auto* well = new ImageWell(false, 215);
    well->setFixedSize(300, 215);
    grid->addWidget(well, i / COLUMNS, i % COLUMNS);
    shown.push_back(well);
  }
  window.show();
  while (!window.windowHandle() || !window.windowHandle()->isExposed()) QApplication::processEvents();
  QApplication::processEvents();

  Paints paints;
  for (ImageWell* well : shown) well->installEventFilter(&paints);
  const auto start = Clock::now();
  for (int i = 0; i < WELLS; ++i) {
    if (mode == "bounded") {
      shown[i]->set_image(result_path(folder, i));
    } else if (mode == "full") {
      shown[i]->pixmap = QPixmap::fromImage(tovra::core::read_image(result_path(folder, i).toStdString()));
      shown[i]->update();
    } else {
      shown[i]->update();
    }
  }
  const double set = seconds_since(start);
  // Decoded off the GUI thread: the wells paint their placeholder first.
  const auto decoding = [&shown] {
    return std::any_of(shown.begin(), shown.end(), [](const ImageWell* well) { return well->decoding(); });
  };
  while (paints.count < WELLS || decoding()) QApplication::processEvents();
  QApplication::processEvents();
  const double painted = seconds_since(start);

  double bytes = 0;
  for (const ImageWell* well : shown) bytes += double(well->pixmap.width()) * well->pixmap.height() * 4;
  std::printf("%.4f %.4f %.1f\n", set, painted, bytes / (1024 * 1024));
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

int overlay(const std::filesystem::path& folder, int frames) {
  ImageWell well(false, 215);
  well.resize(300, 215);
  well.set_image(result_path(folder, 0));
  QImage target(600, 430, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(2);
  // Wall time and this thread's processor time: on a busy machine the first
  // also counts the waits for a processor.
  const auto frame_times = [&] {
    std::vector<double> wall, processor;
    for (int i = 0; i < frames; ++i) {
      const auto start = Clock::now();
      const double cpu = thread_cpu_ms();
      well.render(&target);
      processor.push_back(thread_cpu_ms() - cpu);
      wall.push_back(seconds_since(start) * 1000);
    }
    return std::pair{median(wall), median(processor)};
  };
  well.render(&target);  // the scaled picture is made once, on the first paint
  const auto plain = frame_times();
  well.set_activity(QStringLiteral("Generating · attempt 1 of 3"));
  const auto animated = frame_times();
  std::printf("%.4f %.4f %.4f %.4f\n", animated.first, plain.first, animated.second, plain.second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: image_well_bench prepare|wells|overlay FOLDER [MODE|FRAMES|PHOTO]\n");
    return 2;
  }
  QApplication application(argc, argv);
  tovra::app::configure_application(application);
  imaging::initialise(argv[0]);
  const std::string command = argv[1];
  const std::filesystem::path folder = argv[2];
  const std::string extra = argc > 3 ? argv[3] : "";
  try {
    if (command == "prepare") return prepare(folder, extra.c_str());
    if (command == "wells") return wells(folder, extra.empty() ? "bounded" : extra);
    if (command == "overlay") return overlay(folder, extra.empty() ? 200 : std::stoi(extra));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "image_well_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "image_well_bench: unknown command %s\n", command.c_str());
  return 2;
}

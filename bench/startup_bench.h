#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tovra::bench {

/// Ends the process once the first frame has been painted: the first paint
/// event starts a zero-delay timer, which runs after the whole frame is
/// done, prints CLOCK_MONOTONIC in seconds (the clock the driver script read
/// before it started the process) and exits without tearing anything down,
/// so both programs stop at the same point.
class FirstPaint : public QObject {
public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      QTimer::singleShot(0, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%.6f\n", double(now.tv_sec) + double(now.tv_nsec) / 1e9);
        std::fflush(stdout);
        std::_Exit(0);
      });
    }
    return QObject::eventFilter(watched, event);
  }

private:
  bool seen_ = false;
};

}  // namespace tovra::bench

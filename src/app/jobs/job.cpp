#include "jobs/job.h"

#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tovra::app::jobs {

void run_in_background() {
#if defined(__linux__)
  // Linux ignores thread priorities under the normal scheduler; a thread's
  // niceness is its own there. Ten steps below the window's thread (the
  // process's first), whatever niceness the application was started with,
  // and never above it.
  constexpr int BELOW_THE_WINDOW = 10;
  constexpr int LOWEST = 19;
  const int window_niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(LOWEST, window_niceness + BELOW_THE_WINDOW));
#else
  QThread::currentThread()->setPriority(QThread::LowPriority);
#endif
}

Job::Job(Work work) : work_(std::move(work)), signals_(std::make_shared<Signals>()) {
  // Queued signals copy their arguments through the meta-type system.
  qRegisterMetaType<std::any>();
  qRegisterMetaType<records::ResultRecord>();
}

void Job::run() {
  run_in_background();
  // Held here so the carrier stays alive through the last emission even if
  // the window has already let go of it.
  const std::shared_ptr<Signals> carrier = signals_;
  const records::ProgressFunction report = [carrier](int done, int total, const records::ResultRecord& record) {
    Q_EMIT carrier->progress(done, total, record);
  };
  try {
    std::any result = work_(report);
    Q_EMIT carrier->succeeded(std::move(result));
  } catch (const std::exception& error) {
    Q_EMIT carrier->failed(QString::fromUtf8(error.what()));
  } catch (...) {
    Q_EMIT carrier->failed(QString());
  }
  Q_EMIT carrier->finished();
}

}  // namespace tovra::app::jobs

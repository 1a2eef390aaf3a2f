#include "jobs/job.h"

#include <exception>
#include <utility>

namespace tovra::app::jobs {

Job::Job(Work work) : work_(std::move(work)), signals_(std::make_shared<Signals>()) {
  // Queued signals copy their arguments through the meta-type system.
  qRegisterMetaType<std::any>();
  qRegisterMetaType<records::ResultRecord>();
}

void Job::run() {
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

#pragma once

#include "records/result_record.h"

#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <any>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(std::any)
Q_DECLARE_METATYPE(tovra::records::ResultRecord)

namespace tovra::app::jobs {

/// What a job reports, in this order: any number of `progress` signals, then
/// exactly one of `succeeded` or `failed`, then `finished`. Created on the GUI
/// thread, so every signal reaches GUI-thread receivers as a queued call.
class Signals : public QObject {
  Q_OBJECT
Q_SIGNALS:
  /// The work's result; only the starter's success handler knows its type.
  void succeeded(std::any result);
  void failed(QString message);
  /// A new record made by the worker for this call alone.
  void progress(int done, int total, tovra::records::ResultRecord record);
  void finished();
};

/// Lowers the calling thread below the window's: a batch keeps every core
/// busy decoding and checking 4K images, and the window's own thread must
/// still get a core the moment it has work. Threads the caller starts later
/// (its workers, the image library's) inherit it.
void run_in_background();

/// A piece of long work on the window's pool. It receives only copies taken
/// on the GUI thread and the job's cancellation flag (captured by the work),
/// and reports through its `Signals`.
class Job final : public QRunnable {
public:
  /// The work receives the progress reporter and returns its result; any
  /// exception it throws becomes `failed` with the exception's text.
  using Work = std::function<std::any(const records::ProgressFunction& report)>;

  explicit Job(Work work);

  /// On the pool's thread: the work, then `succeeded` or `failed`, then
  /// `finished`.
  void run() override;

  /// The signal carrier. Shared, so it outlives the runnable (which the pool
  /// deletes after `run`) until the window lets go of it after `finished`.
  const std::shared_ptr<Signals>& signals() const { return signals_; }

private:
  Work work_;
  std::shared_ptr<Signals> signals_;
};

}  // namespace tovra::app::jobs

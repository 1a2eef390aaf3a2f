#pragma once

#include "records/cancellation.h"
#include "window/card_identity.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <set>

class QThreadPool;

namespace tovra::app {

namespace jobs {
class Signals;
}  // namespace jobs

/// The background work of the window: at most one job on the one-thread
/// pool. Only `cancelled` is touched by the worker as well.
struct JobState {
  bool busy = false;
  /// Replaced by a fresh flag at every job start; the job holds a share.
  std::shared_ptr<records::CancellationEvent> cancelled = std::make_shared<records::CancellationEvent>();
  QThreadPool* pool = nullptr;
  /// The running job's signal carrier; absent when idle.
  std::shared_ptr<jobs::Signals> job;
  /// The running job's success handler.
  std::function<void(const std::any&)> success_callback;
  /// Cards the running job has still to report on.
  std::set<CardIdentity> pending_cards;
  /// Cards showing the job's animation now, each with the variant whose
  /// stage started it: its own, or its format's internal layout.
  std::map<CardIdentity, CardIdentity> active_cards;
  /// Set before a Stop that should keep the run's batch jobs at Google; and
  /// true while the run waits for one.
  std::shared_ptr<records::CancellationEvent> keep_batch_jobs = std::make_shared<records::CancellationEvent>();
  bool waiting_for_batch = false;
};

}  // namespace tovra::app

#pragma once

#include "records/cancellation.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovra::records {

/// The token counts of one answer as the service reported them.
struct TokenUsage {
  /// False when the answer carried no usage at all.
  bool reported = false;
  long long prompt_tokens = 0;
  /// Everything the answer returned, images and text beside them.
  long long candidates_tokens = 0;
  long long thoughts_tokens = 0;
  /// The part of `candidates_tokens` spent on images.
  long long image_tokens = 0;
};

/// What the engine knows of a request that model access does not.
struct UsageLabel {
  std::string format;
  std::string language;
  int attempt = 0;  // 0: not a variant's attempt
};

/// One answered request, priced when it was answered.
struct RequestUsage {
  std::string operation;  // "generation", "review", "preservation analysis", …
  std::string model;
  UsageLabel label;
  TokenUsage tokens;
  /// Nothing when no price is known for the model.
  std::optional<double> cost_usd;
  /// "batch" for a request sent through the Batch API; empty otherwise.
  std::string tier{};
};

/// The requests a job has had answered, in the order the answers came.
/// Shared by every request of the job, possibly on several threads at once.
/// With a cap, the job's event is set once the priced total reaches it, so
/// the work stops after its current step.
class UsageLog {
public:
  UsageLog() = default;
  UsageLog(double cap_usd, std::shared_ptr<CancellationEvent> stop) : cap_usd_(cap_usd), stop_(std::move(stop)) {}

  void add(RequestUsage usage) {
    bool reached = false;
    {
      std::lock_guard lock(mutex_);
      spent_usd_ += usage.cost_usd.value_or(0.0);
      entries_.push_back(std::move(usage));
      if (cap_usd_ && !cap_reached_ && spent_usd_ >= *cap_usd_) cap_reached_ = reached = true;
    }
    if (reached && stop_) stop_->set();
  }

  /// Orders the entries by `rank`, keeping the order of answers among
  /// entries of one rank: a run written with several formats at once then
  /// reads as one written a format at a time.
  void order_by(const std::function<int(const RequestUsage&)>& rank) {
    std::lock_guard lock(mutex_);
    std::stable_sort(entries_.begin(), entries_.end(),
                     [&](const RequestUsage& a, const RequestUsage& b) { return rank(a) < rank(b); });
  }

  std::vector<RequestUsage> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  /// The sum of the priced entries.
  double spent_usd() const {
    std::lock_guard lock(mutex_);
    return spent_usd_;
  }
  /// True once the cap stopped the job.
  bool cap_reached() const {
    std::lock_guard lock(mutex_);
    return cap_reached_;
  }
  std::optional<double> cap_usd() const { return cap_usd_; }

  /// Names the provider that answered ("vertex"); never set for the Gemini
  /// API.
  void set_provider(const std::string& provider) {
    std::lock_guard lock(mutex_);
    provider_ = provider;
  }
  /// Empty for the Gemini API.
  std::string provider() const {
    std::lock_guard lock(mutex_);
    return provider_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<RequestUsage> entries_;
  double spent_usd_ = 0.0;
  bool cap_reached_ = false;
  std::optional<double> cap_usd_;
  std::shared_ptr<CancellationEvent> stop_;
  std::string provider_;
};

}  // namespace tovra::records

#pragma once

#include "gemini/batches.h"
#include "gemini/content.h"
#include "records/request_options.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The batch tier: image requests sent through Google's Batch API at half the
// price. It is a way of sending, not a second batch engine: the work items
// run as they always do, and their image requests wait here to be gathered
// into one job per round.
namespace tovra::batch_tier {

namespace gemini = model::gemini;

inline constexpr const char* TIER_NOW = "now";
inline constexpr const char* TIER_BATCH = "batch";
/// The run folder's record of its jobs, in Details.
inline constexpr const char* JOBS_FILE = "batch_jobs.json";
/// The stage reported while a round waits at Google; the record's
/// "message" says what for.
inline constexpr std::string_view STAGE_WAITING = "waiting for batch";

/// What becomes of cancelled requests: after a Stop, and when a run is
/// resumed in the tier "now".
inline constexpr std::string_view SENT_BY_A_RESUME = "a resume sends them again";
inline constexpr std::string_view SENT_NOW = "this run sends them now";

/// The longest wait between two looks at a job.
inline constexpr double LONGEST_POLL_SECONDS = 600.0;
/// Results that cannot be fetched for this long end the run.
inline constexpr double GIVE_UP_SECONDS = 24.0 * 3600.0;
/// Answers handled at once: each holds a full-size image while it is
/// checked and reviewed, and one round may bring back hundreds.
inline constexpr int ANSWERS_HANDLED_AT_ONCE = 8;

/// "Waiting for Google's batch: 12 image requests submitted at 21:04;
/// checked every 2 min."
std::string waiting_message(int requests, std::chrono::system_clock::time_point submitted, double poll_seconds);

/// How long things take. Tests shrink every wait by `scale`.
struct Pace {
  /// Seconds before the first look at a new job; doubled after each look.
  double first_poll = 30.0;
  /// Seconds every caller must have waited, with nothing new, before a round
  /// is sent: long enough for the items that start as others end to join.
  double settle = 0.5;
  /// Every wait but the settling is multiplied by this (1 outside tests).
  double scale = 1.0;
};

/// Installs a pace for the batches made while it lives (tests).
class ScopedPace {
public:
  explicit ScopedPace(Pace pace);
  ~ScopedPace();
  ScopedPace(const ScopedPace&) = delete;
  ScopedPace& operator=(const ScopedPace&) = delete;

private:
  Pace previous_;
};

/// A round's image requests gathered into one job, its polling, its results
/// handed to the callers that wait for them, and `Details/batch_jobs.json`
/// kept after every change. Jobs recorded there by an earlier process are
/// polled, never sent again: a caller whose key one of them holds waits for
/// it. Thread-safe; one per run.
class ImageBatches {
public:
  /// `options` give the key, the model access and the stop event; `notice`
  /// receives the waiting messages, one at a time. With `carried_from` (the
  /// Details folder of a run this one resumes), that run's jobs are taken
  /// over when `details` holds none yet.
  ImageBatches(const records::RequestOptions& options, std::filesystem::path details,
               std::function<void(const std::string&)> notice, const std::filesystem::path& carried_from = {});
  /// Stops the poller. Jobs still at Google stay recorded, to be resumed.
  ~ImageBatches();
  ImageBatches(const ImageBatches&) = delete;
  ImageBatches& operator=(const ImageBatches&) = delete;

  /// A work item that may send image requests: while it lives, a round is
  /// sent only once it waits here too (or has ended).
  class Member {
  public:
    explicit Member(ImageBatches& batches);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

  private:
    ImageBatches& batches_;
  };

  /// Sends one generate request (`body`, as `request_body` writes it) with
  /// the next round under `key`, and waits for its answer. An answer is
  /// handed over only while fewer than `ANSWERS_HANDLED_AT_ONCE` callers
  /// handle theirs: a caller's turn lasts until its next request or the end
  /// of its `Member`. Throws
  /// `gemini::ApiError` for the service's error for that request,
  /// `tovra::Error` when its job ended twice without results or its results
  /// could not be fetched for a day, and `model::RequestCancelled` on a stop.
  gemini::GenerateAnswer generate(const std::string& model, const std::string& key, std::string body);

  /// Cancels the jobs still pending at Google (a Stop) and returns the
  /// sentence that says so, ending with what becomes of their requests;
  /// empty when there were none.
  std::string cancel_pending(std::string_view then = SENT_BY_A_RESUME);

private:
  struct Slot;
  struct Job;
  void drive();
  void submit(std::vector<std::shared_ptr<Slot>> round, std::unique_lock<std::mutex>& lock,
              const std::string& resubmission_of);
  void poll(Job& job, std::unique_lock<std::mutex>& lock);
  void answer(Job& job, std::vector<gemini::BatchResult> results);
  /// Ends every caller still waiting on `job` with `sentence`; `failed`
  /// marks their requests failed, else they stay recorded as waiting.
  void end_callers(Job& job, const std::string& sentence, bool failed);
  void take_turn(std::unique_lock<std::mutex>& lock);
  void end_turn();
  void write_jobs();
  void read_jobs(const std::filesystem::path& path);
  double seconds(double wanted) const { return wanted * pace_.scale; }

  records::RequestOptions options_;
  std::filesystem::path details_;
  std::function<void(const std::string&)> notice_;
  Pace pace_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  int members_ = 0;
  int waiting_ = 0;
  // Jobs being created: a Stop waits for them, so that it can cancel them too.
  int submitting_ = 0;
  // Callers handling an answer (see `generate`).
  int handling_ = 0;
  std::chrono::steady_clock::time_point last_change_;
  std::vector<std::shared_ptr<Slot>> pending_;
  std::vector<std::unique_ptr<Job>> jobs_;
  /// Results of recorded jobs that no caller has asked for yet, by key.
  std::map<std::string, gemini::BatchResult> unclaimed_;
  std::thread poller_;
};

}  // namespace tovra::batch_tier

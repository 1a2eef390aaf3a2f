/*
 * Runs image requests as Google batch jobs while each calling thread sees an ordinary blocking
 * call. A caller leaves a slot in the pending list and sleeps; one background thread gathers the
 * slots into a job once enough members wait and things have settled, polls the job at growing
 * intervals and puts answers or errors into the slots. One mutex guards the shared lists and
 * counters and is let go around network calls and notices. The job list is written to disk as it
 * changes, so a later process can fetch what Google still holds instead of ordering it again.
 */
#include "batch_tier/image_batches.h"

#include "errors.h"
#include "files/exclusive_write.h"
#include "files/files.h"
#include "gemini/api_error.h"
#include "gemini/client.h"
#include "processor.h"
#include "records/run_folder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tovra::batch_tier {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// These words are stored in the jobs file and compared when it is read back. With another word for
// waiting, jobs recorded earlier would count as ended and not be polled.
constexpr const char* ITEM_WAITING = "waiting";
constexpr const char* ITEM_ANSWERED = "answered";
constexpr const char* ITEM_FAILED = "failed";
constexpr const char* ITEM_CANCELLED = "cancelled";
constexpr const char* STOPPED_WAITING = "Request cancelled while waiting for Google's batch.";
constexpr const char* ENDED_TWICE =
    "Google's batch ended twice without results for this request (the job expired or failed, then again after it "
    "was submitted once more).";
constexpr const char* UNREACHABLE =
    "Google's batch results could not be fetched for 24 hours; resume the run later to fetch them.";
constexpr const char* NO_RESULT = "Google's batch returned no result for this request.";

// The batches whose answer this thread's caller is handling, if any.
thread_local const ImageBatches* turn_of = nullptr;

Pace& current_pace() {
  static Pace pace;
  return pace;
}

// The first letters of `form` choose the zone: "%H:%M" gives local time for people, the forms
// starting with the year give UTC, as their final Z says.
std::string clock_time(std::chrono::system_clock::time_point at, const char* form) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  if (form[0] == '%' && form[1] == 'H') localtime_r(&seconds, &parts);
  else gmtime_r(&seconds, &parts);
  // The longest form in use yields 20 characters and a terminator; a longer one needs a larger
  // buffer.
  char text[32];
  std::strftime(text, sizeof text, form, &parts);
  return text;
}

// "1x1_en_1-attempt2" -> "1x1_en_1": the variant a request is for.
std::string variant_of(const std::string& key) {
  // The last marker counts, and a key without one is its own variant.
  const std::size_t at = key.rfind("-attempt");
  return at == std::string::npos ? key : key.substr(0, at);
}

// Compares endings, so the prefix does not matter: "BATCH_STATE_EXPIRED" is final, while
// "BATCH_STATE_PENDING" and an empty state are not.
bool is_final(const std::string& state) {
  for (const char* word : {"SUCCEEDED", "FAILED", "CANCELLED", "EXPIRED"})
    if (state.ends_with(word)) return true;
  return false;
}

// The job's file written whole beside its old version, then renamed over
// it: a reader never sees half a file, whenever the process ends.
void replace_json_file(const fs::path& path, const Json& value) {
  // In the same folder, since a rename replaces a file in one step only within one file system.
  const fs::path part = path.parent_path() / ("." + path.filename().string() + ".part");
  std::error_code ec;
  // Clears what a process left behind if it ended between the write and the rename. A missing file
  // is no error here.
  fs::remove(part, ec);
  records::write_json_file(part, value);
  fs::rename(part, path);
}

}  // namespace

// The unit follows the rounded seconds: 30 gives "30 s", 90 gives "2 min" (1.5 rounded up), and
// 59.6 already counts as 60 and gives "1 min".
std::string waiting_message(int requests, std::chrono::system_clock::time_point submitted, double poll_seconds) {
  const long every = std::lround(poll_seconds);
  const std::string interval =
      every < 60 ? std::to_string(every) + " s" : std::to_string(std::lround(poll_seconds / 60.0)) + " min";
  return "Waiting for Google's batch: " + std::to_string(requests) + " image request" + (requests == 1 ? "" : "s") +
         " submitted at " + clock_time(submitted, "%H:%M") + "; checked every " + interval + ".";
}

// Has to be in force before an `ImageBatches` is constructed, because the constructor copies the
// pace and later changes do not reach it.
ScopedPace::ScopedPace(Pace pace) : previous_(current_pace()) { current_pace() = pace; }
ScopedPace::~ScopedPace() { current_pace() = previous_; }

// The mailbox between a waiting caller and the background thread, used under the mutex. `done` is
// set together with either an answer or an error. Shared ownership keeps it alive when a caller
// leaves after a Stop while a job still refers to it.
struct ImageBatches::Slot {
  std::string model;
  std::string key;
  std::string body;
  bool done = false;
  std::optional<gemini::GenerateAnswer> answer;
  std::exception_ptr error;
};

// `keys` keeps the order of submission for the file, `items` the state recorded for each key, and
// `callers` only the slots still waiting. An item can be waiting without a caller: its result is
// then held in `unclaimed_` or left for a resume.
struct ImageBatches::Job {
  std::string name;
  std::string model;
  std::string state;
  std::string input = "inline";
  std::string input_file;
  std::string resubmission_of;
  std::chrono::system_clock::time_point submitted;
  std::vector<std::string> keys;
  std::map<std::string, std::string> items;  // key -> its state
  std::map<std::string, std::shared_ptr<Slot>> callers;
  double interval = 30.0;  // seconds, unscaled
  Clock::time_point next_look;
  // The start of the current unbroken row of failed polls; a poll that gets through clears it.
  std::optional<Clock::time_point> failing_since;
  // Means no more polling, which is not the same as a final state at Google: a job given up as
  // unreachable is finished here while its items still read "waiting".
  bool finished = false;
  // Recorded by an earlier process: its requests may answer this one's.
  bool carried = false;
};

ImageBatches::ImageBatches(const records::RequestOptions& options, fs::path details,
                           std::function<void(const std::string&)> notice, const fs::path& carried_from)
    : options_(options), details_(std::move(details)), notice_(std::move(notice)), pace_(current_pace()) {
  // At least one second, so a zero or negative option cannot turn the polling into a busy loop.
  if (options.poll_interval) pace_.first_poll = std::max(1, *options.poll_interval);
  last_change_ = Clock::now();
  std::error_code ec;
  // The run's own jobs file wins over the earlier run's. Once the jobs have been carried over and
  // recorded here, the older file is not read again.
  if (fs::is_regular_file(details_ / JOBS_FILE, ec) || carried_from.empty()) {
    read_jobs(details_ / JOBS_FILE);
  } else {
    // The jobs go on under this run: recorded here at once, so that a
    // resume of this run finds them too.
    read_jobs(carried_from / JOBS_FILE);
    if (!jobs_.empty()) write_jobs();
  }
  // Started last, because the thread uses the members set above; up to here nothing else runs and
  // no lock is needed.
  poller_ = std::thread([this] { drive(); });
}

// Waits for the background thread, including a network call it is in the middle of. Jobs at Google
// are not cancelled by this; they stay recorded for a resume.
ImageBatches::~ImageBatches() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (poller_.joinable()) poller_.join();
}

// Counts a worker that may still send a request. `drive` holds a round back until as many callers
// wait as there are members, and the fresh time stamp keeps members that start one after another
// in the same round.
ImageBatches::Member::Member(ImageBatches& batches) : batches_(batches) {
  std::lock_guard lock(batches_.mutex_);
  ++batches_.members_;
  batches_.last_change_ = Clock::now();
}

// Leaving can complete a round: with three members and two waiting, the third one's exit makes it
// two of two. It must happen on the thread that took the turn, since `turn_of` belongs to the
// thread.
ImageBatches::Member::~Member() {
  {
    std::lock_guard lock(batches_.mutex_);
    batches_.end_turn();
    --batches_.members_;
    batches_.last_change_ = Clock::now();
  }
  batches_.changed_.notify_all();
}

// Finds an answer in three steps: a result already fetched, a place in a job already running, or
// else a new pending slot. In the last two cases it sleeps until the background thread marks the
// slot done. Throws the request's own error, or `RequestCancelled` after a Stop.
gemini::GenerateAnswer ImageBatches::generate(const std::string& model, const std::string& key, std::string body) {
  auto slot = std::make_shared<Slot>();
  slot->model = model;
  slot->key = key;
  slot->body = std::move(body);
  std::unique_lock lock(mutex_);
  // Coming back for another request shows that this thread is through with its previous answer, so
  // that turn is freed before it waits again.
  end_turn();
  // The error is thrown before a turn is taken, so a failed result occupies none.
  const auto result_of = [&](const gemini::BatchResult& result) {
    if (!result.answer) throw gemini::ApiError(result.error_code, result.error);
    take_turn(lock);
    return *result.answer;
  };
  // What an earlier process left at Google for this variant answers it:
  // the very request, else one at another attempt (a correction it had
  // sent when it ended). The same checks and review judge it, and nothing
  // is paid for twice.
  const std::string variant = variant_of(key);
  const auto claims = [&](const std::string& held) { return held == key || variant_of(held) == variant; };
  auto unclaimed = unclaimed_.find(key);
  // Runs only when the exact key was not found, and stops at the first other attempt: "a-attempt2"
  // then takes a held "a-attempt1".
  for (auto each = unclaimed_.begin(); unclaimed == unclaimed_.end() && each != unclaimed_.end(); ++each)
    if (claims(each->first)) unclaimed = each;
  if (unclaimed != unclaimed_.end()) {
    const std::string held = unclaimed->first;
    // Key and result are taken out before the erase, which destroys both.
    const gemini::BatchResult result = std::move(unclaimed->second);
    unclaimed_.erase(unclaimed);
    // Recorded as answered, so that a later resume does not poll the job again for this item.
    for (const auto& job : jobs_)
      if (job->finished && job->items.contains(held) && job->items[held] == ITEM_WAITING)
        job->items[held] = ITEM_ANSWERED;
    write_jobs();
    return result_of(result);
  }
  bool held = false;
  // The first pass looks for the exact key in any unfinished job. The second accepts another
  // attempt of the same variant, but only in carried jobs: in a job of this process, the other
  // attempt was a request of its own. An item that already has a caller is passed over in both.
  for (const bool exact : {true, false})
    for (const auto& job : jobs_) {
      if (held || job->finished || (!exact && !job->carried)) continue;
      for (const std::string& each : job->keys)
        if ((exact ? each == key : claims(each)) && job->items[each] == ITEM_WAITING && !job->callers.contains(each)) {
          job->callers[each] = slot;
          held = true;
          break;
        }
    }
  if (!held) pending_.push_back(slot);
  // Counted even when the slot joined a running job, because this member will add nothing to the
  // next round either.
  ++waiting_;
  last_change_ = Clock::now();
  changed_.notify_all();
  while (!slot->done) {
    if (options_.cancelled()) {
      // Does nothing when the slot is already part of a job; that job goes on and keeps the slot
      // alive.
      std::erase(pending_, slot);
      --waiting_;
      last_change_ = Clock::now();
      changed_.notify_all();
      throw model::RequestCancelled(STOPPED_WAITING);
    }
    // Wakes every 50 ms as well as on a notice, since a Stop does not signal this condition
    // variable.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --waiting_;
  last_change_ = Clock::now();
  changed_.notify_all();
  // Thrown before `take_turn`, so a failure holds up no other thread's answer.
  if (slot->error) std::rethrow_exception(slot->error);
  take_turn(lock);
  gemini::GenerateAnswer answer = std::move(*slot->answer);
  slot->answer.reset();
  return answer;
}

// Limits how many threads work on an answer at once. The wait releases the mutex, so others can
// end their turns. After a Stop everyone is let through, and the count may then exceed the limit.
void ImageBatches::take_turn(std::unique_lock<std::mutex>& lock) {
  while (handling_ >= ANSWERS_HANDLED_AT_ONCE && !options_.cancelled())
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  ++handling_;
  turn_of = this;
}

// Needs the mutex held. It does nothing on a thread without a turn on this object, so `generate`
// and the member's destructor can call it without asking first.
void ImageBatches::end_turn() {
  if (turn_of != this) return;
  turn_of = nullptr;
  if (handling_ > 0) --handling_;
  changed_.notify_all();
}

void ImageBatches::drive() {
  std::unique_lock lock(mutex_);
  // Jobs taken over from an earlier process: say what the run waits for.
  std::vector<std::string> taken_over;
  for (const auto& job : jobs_)
    if (!job->finished)
      taken_over.push_back(waiting_message(static_cast<int>(job->keys.size()), job->submitted, job->interval));
  if (notice_ && !taken_over.empty()) {
    // Notices go out without the mutex, so a slow callback does not hold up the callers.
    lock.unlock();
    for (const std::string& message : taken_over) notice_(message);
    lock.lock();
  }
  while (!closing_) {
    const auto now = Clock::now();
    // After a Stop nothing more is submitted or polled; the loop only naps until the destructor
    // closes it.
    if (!options_.cancelled()) {
      const auto settled = last_change_ + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(pace_.settle));
      // With four members and three waiting, the round is held. When the fourth arrives, its time
      // stamp starts the settling time afresh, and the round leaves when that has passed without
      // another change.
      if (!pending_.empty() && waiting_ >= members_ && now >= settled) {
        std::vector<std::shared_ptr<Slot>> round = std::move(pending_);
        pending_.clear();
        submit(std::move(round), lock, {});
        // Back to the top for a fresh clock and a new look at the shared state, because `submit`
        // released the mutex meanwhile.
        continue;
      }
      Job* due = nullptr;
      for (const auto& job : jobs_)
        if (!job->finished && job->next_look <= now) {
          due = job.get();
          break;
        }
      if (due) {
        poll(*due, lock);
        continue;
      }
    }
    // Short naps: a Stop sets an event of its own, which wakes no one here.
    auto until = now + std::chrono::milliseconds(50);
    for (const auto& job : jobs_)
      if (!job->finished) until = std::min(until, job->next_look);
    // At least one millisecond, so an overdue look that a Stop prevents does not make the loop
    // spin.
    changed_.wait_until(lock, std::max(until, now + std::chrono::milliseconds(1)));
  }
}

// Entered and left with the mutex held, but released around the request and the notice. The round
// must not be empty, and it is sent under the model of its first slot. A failed creation reaches
// the callers as their own error.
void ImageBatches::submit(std::vector<std::shared_ptr<Slot>> round, std::unique_lock<std::mutex>& lock,
                          const std::string& resubmission_of) {
  std::vector<gemini::BatchRequest> requests;
  for (const auto& slot : round) requests.push_back({slot->key, slot->body});
  const std::string model = round.front()->model;
  const auto submitted = std::chrono::system_clock::now();
  // With details in "runs/r7/details", the display name starts with "tovra-r7-" and ends in the
  // UTC time.
  const std::string display = "tovra-" + details_.parent_path().filename().string() + "-" +
                              clock_time(submitted, "%Y%m%dT%H%M%SZ");
  // Tells `cancel_pending` that a job may exist at Google which is not in `jobs_` yet.
  ++submitting_;
  lock.unlock();
  std::optional<gemini::BatchJob> made;
  std::string input_file;
  std::exception_ptr error;
  try {
    gemini::Client client = model::_client(options_);
    made = client.create_batch(model, display, requests, &input_file);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  // The job is added below under this same lock, so `cancel_pending` cannot see the count at zero
  // with the job still missing.
  --submitting_;
  if (error) {
    // Each caller's own retry policy decides whether to send it again.
    for (const auto& slot : round) {
      slot->error = error;
      slot->done = true;
    }
    changed_.notify_all();
    return;
  }
  auto job = std::make_unique<Job>();
  job->name = made->name;
  job->model = model;
  // An empty state would not be final either, but the jobs file then names a definite one.
  job->state = made->state.empty() ? "BATCH_STATE_PENDING" : made->state;
  job->input = input_file.empty() ? "inline" : "file";
  job->input_file = input_file;
  job->resubmission_of = resubmission_of;
  job->submitted = submitted;
  job->interval = pace_.first_poll;
  job->next_look = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds(job->interval)));
  for (const auto& slot : round) {
    job->keys.push_back(slot->key);
    job->items[slot->key] = ITEM_WAITING;
    job->callers[slot->key] = slot;
  }
  // Built before the job is moved into the list, after which the local pointer is null.
  const std::string message = waiting_message(static_cast<int>(round.size()), submitted, job->interval);
  jobs_.push_back(std::move(job));
  write_jobs();
  changed_.notify_all();
  lock.unlock();
  if (notice_) notice_(message);
  lock.lock();
}

// Entered and left with the mutex held. The reference stays good while it is released, even if
// `jobs_` grows, because the list holds pointers and the jobs themselves do not move.
void ImageBatches::poll(Job& job, std::unique_lock<std::mutex>& lock) {
  // Copied while the lock is held, so the unlocked part below reads nothing of the shared job.
  const std::string name = job.name;
  const std::string input_file = job.input_file;
  lock.unlock();
  std::optional<gemini::BatchJob> got;
  std::vector<gemini::BatchResult> results;
  std::exception_ptr error;
  try {
    gemini::Client client = model::_client(options_);
    got = client.get_batch(name);
    if (got->done && got->succeeded()) results = client.batch_results(*got, details_);
    if (got->done && !input_file.empty()) {
      // The job has read its input: the copy of the requests (the client's
      // artwork among them) need not wait at Google for two days.
      try {
        // Has its own try, so a failed deletion does not throw away the results just fetched.
        client.delete_file(input_file);
      } catch (const std::exception&) {
        // Google drops it after 48 hours anyway.
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  const auto now = Clock::now();
  const auto later = [&](double wait) {
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds(wait)));
  };
  std::string message;
  if (error) {
    std::string text;
    std::optional<double> asked;
    int status = 0;
    bool connection = false;
    // Thrown again only to sort it by type: an API error brings a status and perhaps a delay, a
    // connection error sets its flag, and anything else keeps status 0.
    try {
      std::rethrow_exception(error);
    } catch (const gemini::ApiError& failure) {
      text = failure.what();
      asked = failure.retry_delay_seconds();
      status = failure.status();
    } catch (const gemini::ConnectionError& failure) {
      text = failure.what();
      connection = true;
    } catch (const std::exception& failure) {
      text = failure.what();
    }
    // The items stay recorded as waiting, so that a resume fetches what
    // Google holds instead of paying again.
    const auto leave_waiting = [&](const std::string& sentence) {
      // Passing false is what keeps the items at "waiting"; the callers get the error all the
      // same.
      end_callers(job, sentence, false);
      write_jobs();
    };
    if (status == 404) {
      // Google no longer knows the job: as good as expired.
      got = gemini::BatchJob{name, "BATCH_STATE_EXPIRED", true, std::nullopt, {}};
    } else if (status != 0 && !model::is_transient(text)) {
      // A refusal that is not transient would come back at the next poll, so the callers fail and
      // their items are recorded as failed.
      end_callers(job, records::error_text(text, options_), true);
      write_jobs();
      return;
    } else if (status == 0 && !connection) {
      // Results that arrived but cannot be read here (too large, malformed,
      // the disk full) would fail the same way at every poll.
      leave_waiting(records::error_text(text, options_));
      return;
    } else {
      // Kept from the first failure of the row, so the time until giving up is measured from there
      // and not from the latest one.
      if (!job.failing_since) job.failing_since = now;
      if (now - *job.failing_since >= std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds(GIVE_UP_SECONDS)))) {
        leave_waiting(UNREACHABLE);
        return;
      }
      job.interval = std::min(job.interval * 2, LONGEST_POLL_SECONDS);
      // The longer wait wins: if doubling gives 60 and Google asked for 90, the next look is based
      // on 90, while the stored interval stays at 60.
      job.next_look = later(std::max(job.interval, asked.value_or(0.0)));
      return;
    }
  }
  job.failing_since.reset();
  job.state = got->state;
  if (got->done && got->succeeded()) {
    answer(job, std::move(results));
  } else if (got->done) {
    std::vector<std::shared_ptr<Slot>> again;
    // The slots are taken over before the list is cleared, so the same sleeping callers can be
    // attached to the new job without noticing.
    for (auto& [key, slot] : job.callers) again.push_back(slot);
    job.callers.clear();
    job.finished = true;
    // Never after a Stop: what it cancels is sent again by a resume.
    const bool once_more = job.resubmission_of.empty() && !options_.cancelled();
    // A job that is itself a resubmission is not sent again, which limits a request to two jobs
    // here. Either word ends the waiting, so a later `read_jobs` counts this job as finished.
    for (auto& [key, state] : job.items)
      if (state == ITEM_WAITING) state = once_more ? ITEM_CANCELLED : ITEM_FAILED;
    if (once_more && !again.empty()) {
      // The old job's end is on disk before the new one is created; `submit` writes the file again
      // once it has a name.
      write_jobs();
      submit(std::move(again), lock, job.name);
      return;
    }
    for (const auto& slot : again) {
      slot->error = std::make_exception_ptr(Error(ENDED_TWICE));
      slot->done = true;
    }
    changed_.notify_all();
  } else {
    const double before = job.interval;
    job.interval = std::min(job.interval * 2, LONGEST_POLL_SECONDS);
    job.next_look = later(job.interval);
    // Speaks up only when the interval shown would change: 30 to 60 is announced, while an
    // interval already at its longest is not repeated at each poll.
    if (std::lround(before / 60.0) != std::lround(job.interval / 60.0) || before < 60)
      message = waiting_message(static_cast<int>(job.keys.size()), job.submitted, job.interval);
  }
  write_jobs();
  if (!message.empty() && notice_) {
    lock.unlock();
    notice_(message);
    lock.lock();
  }
}

// Matches results by key, not by position, and ignores keys the job does not have. Results with a
// caller wake it; the others are kept for a later `generate`.
void ImageBatches::answer(Job& job, std::vector<gemini::BatchResult> results) {
  for (gemini::BatchResult& result : results) {
    if (!job.items.contains(result.key)) continue;
    if (auto found = job.callers.find(result.key); found != job.callers.end()) {
      job.items[result.key] = ITEM_ANSWERED;
      Slot& slot = *found->second;
      if (result.answer) slot.answer = std::move(*result.answer);
      else slot.error = std::make_exception_ptr(gemini::ApiError(result.error_code, result.error));
      slot.done = true;
      // Taken off the list, so the callers left after the loop are exactly those without a result.
      job.callers.erase(found);
    } else {
      // Still "waiting" on disk until a caller takes it: Google keeps it.
      unclaimed_[result.key] = std::move(result);
    }
  }
  // Also needed when no caller is left, since this call marks the job finished and wakes the
  // threads.
  end_callers(job, NO_RESULT, true);
}

// Gives the callers still attached one error and ends the polling. With `failed`, only their items
// are marked; items without a caller keep their state.
void ImageBatches::end_callers(Job& job, const std::string& sentence, bool failed) {
  for (auto& [key, slot] : job.callers) {
    slot->error = std::make_exception_ptr(Error(sentence));
    slot->done = true;
    if (failed) job.items[key] = ITEM_FAILED;
  }
  job.callers.clear();
  job.finished = true;
  changed_.notify_all();
}

// Collects the names under the lock, cancels without it, then records the outcome under it again.
// Returns the sentence to show, or an empty one when there was nothing to cancel.
std::string ImageBatches::cancel_pending(std::string_view then) {
  std::vector<std::string> names;
  {
    // A job whose creation is in flight is at Google once it answers: wait
    // for it rather than leave it running.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return submitting_ == 0; });
    // A job counts unless its state is final or it is finished with nothing waiting. One given up
    // as unreachable still has waiting items and is therefore cancelled too.
    for (const auto& job : jobs_)
      if (!is_final(job->state) && !(job->finished && job->callers.empty() &&
                                     std::none_of(job->items.begin(), job->items.end(),
                                                  [](const auto& item) { return item.second == ITEM_WAITING; }))) {
        names.push_back(job->name);
      }
  }
  if (names.empty()) return {};
  // Only the jobs Google confirms are marked cancelled: one it could not
  // cancel still runs there, and a resume polls it rather than paying twice.
  std::vector<std::string> cancelled;
  // The outer try covers making the client: if that throws, no job counts as cancelled and the
  // sentence says so. The inner one lets the remaining jobs be tried after one refusal.
  try {
    gemini::Client client = model::_client(options_);
    for (const std::string& name : names) {
      try {
        client.cancel_batch(name);
        cancelled.push_back(name);
      } catch (const std::exception&) {
        // Left running at Google; the run resumes like any other.
      }
    }
  } catch (const std::exception&) {
  }
  int requests = 0;
  {
    std::lock_guard lock(mutex_);
    // Looked up again by name, because the background thread may have changed the list while the
    // lock was released.
    for (const auto& job : jobs_)
      if (std::find(cancelled.begin(), cancelled.end(), job->name) != cancelled.end()) {
        job->state = "BATCH_STATE_CANCELLED";
        job->finished = true;
        for (auto& [key, state] : job->items)
          if (state == ITEM_WAITING) {
            state = ITEM_CANCELLED;
            // Counts only what was still waiting; answered items of the same job keep their state
            // and stay out of the number.
            ++requests;
          }
      }
    write_jobs();
  }
  const int count = static_cast<int>(cancelled.size());
  if (count == 0)
    return "The batch jobs at Google could not be cancelled; they end on their own, unpaid results aside.";
  const std::string jobs = std::to_string(count) + " batch job" + (count == 1 ? "" : "s");
  std::string sentence = "Cancelled " + jobs + " at Google (" + std::to_string(requests) + " image request" +
                         (requests == 1 ? "" : "s") + "); " + std::string(then) + ".";
  // With three jobs tried and two cancelled, this adds "1 could not be cancelled and is polled
  // again on a resume."
  if (count < static_cast<int>(names.size()))
    sentence += " " + std::to_string(names.size() - cancelled.size()) + " could not be cancelled and " +
                (names.size() - cancelled.size() == 1 ? "is" : "are") + " polled again on a resume.";
  return sentence;
}

// Writes the whole list each time, so `jobs_` must not change meanwhile: callers hold the mutex,
// except the constructor, which runs before the thread starts.
void ImageBatches::write_jobs() {
  Json jobs = Json::array();
  for (const auto& job : jobs_) {
    Json items = Json::array();
    for (const std::string& key : job->keys) items.push_back({{"key", key}, {"state", job->items[key]}});
    jobs.push_back({{"name", job->name},
                    {"model", job->model},
                    {"state", job->state},
                    {"submitted", clock_time(job->submitted, "%Y-%m-%dT%H:%M:%SZ")},
                    {"input", job->input},
                    {"input_file", job->input_file.empty() ? Json(nullptr) : Json(job->input_file)},
                    {"resubmission_of", job->resubmission_of.empty() ? Json(nullptr) : Json(job->resubmission_of)},
                    {"items", std::move(items)}});
  }
  try {
    replace_json_file(details_ / JOBS_FILE, {{"tier", TIER_BATCH}, {"jobs", std::move(jobs)}});
  } catch (const std::exception&) {
    // The next change writes it again; the jobs go on meanwhile.
  }
}

// Appends to `jobs_` what a file records. A missing, unreadable or oddly shaped file leaves the
// list as it was, and an entry without a name is skipped, since nothing could be polled for it.
void ImageBatches::read_jobs(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  Json recorded;
  try {
    recorded = json::parse(core::read_file(path, core::MAX_JSON_FILE_BYTES).toStdString(), "The batch jobs file");
  } catch (const Error&) {
    return;
  }
  if (!recorded.is_object() || !recorded.value("jobs", Json()).is_array()) return;
  const auto now = Clock::now();
  for (const Json& entry : recorded["jobs"]) {
    if (!entry.is_object() || !entry.value("name", Json()).is_string()) continue;
    auto job = std::make_unique<Job>();
    job->name = entry["name"].get<std::string>();
    job->model = entry.value("model", "");
    job->state = entry.value("state", "");
    job->input = entry.value("input", "inline");
    if (entry.value("input_file", Json()).is_string()) job->input_file = entry["input_file"].get<std::string>();
    if (entry.value("resubmission_of", Json()).is_string())
      job->resubmission_of = entry["resubmission_of"].get<std::string>();
    // The current time stands in when the recorded one cannot be parsed.
    job->submitted = std::chrono::system_clock::now();
    std::tm parts{};
    const std::string submitted = entry.value("submitted", "");
    // `timegm` takes the parts as UTC, to match the Z that `write_jobs` puts there; `mktime` would
    // shift them by the local offset.
    if (strptime(submitted.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts))
      job->submitted = std::chrono::system_clock::from_time_t(timegm(&parts));
    bool waiting = false;
    for (const Json& item : entry.value("items", Json::array())) {
      if (!item.is_object() || !item.value("key", Json()).is_string()) continue;
      const std::string key = item["key"].get<std::string>();
      job->keys.push_back(key);
      // An item without a state counts as waiting, so its job is polled rather than forgotten.
      job->items[key] = item.value("state", ITEM_WAITING);
      waiting |= job->items[key] == ITEM_WAITING;
    }
    // Ended jobs are kept for the record; the others are looked at first.
    job->finished = !waiting || (is_final(job->state) && !job->state.ends_with("SUCCEEDED"));
    job->interval = pace_.first_poll;
    job->next_look = now;
    // Lets `generate` accept another attempt of the same variant from this job.
    job->carried = true;
    jobs_.push_back(std::move(job));
  }
}

}  // namespace tovra::batch_tier

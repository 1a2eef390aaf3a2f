#include "recovery/batch.h"

#include "batch_tier/image_batches.h"
#include "files/exclusive_write.h"
#include "files/files.h"
#include "files/hashing.h"
#include "errors.h"
#include "generation/fidelity_review.h"
#include "generation/text_check.h"
#include "generation/variant_generation.h"
#include "image_transport/image_transport.h"
#include "placements/safe_zone.h"
#include "preservation/preservation.h"
#include "previews/delivered_previews.h"
#include "recovery/batch_plan.h"
#include "recovery/item_runner.h"
#include "recovery/layout_reuse.h"
#include "recovery/localization_prompt.h"
#include "recovery/plan_file.h"
#include "recovery/resume.h"
#include "records/run_folder.h"
#include "usage.h"

#include <future>
#include <mutex>
#include <optional>

namespace tovra::recovery {

namespace fs = std::filesystem;
using json::Json;
using records::ResultRecord;

namespace {

constexpr const char* BLOCKED_MESSAGE =
    "Waiting for an approved layout for this format. No translation request was sent. Retry this format to repair "
    "its layout and continue translations.";
constexpr const char* UNDECODABLE_MESSAGE =
    "Return a valid PNG, JPEG or WebP image; the previous response was not a decodable image.";
constexpr const char* UNCONFIRMED_MESSAGE = "Unable to confirm preservation of the source artwork.";
constexpr const char* CANDIDATE_NAME = "The generated image";

Json size_json(imaging::Size size) { return Json::array({size.width, size.height}); }

std::string pixels(imaging::Size size) {
  return std::to_string(size.width) + "\u00d7" + std::to_string(size.height);
}

std::string resolution_message(const std::string& quality, imaging::Size size) {
  return "Return the requested " + quality + " resolution; previous output was " + pixels(size) + ".";
}

// A read-back that does not show the approved copy, or shows it in the
// safe zone: one correction line per fault, each its own line of the next
// attempt's feedback.
class FaultsFound : public CandidateRejected {
public:
  explicit FaultsFound(std::vector<std::string> lines)
      : CandidateRejected(generation::faults_message(lines)), faults(std::move(lines)) {}
  std::vector<std::string> faults;
};

// What must stay out of the safe zone: the lines holding approved copy, and
// every logo.
std::vector<placements::ZoneItem> zone_items(const core::Project& project, const std::string& language,
                                             const generation::ReadBack& read) {
  std::vector<placements::ZoneItem> items;
  for (std::size_t i = 0; i < read.lines.size(); ++i)
    if (generation::holds_approved_text(project, language, read.lines[i]))
      items.push_back({read.lines[i], false, read.line_boxes[i]});
  for (const Json& box : read.logo_boxes) items.push_back({{}, true, box});
  return items;
}

SavedCandidate write_candidate(const QByteArray& bytes, const imaging::Picture& picture, const fs::path& details,
                               const std::string& prefix, std::optional<QByteArray> review_image) {
  const std::string name = prefix + "_native." + imaging::extension(picture.format());
  core::exclusive_write(details / name, bytes);
  return {name, picture.size(), imaging::mime_type(picture.format()), std::move(review_image)};
}

}  // namespace

void check_stopped(const records::CancellationEvent* event) {
  if (event && event->is_set()) throw Stopped();
}

SavedCandidate save_candidate(const QByteArray& bytes, const fs::path& details, const std::string& prefix) {
  const imaging::Picture picture = imaging::Picture::from_bytes(bytes, CANDIDATE_NAME);
  picture.decode_all();
  return write_candidate(bytes, picture, details, prefix, std::nullopt);
}

SavedCandidate save_candidate(const QByteArray& bytes, const imaging::Picture& opened, const fs::path& details,
                              const std::string& prefix) {
  std::optional<QByteArray> review_image;
  try {
    // The one full decode of a candidate: every pixel streams through the
    // reduction to its review image, which proves them all without the
    // full-size pixels ever being held.
    review_image = generation::review_image(opened.upright().rgb8());
  } catch (const Error&) {
    // Pixels that decode but cannot be made into a review image fail the
    // review, not this check; a decode of their own tells the two apart.
    imaging::Picture::from_bytes(bytes, CANDIDATE_NAME).decode_all();
  }
  return write_candidate(bytes, opened, details, prefix, std::move(review_image));
}

AcceptedCandidate checked_candidate(const core::Project& project, const std::string& key, imaging::Size size,
                                    const std::string& language, const records::RequestOptions& options,
                                    const fs::path& details, const std::string& prefix,
                                    const records::CancellationEvent* event, const records::StageCallback& stage,
                                    ResultRecord& record, const ResumedItem* earlier) {
  const std::string direction = options._retry_direction.value_or("");
  std::vector<std::string> feedback;
  if (!direction.empty()) feedback.push_back(direction);
  const int limit = 1 + options.corrections();
  const std::string ratio = generation::request_ratio(key, size);
  const std::string quality = options.quality.value_or("");
  const placements::SafeZone zone = placements::format_zone(project.ad_placements, key);
  record["attempts"] = Json::array();

  for (int number = 1; number <= limit; ++number) {
    check_stopped(event);
    auto audit = std::make_shared<Json>(Json::object());
    record["attempts"].push_back(records::new_attempt_record(number, limit));
    const std::size_t index = record["attempts"].size() - 1;
    const auto attempt = [&]() -> Json& { return record["attempts"][index]; };
    record["attempt"] = number;
    record["max_attempts"] = limit;
    records::RequestOptions attempt_options = options;
    attempt_options._request_audit = audit;
    attempt_options._correction_feedback = feedback;
    attempt_options._usage_label = {key, language, number};
    attempt_options._batch_key = prefix + "-attempt" + std::to_string(number);
    const std::string attempt_prefix = number == 1 ? prefix : prefix + "_attempt" + std::to_string(number);

    // The audit is kept whatever the attempt's outcome.
    const auto keep_audit = [&] {
      if (audit->empty()) return;
      attempt()["request"] = *audit;
      record["request"] = *audit;
    };
    try {
      record["failure_kind"] = records::FAILURE_API_ERROR;
      record["api_called"] = true;
      // A candidate an earlier run paid for is judged before any new one is made.
      const bool judged_again = number == 1 && earlier;
      if (judged_again) attempt()["resumed_candidate"] = earlier->candidate_file.string();
      else stage(records::STAGE_GENERATING, record);
      const generation::GeneratedVariant generated =
          judged_again ? generation::GeneratedVariant{earlier->candidate, options.model.value_or(""), earlier->prompt}
                       : generation::generate_variant(project, key, size, language, attempt_options);
      core::exclusive_write(details / records::prompt_file_name(prefix, number), generated.prompt);

      record["failure_kind"] = records::FAILURE_INVALID_OUTPUT;
      const imaging::Size expected = generation::native_size(ratio, quality);
      const auto keep_raw = [&] {
        const std::string raw = records::candidate_file_name(prefix, number);
        core::exclusive_write(details / raw, generated.image);
        attempt()["raw_file"] = "Details/" + raw;
      };
      // Opened once. Judged by its header alone first: a small file can
      // declare pixels that would fill the memory once decoded. A header
      // that cannot be read fails the full decode, which says so.
      std::optional<imaging::Picture> opened;
      try {
        opened = imaging::Picture::from_bytes(generated.image, CANDIDATE_NAME, imaging::Access::once);
      } catch (const Error&) {
      }
      if (opened && generation::far_beyond(opened->decoded_bytes(), expected)) {
        keep_raw();
        throw CandidateRejected(resolution_message(quality, opened->size()));
      }
      SavedCandidate saved;
      try {
        saved = opened ? save_candidate(generated.image, *opened, details, attempt_prefix)
                       : save_candidate(generated.image, details, attempt_prefix);
      } catch (const Error&) {
        keep_raw();
        throw CandidateRejected(UNDECODABLE_MESSAGE);
      }
      record["native_file"] = "Details/" + saved.name;
      record["native_size"] = size_json(saved.size);
      record["model"] = generated.model;
      attempt()["native_file"] = "Details/" + saved.name;
      attempt()["native_size"] = size_json(saved.size);
      check_stopped(event);

      if (!generation::aspect_matches(saved.size, size))
        throw CandidateRejected("Return aspect ratio " + ratio + "; previous output was " + pixels(saved.size) + ".");
      if (!generation::resolution_suffices(saved.size, expected))
        throw CandidateRejected(resolution_message(quality, saved.size));

      record["failure_kind"] = records::FAILURE_REVIEW_ERROR;
      stage(records::STAGE_REVIEWING, record);
      if (options.checks_text() || !zone.empty()) {
        // The reader sees the preview the review will see; a mismatch or a
        // text in the safe zone is corrected without a review, an unreadable
        // answer is a review error. One read-back serves both checks.
        if (!saved.review_image) saved.review_image = generation::review_image(generated.image, "The candidate");
        std::vector<std::string> faults;
        if (zone.empty()) {
          const generation::TextCheck check =
              generation::check_text(project, language, *saved.review_image, attempt_options);
          record["text_check"] = check.record;
          attempt()["text_check"] = check.record;
          faults = generation::text_faults(check.comparison);
        } else {
          const generation::ReadBack read = generation::read_back_boxes(*saved.review_image, attempt_options);
          if (options.checks_text()) {
            const generation::TextComparison comparison = generation::compare_text(project, language, read.lines);
            record["text_check"] = attempt()["text_check"] = generation::text_check_json(comparison, read.lines);
            faults = generation::text_faults(comparison);
          }
          const placements::ZoneCheck placed = placements::check_zone(zone, zone_items(project, language, read));
          record["safe_zone"] = attempt()["safe_zone"] =
              placements::safe_zone_json(zone, placements::placements_of(project.ad_placements, key), placed);
          faults.insert(faults.end(), placed.faults.begin(), placed.faults.end());
        }
        check_stopped(event);
        if (!faults.empty()) {
          record["failure_kind"] = records::FAILURE_QUALITY_REJECTED;
          throw FaultsFound(std::move(faults));
        }
      }
      const QByteArray& reference = options._reference_payloads.value().front().bytes;
      const std::string sha256 = core::sha256_hex(generated.image);
      // Without a review image made by the save, the review reads the bytes
      // and words the failure itself.
      const Json verdict =
          saved.review_image
              ? generation::review_fidelity(reference,
                                            generation::PreparedCandidate{std::move(*saved.review_image), sha256},
                                            generated.prompt, attempt_options)
              : generation::review_fidelity(reference, generated.image, generated.prompt, attempt_options);
      record["fidelity_review"] = verdict;
      attempt()["fidelity_review"] = verdict;
      check_stopped(event);

      if (!verdict.value("faithful", false) || !verdict.value("issues", Json::array()).empty()) {
        record["failure_kind"] = records::FAILURE_QUALITY_REJECTED;
        std::string issues;
        for (const Json& issue : verdict.value("issues", Json::array()))
          issues += (issues.empty() ? "" : "; ") + issue.get<std::string>();
        throw CandidateRejected(issues.empty() ? UNCONFIRMED_MESSAGE : issues);
      }
      attempt()["status"] = records::ATTEMPT_ACCEPTED;
      record.erase("failure_kind");
      keep_audit();
      return {generated.image, saved.name, saved.size, saved.mime, sha256};
    } catch (const CandidateRejected& rejected) {
      attempt()["status"] = records::ATTEMPT_REJECTED;
      attempt()["error"] = records::error_text(rejected.what(), options);
      keep_audit();
      // The next attempt corrects this rejection only; older ones are done.
      feedback.clear();
      if (!direction.empty()) feedback.push_back(direction);
      if (const auto* mismatch = dynamic_cast<const FaultsFound*>(&rejected))
        feedback.insert(feedback.end(), mismatch->faults.begin(), mismatch->faults.end());
      else
        feedback.push_back(rejected.what());
      if (number == limit) throw;
    } catch (const Stopped& stopped) {
      attempt()["status"] = records::ATTEMPT_CANCELLED;
      attempt()["error"] = records::error_text(stopped.what(), options);
      keep_audit();
      throw;
    } catch (const std::exception& error) {
      attempt()["status"] = records::ATTEMPT_ERROR;
      attempt()["error"] = records::error_text(error.what(), options);
      keep_audit();
      throw;
    }
  }
  throw Error("No candidate attempt was made.");  // unreachable: the limit is at least 1
}

namespace {

// The one reference a format's translations are made from.
struct Layout {
  records::Payloads payload;  // one element, "MASTER VISUAL"
  std::string file;           // absolute path
  std::string sha256;         // of the payload's bytes
};

Layout layout_of(records::ReferencePayload payload, std::string file) {
  std::string sha256 = core::sha256_hex(payload.bytes);
  return Layout{{std::move(payload)}, std::move(file), std::move(sha256)};
}

// What the work items of one format share while the batch runs. `initial`
// is set before any item starts and never changed; `accepted` is set only by
// the format's "en" item, and read only by the localizations that wait for
// that item to end, so neither needs a lock.
struct FormatState {
  std::optional<Layout> initial;   // the master, or an earlier run's layout
  std::optional<Layout> accepted;  // this run's "en" variant, once complete
  std::size_t unended = 0;         // items of the format not ended yet
};

class BatchRun {
public:
  BatchRun(core::Project& project, records::RequestOptions& options, const fs::path& run,
           const records::ProgressFunction& progress, int total, const ResumePlan* resume)
      : project_(project),
        options_(options),
        run_(run),
        details_(run / records::DETAILS_FOLDER),
        progress_(progress),
        total_(total),
        event_(options._cancelled_event.get()),
        reference_led_(project.adaptation_mode == "reference_led"),
        resume_(resume) {
    caller_stage_ =
        options._stage_callback ? options._stage_callback : [](std::string_view, const ResultRecord&) {};
    stage_ = [this](std::string_view stage, const ResultRecord& record) {
      std::lock_guard lock(mutex_);
      caller_stage_(stage, record);
    };
  }

  // The records made so far, in plan order; read once every item has ended.
  Json records() const {
    Json made = Json::array();
    for (const std::optional<Json>& record : records_)
      if (record) made.push_back(*record);
    return made;
  }

  void prepare_preservation(const records::ReferencePayload& master) {
    stage_(records::STAGE_PREPARING, Json::object());
    Json report = project_.preservation;
    if (!preservation::valid_brief(report, master.bytes))
      report = preservation::analyse_preservation(master.bytes, master.mime, options_);
    if (!preservation::valid_brief(report, master.bytes))
      throw Error("Preservation analysis does not match the master image.");
    project_.preservation = report;
    options_._preservation = report;
    records::write_json_file(details_ / records::PRESERVATION_FILE, report);
  }

  // Takes the plan the items run from; sends nothing. Every item's wait is
  // the format's layout it names.
  std::vector<std::optional<std::size_t>> adopt(BatchPlan plan) {
    plan_ = std::move(plan);
    const records::Payloads& payloads = options_._reference_payloads.value();
    formats_.assign(plan_.formats.size(), FormatState{});
    for (std::size_t i = 0; i < plan_.formats.size(); ++i) {
      const FormatPlan& format = plan_.formats[i];
      bool localized = false;
      for (const WorkItem& item : plan_.items)
        if (item.format == i) {
          ++formats_[i].unended;
          localized |= item.kind == ItemKind::localization;
        }
      if (!localized) continue;
      if (format.matching && !payloads.empty()) formats_[i].initial = layout_of(payloads.front(), project_.source);
      if (format.earlier)
        formats_[i].initial = layout_of({image_transport::MASTER_ROLE, format.earlier->bytes, format.earlier->mime},
                                        format.earlier->path.string());
    }
    records_.assign(plan_.items.size(), std::nullopt);
    std::vector<std::optional<std::size_t>> after;
    for (const WorkItem& item : plan_.items) after.push_back(item.after);
    return after;
  }

  // One variant of the plan. Reads the project and a copy of the options of
  // its own; what it shares with other items goes through the one lock.
  void run_item(std::size_t index, const QByteArray& master_bytes) {
    const WorkItem& item = plan_.items[index];
    // The last item of a format lets go of its layouts' bytes, however it ends.
    const auto ended = [&] {
      std::lock_guard lock(mutex_);
      FormatState& format = formats_[item.format];
      if (--format.unended > 0) return;
      format.initial.reset();
      format.accepted.reset();
      plan_.formats[item.format].earlier.reset();
    };
    // In the batch tier a round is sent once every running item waits for it.
    std::optional<batch_tier::ImageBatches::Member> member;
    if (options_._image_batches) member.emplace(*options_._image_batches);
    try {
      run_variant(item, options_, master_bytes);
    } catch (...) {
      ended();
      throw;
    }
    ended();
  }

  // A batch tier's word to the caller (what its round waits for), reported
  // as a stage like any other.
  void notice(const std::string& message) {
    std::lock_guard lock(mutex_);
    caller_stage_(batch_tier::STAGE_WAITING, Json{{"message", message}});
  }

private:
  void run_variant(const WorkItem& item, const records::RequestOptions& options, const QByteArray& master_bytes) {
    check_stopped(event_);
    const FormatPlan& format = plan_.formats[item.format];
    FormatState& state = formats_[item.format];
    const generation::Target& target = format.target;
    const bool matching = format.matching;
    const std::optional<CachedLayout>& earlier = format.earlier;
    const std::string& language = item.language;
    const bool internal = item.internal;
    const int number = item.number;
    // A localization that waits for its format's "en" variant uses what that
    // variant accepted; before it, or when it failed, the format's own layout.
    const std::optional<Layout>& layout = item.after && state.accepted ? state.accepted : state.initial;
    const std::string quality = options.quality.value_or("");
    ResultRecord record =
        records::new_result_record(target.key, language, target.size.width, target.size.height, quality);
    record["internal_master"] = internal;
    const std::string prefix = records::variant_prefix(target.key, language, number);
    const ResumedItem* resumed = resume_ ? &resume_->items[static_cast<std::size_t>(number - 1)] : nullptr;
    if (resumed) {
      record["resumed_from"] = resume_->from.string();
      if (!resumed->remade_because.empty()) record["not_carried_over"] = resumed->remade_because;
    }
    if (resumed && resumed->carry == Carry::kept) return run_kept(item, *resumed, prefix, std::move(record));
    try {
      QByteArray bytes;
      std::string name;
      std::string mime;
      std::string sha256;
      imaging::Size native;
      if (language == "en" && (matching || earlier)) {
        stage_(records::STAGE_COPYING, record);
        bytes = matching ? master_bytes : earlier->bytes;
        const SavedCandidate saved = save_candidate(bytes, details_, prefix);
        name = saved.name;
        mime = saved.mime;
        native = saved.size;
        if (matching) {
          // The master's displayed size counts, EXIF quarter turns included.
          native = imaging::Picture::from_bytes(bytes, "The master").upright_size();
          record["workflow"] = records::WORKFLOW_ORIGINAL_COPY;
          record["quality"] = "original";
        } else {
          record["workflow"] = records::WORKFLOW_LAYOUT_REUSED;
        }
        record["native_file"] = "Details/" + name;
        record["native_size"] = size_json(native);
        record["model"] = matching ? Json() : Json(options.model.value_or(""));
        if (!matching) {
          record["reused_from"] = earlier->path.string();
          record["fidelity_review"] = earlier->record.value("fidelity_review", Json());
        }
      } else {
        records::RequestOptions request = options;
        if (language != "en" && !reference_led_) {
          if (!layout) {
            record["failure_kind"] = records::FAILURE_BLOCKED;
            throw Error(BLOCKED_MESSAGE);
          }
          request._reference_payloads = layout->payload;
          request._layout_master = true;
          request._prompt_override = localization_prompt(project_, language);
          record["workflow"] = records::WORKFLOW_TEXT_LOCALIZATION;
          record["parent_file"] = layout->file;
          record["parent_sha256"] = layout->sha256;
        }
        if (reference_led_) record["workflow"] = records::WORKFLOW_REFERENCE_LED;
        const AcceptedCandidate accepted =
            checked_candidate(project_, target.key, target.size, language, request, details_, prefix, event_, stage_,
                              record, judged_again(resumed, layout) ? resumed : nullptr);
        bytes = accepted.bytes;
        name = accepted.native_name;
        mime = accepted.mime;
        native = accepted.size;
        sha256 = accepted.sha256;
      }
      check_stopped(event_);

      const std::string native_path = internal ? "Details/" + name : name;
      std::string delivered = native_path;
      if (target.key == "custom" && record["workflow"] != records::WORKFLOW_ORIGINAL_COPY && !internal &&
          !(native == target.size)) {
        const std::string resized = records::resized_file_name(prefix, target.size.width, target.size.height);
        core::exclusive_write(run_ / resized,
                              imaging::Picture::from_bytes(bytes, "The delivered image").resized(target.size).png());
        delivered = resized;
      }
      if (!internal) core::move_file_exclusively(details_ / name, run_ / name);

      record["status"] = records::STATUS_COMPLETE;
      record["file"] = delivered;
      record["native_file"] = native_path;
      if (sha256.empty()) sha256 = core::sha256_hex(bytes);
      record["image_sha256"] = sha256;
      record["warnings"] = Json::array({record["workflow"] == records::WORKFLOW_ORIGINAL_COPY
                                            ? records::ORIGINAL_COPY_WARNING
                                            : records::AI_GENERATED_WARNING});
      if (record.contains("attempts") && !record["attempts"].empty())
        record["attempts"].back()["native_file"] = native_path;
      if (language == "en" && !reference_led_) {
        record["layout_key"] = format.fingerprint;
        state.accepted =
            Layout{{{image_transport::MASTER_ROLE, bytes, mime}}, fs::absolute(run_ / native_path).string(), sha256};
      }
    } catch (const std::exception& error) {
      failed(record, error, options);
    }
    finish(record, number, internal);
  }

  void failed(ResultRecord& record, const std::exception& error, const records::RequestOptions& options) const {
    record["status"] = records::STATUS_FAILED;
    record["error"] = records::error_text(error.what(), options);
    if (dynamic_cast<const Stopped*>(&error) || (event_ && event_->is_set()))
      record["failure_kind"] = records::FAILURE_CANCELLED;
    else if (!record.contains("failure_kind"))
      record["failure_kind"] = records::FAILURE_LOCAL_ERROR;
  }

  // The record of an ended variant, kept, written and reported.
  void finish(const ResultRecord& record, int number, bool internal) {
    {
      std::lock_guard lock(mutex_);
      records_[static_cast<std::size_t>(number - 1)] = record;
    }
    records::write_json_file(details_ / records::result_file_name(number), record);
    if (!internal) {
      {
        std::lock_guard lock(mutex_);
        progress_(++done_, total_, records::window_copy(record, run_));
      }
      if (record.value("status", "") == records::STATUS_COMPLETE && !record.value("file", "").empty())
        previews::keep_preview(run_ / record.value("file", ""));
    }
  }

  // A variant the resumed run finished, carried over; an "en" layout is the
  // one its format's translations are made from.
  void run_kept(const WorkItem& item, const ResumedItem& kept, const std::string& prefix, ResultRecord record) {
    try {
      stage_(records::STAGE_COPYING, record);
      const QByteArray bytes = carry_over(kept, prefix, record);
      if (item.language == "en" && !reference_led_) {
        const std::string native_path = record.value("native_file", "");
        const std::string mime = imaging::mime_type(imaging::Picture::from_bytes(bytes, native_path).format());
        formats_[item.format].accepted = Layout{{{image_transport::MASTER_ROLE, bytes, mime}},
                                                fs::absolute(run_ / native_path).string(),
                                                record.value("image_sha256", "")};
      }
    } catch (const std::exception& error) {
      failed(record, error, options_);
    }
    finish(record, item.number, item.internal);
  }

  // A saved candidate is judged only against the layout it was made from;
  // from any other, the variant is made afresh.
  static bool judged_again(const ResumedItem* resumed, const std::optional<Layout>& layout) {
    return resumed && resumed->carry == Carry::judged &&
           (resumed->layout_sha256.empty() || (layout && layout->sha256 == resumed->layout_sha256));
  }

  // Copies a kept variant of the resumed run (every file of its prefix, at
  // the run folder's top and in Details) and makes its record the earlier
  // one, marked. Returns the result's bytes, checked again as copied.
  QByteArray carry_over(const ResumedItem& kept, const std::string& prefix, ResultRecord& record) {
    const fs::path& from = resume_->from;
    for (const fs::path& folder : {fs::path(), fs::path(records::DETAILS_FOLDER)}) {
      std::error_code ec;
      for (fs::directory_iterator it(from / folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix + "_") || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        core::exclusive_write(run_ / folder / name,
                              core::read_file(it->path(), MAX_EARLIER_IMAGE_BYTES, core::Links::refuse));
      }
    }
    ResultRecord carried = kept.record;
    const std::string native = carried.value("native_file", "");
    const QByteArray bytes = core::read_file(run_ / native, MAX_EARLIER_IMAGE_BYTES, core::Links::refuse);
    if (core::sha256_hex(bytes) != carried.value("image_sha256", ""))
      throw Error("The earlier result " + native + " changed while it was carried over.");
    carried["carried_over"] = true;
    carried["resumed_from"] = from.string();
    record = std::move(carried);
    return bytes;
  }

  core::Project& project_;
  records::RequestOptions& options_;
  fs::path run_;
  fs::path details_;
  const records::ProgressFunction& progress_;
  int total_;
  const records::CancellationEvent* event_;
  bool reference_led_;
  const ResumePlan* resume_;
  records::StageCallback caller_stage_;
  // The caller's stage function, one report at a time whichever item sends it.
  records::StageCallback stage_;
  BatchPlan plan_;
  std::vector<FormatState> formats_;
  // Guards what items share: the records table, the done count, the formats'
  // counts of unended items and every report to the caller, which thus
  // arrives one at a time, counted in order.
  std::mutex mutex_;
  std::vector<std::optional<Json>> records_;
  int done_ = 0;
};

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

fs::path generate_batch(core::Project project, const std::vector<generation::Target>& targets,
                        const std::vector<std::string>& languages, const fs::path& output,
                        const records::RequestOptions& given_options, std::shared_ptr<records::CancellationEvent> event,
                        const records::ProgressFunction& progress, const ResumePlan* resume) {
  generation::validate_generation(project, targets, languages, given_options);
  records::RequestOptions options = given_options;
  options._cancelled_event = event;
  if (!options._rate_gate) options._rate_gate = std::make_shared<records::RateGate>();
  if (!options._usage_log) options._usage_log = std::make_shared<records::UsageLog>();

  const bool request_needed = generation::needs_request(project, targets, languages);
  const records::Payloads payloads = request_needed ? image_transport::reference_payloads(project) : records::Payloads{};
  const QByteArray master_bytes = core::read_file(project.source);
  if (same_folder(output, fs::path(project.source).parent_path())) throw Error("Choose a separate output folder.");

  const fs::path run = records::create_run_folder(output);
  options._reference_payloads = payloads;
  // The master's review image is made while the first requests are in
  // flight, not after the first layout has arrived; waited for on the way out.
  std::future<void> review_master;
  if (request_needed)
    review_master = std::async(std::launch::async, [master = payloads.front().bytes] {
      generation::prepare_review_image(master);
    });
  const int total = static_cast<int>(targets.size() * languages.size());
  const records::ProgressFunction report = progress ? progress : [](int, int, const ResultRecord&) {};
  BatchRun batch(project, options, run, report, total, resume);
  // A resumed run takes over the jobs its earlier run left at Google.
  std::shared_ptr<batch_tier::ImageBatches> batches;
  if (options.batch_tier() && request_needed)
    batches = std::make_shared<batch_tier::ImageBatches>(
        options, run / records::DETAILS_FOLDER, [&batch](const std::string& message) { batch.notice(message); },
        resume ? resume->from / records::DETAILS_FOLDER : fs::path());
  else if (resume && request_needed && fs::exists(resume->from / records::DETAILS_FOLDER / batch_tier::JOBS_FILE)) {
    // Resumed now rather than at Google's pace: what the earlier run left
    // waiting there is cancelled, so that nothing is paid for twice.
    batch_tier::ImageBatches earlier(options, run / records::DETAILS_FOLDER, nullptr,
                                     resume->from / records::DETAILS_FOLDER);
    if (const std::string cancelled = earlier.cancel_pending(batch_tier::SENT_NOW); !cancelled.empty())
      batch.notice(cancelled);
  }

  std::exception_ptr failure;
  try {
    BatchPlan plan = resume ? resume->plan : plan_batch(project, targets, languages, output, options, payloads, request_needed);
    // Written before the first request, so that a run that never ends can
    // still be resumed.
    write_plan_file(run, saved_plan(project, languages, plan, options, payloads, resume ? resume->from.string() : ""));
    check_stopped(event.get());
    if (request_needed && project.adaptation_mode != "reference_led") batch.prepare_preservation(payloads.front());
    const auto after = batch.adopt(std::move(plan));
    // Batch jobs do not count against the per-minute quota: every ready
    // item runs at once, so that one round holds every request there is.
    if (batches) options._image_batches = batches;
    const int at_once = batches ? static_cast<int>(after.size()) : options.chains_at_once();
    ItemRunner(at_once).run(after, [&](std::size_t index) {
      try {
        batch.run_item(index, master_bytes);
      } catch (const Stopped&) {
        // This item ends here; the others see the same stop after their current step.
      }
    });
  } catch (const Stopped&) {
    // A stop ends the run quietly; the folder below records how far it got.
  } catch (...) {
    failure = std::current_exception();
  }

  // A Stop cancels what Google still holds, unless the jobs are kept to be
  // resumed (the window closed while the run waited).
  if (batches && event && event->is_set() && !(options._keep_batch_jobs && options._keep_batch_jobs->is_set()))
    if (const std::string cancelled = batches->cancel_pending(); !cancelled.empty()) batch.notice(cancelled);
  options._image_batches.reset();
  batches.reset();

  // Written whatever ended the run, so a folder without a manifest always
  // means a run that never ended. Each on its own: a project copy that
  // cannot be written never costs the manifest.
  std::exception_ptr ending;
  try {
    project.save(run / records::DETAILS_FOLDER / records::PROJECT_COPY_FILE);
  } catch (...) {
    ending = std::current_exception();
  }
  try {
    records::write_json_file(run / records::DETAILS_FOLDER / records::MANIFEST_FILE, batch.records());
  } catch (...) {
    if (!ending) ending = std::current_exception();
  }
  try {
    // In the manifest's order, the brief first, whichever format's answers came first.
    const Json& written = batch.records();
    options._usage_log->order_by([&written](const records::RequestUsage& usage) {
      if (usage.label.format.empty()) return -1;
      for (std::size_t i = 0; i < written.size(); ++i)
        if (written[i].value("format", "") == usage.label.format &&
            written[i].value("language", "") == usage.label.language)
          return static_cast<int>(i);
      return static_cast<int>(written.size());
    });
    model::write_usage_file(run / records::DETAILS_FOLDER, *options._usage_log);
  } catch (...) {
    if (!ending) ending = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (ending) std::rethrow_exception(ending);
  return run;
}

}  // namespace tovra::recovery

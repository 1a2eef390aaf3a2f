#pragma once

#include "json/json_form.h"
#include "records/cancellation.h"
#include "records/model_access.h"
#include "records/rate_gate.h"
#include "records/reference_payload.h"
#include "records/result_record.h"
#include "records/usage_log.h"
#include "text/text.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra::batch_tier {
class ImageBatches;
}

namespace tovra::records {

/// The most format chains a batch runs at once: each sends its own requests
/// against the key's per-minute quota.
inline constexpr int MAX_PARALLEL_CHAINS = 4;

/// The options that travel with a job from the window down to model access.
/// Each layer that adds keys passes on a modified copy, so a callee never
/// changes its caller's options. Absent members are "not set", which some
/// readers treat differently from empty (see the defaults below).
struct RequestOptions {
  /// The Gemini key; blanks around it are ignored. Never logged or written.
  std::optional<std::string> api_key;
  /// The image model; the window always sends "gemini-3-pro-image".
  std::optional<std::string> model;
  /// "4K", "2K" or "1K".
  std::optional<std::string> quality;
  /// Attempts per model request for transient errors; 5 when absent.
  std::optional<int> api_retries;
  /// Automatic corrections per variant, clamped to 0..2; 2 when absent.
  std::optional<int> quality_retries;
  /// Optional override of the analysis and review model.
  std::optional<std::string> analysis_model;
  /// Work items of a batch run at once (a layout, or a localization whose
  /// layout is accepted), clamped to 1..4; 1 when absent. The name is older
  /// than the work items: it once counted whole format chains.
  std::optional<int> parallel_chains;
  /// Reads every candidate's text back and compares it with the approved
  /// copy before its review; off when absent.
  std::optional<bool> text_check;
  /// Google Cloud Vertex AI in place of the Gemini API when set; `api_key`
  /// then serves only its express mode (a key and no project).
  std::shared_ptr<const ModelAccess> model_access;
  /// "now" (absent: today's requests) or "batch": image requests go through
  /// Google's Batch API at half the price, within a day.
  std::optional<std::string> tier;
  /// Seconds before the first look at a batch job; 30 when absent.
  std::optional<int> poll_interval;

  // Internal keys: only the services and the engine set them, except
  // `_retry_direction`, which the window sets on every batch.
  std::optional<std::string> _retry_direction;
  std::optional<bool> _recovery;
  StageCallback _stage_callback;
  std::shared_ptr<CancellationEvent> _cancelled_event;
  /// Shared by every request of one batch or revision: the service's "retry
  /// in N s" holds them all.
  std::shared_ptr<RateGate> _rate_gate;
  std::optional<Payloads> _reference_payloads;
  std::optional<json::Json> _preservation;
  std::optional<bool> _layout_master;
  std::optional<std::string> _prompt_override;
  /// Filled by generation while the caller holds on to it, then copied into
  /// the record as "request": shared on purpose.
  std::shared_ptr<json::Json> _request_audit;
  std::optional<std::vector<std::string>> _correction_feedback;
  /// Every answered request's tokens and cost, kept for the whole job:
  /// shared on purpose, like the audit.
  std::shared_ptr<UsageLog> _usage_log;
  /// The variant and attempt the next requests belong to.
  UsageLabel _usage_label;
  /// The batch tier's rounds, when image requests go that way; and the key
  /// ("{record prefix}-attempt{n}") the next image request is matched by.
  std::shared_ptr<batch_tier::ImageBatches> _image_batches;
  std::optional<std::string> _batch_key;
  /// Set before a Stop that should leave the run's batch jobs at Google to
  /// be resumed (the window closed while a run waits), not cancel them.
  std::shared_ptr<CancellationEvent> _keep_batch_jobs;

  /// Transient-error attempts: `api_retries` (5 when absent), at least 1.
  int api_attempts() const { return std::max(1, api_retries.value_or(5)); }
  /// Corrections per variant: `quality_retries` (2 when absent) within 0..2.
  int corrections() const { return std::clamp(quality_retries.value_or(2), 0, 2); }
  /// Work items at once: `parallel_chains` (1 when absent) within 1..4.
  int chains_at_once() const { return std::clamp(parallel_chains.value_or(1), 1, MAX_PARALLEL_CHAINS); }
  /// True when candidates' text is read back: `text_check` set and true.
  bool checks_text() const { return text_check.value_or(false); }
  /// True for the batch tier.
  bool batch_tier() const { return tier.value_or("now") == "batch"; }
  /// True once the job's Stop has been pressed.
  bool cancelled() const { return _cancelled_event && _cancelled_event->is_set(); }
};

/// An error's text as it may be stored in a record or a manifest: text from
/// outside (an error page, a library) made valid UTF-8 and capped, and the
/// options' key and the model access's secrets redacted, since a gateway
/// may echo them.
inline std::string error_text(std::string_view text, const RequestOptions& options) {
  std::string safe = core::redacted(std::string(text), options.api_key.value_or(""));
  if (options.model_access)
    for (const std::string& secret : options.model_access->secrets()) safe = core::redacted(std::move(safe), secret);
  return core::outside_text(safe);
}

}  // namespace tovra::records

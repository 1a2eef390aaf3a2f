#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/cancellation.h"
#include "records/request_options.h"
#include "records/result_record.h"
#include "recovery/batch_plan.h"

#include <QByteArray>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A run that ended early (a stop, a crash, a kill, a full disk, a long
// quota wait) resumed into a new run folder beside it: what the earlier run
// finished is carried over after its files are checked, a candidate it
// saved but never judged is judged first, and only what is missing is
// sent. The earlier folder is only read.
namespace tovra::recovery {

/// What a resumed run does with one item of the run it resumes.
enum class Carry {
  kept,       // finished and intact: copied with its files
  judged,     // a saved candidate never judged: checked and reviewed first
  generated,  // missing, failed or damaged: made as a new batch makes it
};

struct ResumedItem {
  Carry carry = Carry::generated;
  /// Kept: the earlier record.
  json::Json record;
  /// Judged: the candidate as saved, its file and the prompt it was made from.
  QByteArray candidate;
  std::filesystem::path candidate_file;
  std::string prompt;
  /// Judged localizations: the SHA-256 of the layout the candidate was made
  /// from. It is judged only when the new run's layout is the same; empty
  /// when the layout is the master.
  std::string layout_sha256;
  /// Why an earlier complete result is made again; empty otherwise.
  std::string remade_because;
};

/// Everything a resume needs, decided before it sends anything.
struct ResumePlan {
  /// The run resumed, its links resolved.
  std::filesystem::path from;
  /// The earlier run's project, formats, languages and options (with the
  /// caller's key, access, items at once and text check).
  core::Project project;
  std::vector<std::string> languages;
  records::RequestOptions options;
  /// The earlier run's items, numbered as it numbered them; accepted
  /// layouts of earlier runs looked up again.
  BatchPlan plan;
  /// One per item of `plan`.
  std::vector<ResumedItem> items;

  int count(Carry carry) const;
  /// The new run's folder goes beside the earlier one.
  std::filesystem::path output() const { return from.parent_path(); }
};

/// Reads the run folder `run` (its plan, or for a run made before plans
/// were kept, its manifest and project copy) and checks what it holds.
/// `options` give the key and access, and may raise the items at once and
/// turn the text check on. Reads the master and artwork too. Sends nothing
/// and writes nothing. Throws `tovra::Error` (one sentence) when the folder
/// cannot be resumed.
ResumePlan plan_resume(const std::filesystem::path& run, const records::RequestOptions& options);

/// Runs `plan` into a new run folder beside the earlier one and returns it.
/// Every record names the run it resumed ("resumed_from"); a kept variant's
/// record is marked "carried_over". As `generate_batch` otherwise; `options`
/// are `plan.options` with whatever the caller adds (a stage callback, a
/// usage log).
std::filesystem::path resume_batch(const ResumePlan& plan, const records::RequestOptions& options,
                                   std::shared_ptr<records::CancellationEvent> event,
                                   const records::ProgressFunction& progress);

}  // namespace tovra::recovery

#pragma once

#include "generation/formats.h"
#include "project/project.h"
#include "records/reference_payload.h"
#include "records/request_options.h"
#include "recovery/batch_plan.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The plan a batch writes before its first request, so that a run that
// never ended (a kill, a crash, a full disk) can still be resumed: the
// formats, languages and options it was given, its work items, the hashes
// of its references and the project as it ran it.
namespace tovra::recovery {

inline constexpr std::string_view BATCH_PLAN_FILE = "batch_plan.json";

/// What a plan file holds.
struct SavedPlan {
  core::Project project;
  std::vector<std::string> languages;
  /// Formats with their layout fingerprints; `earlier` is never filled here.
  /// Items as the run numbered them.
  BatchPlan plan;
  /// The options a resume keeps: model, quality, corrections, the retry
  /// direction, the text check and the items at once. No key, no access.
  records::RequestOptions options;
  /// [role, SHA-256] of each reference payload, master first.
  std::vector<std::pair<std::string, std::string>> references;
  /// The run this one resumed, when it did.
  std::string resumed_from;
};

/// The plan of a run as its file holds it.
SavedPlan saved_plan(const core::Project& project, const std::vector<std::string>& languages,
                     const BatchPlan& plan, const records::RequestOptions& options,
                     const records::Payloads& payloads, std::string resumed_from);

/// Writes "Details/batch_plan.json" of `run` with `exclusive_write`: it is
/// there complete or not at all. Throws `tovra::Error`.
void write_plan_file(const std::filesystem::path& run, const SavedPlan& saved);

/// Reads the plan file of `run`. Throws `tovra::Error` (one sentence) when
/// it is missing, unreadable or damaged.
SavedPlan read_plan_file(const std::filesystem::path& run);

/// The targets of a plan, in order.
std::vector<generation::Target> plan_targets(const BatchPlan& plan);

}  // namespace tovra::recovery

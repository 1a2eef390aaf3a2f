#pragma once

#include "generation/formats.h"
#include "project/project.h"
#include "records/reference_payload.h"
#include "records/request_options.h"
#include "recovery/layout_reuse.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a batch will do, decided before it sends anything: where each
// format's layout comes from, which variants it makes in which order, under
// which record numbers, and which variant waits for which. The batch runs
// this plan and the forecast prices it, so the two never disagree.
namespace tovra::recovery {

/// One format of the batch.
struct FormatPlan {
  generation::Target target;
  /// The master's own ratio: its "en" is the master copied, and its
  /// translations are made from the master.
  bool matching = false;
  /// The layout fingerprint; empty when the batch sends no request.
  std::string fingerprint;
  /// An accepted layout of an earlier run, copied instead of generated.
  std::optional<CachedLayout> earlier;
};

/// How a work item makes its variant.
enum class ItemKind {
  original_copy,  // "en" at the master's ratio: the master copied
  reused_layout,  // "en" copied from an earlier run's accepted layout
  new_layout,     // "en" generated, checked and reviewed
  localization,   // the format's layout with its copy translated
  reference_led,  // composed afresh from the master and all artwork
};

/// One variant of the batch: one record, one result file.
struct WorkItem {
  std::size_t format = 0;  // index into `BatchPlan::formats`
  std::string language;
  /// The record's number: "result_{n}.json" and the files' prefix.
  int number = 1;
  ItemKind kind = ItemKind::new_layout;
  /// An "en" layout made only to be localized, never delivered.
  bool internal = false;
  /// The item that must end before this one starts: its format's layout,
  /// always earlier in the plan. A localization runs only from a layout
  /// that item accepted, and is blocked otherwise.
  std::optional<std::size_t> after;
};

struct BatchPlan {
  std::vector<FormatPlan> formats;
  /// In plan order, which is record-number order: formats in target order,
  /// each format's layout first, then its languages in the given order.
  std::vector<WorkItem> items;
};

/// The plan of `generate_batch` for these arguments: `payloads` are the
/// run's reference payloads (empty when `request_needed` is false). Sends
/// nothing and writes nothing; reads only the run folders in `output`, for
/// layout reuse, so a plan made before a run and the run's own are the same.
BatchPlan plan_batch(const core::Project& project, const std::vector<generation::Target>& targets,
                     const std::vector<std::string>& languages, const std::filesystem::path& output,
                     const records::RequestOptions& options, const records::Payloads& payloads, bool request_needed);

}  // namespace tovra::recovery

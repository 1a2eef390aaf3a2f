#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/cancellation.h"
#include "records/request_options.h"
#include "records/result_record.h"

#include <QByteArray>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A client's answer to a proof: the decisions file saved from the page,
// checked against its run before anything of it is used, kept in the run's
// Details, and turned into revisions of the variants that need changes.
namespace tovra::services {

// What a decisions file may hold: far beyond any real review, small enough
// that a hostile file costs nothing.
inline constexpr std::size_t MAX_DECISIONS_FILE_BYTES = std::size_t{4} << 20;
inline constexpr std::size_t MAX_DECIDED_VARIANTS = 2000;
inline constexpr std::size_t MAX_PINS_PER_VARIANT = 100;
inline constexpr std::size_t MAX_COMMENT_CHARACTERS = 4000;
inline constexpr std::size_t MAX_REVIEWER_CHARACTERS = 200;
/// The deepest nesting a decisions file may have: the file, its variants, a
/// variant, its pins, a pin.
inline constexpr int MAX_DECISIONS_DEPTH = 5;

// "decision" values.
inline constexpr std::string_view DECISION_APPROVED = "approved";
inline constexpr std::string_view DECISION_APPROVED_WITH_CHANGES = "approved_with_changes";
inline constexpr std::string_view DECISION_CHANGES_REQUIRED = "changes_required";
inline constexpr std::string_view DECISION_PENDING = "pending";

/// A comment pinned to a spot of a variant, on a 0-1 plane from the top left.
struct PinnedComment {
  double x = 0;
  double y = 0;
  std::string comment;
};

/// One variant's decision, as checked against its run.
struct VariantDecision {
  std::string record;    // "result_3.json": a delivered record of the run
  std::string format;    // the run's own, never the file's
  std::string language;  // the run's own
  std::string decision;  // one of the DECISION_ values
  std::string comment;
  std::vector<PinnedComment> pins;
};

/// A decisions file as checked against its run.
struct ClientDecisions {
  std::string run;
  std::string proof;
  std::string reviewer;
  std::string saved;
  std::vector<VariantDecision> variants;
  /// One sentence for each thing left out or shortened: an unknown record
  /// (named), a repeated one, a comment cut to its bound.
  std::vector<std::string> warnings;
};

/// "Approved", "Approved with changes", "Changes required" or "Pending".
std::string decision_name(std::string_view decision);

/// Checks `bytes` (a decisions file) against the run folder `run`: the run's
/// name and proof identity must match; records that are not delivered
/// variants of the run are named in a warning and skipped; the file's size,
/// depth, count of variants and pins are bounded, comments cut to their
/// bound, pins clamped to the 0-1 plane. No file named in it is opened.
/// Throws `tovra::Error` with one sentence when the file cannot be used.
ClientDecisions check_client_decisions(const std::filesystem::path& run, const QByteArray& bytes);

/// Reads the decisions file `file` (bounded, a regular file only) and
/// checks it with `check_client_decisions`.
ClientDecisions read_client_decisions(const std::filesystem::path& run, const std::filesystem::path& file);

/// The checked decisions in the file form of the page.
json::Json to_json(const ClientDecisions& decisions);

/// Keeps the checked decisions in the run as "Details/decisions_{n}.json",
/// the first n from 1 that is free, never writing over anything; returns the
/// path written.
std::filesystem::path keep_client_decisions(const std::filesystem::path& run, const ClientDecisions& decisions);

/// "Near the lower left (x 18 %, y 83 %)": where a pin sits, in words.
std::string pin_place(double x, double y);

/// The revision instruction made from a variant's comments: the general
/// comment, then one line per pin ("Near the lower left (x 18 %, y 83 %):
/// make the logo larger."). Empty when it has no comment.
std::string revision_instruction(const VariantDecision& variant);

/// True for a variant marked "Changes required" or "Approved with changes"
/// that carries a comment.
bool wants_revision(const VariantDecision& variant);

/// One revision of a decided variant.
struct CommentRevision {
  VariantDecision variant;
  std::string instruction;
  /// The revision record; its "run" is the revision folder when one was made.
  records::ResultRecord result;
  /// Why it failed, "" when it was delivered.
  std::string error;
};

/// Revises every variant that `wants_revision`, one after the other, as a
/// single revision does (`revise_result`): the run's own project copy, the
/// variant's record as the parent, the instruction from its comments, into a
/// new revision folder in `output`, at the record's quality unless the
/// options set one. Stops between variants once `event` is set. A variant's
/// failure is kept in its entry and the next one goes on. `progress` gets
/// each revision's stages. Runs on a worker thread.
std::vector<CommentRevision> revise_from_comments(const std::filesystem::path& run, const ClientDecisions& decisions,
                                                  const std::filesystem::path& output,
                                                  const records::RequestOptions& options,
                                                  std::shared_ptr<records::CancellationEvent> event,
                                                  const records::ProgressFunction& progress = nullptr);

}  // namespace tovra::services

#pragma once

#include "errors.h"
#include "generation/formats.h"
#include "imaging/imaging.h"
#include "project/project.h"
#include "records/request_options.h"
#include "records/result_record.h"

#include <QByteArray>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The recoverable batch: one accepted layout per format, localized into each
// further language, every candidate checked and corrected within bounds, and
// everything received and decided written into a new run folder.
namespace tovra::recovery {

struct ResumePlan;
struct ResumedItem;

/// A candidate failed a test. The message is written for the image model:
/// it becomes the next attempt's correction feedback.
class CandidateRejected : public Error {
public:
  using Error::Error;
};

inline constexpr const char* STOPPED_MESSAGE = "Stopped. Any generated candidate is retained in Details.";

/// The user asked the run to stop.
class Stopped : public Error {
public:
  Stopped() : Error(STOPPED_MESSAGE) {}
};

/// Throws `Stopped` when the event is set.
void check_stopped(const records::CancellationEvent* event);

/// A candidate saved unchanged in Details.
struct SavedCandidate {
  std::string name;     // "{prefix}_native.{ext}"
  imaging::Size size;   // as stored, without EXIF orientation
  std::string mime;
  /// The review image the one decode of an opened candidate streamed its
  /// pixels into. Nothing from the other form, or when the pixels could not
  /// be made into one (the review then reads the bytes and says why).
  std::optional<QByteArray> review_image;
};

/// Decodes the bytes completely and writes them unchanged as
/// "{prefix}_native.{ext}" in `details`. Throws `tovra::Error` when they do
/// not decode as PNG, JPEG, WebP or TIFF, or cannot be written.
SavedCandidate save_candidate(const QByteArray& bytes, const std::filesystem::path& details, const std::string& prefix);
/// The same for bytes already opened as `opened` (with `Access::once`),
/// making their review image from that one decode.
SavedCandidate save_candidate(const QByteArray& bytes, const imaging::Picture& opened,
                              const std::filesystem::path& details, const std::string& prefix);

/// An accepted candidate.
struct AcceptedCandidate {
  QByteArray bytes;
  std::string native_name;
  imaging::Size size;
  std::string mime;
  std::string sha256;  // of `bytes`
};

/// Generates, saves, tests and reviews up to 1 + corrections candidates for
/// one variant, recording every attempt in `record`. Throws
/// `CandidateRejected` when the last candidate is rejected, `Stopped` on a
/// stop, and any other error at once (it never uses a correction). With
/// `earlier`, the first attempt judges the candidate an earlier run saved
/// instead of sending a request.
AcceptedCandidate checked_candidate(const core::Project& project, const std::string& key, imaging::Size size,
                                    const std::string& language, const records::RequestOptions& options,
                                    const std::filesystem::path& details, const std::string& prefix,
                                    const records::CancellationEvent* event, const records::StageCallback& stage,
                                    records::ResultRecord& record, const ResumedItem* earlier = nullptr);

/// Runs a whole batch into a new run folder inside `output` and returns its
/// path. Errors before the folder exists leave nothing on disk; once it
/// exists, the project copy and the manifest are written whatever ends the
/// run. A stop returns normally; other errors that end the run propagate.
/// The run follows `plan_batch`: one work item per record, in plan order.
/// Up to `options.chains_at_once()` items run at once on threads of the
/// batch: each format's layout first, then its localizations side by side
/// once that layout has ended (from the layout it accepted, or blocked);
/// reference-led variants and formats wait for nothing. Record numbers,
/// file names, the manifest and every file follow the plan whatever order
/// the items finish in. Progress and stage reports reach the caller one at a
/// time, from whichever item makes them. With one item at a time the whole
/// run stays on the calling thread, in plan order. Before its first
/// request the run writes its plan ("Details/batch_plan.json"). With
/// `resume`, the run follows that plan instead of making one (see
/// `resume_batch`).
std::filesystem::path generate_batch(core::Project project, const std::vector<generation::Target>& targets,
                                     const std::vector<std::string>& languages, const std::filesystem::path& output,
                                     const records::RequestOptions& options,
                                     std::shared_ptr<records::CancellationEvent> event,
                                     const records::ProgressFunction& progress, const ResumePlan* resume = nullptr);

}  // namespace tovra::recovery

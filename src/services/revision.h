#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/cancellation.h"
#include "records/reference_payload.h"
#include "records/request_options.h"
#include "records/result_record.h"

#include <QByteArray>

#include <filesystem>
#include <memory>
#include <string>

// Revising a finished result with a written instruction. The master and
// every earlier result stay untouched: the candidate is tested and reviewed,
// and everything lands in a new revision folder beside the run folders.
namespace tovra::services {

/// The one warning of a delivered revision.
inline constexpr std::string_view REVISION_WARNING =
    "AI-regenerated revision; inspect all artwork and text. Includes Google SynthID.";

/// Revises the parent record's delivered image ("path") following
/// `instruction`, at the options' quality, and returns the revision record
/// (also written as "Details/manifest.json" of the new
/// "Tovra_Adapt_Revision_…" folder inside `output`). Gate failures, a blank
/// instruction or key, a parent that is not a complete existing result, and
/// a Stop before the request throw before anything is written. Once the
/// folder exists, every failure is written to its manifest and thrown with
/// "Previous result retained. Revision details: {Details path}" appended.
/// `progress`, when given, receives the stages "revising" and "reviewing".
/// The event is tested before the request, after it and after the review.
/// Runs on the worker thread.
records::ResultRecord revise_result(const core::Project& project, const records::ResultRecord& parent,
                                    const std::string& instruction, const std::filesystem::path& output,
                                    const records::RequestOptions& options,
                                    std::shared_ptr<records::CancellationEvent> event,
                                    const records::ProgressFunction& progress = nullptr);

/// One image request for a revision: the prompt, then each payload's role
/// and image (through the Files API above 12,000,000 bytes in total, with
/// every upload deleted afterwards), at `ratio` and the options' quality.
/// Returns the first non-thought image's bytes. Throws the product gates'
/// errors, the service's errors, or "The model returned no image. Your
/// previous result is unchanged.".
QByteArray _image_request(const records::Payloads& payloads, const std::string& prompt, const std::string& ratio,
                          const records::RequestOptions& options);

/// The analysis model's review of a revision candidate against the payloads
/// (the previous result first), with the instruction embedded as an
/// ASCII-only JSON string. Returns "faithful" (true only for a faithful
/// answer with no issues), "issues" and "model". Throws `tovra::Error`.
json::Json _review_revision(const records::Payloads& payloads, const QByteArray& candidate,
                            const std::string& instruction, const records::RequestOptions& options);

/// `text` as a JSON string literal with every character beyond ASCII
/// written as a \u escape (a surrogate pair beyond U+FFFF): the form in
/// which the revision review quotes the user's instruction.
std::string ascii_json_string(const std::string& text);

}  // namespace tovra::services

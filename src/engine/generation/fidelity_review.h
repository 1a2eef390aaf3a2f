#pragma once

#include "imaging/imaging.h"
#include "json/json_form.h"
#include "records/request_options.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

// The second model's judgement of a candidate: does it keep the reference's
// identities, artwork and approved copy? A review that cannot be obtained or
// read is an error, never a pass.
namespace tovra::generation {

/// The longest side of every image sent for review.
inline constexpr int REVIEW_MAX_EDGE = 2048;

/// The role of the reference image in a verdict's "reference_sha256".
inline constexpr const char* REVIEW_MASTER_ROLE = "REVIEW MASTER";

/// The model's answer, held to the `FidelityReview` schema.
struct FidelityReview {
  bool faithful = false;
  std::vector<std::string> issues;
};

/// `FidelityReview` as a response schema in the protocol's form (upper-case
/// types, `required`, `propertyOrdering`).
json::Json fidelity_review_schema();

/// Reads an answer's text strictly against `FidelityReview`: `faithful` must
/// be a JSON boolean and `issues` a JSON array of strings (possibly empty);
/// nothing is converted, other keys are ignored. `what` starts the error
/// sentences ("The fidelity review"). Throws `tovra::Error` for a missing
/// text, invalid JSON, a missing field or a value of the wrong type.
FidelityReview parse_fidelity_review(const std::optional<std::string>& text,
                                     const std::string& what = "The fidelity review");

/// The image as a reviewer sees it: decoded, turned upright, RGB with any
/// alpha dropped (not composited), shrunk to fit within `REVIEW_MAX_EDGE`
/// square keeping its proportions (never enlarged), as PNG. Encoded at a
/// fast compression level: the pixels matter, not the file size. `name`
/// starts the image library's error sentence ("The candidate could not be
/// decoded …"), which is thrown as `tovra::Error`.
QByteArray review_image(const QByteArray& bytes, const std::string& name);
/// The same for a picture already opened, turned upright and made 8-bit RGB
/// (its pixels are decoded as they stream into the review image): the bytes
/// `review_image` gives for the file it was opened from.
QByteArray review_image(const imaging::Picture& upright_rgb);

/// The instruction that opens a review, ending in a line feed; the
/// generation prompt follows it directly.
const std::string& review_instruction();
/// The text on how far the master and each supplied asset are authoritative,
/// ending in a line feed; sent with every review.
const std::string& review_scope();

/// Asks the analysis model whether `generated` (the candidate's bytes) stays
/// faithful to `master` (the bytes of the image it must match: the master,
/// or the accepted layout for a localization), given the `prompt` that
/// produced it. The supplied assets are the options' "_reference_payloads"
/// after the first. Returns the verdict mapping: "faithful" (true only for a
/// faithful answer with no issues), "issues", "model", "review_max_edge" and
/// "reference_sha256" (role and SHA-256 of "REVIEW MASTER", then of each
/// asset's payload bytes). Request errors pass through the retry policy
/// unchanged (`RequestCancelled` on a Stop); an image that cannot be decoded
/// fails before any request. Runs on the worker thread.
json::Json review_fidelity(const QByteArray& master, const QByteArray& generated, const std::string& prompt,
                           const records::RequestOptions& options);

/// Makes and keeps the review image of `master` ahead of its first review,
/// so that the first reviews of a batch do not wait for it. A master that
/// cannot be made into one is left to the review, which words the failure.
void prepare_review_image(const QByteArray& master);

/// A candidate whose review image was made when it was checked, from the
/// pixels decoded then, with the SHA-256 of the candidate's bytes.
struct PreparedCandidate {
  QByteArray review_image;
  std::string sha256;
};

/// As above for a prepared candidate. Its review image is also kept by its
/// hash, so the reviews that take the candidate as their master (an
/// accepted layout) do not decode it again.
json::Json review_fidelity(const QByteArray& master, const PreparedCandidate& candidate, const std::string& prompt,
                           const records::RequestOptions& options);

}  // namespace tovra::generation

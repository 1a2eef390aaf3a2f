#pragma once

#include "json/json_form.h"
#include "project/project.h"
#include "records/request_options.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading a candidate's words back and comparing them, letter by letter,
// with what its language must print. The reader is shown the image alone,
// never the approved copy, so it cannot be led to see what should be there.
namespace tovra::generation {

/// Printed original copy where its approved translation belongs.
struct LeftoverText {
  std::string source;
  std::string replacement;
};

/// What a read-back shows against the approved copy.
struct TextComparison {
  /// Texts the variant must print that were not found, as approved, in
  /// project order, each once.
  std::vector<std::string> missing;
  /// Sources of translated regions still printed in a translated variant.
  std::vector<LeftoverText> leftover;
  bool matches() const { return missing.empty() && leftover.empty(); }
};

/// Compares the lines read from a candidate in `language` with the copy of
/// `project`: every region, in order, must print its approved translation
/// when it is translated, else its source (regions of the roles logo,
/// product_text and legal are left out: artwork and small print). Texts are
/// compared in Unicode NFKC, case folded, with every white space removed
/// (line breaks move from one layout to another); punctuation and
/// diacritics count. A text is found anywhere in the lines joined. In a language other than "en",
/// the source of a translated region that differs from its translation is
/// left over when it is printed beyond the texts the variant may print.
TextComparison compare_text(const core::Project& project, std::string_view language,
                            const std::vector<std::string>& read);

/// One correction line per fault, to be read by the image model:
/// "Print ‘…’ exactly as approved; it is missing or misspelled." and
/// "Replace the remaining ‘…’ with ‘…’.".
std::vector<std::string> text_faults(const TextComparison& comparison);
/// The same lines as one text, joined by spaces: a rejection's message.
std::string text_faults_message(const TextComparison& comparison);
/// Any correction lines so joined.
std::string faults_message(const std::vector<std::string>& faults);

/// The "text_check" mapping of a record and its attempt: "status" ("match"
/// or "mismatch"), "missing" and "leftover" (texts as approved and as
/// printed in the source) and "read" (the lines as read back).
json::Json text_check_json(const TextComparison& comparison, const std::vector<std::string>& read);

/// The read-back's response schema: {"lines": [{"text"}]}; with `boxes`,
/// {"lines": [{"text", "box_2d"}], "logos": [{"box_2d"}]}.
json::Json read_back_schema(bool boxes = false);

/// The instruction sent before the candidate's preview; with `boxes` it also
/// asks for one box per printed line and one per logo.
const std::string& read_back_instruction(bool boxes = false);

/// A read-back with positions: each line's and each logo's "box_2d" as
/// answered (null when there was none), [ymin, xmin, ymax, xmax] on a
/// 0–1000 scale of the image's height and width. Nothing is converted or
/// repaired here: judging a box is the reader's business.
struct ReadBack {
  std::vector<std::string> lines;
  std::vector<json::Json> line_boxes;  // one per line
  std::vector<json::Json> logo_boxes;
};

/// Reads an answer to the read-back with boxes: the lines as strictly as
/// `parse_read_back`; a missing "box_2d" or "logos" is no error.
ReadBack parse_read_back_boxes(const std::optional<std::string>& text);

/// The read-back with boxes of `preview`, one "text check" request.
ReadBack read_back_boxes(const QByteArray& preview, const records::RequestOptions& options);

/// True when a read line holds, or is part of, a text the variant prints in
/// `language`: the regions `compare_text` compares, and legal lines too.
bool holds_approved_text(const core::Project& project, std::string_view language, const std::string& line);

/// Reads an answer's text strictly against `read_back_schema`: an object
/// whose "lines" is an array of objects each with a string "text"; nothing
/// is converted, other keys are ignored. Throws `tovra::Error` for a missing
/// text, invalid JSON, a missing field or a value of the wrong type.
std::vector<std::string> parse_read_back(const std::optional<std::string>& text);

/// Asks the analysis model to transcribe the text of `preview` (a
/// candidate's review image, PNG) and returns its lines. The request is
/// logged as a "text check". Request errors pass through the retry policy
/// unchanged; an answer that cannot be read is an error. Runs on the worker
/// thread.
std::vector<std::string> read_back_text(const QByteArray& preview, const records::RequestOptions& options);

/// The whole check of one candidate in `language`: read back, compared,
/// and its "text_check" mapping.
struct TextCheck {
  TextComparison comparison;
  json::Json record;
};
TextCheck check_text(const core::Project& project, std::string_view language, const QByteArray& preview,
                     const records::RequestOptions& options);

}  // namespace tovra::generation

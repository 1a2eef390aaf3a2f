/*
 * Turns a client's saved decisions into checked data and then into revisions.
 * read_client_decisions loads the bytes for check_client_decisions, which throws when the file as
 * a whole cannot be used and adds a warning for an entry it skips or a comment it shortens. The
 * resulting ClientDecisions can be stored by keep_client_decisions and acted on by
 * revise_from_comments, which words an instruction from each variant's comments and pins and
 * passes it to revise_result. Record names are the link between the file and the run, which
 * supplies each variant's format and language.
 */
#include "client_decisions.h"

#include "errors.h"
#include "files/exclusive_write.h"
#include "files/files.h"
#include "proof.h"
#include "records/run_folder.h"
#include "result_state.h"
#include "revision.h"
#include "text/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace tovra::services {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* WHAT = "The decisions file";

// Counts nested containers: a plain value is 0, `{}` is 1, and `{"variants": [{"pins": [{}]}]}` is
// 5, the deepest a valid file needs.
int depth_of(const Json& value) {
  int deepest = 0;
  if (value.is_object() || value.is_array())
    for (const Json& item : value) deepest = std::max(deepest, depth_of(item));
  return value.is_object() || value.is_array() ? deepest + 1 : 0;
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so "é" in two bytes is one.
// The text limits are therefore in code points, not bytes.
std::size_t characters(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `limit` characters of `text`.
std::string first_characters(const std::string& text, std::size_t limit) {
  // The cut falls only where a new character starts, so no character is split. For "éab" and limit
  // 2, "b" at byte 3 is the first one over, and the first three bytes, "éa", are returned. Text
  // within the limit comes back whole.
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) return text.substr(0, at);
  }
  return text;
}

// A name from the file as a sentence may quote it: valid, short, and with
// no control character that a terminal would act on.
std::string quoted_name(const std::string& name) {
  // Replacing byte by byte leaves other characters intact, since every byte of a multi-byte UTF-8
  // character is 0x80 or above. A line break or an escape turns into "?".
  std::string text = core::outside_text(name, 80);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// A member of an object: `where` names it in the sentence when it has the
// wrong type. Missing members are empty, except where `required`.
const Json* member(const Json& holder, const char* key, const std::string& where, bool required = false) {
  // JSON null counts as missing. The pointer returned points into `holder`, so it is valid only
  // while that object lives unchanged.
  const auto it = holder.find(key);
  if (it == holder.end() || it->is_null()) {
    if (required) throw Error(std::string(WHAT) + " has no \u201c" + key + "\u201d" + where + ".");
    return nullptr;
  }
  return &*it;
}

// Here a wrong type is an error, not an empty value. `required` demands only that the member is
// there: an empty string passes.
std::string text_member(const Json& holder, const char* key, const std::string& where, bool required = false) {
  const Json* value = member(holder, key, where, required);
  if (!value) return "";
  if (!value->is_string()) throw Error(std::string(WHAT) + "\u2019s \u201c" + key + "\u201d" + where + " must be text.");
  return value->get<std::string>();
}

// Both coordinates are required, so `value` is never null below. Numbers off the plane are moved
// to its edge rather than refused: 1.2 becomes 1 and -0.1 becomes 0. Non-finite values are handled
// apart because clamp would let NaN through.
double position_member(const Json& pin, const char* key, const std::string& where) {
  const Json* value = member(pin, key, where, true);
  if (!value->is_number()) throw Error(std::string(WHAT) + "\u2019s \u201c" + key + "\u201d" + where + " must be a number.");
  const double number = value->get<double>();
  return std::isfinite(number) ? std::clamp(number, 0.0, 1.0) : 0.0;
}

}  // namespace

// Any text other than the three named values shows as "Pending".
std::string decision_name(std::string_view decision) {
  if (decision == DECISION_APPROVED) return "Approved";
  if (decision == DECISION_APPROVED_WITH_CHANGES) return "Approved with changes";
  if (decision == DECISION_CHANGES_REQUIRED) return "Changes required";
  return "Pending";
}

ClientDecisions check_client_decisions(const fs::path& run, const QByteArray& bytes) {
  // Tested before parsing, so that an oversized file costs no parse.
  if (static_cast<std::size_t>(bytes.size()) > MAX_DECISIONS_FILE_BYTES)
    throw Error(std::string(WHAT) + " is larger than " + core::byte_count(MAX_DECISIONS_FILE_BYTES) + ".");
  const Json document = json::parse(bytes.toStdString(), WHAT);
  if (!document.is_object()) throw Error(std::string(WHAT) + " must hold one JSON object.");
  if (depth_of(document) > MAX_DECISIONS_DEPTH)
    throw Error(std::string(WHAT) + " nests deeper than a decisions file does.");

  ClientDecisions decisions;
  // The name is the last part of the path; a path ending in a separator has an empty one there and
  // would match no decisions file.
  const std::string run_name = run.filename().string();
  decisions.run = text_member(document, "run", "", true);
  decisions.proof = text_member(document, "proof", "", true);
  // The name is compared before the proof identity so that the sentence can tell a file for
  // another run from one whose run has since changed.
  if (decisions.run != run_name)
    throw Error(std::string(WHAT) + " answers the proof of another run, not of " + run_name + ".");
  if (decisions.proof != proof_identity(run))
    throw Error(std::string(WHAT) + " answers a proof of " + run_name +
                " made before the run changed; send the client a new proof.");
  // Trimmed before the cut, so that leading blanks do not use up the allowance. Shortening these
  // two fields adds no warning.
  decisions.reviewer = first_characters(core::trimmed(text_member(document, "reviewer", "")), MAX_REVIEWER_CHARACTERS);
  decisions.saved = first_characters(text_member(document, "saved", ""), 64);

  const Json* variants = member(document, "variants", "", true);
  if (!variants->is_array()) throw Error(std::string(WHAT) + "\u2019s \u201cvariants\u201d must be a list.");
  if (variants->size() > MAX_DECIDED_VARIANTS)
    throw Error(std::string(WHAT) + " holds more than " + std::to_string(MAX_DECIDED_VARIANTS) + " variants.");

  // Only the run's own delivered records can be decided on; the names in
  // the file are matched against them and never opened.
  std::map<std::string, records::ResultRecord> delivered;
  for (const FinishedRecord& finished : finished_records(run))
    if (is_delivered(finished.record)) delivered.emplace(finished.name, finished.record);

  std::set<std::string> seen;
  int position = 0;
  // Each entry is validated in full before its record is looked up. A malformed entry thus rejects
  // the whole file even if its record is unknown or repeated, and a skipped entry may already have
  // added a warning about a cut comment.
  for (const Json& item : *variants) {
    const std::string where = " of variant " + std::to_string(++position);
    if (!item.is_object()) throw Error(std::string(WHAT) + "\u2019s variant " + std::to_string(position) + " must be an object.");
    VariantDecision variant;
    variant.record = text_member(item, "record", where, true);
    std::string decision = text_member(item, "decision", where);
    // A missing, null or empty decision means pending; any other unknown word is an error.
    if (decision.empty()) decision = DECISION_PENDING;
    if (decision != DECISION_APPROVED && decision != DECISION_APPROVED_WITH_CHANGES &&
        decision != DECISION_CHANGES_REQUIRED && decision != DECISION_PENDING)
      throw Error(std::string(WHAT) + "\u2019s \u201cdecision\u201d" + where +
                  " must be approved, approved_with_changes, changes_required or pending.");
    variant.decision = decision;
    variant.comment = text_member(item, "comment", where);
    const std::string shown = quoted_name(variant.record);
    if (characters(variant.comment) > MAX_COMMENT_CHARACTERS) {
      variant.comment = first_characters(variant.comment, MAX_COMMENT_CHARACTERS);
      decisions.warnings.push_back("The comment on " + shown + " was cut to " +
                                   std::to_string(MAX_COMMENT_CHARACTERS) + " characters.");
    }
    if (const Json* pins = member(item, "pins", where)) {
      if (!pins->is_array()) throw Error(std::string(WHAT) + "\u2019s \u201cpins\u201d" + where + " must be a list.");
      if (pins->size() > MAX_PINS_PER_VARIANT)
        throw Error(std::string(WHAT) + " has more than " + std::to_string(MAX_PINS_PER_VARIANT) + " pins" + where + ".");
      int number = 0;
      for (const Json& pin : *pins) {
        const std::string at = " of pin " + std::to_string(++number) + where;
        if (!pin.is_object()) throw Error(std::string(WHAT) + "\u2019s pin " + std::to_string(number) + where + " must be an object.");
        // Braces evaluate from left to right, so the error concerns the first bad member in the
        // order x, y, comment.
        PinnedComment pinned{position_member(pin, "x", at), position_member(pin, "y", at), text_member(pin, "comment", at)};
        if (characters(pinned.comment) > MAX_COMMENT_CHARACTERS) {
          pinned.comment = first_characters(pinned.comment, MAX_COMMENT_CHARACTERS);
          decisions.warnings.push_back("The comment of pin " + std::to_string(number) + " on " + shown +
                                       " was cut to " + std::to_string(MAX_COMMENT_CHARACTERS) + " characters.");
        }
        variant.pins.push_back(std::move(pinned));
      }
    }
    // The name is only a key into the map of delivered records, so an unknown one costs a warning
    // and not the file.
    const auto known = delivered.find(variant.record);
    if (known == delivered.end()) {
      decisions.warnings.push_back(shown + " is not a delivered variant of " + run_name + "; skipped.");
      continue;
    }
    // insert() reports false for a name already present. Only delivered records get this far, so
    // an unknown name given twice is reported as unknown both times.
    if (!seen.insert(variant.record).second) {
      decisions.warnings.push_back(shown + " is decided twice; the first decision is kept.");
      continue;
    }
    variant.format = known->second.value("format", std::string());
    variant.language = known->second.value("language", std::string());
    decisions.variants.push_back(std::move(variant));
  }
  return decisions;
}

ClientDecisions read_client_decisions(const fs::path& run, const fs::path& file) {
  // Whatever passes the raised bound still meets the exact size test in check_client_decisions,
  // which words the error the same way.
  const core::FileRead read = core::read_bounded(file, MAX_DECISIONS_FILE_BYTES + 1);
  if (read.failure == core::ReadFailure::too_large)
    throw Error(std::string(WHAT) + " is larger than " + core::byte_count(MAX_DECISIONS_FILE_BYTES) + ".");
  if (read.failure != core::ReadFailure::none) throw Error(file.filename().string() + " could not be read.");
  return check_client_decisions(run, read.bytes);
}

// The warnings are not part of this form. Format and language are written from the run's records,
// and check_client_decisions does not read them back.
Json to_json(const ClientDecisions& decisions) {
  Json variants = Json::array();
  for (const VariantDecision& variant : decisions.variants) {
    Json pins = Json::array();
    for (const PinnedComment& pin : variant.pins)
      pins.push_back(Json{{"x", pin.x}, {"y", pin.y}, {"comment", pin.comment}});
    variants.push_back(Json{{"record", variant.record},
                            {"format", variant.format},
                            {"language", variant.language},
                            {"decision", variant.decision},
                            {"comment", variant.comment},
                            {"pins", std::move(pins)}});
  }
  return Json{{"run", decisions.run},
              {"proof", decisions.proof},
              {"reviewer", decisions.reviewer},
              {"saved", decisions.saved},
              {"variants", std::move(variants)}};
}

fs::path keep_client_decisions(const fs::path& run, const ClientDecisions& decisions) {
  const fs::path details = run / records::DETAILS_FOLDER;
  const Json form = to_json(decisions);
  // The write itself finds out whether a number is taken; a separate test for the file could be
  // outdated by the time of writing. With decisions_1 and decisions_2 present, the third attempt
  // succeeds. Errors other than FileExistsError leave the loop at once.
  for (int n = 1; n <= 9999; ++n) {
    const fs::path file = details / ("decisions_" + std::to_string(n) + ".json");
    try {
      records::write_json_file(file, form);
      return file;
    } catch (const FileExistsError&) {
      // Taken by an earlier import: the next number.
    }
  }
  throw Error("The run holds too many decisions files to keep another.");
}

std::string pin_place(double x, double y) {
  // Splits each axis into thirds, a boundary belonging to the later one: x 0.18 is column 0 and y
  // 0.83 is row 2, hence "lower left", while exactly 1/3 is in the middle.
  const auto third = [](double value) { return value < 1.0 / 3 ? 0 : value < 2.0 / 3 ? 1 : 2; };
  static const char* const ROWS[] = {"upper", "middle", "lower"};
  static const char* const COLUMNS[] = {"left", "centre", "right"};
  const int row = third(y);
  const int column = third(x);
  // The central cell would read "middle centre", so it gets the single word; its neighbours keep
  // both, as in "middle left".
  std::string place = row == 1 && column == 1 ? "centre" : std::string(ROWS[row]) + " " + COLUMNS[column];
  // Halves round away from zero: 0.125 gives 13. The clamp keeps the figure within 0 to 100 for
  // callers whose values have not been through position_member.
  const auto percent = [](double value) { return std::to_string(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 100))); };
  return "Near the " + place + " (x " + percent(x) + " %, y " + percent(y) + " %)";
}

std::string revision_instruction(const VariantDecision& variant) {
  std::vector<std::string> lines;
  const std::string general = core::trimmed(variant.comment);
  if (!general.empty()) lines.push_back(general);
  for (const PinnedComment& pin : variant.pins) {
    std::string comment = core::trimmed(pin.comment);
    // A pin without words adds no line, so a variant with only bare pins yields an empty
    // instruction and wants_revision is false for it.
    if (comment.empty()) continue;
    const char last = comment.back();
    // Ends each pin's line as a sentence: "make the logo larger" gains a full stop, "Why blue?"
    // stays as it is. The general comment is passed on without this.
    if (last != '.' && last != '!' && last != '?') comment += '.';
    lines.push_back(pin_place(pin.x, pin.y) + ": " + comment);
  }
  std::string instruction;
  for (const std::string& line : lines) instruction += (instruction.empty() ? "" : "\n") + line;
  return instruction;
}

// The decision alone is not enough: without any text there would be nothing to tell revise_result.
bool wants_revision(const VariantDecision& variant) {
  return (variant.decision == DECISION_CHANGES_REQUIRED || variant.decision == DECISION_APPROVED_WITH_CHANGES) &&
         !revision_instruction(variant).empty();
}

std::vector<CommentRevision> revise_from_comments(const fs::path& run, const ClientDecisions& decisions,
                                                  const fs::path& output, const records::RequestOptions& options,
                                                  std::shared_ptr<records::CancellationEvent> event,
                                                  const records::ProgressFunction& progress) {
  std::vector<CommentRevision> revisions;
  std::map<std::string, records::ResultRecord> records;
  // Read again here rather than taken from the check, as the run may have changed since. All
  // finished records go in; which of them may be revised was settled when the decisions were
  // checked.
  for (const FinishedRecord& finished : finished_records(run)) records.emplace(finished.name, finished.record);
  std::optional<core::Project> project;
  for (const VariantDecision& variant : decisions.variants) {
    if (!wants_revision(variant)) continue;
    // Looked at before each revision starts. Those already done are returned, and the remaining
    // variants get no entry, so the result can be shorter than the list of decisions.
    if (event && event->is_set()) break;
    CommentRevision revision{variant, revision_instruction(variant), Json::object(), ""};
    try {
      // Loaded at the first variant that needs it and then shared. Being inside the try, a failed
      // load becomes that variant's error; `project` stays empty and the next variant tries again.
      if (!project) project = core::Project::load(run / records::DETAILS_FOLDER / records::PROJECT_COPY_FILE);
      const auto found = records.find(variant.record);
      if (found == records.end()) throw Error(variant.record + " is no longer a record of the run.");
      const records::ResultRecord parent = records::window_copy(found->second, run);
      // A fresh copy for each variant, so that a quality taken from one parent does not carry over
      // to the next.
      records::RequestOptions request = options;
      if (!request.quality) {
        std::string quality = parent.value("quality", std::string("4K"));
        // Only "1K" and "2K" are kept; a missing or any other value becomes "4K".
        request.quality = quality == "1K" || quality == "2K" ? quality : "4K";
      }
      revision.result = revise_result(*project, parent, revision.instruction, output, request, event, progress);
      // revise_result may also report failure through the record's status without throwing. The
      // result is kept beside the error in that case.
      if (revision.result.value("status", std::string()) != records::STATUS_COMPLETE)
        revision.error = revision.result.value("error", std::string("The revision failed."));
    } catch (const std::exception& error) {
      // Catching here lets the loop go on. If the exception came before revise_result returned,
      // `result` is still the empty object.
      revision.error = error.what();
    }
    revisions.push_back(std::move(revision));
  }
  return revisions;
}

}  // namespace tovra::services

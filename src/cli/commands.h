#pragma once

#include "arguments.h"
#include "generation/formats.h"
#include "project/project.h"
#include "records/cancellation.h"
#include "records/model_access.h"
#include "records/request_options.h"
#include "recovery/forecast.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The commands, and what they share.
namespace tovra::cli {

/// The project named by --project.
core::Project load_project(const Arguments& arguments);

/// A folder or file named on the command line as the window takes a path:
/// trimmed, "~" expanded, absolute, links resolved; it need not exist.
std::filesystem::path resolved_path(const std::string& text);

/// The codes of a --languages list, in the language catalogue's order; an
/// unknown code is a usage error naming it.
std::vector<std::string> language_list(const std::string& list);
/// The catalogue's codes in its order: "en, ms, …, pt-BR{last_separator}it".
std::string catalogue_codes(std::string_view last_separator = ", ");
/// The sentence on the user's language catalogue when it is not in force,
/// as a line or a JSON notice.
void warn_of_language_catalogue(std::ostream& err, bool json);

/// Where a command asks for the Gemini key, or for the Google Cloud Vertex
/// AI access: only when it is about to need it, after its arguments were
/// checked, since reading the keychain may ask the user to unlock it.
class KeySource {
public:
  /// `reader` reads the keychain entry of an account ("gemini", "vertex").
  explicit KeySource(std::function<std::string(std::string_view account)> reader);

  /// Chooses Vertex AI (--vertex); `GOOGLE_GENAI_USE_VERTEXAI` chooses it too.
  void use_vertex() { vertex_ = true; }
  /// The key (empty on a Vertex project, which authenticates otherwise); a
  /// one-sentence error when there is none or it cannot be sent. On Vertex
  /// the access is resolved and its first token fetched here, so a missing
  /// project, an unreadable key file or a refused token stop the command
  /// before any model request.
  const std::string& required();
  /// Sets the options' key and model access from `required()`.
  void authenticate(records::RequestOptions& options);
  /// What to keep out of every message: the key and every secret of the
  /// access, nothing until they were read.
  std::vector<std::string> known() const;

private:
  std::function<std::string(std::string_view)> reader_;
  std::string key_;
  std::shared_ptr<const records::ModelAccess> access_;
  bool vertex_ = false;
  bool asked_ = false;
};

extern const char* const BATCH_USAGE;
extern const char* const RESUME_USAGE;
extern const char* const DIRECTION_USAGE;
extern const char* const DETECT_COPY_USAGE;
extern const char* const REVISE_USAGE;
extern const char* const NEW_USAGE;
extern const char* const APPROVE_USAGE;
extern const char* const SHEET_USAGE;
extern const char* const EXPORT_USAGE;
extern const char* const PROOF_USAGE;
extern const char* const DECISIONS_USAGE;
/// What `export` takes: options with a value, and flags.
extern const std::set<std::string> EXPORT_OPTIONS;
extern const std::set<std::string> EXPORT_FLAGS;

/// `--parallel N`: 1 to the most items at once, or nothing when not given.
std::optional<int> parallel_option(const Arguments& arguments);
/// `--tier now|batch` and `--poll-interval SECONDS` into `options`, when given.
void delivery_options(const Arguments& arguments, records::RequestOptions& options);
/// `--max-cost`: a positive amount of US dollars ("5", "$2.50").
double cost_cap(const std::string& text);
/// Refuses a run whose forecast exceeds `cap` or cannot be priced.
void check_cost_cap(double cap, const recovery::CostForecast& forecast);
/// `--dry-run`: what a batch would do and cost, on standard output.
void print_plan(std::ostream& out, bool json, const std::vector<generation::Target>& targets,
                const std::vector<std::string>& languages, const records::RequestOptions& options,
                const recovery::CostForecast& forecast);

/// Starts a run with these options and this progress function; returns its folder.
using RunStart = std::function<std::filesystem::path(const records::RequestOptions&, const records::ProgressFunction&)>;
/// What `batch` and `resume` share once their plan stands: the run started
/// (stopping at `cap` once spent), followed on `err`, `summary` said at its
/// end, the folder on `out`; returns the exit status.
int follow_run(std::ostream& out, std::ostream& err, bool json, int total, const std::filesystem::path& output,
               std::optional<double> cap, records::RequestOptions options,
               const std::shared_ptr<records::CancellationEvent>& event, const RunStart& start,
               const std::string& summary = {});

/// `batch`: a project's adaptations into a new run folder, the folder on
/// `out` and progress on `err`. A Stop sets `event`.
int batch(const Arguments& arguments, std::ostream& out, std::ostream& err,
          std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `resume`: a run that ended early resumed into a new run folder beside it.
int resume(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `direction`: a draft campaign direction for the master.
int direction(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `detect-copy`: the copy on the master as the project file's text blocks.
int detect_copy(const Arguments& arguments, std::ostream& out, std::ostream& err, KeySource& keys);
/// `revise`: one finished result revised into a new revision folder.
int revise(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// The request options of a revision: the key from `keys` (asked for now),
/// the image model, `quality` (the record's when unset) and a usage log.
records::RequestOptions revision_options(KeySource& keys, const std::optional<std::string>& quality);
/// `new`: a fresh project file as the window saves one. Prints its path.
int new_project(const Arguments& arguments, std::ostream& out);
/// `approve`: the reviewed copy checked as the review dialog checks it, then
/// a new project file with it approved. Prints its path.
int approve(const Arguments& arguments, std::ostream& out, std::ostream& err);
/// `sheet`: a contact sheet of a run folder, and its table on `out`.
int sheet(const Arguments& arguments, std::ostream& out);
/// `proof`: the client's proof page of a run folder; its path on `out`.
int proof(const Arguments& arguments, std::ostream& out);
/// `decisions`: a client's decisions file checked against its run, kept in
/// it and summed up on `out`; with --revise, the revisions its comments ask
/// for, their progress on `err`. Stops between revisions once `event` is set.
int decisions(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `export`: the delivered images of a run folder re-encoded for delivery;
/// the files written on `out`, warnings and failures on `err`. Stops
/// between files once `event` is set.
int export_deliverables(const Arguments& arguments, std::ostream& out, std::ostream& err,
                        const std::shared_ptr<records::CancellationEvent>& event);

}  // namespace tovra::cli

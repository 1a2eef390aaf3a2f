#pragma once

#include "arguments.h"
#include "project/project.h"
#include "records/cancellation.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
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

/// Where a command asks for the Gemini key: only when it is about to need it,
/// after its arguments were checked, since reading the keychain may ask the
/// user to unlock it.
class KeySource {
public:
  explicit KeySource(std::function<std::string()> reader) : reader_(std::move(reader)) {}

  /// The key; a one-sentence error when there is none or it cannot be sent.
  const std::string& required();
  /// What to keep out of every message: "" until the key was read.
  const std::string& known() const { return key_; }

private:
  std::function<std::string()> reader_;
  std::string key_;
  bool asked_ = false;
};

extern const char* const BATCH_USAGE;
extern const char* const DIRECTION_USAGE;
extern const char* const DETECT_COPY_USAGE;
extern const char* const REVISE_USAGE;
extern const char* const NEW_USAGE;
extern const char* const APPROVE_USAGE;
extern const char* const SHEET_USAGE;
extern const char* const EXPORT_USAGE;

/// `batch`: a project's adaptations into a new run folder, the folder on
/// `out` and progress on `err`. A Stop sets `event`.
int batch(const Arguments& arguments, std::ostream& out, std::ostream& err,
          std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `direction`: a draft campaign direction for the master.
int direction(const Arguments& arguments, std::ostream& out, std::ostream& err,
              std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `detect-copy`: the copy on the master as the project file's text blocks.
int detect_copy(const Arguments& arguments, std::ostream& out, std::ostream& err, KeySource& keys);
/// `revise`: one finished result revised into a new revision folder.
int revise(const Arguments& arguments, std::ostream& out, std::ostream& err,
           std::shared_ptr<records::CancellationEvent> event, KeySource& keys);
/// `new`: a fresh project file as the window saves one. Prints its path.
int new_project(const Arguments& arguments, std::ostream& out);
/// `approve`: the reviewed copy checked as the review dialog checks it, then
/// a new project file with it approved. Prints its path.
int approve(const Arguments& arguments, std::ostream& out, std::ostream& err);
/// `sheet`: a contact sheet of a run folder, and its table on `out`.
int sheet(const Arguments& arguments, std::ostream& out);
/// `export`: the delivered images of a run folder re-encoded for delivery;
/// the files written on `out`, warnings and failures on `err`. Stops
/// between files once `event` is set.
int export_deliverables(const Arguments& arguments, std::ostream& out, std::ostream& err,
                        const std::shared_ptr<records::CancellationEvent>& event);

}  // namespace tovra::cli

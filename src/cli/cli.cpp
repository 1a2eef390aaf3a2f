/*
 * Dispatches a command line to the matching command and filters what that command prints. run()
 * picks the command by the first word, parses the rest against that command's own options, and
 * turns exceptions into a message and an exit status. A KeySource supplies the credentials on
 * demand, from the environment or the keychain, and remembers them. The redacting streams around
 * out and err ask it for its secrets as each line is handed on, so it has to outlive both streams.
 */
#include "cli.h"

#include "commands.h"
#include "copy_approval.h"
#include "errors.h"
#include "identity.h"
#include "placements/placements.h"
#include "processor.h"
#include "progress.h"
#include "text/text.h"
#include "vertex/vertex_access.h"

#include <cstdlib>
#include <set>
#include <streambuf>

namespace tovra::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* USAGE =
    "Usage: tovra-vorid-cli COMMAND [OPTIONS]\n"
    "\n"
    "Commands, in the order of a campaign:\n"
    "  new           Write a new project file for a master visual and its artwork.\n"
    "  direction     Print a draft campaign direction for the master.\n"
    "  detect-copy   Print the copy detected on the master as JSON text blocks.\n"
    "  approve       Approve edited copy and its translations into a new project file.\n"
    "  batch         Generate the adaptations of a project into a new run folder.\n"
    "  resume        Resume a run that ended early into a new run folder, sending only what is missing.\n"
    "  sheet         Draw a contact sheet of a run folder.\n"
    "  export        Write a run's images for delivery: sizes, formats and byte caps.\n"
    "  revise        Revise one finished result with a written instruction.\n"
    "  proof         Write a run's proof: one page a client opens in a browser, decides and comments on.\n"
    "  decisions     Read a client's decisions on a proof; --revise makes the revisions they ask for.\n"
    "  version       Print the version of Tovra Vorid (also: tovra-vorid-cli --version).\n"
    "\n"
    "Run 'tovra-vorid-cli COMMAND --help' for a command's options; write them as --name VALUE or --name=VALUE.\n"
    "The Gemini key comes from GOOGLE_API_KEY or GEMINI_API_KEY, else from the keychain entry of Tovra Vorid.\n"
    "With --vertex (or GOOGLE_GENAI_USE_VERTEXAI=true) requests go to Google Cloud Vertex AI instead: the project\n"
    "from GOOGLE_CLOUD_PROJECT, the location from GOOGLE_CLOUD_LOCATION (default global), credentials from\n"
    "GOOGLE_APPLICATION_CREDENTIALS, gcloud's application-default file or the keychain; an API key and no\n"
    "project is express mode.\n";

constexpr const char* VERSION_USAGE =
    "Usage: tovra-vorid-cli version\n"
    "\n"
    "Prints the version of Tovra Vorid, as the application's About notice shows it.\n";

constexpr const char* MISSING_KEY =
    "No Gemini key: set GOOGLE_API_KEY or GEMINI_API_KEY, or save the key in Tovra Vorid's API settings (the "
    "system keychain).";

// Holds each line until it ends, then hands it on with the secrets
// redacted: whatever a command writes, the key, the key file's secrets and
// the access tokens never reach the terminal. They are read late (after the
// arguments were checked), so the buffer asks the key source for them line
// by line.
class RedactingBuffer : public std::streambuf {
public:
  // Keeps references only: the target and the key source must outlive the buffer, whose destructor
  // still uses both.
  RedactingBuffer(std::ostream& target, const KeySource& keys) : target_(target), keys_(keys) {}
  // Hands on a last line that has no newline, which would otherwise be lost.
  ~RedactingBuffer() override { emit(); }
  RedactingBuffer(const RedactingBuffer&) = delete;
  RedactingBuffer& operator=(const RedactingBuffer&) = delete;

protected:
  // No put area is set, so single characters written to the stream arrive here one by one.
  // End-of-file is not a character to store; the streambuf protocol asks for some other value in
  // return to signal success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_ += traits_type::to_char_type(c);
    if (c == '\n') emit();
    return c;
  }
  // Goes through overflow for each character, so a newline inside a block still ends its line and
  // the remainder waits.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }
  // A flush passes on the lines that are complete; a line in the making
  // waits for its end, so a key is never split across two writes.
  int sync() override {
    target_.flush();
    return 0;
  }

private:
  void emit() {
    if (line_.empty()) return;
    // The list is fetched anew for each line, so a key read between two lines is already covered
    // in the second.
    for (const std::string& secret : keys_.known()) line_ = core::redacted(std::move(line_), secret);
    target_ << line_;
    line_.clear();
  }

  std::ostream& target_;
  const KeySource& keys_;
  std::string line_;
};

// A stream whose every line is redacted on its way to `target`.
class RedactedStream : public std::ostream {
public:
  // The base class is built before buffer_, so it starts without a buffer and gets the real one in
  // the body; rdbuf also clears the error state that a null buffer sets.
  RedactedStream(std::ostream& target, const KeySource& keys) : std::ostream(nullptr), buffer_(target, keys) {
    rdbuf(&buffer_);
  }
  // Runs while buffer_ is still alive; the member's own destructor then emits an unfinished line.
  ~RedactedStream() override { flush(); }

private:
  RedactingBuffer buffer_;
};

// The help texts list the codes and keys of the catalogues in force, the
// user's own entries included.
std::string with_language_codes(std::string usage) {
  // Replaces the first occurrence of each placeholder; a help text without one passes through
  // unchanged.
  for (const auto& [placeholder, list] : {std::pair<std::string_view, std::string>{"{language codes}", catalogue_codes()},
                                          {"{placement keys}", placements::placement_keys()}})
    if (const auto at = usage.find(placeholder); at != std::string::npos) usage.replace(at, placeholder.size(), list);
  return usage;
}

}  // namespace

// Reads no key yet. The environment only settles the choice of service, and run() can still switch
// it for --vertex before required() is called.
KeySource::KeySource(std::function<std::string(std::string_view)> reader)
    : reader_(std::move(reader)), vertex_(model::vertex::requested_by_environment()) {}

// Reads the sources on the first call and returns the remembered key afterwards. With Vertex AI
// credentials outside express mode the returned key is empty, so a caller needs access_ too;
// authenticate() passes on both.
const std::string& KeySource::required() {
  if (!asked_) {
    // Set before the reads, so the sources are not asked a second time even if reading throws.
    asked_ = true;
    if (vertex_) {
      // Express mode takes a key from the environment only: the stored key
      // is the Gemini API's.
      key_ = api_key({});
      const auto access = model::vertex::access_from_environment(
          key_, [this] { return reader_ ? reader_(model::vertex::PROVIDER) : std::string(); });
      // Stored before the token is fetched, so known() can already name these secrets when the
      // message of a refused token is printed.
      access_ = access;
      if (!access->express()) {
        key_.clear();
        (void)access->tokens()->token();  // a refused token stops here, before any model request
      }
    } else {
      key_ = api_key([this] { return reader_ ? reader_("gemini") : std::string(); });
    }
  }
  // Null in Gemini API mode, where access_ is not set: a dynamic_cast of a null pointer gives
  // null.
  const auto* vertex = dynamic_cast<const model::vertex::VertexAccess*>(access_.get());
  if (vertex && !vertex->express()) return key_;
  if (key_.empty()) throw Error(vertex ? "Vertex AI express mode needs a key in GOOGLE_API_KEY or GEMINI_API_KEY."
                                       : MISSING_KEY);
  // Throwaway options that only let _client try the key and access; the caller's own are filled by
  // authenticate().
  records::RequestOptions options;
  options.api_key = key_;
  options.model_access = access_;
  (void)model::_client(options);  // a key that cannot be sent fails here, before anything is
  return key_;
}

void KeySource::authenticate(records::RequestOptions& options) {
  // Has to come before the next line, since required() is what sets access_.
  options.api_key = required();
  options.model_access = access_;
}

// The answer changes during a command: before required() has run there is no access object to ask,
// afterwards its secrets are included.
std::vector<std::string> KeySource::known() const {
  std::vector<std::string> secrets = access_ ? access_->secrets() : std::vector<std::string>();
  secrets.push_back(key_);
  return secrets;
}

// Tries GOOGLE_API_KEY, then GEMINI_API_KEY, then the reader. A variable holding only blanks
// counts as unset and does not hide the next source. The reader may be an empty function, which
// means no keychain is consulted.
std::string api_key(const std::function<std::string()>& keychain_reader) {
  for (const char* variable : {"GOOGLE_API_KEY", "GEMINI_API_KEY"})
    if (const char* value = std::getenv(variable); value && !core::trimmed(value).empty()) return core::trimmed(value);
  return keychain_reader ? core::trimmed(keychain_reader()) : std::string();
}

// Decides from the command word alone, before any option is parsed. A new command that should
// finish its current step on Ctrl-C has to be added to this list, or an interrupt quits it at
// once.
OnInterrupt on_interrupt(const std::vector<std::string>& args) {
  const bool keeps_a_record = !args.empty() && (args[0] == "batch" || args[0] == "resume" || args[0] == "revise" ||
                                                args[0] == "export" || args[0] == "decisions");
  return keeps_a_record ? OnInterrupt::stop_after_step : OnInterrupt::quit;
}

// A std::exception that a command lets out becomes a refusal with EXIT_NOT_STARTED. Failures after
// a batch has made its folder do not come this way: follow_run reports them and returns its own
// status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::shared_ptr<records::CancellationEvent> event, const KeychainReader& keychain_reader) {
  // No command at all is a mistake, so the usage goes to err with EXIT_NOT_STARTED; help that was
  // asked for goes to out and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << USAGE;
    return args.empty() ? EXIT_NOT_STARTED : EXIT_ALL_COMPLETE;
  }
  const std::string command = args[0] == "--version" ? "version" : args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Declared ahead of the two streams and so destroyed after them; their destructors may still
  // emit a line and ask for the secrets.
  KeySource keys(keychain_reader);
  // Every line goes through redaction, with the key as soon as it was read.
  RedactedStream safe_out(out, keys);
  RedactedStream safe_err(err, keys);
  // Parses the command's options; true when only its help was asked for.
  const auto parse = [&](const std::set<std::string>& known, const char* usage, Arguments& arguments,
                         std::size_t positionals = 0, const std::set<std::string>& flags = {}) {
    arguments = parse_arguments(rest, known, positionals, flags);
    // Has to happen before the command runs, because the first call of required() settles which
    // service the key is for. A command that does not list the flag has already refused it in
    // parse_arguments.
    if (arguments.flag("vertex")) keys.use_vertex();
    if (arguments.help) out << with_language_codes(usage);
    return arguments.help;
  };
  // Looks at the raw words, because an error in parsing must already be reported in the requested
  // form.
  const bool json_errors = (command == "batch" || command == "resume" || command == "revise") && asks_for_json(rest);
  const auto refuse = [&](const std::string& message) {
    if (json_errors) json_line(safe_err, error_line(message, EXIT_NOT_STARTED));
    else safe_err << message << "\n";
    return EXIT_NOT_STARTED;
  };
  try {
    Arguments arguments;
    if (command == "batch") {
      if (parse({"project", "output", "formats", "languages", "quality", "corrections", "retry-direction", "parallel",
                 "progress", "max-cost", "placements", "tier", "poll-interval"},
                BATCH_USAGE, arguments, 0, {"dry-run", "text-check", "vertex"}))
        return EXIT_ALL_COMPLETE;
      return batch(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "resume") {
      // The 1 is an upper limit on plain arguments: parse_arguments refuses a second one but does
      // not object to none.
      if (parse({"parallel", "progress", "max-cost", "tier", "poll-interval"}, RESUME_USAGE, arguments, 1, {"dry-run", "text-check", "vertex"}))
        return EXIT_ALL_COMPLETE;
      return resume(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "direction") {
      if (parse({"project"}, DIRECTION_USAGE, arguments, 0, {"vertex"})) return EXIT_ALL_COMPLETE;
      return direction(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "detect-copy") {
      if (parse({"project", "languages"}, DETECT_COPY_USAGE, arguments, 0, {"vertex"})) return EXIT_ALL_COMPLETE;
      return detect_copy(arguments, safe_out, safe_err, keys);
    }
    if (command == "revise") {
      if (parse({"project", "record", "instruction", "output", "quality", "progress"}, REVISE_USAGE, arguments, 0,
                {"text-check", "vertex"}))
        return EXIT_ALL_COMPLETE;
      return revise(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "new") {
      if (parse({"master", "out", "product", "logo", "icons", "background", "direction", "mode", "output"}, NEW_USAGE,
                arguments))
        return EXIT_ALL_COMPLETE;
      return new_project(arguments, safe_out);
    }
    if (command == "approve") {
      if (parse({"project", "copy", "out", "languages"}, APPROVE_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      return approve(arguments, safe_out, safe_err);
    }
    if (command == "version") {
      // With no known options, "version --quality 4K" is a usage error, while --help still works.
      if (parse({}, VERSION_USAGE, arguments)) return EXIT_ALL_COMPLETE;
      safe_out << "Tovra Vorid " << core::VERSION << "\n";
      return EXIT_ALL_COMPLETE;
    }
    if (command == "sheet") {
      if (parse({"out"}, SHEET_USAGE, arguments, 1, {"safe-zones"})) return EXIT_ALL_COMPLETE;
      return sheet(arguments, safe_out);
    }
    if (command == "proof") {
      if (parse({"out", "long-edge"}, PROOF_USAGE, arguments, 1)) return EXIT_ALL_COMPLETE;
      return proof(arguments, safe_out);
    }
    if (command == "decisions") {
      if (parse({"output", "quality"}, DECISIONS_USAGE, arguments, 2, {"json", "revise", "vertex"}))
        return EXIT_ALL_COMPLETE;
      return decisions(arguments, safe_out, safe_err, event, keys);
    }
    if (command == "export") {
      if (parse(EXPORT_OPTIONS, EXPORT_USAGE, arguments, 1, EXPORT_FLAGS))
        return EXIT_ALL_COMPLETE;
      return export_deliverables(arguments, safe_out, safe_err, event);
    }
    // Thrown instead of returned, so that the handler below reports it like other refusals.
    throw UsageError("Unknown command \u201c" + command + "\u201d; run tovra-vorid-cli --help.");
  } catch (const services::CopyRefusal& refusal) {
    // Handled apart for its title, which the general handler below would leave out.
    return refuse(refusal.title() + ": " + refusal.what());
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
}

}  // namespace tovra::cli

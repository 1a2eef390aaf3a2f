#pragma once

#include "records/cancellation.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// `tovra-vorid-cli`: the services from a shell, for scripted campaigns and for
// driving the whole engine end to end. No display needed, no widgets linked.
namespace tovra::cli {

/// Exit statuses.
inline constexpr int EXIT_ALL_COMPLETE = 0;
inline constexpr int EXIT_SOME_FAILED = 1;   // the run ended, but not every variant is complete, or it stopped
inline constexpr int EXIT_NOT_STARTED = 2;   // usage, a product rule, a generation check, an unreadable project
inline constexpr int EXIT_RUN_FAILED = 3;    // the run failed after its folder and manifest were written

/// Reads the keychain entry of an account ("gemini", "vertex"); the tests
/// replace it.
using KeychainReader = std::function<std::string(std::string_view account)>;

/// Where the Gemini key comes from: `GOOGLE_API_KEY`, then `GEMINI_API_KEY`
/// (the precedence of Google's SDKs), else the application's keychain entry
/// (read through `keychain_reader` when given).
std::string api_key(const std::function<std::string()>& keychain_reader);

/// What the first interrupt (Ctrl-C, SIGTERM, SIGHUP) does to a command.
/// `batch` and `revise` stop after their current step, so their folder and
/// manifest are still written, and `export` after its current file, so its
/// table is; `detect-copy`, `direction` and anything else
/// write no file, so they end at once. A second interrupt always ends the
/// process at once.
enum class OnInterrupt { stop_after_step, quit };
OnInterrupt on_interrupt(const std::vector<std::string>& args);

/// Runs one command (`args` without the program name). Progress and errors
/// go to `err`, results to `out`; a Stop sets `event`. Returns the exit
/// status. The key never reaches either stream: every line written to them
/// passes through redaction.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::shared_ptr<records::CancellationEvent> event, const KeychainReader& keychain_reader);

}  // namespace tovra::cli

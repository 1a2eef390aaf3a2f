// The local Gemini protocol simulator as a process: for trying the
// application without the service (GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:PORT)
// and for tests that drive it with another client.
#include "imaging/imaging.h"
#include "support/gemini_simulator.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A throw-away credentials file for this run: created new (never over
// another file), readable by its owner only.
bool write_credentials(const char* path, const std::string& text) {
  // O_EXCL makes the open fail when the path already exists, and mode 0600 applies from the moment
  // of creation, so the key is never readable by others in between.
  const int file = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close comes first in the condition so that the descriptor is released even after a failed
  // or short write.
  return ::close(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long image_delay_ms = 0;
  long batch_time_ms = 0;
  const char* service_account = nullptr;
  const char* authorized_user = nullptr;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value fails the i + 1 check and falls through to the usage
    // text, with exit code 2.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      // Trailing characters are refused: "80x" leaves end at the x. A number too large for long is
      // clamped by strtol and then fails the range check.
      if (*end != '\0' || value < 0 || value > 65535) {
        std::fprintf(stderr, "gemini-simulator: --port takes a number from 0 to 65535.\n");
        return 2;
      }
      port = static_cast<int>(value);
    } else if (std::strcmp(argv[i], "--image-delay") == 0 && i + 1 < argc) {
      char* end = nullptr;
      image_delay_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || image_delay_ms < 0 || image_delay_ms > 600000) {
        std::fprintf(stderr, "gemini-simulator: --image-delay takes milliseconds from 0 to 600000.\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--batch-time") == 0 && i + 1 < argc) {
      char* end = nullptr;
      batch_time_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || batch_time_ms < 0 || batch_time_ms > 86'400'000) {
        std::fprintf(stderr, "gemini-simulator: --batch-time takes milliseconds from 0 to 86400000.\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--service-account") == 0 && i + 1 < argc) {
      service_account = argv[++i];
    } else if (std::strcmp(argv[i], "--authorized-user") == 0 && i + 1 < argc) {
      authorized_user = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: gemini-simulator [--port N] [--image-delay MS] [--batch-time MS] [--service-account FILE]\n"
                   "                        [--authorized-user FILE]\n"
                   "       port 0 picks a free one; every image request takes at least MS milliseconds, as the\n"
                   "       model's own time; a batch job ends no sooner than its MS after it was made; the Vertex AI\n"
                   "       key files are written new, with a throw-away key that this simulator's token endpoint\n"
                   "       accepts\n");
      return 2;
    }
  }

  // The stop signals are taken synchronously below, never in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the simulator exists, because threads inherit the mask of the thread that
  // creates them. A thread with these signals unblocked could take one, and its default action
  // would end the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tovra::imaging::initialise(argv[0]);
  try {
    // Throws when the port cannot be bound, which ends below in exit code 1.
    tovra::test::GeminiSimulator simulator(port);
    simulator.set_image_delay(std::chrono::milliseconds(image_delay_ms));
    // With no pending or running reads to count, time alone decides: with --batch-time 5000, a job
    // read after 3 seconds has not ended, and the first read after 5 seconds ends it.
    simulator.set_batch_progress(0, 0, std::chrono::milliseconds(batch_time_ms));
    // The key files need the running simulator, since a service account's token_uri holds its
    // port. They are written before the address is printed, so a client that waits for that line
    // finds them complete. Naming one file for both options fails at the second, which already
    // exists by then.
    for (const auto& [path, text] : {std::pair{service_account, service_account ? simulator.service_account_json() : ""},
                                     std::pair{authorized_user, authorized_user ? simulator.authorized_user_json() : ""}})
      if (path && !write_credentials(path, text)) {
        std::fprintf(stderr, "gemini-simulator: %s could not be written as a new file.\n", path);
        return 1;
      }
    std::printf("listening on %s\n", simulator.base_url().c_str());
    // Output to a pipe is buffered in full, and the process now blocks; without the flush a parent
    // reading the port from this line would wait forever.
    std::fflush(stdout);
    int received = 0;
    // Sleeps until SIGINT or SIGTERM is pending, including one that arrived during start-up, then
    // lets the simulator stop in ordinary code.
    sigwait(&stop_signals, &received);
    simulator.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gemini-simulator: %s\n", error.what());
    return 1;
  }
  return 0;
}

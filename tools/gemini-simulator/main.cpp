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
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  long image_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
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
    } else {
      std::fprintf(stderr,
                   "usage: gemini-simulator [--port N] [--image-delay MS]   (port 0 picks a free one; every image\n"
                   "       request takes at least MS milliseconds, as the model's own time)\n");
      return 2;
    }
  }

  // The stop signals are taken synchronously below, never in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tovra::imaging::initialise(argv[0]);
  try {
    tovra::test::GeminiSimulator simulator(port);
    simulator.set_image_delay(std::chrono::milliseconds(image_delay_ms));
    std::printf("listening on %s\n", simulator.base_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    simulator.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gemini-simulator: %s\n", error.what());
    return 1;
  }
  return 0;
}

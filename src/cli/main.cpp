#include "cli.h"

#include "imaging/imaging.h"
#include "keychain.h"

#include <QCoreApplication>

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Ctrl-C is taken by a thread of its own rather than a signal handler, so
// the stop can use the ordinary cancellation event: the first one stops the
// run after its current step, the second ends the process.
void watch_interrupts(std::shared_ptr<tovra::records::CancellationEvent> event, sigset_t signals) {
  std::thread([event, signals] {
    int received = 0;
    for (int count = 0;; ++count) {
      if (sigwait(&signals, &received) != 0) return;
      if (count == 0) {
        std::cerr << "Stopping after the current step; press Ctrl-C again to quit at once." << std::endl;
        event->set();
      } else {
        _exit(130);
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any other thread exists, so every thread inherits it and
  // only the watcher receives Ctrl-C.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto event = std::make_shared<tovra::records::CancellationEvent>();
  watch_interrupts(event, signals);

  QCoreApplication application(argc, argv);
  tovra::imaging::initialise(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto keychain_reader = [] { return tovra::keychain::load_credentials()["gemini"]; };
  return tovra::cli::run(args, std::cout, std::cerr, event, keychain_reader);
}

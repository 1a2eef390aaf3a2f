#include "cli.h"

#include "imaging/imaging.h"
#include "imaging/memory.h"
#include "keychain.h"

#include <QCoreApplication>

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Ctrl-C, SIGTERM (a service manager, `kill`) and SIGHUP (a closed
// terminal) are taken by a thread of their own rather than a signal
// handler, so a stop can use the ordinary cancellation event. The first one
// stops a command that writes a folder after its current step, so the folder
// and its manifest are complete, and ends any other command at once; the
// second ends the process at once.
void watch_interrupts(std::shared_ptr<tovra::records::CancellationEvent> event, sigset_t signals,
                      tovra::cli::OnInterrupt first) {
  std::thread([event, signals, first] {
    int received = 0;
    for (int count = 0;; ++count) {
      if (sigwait(&signals, &received) != 0) return;
      if (count == 0 && first == tovra::cli::OnInterrupt::stop_after_step) {
        std::cerr << "Stopping after the current step; press Ctrl-C again to quit at once." << std::endl;
        event->set();
      } else {
        if (count == 0) std::cerr << "Stopped; nothing was written." << std::endl;
        _exit(128 + received);
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  tovra::imaging::keep_one_allocator_arena();
  // Blocked before any other thread exists, so every thread inherits it and
  // only the watcher receives them.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto event = std::make_shared<tovra::records::CancellationEvent>();
  watch_interrupts(event, signals, tovra::cli::on_interrupt(args));

  QCoreApplication application(argc, argv);
  tovra::imaging::initialise(argv[0]);
  const auto keychain_reader = [](std::string_view account) -> std::string {
    try {
      return tovra::keychain::read_secret(account).value_or("");
    } catch (const tovra::keychain::KeychainError&) {
      return {};  // a locked or absent keychain holds nothing
    }
  };
  return tovra::cli::run(args, std::cout, std::cerr, event, keychain_reader);
}

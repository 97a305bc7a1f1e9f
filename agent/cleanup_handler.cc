// cleanup_handler.cc -- the termination signals are taken by a thread of their own (sigwait),
// so the clean-up runs as ordinary code: it waits for the capture loop to be between reads
// before it closes the handle, then ends the process without running exit handlers.
#include "agent/cleanup_handler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/services/rotating_log.h"

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void wait_and_clean_up(capture_handle_slot* slot) {
  const sigset_t set = termination_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  slot->close_for_termination();
  trpc_log_verbose("Performing cleanup.");
  // The other threads are still running: leave without exit handlers or static destructors.
  _exit(0);
}

}  // namespace

bool agent_cleanup_install(capture_handle_slot* slot) {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(wait_and_clean_up, slot).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

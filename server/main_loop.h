// main_loop.h -- the server's one thread of network work: the wait over every open
// connection, the stop flag, and signals turned into work between handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/messaging/port.h"
#include "common/services/token_bucket.h"

struct server_state {
  trpc_port* listener = nullptr;
  volatile int stop_flag = 0;  // non-zero ends the main loop; only the main thread writes it
  bool paused = false;
  std::string pending_notice;  // shown once by "SERVER_INFO"
  uint32_t temp_counter = 0;   // running counter of temporary file names
  bool write_throttle_ready = false;  // the shared write throttle exists: agents get its id
  std::unique_ptr<::write_throttle> throttle;
};

server_state& server_state_get();

// Installs the signal handlers (SIGTERM/SIGINT stop, SIGHUP ignored, SIGTSTP pause,
// SIGCONT resume). They only wake the main loop. Returns 1, or 0 on failure.
int main_loop_install_signals();

// Runs until the stop flag is set: starts the capture library once, then waits on every
// connection and runs the readable ones' handlers. A stop signal runs the shutdown routine
// between handlers.
void main_loop_run();

// The orderly shutdown: closes the listener, every capture and probe session, and the log.
// Sets the stop flag first; runs once.
void server_shutdown();

// main_loop.h -- the server's one thread of network work: the wait over every open
// connection, the stop flag, and signals turned into work between handlers.
#pragma once

#include <functional>
#include <vector>

#include "common/messaging/port.h"

// What the loop asks of the layers above it, set once before main_loop_run (server/main.cc).
// A hook left empty does nothing.
struct main_loop_hooks {
  // At the start of the loop, once the capture library started: the restart of the stored
  // continuous captures.
  std::function<void()> starting;
  // Adds the links of the data-source agent client, served as soon as they are readable.
  std::function<void(std::vector<trpc_port*>& raw)> add_raw_links;
  // At shutdown, after every session closed: the data-source agent manager goes.
  std::function<void()> stopped;
};

main_loop_hooks& main_loop_hooks_get();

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

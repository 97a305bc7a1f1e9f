// agent_link.h -- starting a program that calls back (a capture agent, the probe, the
// data-source agent), waiting for its call-back, and serving a capture agent's link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/messaging/port.h"

struct capture_session;

// How often a live agent writes out its file (milliseconds).
inline constexpr int kLiveFeedFlushMs = 100;

// What the agent link tells the features above it, set once at start-up (server/main.cc).
// One left empty does nothing; without preview_parked no preview request counts as parked.
struct agent_link_observers {
  // A running continuous capture is to stop (its agent ended, failed or talked to a client
  // that has gone, or the disk is short): it is listed as stored and its session freed.
  std::function<void(const std::string& task, const std::string& console)> stop_continuous;
  // The stored data of a continuous capture whose agent reported an error is to go.
  std::function<void(const std::string& task, const std::string& console)> forget_continuous;
  // "IPC>>PREVIEW_READY" from the agent of the session at session_index: the preview request
  // parked with it is served.
  std::function<void(int session_index)> preview_ready;
  // Whether a preview request is parked with the session at session_index.
  std::function<bool(int session_index)> preview_parked;
};
agent_link_observers& agent_link_observers_get();

// Readiness handler of an agent link: passes the agent's messages on, and closes the session
// when the agent has gone. Returns 1, or -1 when a session was closed.
int agent_link_handler(trpc_port* port);

// Has the running continuous capture at session_index close its open rolling file (the
// request a preview makes), waiting up to timeout_ms for the agent's answer while serving its
// other notices. Returns true once the file is closed; false when there is no agent, the
// request could not be sent, the agent did not answer in time (logged) or its session ended.
// Runs on the thread that owns the session tables.
bool agent_close_open_file(int session_index, int timeout_ms);

// The agent's argument vector (without the program path), in the fixed order.
std::vector<std::string> agent_arguments(const capture_session& session, uint16_t callback_port,
                                         bool restarted);

// Starts the agent program with args (no shell); stdin always, and stdout/stderr unless
// show_console, go to /dev/null; default signal handling. Returns the pid or -1.
pid_t agent_start_process(const std::string& program, const std::vector<std::string>& args,
                          bool show_console);

// Waits up to three times 5 seconds for the call-back connection on listener; returns the
// accepted link or null. The listener is left open for the caller to close.
trpc_port* agent_startup_wait(trpc_port* listener);

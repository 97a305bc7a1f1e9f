// agent_spawn.h -- starting a capture agent for a session, waiting for it to call back,
// relaying the client's commands to it, and serving its link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/messaging/port.h"

struct capture_session;

// ">>SPAWN" on a capture session. Answers "SPAWN>>OK", "SPAWN>>FAILED" or ">>SPAWNERR ...".
// Returns 1 when the session stays open, -1 when it was closed.
int agent_spawn(int session_index);

// Relays one session command to the agent, with the ">>CONFIG_END" spacing and the
// ">>MAXPKCAPTURE" interception. Returns 1, or -1 when the session was closed.
int agent_relay(int session_index, const char* command);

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

// Stops the session's agent: closes its link, waits up to 1000 ms for the process, then kills
// it; every process is reaped. Returns 1, or 0 when the process could not be stopped.
int agent_stop(capture_session& session);

// capture_start.h -- starting a capture for its session: ">>SPAWN" (the free-space test, the
// quota of a continuous capture, its directory and control files, the agent and its call-back)
// and the options relayed to the agent until and after ">>CONFIG_END".
#pragma once

// ">>SPAWN" on a capture session. Answers "SPAWN>>OK", "SPAWN>>FAILED" or ">>SPAWNERR ...".
// Returns 1 when the session stays open, -1 when it was closed.
int agent_spawn(int session_index);

// Relays one session command to the agent, with the ">>CONFIG_END" spacing and the
// ">>MAXPKCAPTURE" interception. Returns 1, or -1 when the session was closed.
int agent_relay(int session_index, const char* command);

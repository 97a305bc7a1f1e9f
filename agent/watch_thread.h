// watch_thread.h -- the agent's second thread: it listens on the connection to the server for
// ">>STOP", ">>STATS", ">>SEND_PREVIEW_FILES" and ">>CCAP_MARK" while the capture loop runs.
#pragma once

#include "agent/capture_loop.h"

// Longest command the watch thread receives, in bytes including the terminating NUL.
constexpr size_t kWatchCommandMax = 256;

// The watch thread. Serves commands until ">>STOP" or a broken connection (which also sets
// the connection-lost flag), then sets the stop flag, signals the done event and waits until
// the loop has closed its files. Never fails; a command it does not know is ignored.
void check_for_io(const capture_loop_params& params);

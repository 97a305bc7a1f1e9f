// cleanup_handler.h -- what the agent does on a termination or interrupt signal (SIGTERM,
// SIGINT): the statistics of a live interface on standard error, the capture handle closed,
// "Performing cleanup." logged, and exit status 0.
#pragma once

#include "agent/capture_control.h"

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it starts later) and
// starts a thread that waits for them and then cleans up through slot, which must live until
// the process ends. Returns false when that thread cannot be started; the signals then keep
// their default action.
bool agent_cleanup_install(capture_handle_slot* slot);

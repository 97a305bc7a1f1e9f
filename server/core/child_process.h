// child_process.h -- stopping and reaping the server's child processes (agents, probes).
#pragma once

#include <sys/types.h>

// Waits up to wait_ms for the process to end, then kills it (SIGKILL) and reaps it.
// Returns 1 when it ended by itself, 0 when it had to be killed, -1 for no process.
int child_process_stop(pid_t pid, int wait_ms);

// Reaps every child that has ended, so none stays a zombie.
void child_process_reap_ended();

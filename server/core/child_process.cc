// child_process.cc -- bounded waits for child processes, then SIGKILL; every child reaped.
#include "server/core/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/messaging/port.h"
#include "common/services/clock.h"

int child_process_stop(pid_t pid, int wait_ms) {
  if (pid <= 0) return -1;
  int64_t deadline = trpc_ticks() + int64_t{wait_ms} * 1000000;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return 1;
    if (r < 0 && errno != EINTR) return 1;
    if (trpc_ticks() >= deadline) break;
    trpc_blocking_section section;  // a worker lets the main loop go on meanwhile
    usleep(10000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

void child_process_reap_ended() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

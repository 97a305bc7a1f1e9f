// main_loop.cc -- the wait list (listener, session links, the signal pipe), the handler
// pass, and the orderly shutdown. Signals write one byte into a pipe; the loop reads it and
// acts between handlers, so the shutdown never races a handler.
#include "server/main_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "common/capture_device.h"
#include "common/rotating_log.h"
#include "server/child_process.h"
#include "server/continuous.h"
#include "server/dsa.h"
#include "server/sessions.h"

namespace {

int signal_pipe[2] = {-1, -1};
trpc_port* signal_port = nullptr;
bool shutdown_done = false;

void on_signal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  if (signal_pipe[1] >= 0) (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Reads the pending signal bytes: returns -1 when the stop was requested (the pass ends and
// the loop runs the shutdown), else 1.
int signal_handler(trpc_port* port) {
  unsigned char bytes[64];
  long n;
  int result = 1;
  while ((n = read(port->socket, bytes, sizeof bytes)) > 0) {
    for (long i = 0; i < n; i++) {
      switch (bytes[i]) {
        case SIGTERM:
        case SIGINT:
          trpc_log_verbose("Stop requested by signal %d.", bytes[i]);
          server_state_get().stop_flag = 1;
          result = -1;
          break;
        case SIGTSTP:
          if (!server_state_get().paused) trpc_log_verbose("Capture server paused.");
          server_state_get().paused = true;
          result = -1;
          break;
        case SIGCHLD:
          child_process_reap_ended();
          break;
        case SIGCONT:
          if (server_state_get().paused) trpc_log_verbose("Capture server resumed.");
          server_state_get().paused = false;
          result = -1;
          break;
        default:
          break;
      }
    }
  }
  return result;
}

}  // namespace

server_state& server_state_get() {
  static server_state state;
  return state;
}

int main_loop_install_signals() {
  if (signal_port == nullptr) {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    signal_port = trpc_port_from_socket(signal_pipe[0], TRPC_ROLE_CONNECTED);
    if (signal_port == nullptr) return 0;
    trpc_port_set_handler(signal_port, signal_handler);
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGCHLD}) sigaction(signo, &action, nullptr);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return 1;
}

void main_loop_run() {
  server_state& state = server_state_get();
  capture_library_start();
  continuous_build_inactive_list();
  continuous_restart_stored();
  std::vector<trpc_port*> wait_list;
  while (state.stop_flag == 0) {
    wait_list.clear();
    if (signal_port) wait_list.push_back(signal_port);
    if (!state.paused) {
      if (state.listener) wait_list.push_back(state.listener);
      sessions_add_to_wait_list(wait_list);
      dsa_manager_wait_links(dsa_manager_server(), wait_list);
    }
    int r = trpc_port_wait(wait_list.data(), static_cast<int>(wait_list.size()), -1);
    if (r < 0 && errno != EINTR) {
      // A failing wait would spin: give the system a moment before the next pass.
      usleep(100000);
    }
  }
  server_shutdown();
}

void server_shutdown() {
  server_state& state = server_state_get();
  state.stop_flag = 1;
  if (shutdown_done) return;
  shutdown_done = true;
  trpc_log_verbose("Capture server is cleaning up...");
  trpc_port_close(state.listener);
  state.listener = nullptr;
  capture_sessions_close_all();
  probe_sessions_close_all();
  if (dsa_manager* dsa = std::exchange(dsa_manager_server(), nullptr)) {
    dsa_manager_shutdown(dsa);
    dsa_manager_destroy(dsa);
  }
  if (state.throttle) write_throttle_destroy(std::move(state.throttle));
  state.write_throttle_ready = false;
  trpc_log_verbose("Capture server is exiting.");
  trpc_log_disable();
}

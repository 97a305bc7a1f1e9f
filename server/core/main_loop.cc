// main_loop.cc -- the wait list (listener, session links, the signal pipe), the handler
// pass, and the orderly shutdown. Signals write one byte into a pipe; the loop reads it and
// acts between handlers, so the shutdown never races a handler.
#include "server/core/main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "common/capture/capture_device.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"

#include "server/core/child_process.h"
#include "server/core/config.h"
#include "server/core/front_door.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"

namespace {

int signal_pipe[2] = {-1, -1};
trpc_port* signal_port = nullptr;
bool shutdown_done = false;
constexpr int kShutdownWaitSeconds = 3;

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

main_loop_hooks& main_loop_hooks_get() {
  static main_loop_hooks hooks;
  return hooks;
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

namespace {

// Longest a pass waits with nothing happening, so deadlines are checked; and the longest any
// one send or receive of the main loop may wait on a peer.
constexpr int kPassMilliseconds = 1000;
constexpr int kMainWaitLimitMilliseconds = 5000;
// An upload (a pair list, say) must arrive within this many client time-outs.
constexpr int kUploadTimeouts = 5;

enum class wait_kind { raw, unread, buffered };

struct wait_entry {
  trpc_port* port;
  int fd;
  wait_kind kind;
};

void build_wait_list(std::vector<wait_entry>& list) {
  server_state& state = server_state_get();
  list.clear();
  if (signal_port) list.push_back({signal_port, signal_port->socket, wait_kind::raw});
  if (state.paused) return;
  if (state.listener && !front_door_accept_paused())
    list.push_back({state.listener, state.listener->socket, wait_kind::raw});
  std::vector<trpc_port*> unread, buffered, raw;
  front_door_add_to_wait_list(unread, buffered);
  sessions_add_to_wait_list(buffered);
  if (main_loop_hooks_get().add_raw_links) main_loop_hooks_get().add_raw_links(raw);
  for (trpc_port* p : unread) list.push_back({p, p->socket, wait_kind::unread});
  for (trpc_port* p : buffered)
    if (!p->lent) list.push_back({p, p->socket, wait_kind::buffered});
  for (trpc_port* p : raw)
    if (!p->lent) list.push_back({p, p->socket, wait_kind::raw});
}

// Runs the handler of a ready port: raw and unread ports at once; buffered ports read what
// has arrived and run their handler for each whole frame (or once when the peer has gone).
// Returns the handler's last result (1 = tables unchanged).
int serve_ready(const wait_entry& e, bool readable) {
  trpc_port* port = e.port;
  if (port->handler == nullptr || port->lent) return 1;
  if (e.kind != wait_kind::buffered) return readable ? port->handler(port) : 1;
  bool gone = false;
  if (readable) gone = trpc_port_read_available(port) < 0;
  int result = 1;
  while (result == 1 && !port->lent && (gone || trpc_port_frame_ready(port))) {
    result = port->handler(port);
    if (gone) break;
  }
  return result;
}

}  // namespace

void main_loop_run() {
  server_state& state = server_state_get();
  if (!workers_init()) {
    trpc_log("Unable to start the worker threads.");
    state.stop_flag = 1;
  }
  trpc_set_thread_wait_limit(kMainWaitLimitMilliseconds);
  {
    const int32_t timeout = server_config_get().client_timeout_seconds;
    workers_set_limits(trpc_limits{timeout, timeout * kUploadTimeouts});
  }
  if (state.listener) trpc_port_set_blocking(state.listener, false);
  capture_library_start();
  if (main_loop_hooks_get().starting) main_loop_hooks_get().starting();
  std::vector<wait_entry> before, after;
  std::vector<pollfd> fds;
  while (state.stop_flag == 0) {
    workers_collect();
    build_wait_list(before);
    fds.clear();
    fds.push_back(pollfd{workers_wake_fd(), POLLIN, 0});
    bool ready_now = false;
    for (const auto& e : before) {
      fds.push_back(pollfd{e.fd, POLLIN, 0});
      if (e.kind == wait_kind::buffered &&
          (trpc_port_frame_ready(e.port) || (e.port->ssl && e.port->ssl->pending() > 0)))
        ready_now = true;
    }
    server_lock_leave_main();
    int r = poll(fds.data(), fds.size(), ready_now ? 0 : kPassMilliseconds);
    int saved = errno;
    server_lock_enter_main();
    if (r < 0 && saved != EINTR) {
      trpc_log("poll failed (%s)", trpc_socket_error_text(saved));
      usleep(100000);
    }
    if (r > 0 && (fds[0].revents & POLLIN)) workers_collect();
    // Workers may have opened or closed connections while this thread waited: serve only the
    // ports that are still where they were, with the readiness poll saw for their socket.
    build_wait_list(after);
    for (const auto& e : after) {
      if (state.stop_flag != 0) break;
      bool readable = false;
      bool known = false;
      for (size_t i = 0; i < before.size(); i++) {
        if (before[i].port != e.port || before[i].fd != e.fd) continue;
        known = true;
        readable = r > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        break;
      }
      if (!known) continue;
      bool pending = e.kind == wait_kind::buffered &&
                     (trpc_port_frame_ready(e.port) || (e.port->ssl && e.port->ssl->pending() > 0));
      if (!readable && !pending) continue;
      if (e.port == state.listener) {
        front_door_accept(state.listener);
        continue;
      }
      if (serve_ready(e, readable || pending) != 1) break;
    }
    front_door_sweep();
    sessions_sweep();
    workers_watch(server_config_get().client_timeout_seconds);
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
  // Every connection lent to a worker is ended so its job returns at once.
  workers_shutdown(kShutdownWaitSeconds);
  front_door_close_all();
  capture_sessions_close_all();
  probe_sessions_close_all();
  if (main_loop_hooks_get().stopped) main_loop_hooks_get().stopped();
  if (state.throttle) write_throttle_destroy(std::move(state.throttle));
  state.write_throttle_ready = false;
  trpc_log_verbose("Capture server is exiting.");
  trpc_log_disable();
}

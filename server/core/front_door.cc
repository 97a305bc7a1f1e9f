// front_door.cc -- a new client connection from accept to its first commands: the wait for
// the client's first bytes, the handshake on a worker (immediate TLS, version exchange,
// encryption negotiation, authentication) and the first-command connections the main loop
// serves frame by frame.
#include "server/core/front_door.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "common/messaging/auth_file.h"
#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/tls/tls.h"

#include "server/core/config.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"

namespace {

constexpr int64_t kSecond = 1000000000;
// Connections accepted in one pass before the loop serves the others again.
constexpr int kAcceptsPerPass = 64;
// Pause of the listener at a connection or descriptor limit.
constexpr int64_t kAcceptPause = kSecond;

// Seconds a connection has for its whole handshake (from accept), for its first command
// after the handshake, and for any frame once its first byte arrived.
int client_timeout() { return server_config_get().client_timeout_seconds; }

enum class door_stage { waiting, handshake, admitted };

struct connection {
  trpc_port* port = nullptr;
  door_stage stage = door_stage::waiting;
  int64_t accepted = 0;        // ticks
  int64_t idle_deadline = 0;   // ticks; 0 = none (KEEP_ALIVE connections may idle)
  int64_t partial_since = 0;   // ticks when the buffered partial frame began; 0 = none
  char host[256] = "";
  char user[256] = "";
  bool keep_alive = false;
  bool close_send_only = false;
};

first_command_handler& command_handler() {
  static first_command_handler handler;
  return handler;
}

first_command_result dispatch(first_command_context& context, const char* command) {
  return command_handler() ? command_handler()(context, command) : first_command_result::close;
}

std::list<connection>& connections() {
  static std::list<connection> table;
  return table;
}

int64_t g_paused_until = 0;
bool g_pause_logged = false;
// A descriptor kept in reserve, so that the notice of the descriptor limit can still be
// written when the limit is reached (the log opens its file to write).
int g_spare_fd = -1;

void keep_spare() {
  if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::list<connection>::iterator find(trpc_port* port) {
  auto& table = connections();
  return std::find_if(table.begin(), table.end(), [port](const connection& c) { return c.port == port; });
}

void drop(std::list<connection>::iterator it, bool close_send_only = false) {
  trpc_port* port = it->port;
  connections().erase(it);
  if (close_send_only) trpc_port_close_send(port);
  else server_port_close(port);
}

// Runs the handshake on an accepted connection (on a worker). Returns true when the client
// may send its first command; on false close_send_only says how to close.
bool handshake(trpc_port* port, connection& c) {
  c.close_send_only = false;
  if (trpc_encryption_server_right_away(port) != 0) return false;
  if (trpc_version_exchange_server(port) != 1) return false;
  trpc_port_set_timeout(port, client_timeout());
  if (!trpc_encryption_server_setup(port)) {
    c.close_send_only = true;
    return false;
  }
  return trpc_authentication_receive(port, c.host, sizeof c.host, c.user, sizeof c.user) == 1;
}

int admitted_handler(trpc_port* port);

// The client of a waiting connection spoke: its handshake goes to a worker, within the
// deadline that began at accept.
int waiting_handler(trpc_port* port) {
  auto it = find(port);
  if (it == connections().end()) return 1;
  it->stage = door_stage::handshake;
  connection* c = &*it;  // list elements stay where they are
  const int64_t left = c->accepted + client_timeout() * kSecond - trpc_ticks();
  port->deadline.store(trpc_ticks() + std::max<int64_t>(left, 0));
  workers_lend(
      port, [port, c] { c->stage = handshake(port, *c) ? door_stage::admitted : door_stage::handshake; },
      [port](bool closed) {
        auto found = find(port);
        if (found == connections().end()) return;
        if (closed) {
          connections().erase(found);
          return;
        }
        port->deadline.store(0);
        if (found->stage != door_stage::admitted) {
          drop(found, found->close_send_only);
          return;
        }
        trpc_port_set_timeout(port, client_timeout());
        trpc_port_set_handler(port, admitted_handler);
        found->idle_deadline = trpc_ticks() + client_timeout() * kSecond;
      });
  return -1;
}

// The quick first commands that answer from the main loop with one short reply.
bool answers_inline(const char* command) {
  return std::strcmp(command, "KEEP_ALIVE") == 0 || std::strcmp(command, "DISCONNECT") == 0 ||
         std::strcmp(command, "LOCAL_TIME") == 0 || std::strcmp(command, "SERVER_INFO") == 0;
}

// Acts on a first command's result: true while the connection stays a first-command
// connection of the front door.
bool after_command(std::list<connection>::iterator it, first_command_result result) {
  switch (result) {
    case first_command_result::read_next:
      it->keep_alive = true;
      it->idle_deadline = 0;
      return true;
    case first_command_result::handed_off:
      connections().erase(it);  // the port belongs to a session now
      return false;
    case first_command_result::close:
      drop(it);
      return false;
  }
  return false;
}

// An admitted connection has a whole frame (or has gone): serves its first commands.
int admitted_handler(trpc_port* port) {
  auto it = find(port);
  if (it == connections().end()) return 1;
  while (trpc_port_frame_ready(port) || port->read_ahead.empty()) {
    if (!trpc_port_frame_ready(port) && trpc_port_is_alive(port)) return 1;
    char command[kFirstCommandCapacity];
    if (!trpc_string_receive_ok(port, command, sizeof command)) {
      drop(it);
      return -1;
    }
    it->partial_since = 0;
    if (answers_inline(command)) {
      first_command_context context{port, it->host, it->user, it->keep_alive};
      if (!after_command(it, dispatch(context, command))) return -1;
      continue;
    }
    // Everything else may wait on the client or move many bytes: a worker serves it.
    connection* c = &*it;
    auto text = std::make_shared<std::string>(command);
    auto result = std::make_shared<first_command_result>(first_command_result::close);
    workers_lend(
        port,
        [port, c, text, result] {
          first_command_context context{port, c->host, c->user, c->keep_alive};
          *result = dispatch(context, text->c_str());
        },
        [port, result](bool closed) {
          auto found = find(port);
          if (found == connections().end()) return;
          if (closed) {
            connections().erase(found);
            return;
          }
          if (after_command(found, *result) && trpc_port_frame_ready(port)) admitted_handler(port);
        });
    return -1;
  }
  return 1;
}

}  // namespace

void front_door_set_command_handler(first_command_handler handler) { command_handler() = std::move(handler); }

bool front_door_accept_paused() { return g_paused_until != 0 && trpc_ticks() < g_paused_until; }

void front_door_accept(trpc_port* listener) {
  if (listener == nullptr || front_door_accept_paused()) return;
  keep_spare();
  const size_t limit = static_cast<size_t>(std::max(server_config_get().max_connections, 1));
  for (int i = 0; i < kAcceptsPerPass; i++) {
    const char* why = nullptr;
    if (front_door_connection_count() + server_session_connection_count() >= limit) {
      why = "the connection limit";
    } else {
      int fd = accept4(listener->socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          why = "the descriptor limit";
        } else {
          trpc_log_verbose("Unable to accept connection: %s", trpc_socket_error_text(e));
          break;
        }
      } else {
        trpc_port* port = trpc_port_adopt_accepted(fd);
        if (port == nullptr) break;
        trpc_port_set_blocking(port, true);
        trpc_port_set_timeout(port, client_timeout());
        port->send_timeout = client_timeout();
        trpc_port_set_handler(port, waiting_handler);
        connection c;
        c.port = port;
        c.accepted = trpc_ticks();
        connections().push_back(c);
        g_pause_logged = false;
        continue;
      }
    }
    // At a limit: stop accepting for a moment and serve the connections already here.
    g_paused_until = trpc_ticks() + kAcceptPause;
    if (!g_pause_logged) {
      if (g_spare_fd >= 0) close(std::exchange(g_spare_fd, -1));
      trpc_log("Not accepting new connections for now: %s is reached (%zu client connections).", why,
               front_door_connection_count() + server_session_connection_count());
      keep_spare();
    }
    g_pause_logged = true;
    return;
  }
}

void front_door_add_to_wait_list(std::vector<trpc_port*>& unread, std::vector<trpc_port*>& buffered) {
  for (auto& c : connections()) {
    if (c.port->lent) continue;
    if (c.stage == door_stage::waiting) unread.push_back(c.port);
    else if (c.stage == door_stage::admitted) buffered.push_back(c.port);
  }
}

void front_door_sweep() {
  const int64_t now = trpc_ticks();
  auto& table = connections();
  for (auto it = table.begin(); it != table.end();) {
    auto next = std::next(it);
    connection& c = *it;
    if (!c.port->lent) {
      if (c.stage == door_stage::admitted && !c.port->read_ahead.empty() && c.partial_since == 0)
        c.partial_since = now;
      const char* why = nullptr;
      if (c.stage == door_stage::waiting && now - c.accepted > client_timeout() * kSecond)
        why = "sent nothing for its handshake";
      else if (c.stage == door_stage::admitted && c.idle_deadline != 0 && now > c.idle_deadline)
        why = "sent no first command";
      else if (c.partial_since != 0 && now - c.partial_since > client_timeout() * kSecond)
        why = "did not complete its frame";
      if (why != nullptr) {
        trpc_log_verbose("Closing a client connection that %s in %d seconds.", why, client_timeout());
        drop(it);
      }
    }
    it = next;
  }
}

void front_door_close_all() {
  auto& table = connections();
  while (!table.empty()) drop(table.begin());
}

size_t front_door_connection_count() { return connections().size(); }

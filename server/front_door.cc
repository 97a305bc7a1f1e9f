// front_door.cc -- a new client connection from accept to its first command: immediate TLS,
// version exchange, encryption negotiation, authentication, then the first-command loop.
#include "server/front_door.h"

#include <memory>

#include "common/auth_file.h"
#include "common/framing.h"
#include "common/rotating_log.h"
#include "common/tls.h"
#include "common/version.h"
#include "server/first_commands.h"
#include "server/main_loop.h"

namespace {

constexpr int kHandshakeTimeoutSeconds = 60;

// Runs the handshake on an accepted connection. Returns true when the client may send its
// first command; on false the caller closes the connection (its sending side only when
// close_send_only is set).
bool handshake(trpc_port* port, char* host, size_t host_size, char* user, size_t user_size,
               bool* close_send_only) {
  *close_send_only = false;
  if (trpc_encryption_server_right_away(port) != 0) return false;
  if (trpc_version_exchange_server(port) != 1) return false;
  // The exchange clears the time-out; a client that stalls later in its handshake or before
  // its first command would then hold the one serving thread for ever, so it stays bounded.
  trpc_port_set_timeout(port, kHandshakeTimeoutSeconds);
  if (!trpc_encryption_server_setup(port)) {
    *close_send_only = true;
    return false;
  }
  return trpc_authentication_receive(port, host, host_size, user, user_size) == 1;
}

}  // namespace

int front_door_handler(trpc_port* listener) {
  trpc_port* port = trpc_port_accept(listener);
  if (port == nullptr) {
    trpc_port_listen(listener);
    return 1;
  }
  trpc_port_set_blocking(port, true);
  trpc_port_set_timeout(port, kHandshakeTimeoutSeconds);

  char host[256] = "";
  char user[256] = "";
  bool close_send_only = false;
  bool handed_off = false;
  if (handshake(port, host, sizeof host, user, sizeof user, &close_send_only)) {
    first_command_context context{port, host, user, false};
    auto command = std::make_unique<char[]>(kFirstCommandCapacity);
    for (;;) {
      if (!trpc_string_receive_ok(port, command.get(), kFirstCommandCapacity)) break;
      first_command_result result = first_command_dispatch(context, command.get());
      if (result == first_command_result::read_next) continue;
      handed_off = result == first_command_result::handed_off;
      break;
    }
  }
  if (!handed_off) {
    if (close_send_only) trpc_port_close_send(port);
    else trpc_port_close(port);
  }
  if (server_state_get().listener != nullptr) trpc_port_listen(server_state_get().listener);
  // Sessions may have been opened or closed: the wait list is rebuilt.
  return -1;
}

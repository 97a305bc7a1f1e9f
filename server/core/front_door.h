// front_door.h -- new client connections from accept to their first commands. A connection
// waits (costing nothing but its descriptor) until its client speaks, then its handshake
// (immediate TLS when the first bytes are a ClientHello, version exchange, encryption
// negotiation, authentication) runs on a worker within one deadline; an admitted connection
// then waits on the main loop for whole first commands, which run there when they are quick
// and on a worker otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/messaging/port.h"

// Largest first command accepted (bytes with the NUL).
inline constexpr size_t kFirstCommandCapacity = 2048;

struct first_command_context {
  trpc_port* port;
  const char* host;  // the client's dotted-quad address
  const char* user;
  bool keep_alive;   // "KEEP_ALIVE" was seen
};

enum class first_command_result {
  read_next,    // read another command on this connection
  close,        // done: close the connection
  handed_off,   // the connection now belongs to a session (tables changed)
};

// Serves one first command of an admitted connection: the command table above the front door
// (server/commands/first_commands), set once before the main loop runs. Runs on the main loop
// for the quick commands and on a worker for the others. Without it every first command
// closes its connection.
using first_command_handler = std::function<first_command_result(first_command_context&, const char* command)>;
void front_door_set_command_handler(first_command_handler handler);

// Accepts what is waiting on the listener, unless the connection limit or the descriptor
// limit is reached: then accepting pauses for a moment (logged once per episode).
void front_door_accept(trpc_port* listener);
// True while accepting is paused.
bool front_door_accept_paused();

// Ports to wait on: connections not yet speaking (their readiness starts the handshake; the
// main loop must not read them) and admitted connections (read into their buffers; the
// handler runs on whole frames).
void front_door_add_to_wait_list(std::vector<trpc_port*>& unread, std::vector<trpc_port*>& buffered);

// Closes the connections whose time ran out. Main loop, once a pass.
void front_door_sweep();

// Closes every connection the front door holds (shutdown).
void front_door_close_all();

// Number of client connections the front door holds, lent ones included.
size_t front_door_connection_count();

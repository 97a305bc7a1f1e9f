// first_commands.h -- the table of commands a freshly authenticated connection may send.
#pragma once

#include <string>

#include "common/messaging/port.h"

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
  stopping,     // the server is stopping
};

// Serves one first command.
first_command_result first_command_dispatch(first_command_context& context, const char* command);

// "SERVER_INFO" text for a connection: the pending notice, or the system information.
std::string first_command_server_info(trpc_port* port);

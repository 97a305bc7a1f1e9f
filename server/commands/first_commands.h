// first_commands.h -- the table of commands a freshly authenticated connection may send.
#pragma once

#include <string>

#include "common/messaging/port.h"

#include "server/core/front_door.h"

// Serves one first command (the front door's command handler).
first_command_result first_command_dispatch(first_command_context& context, const char* command);

// "SERVER_INFO" text for a connection: the pending notice, or the system information.
std::string first_command_server_info(trpc_port* port);

// front_door.h -- the new-connection handler: accept, then the handshake in its fixed order
// (immediate TLS when the first bytes are a ClientHello, version exchange, encryption
// negotiation, authentication) and the first-command loop.
#pragma once

#include "common/port.h"

// Readiness handler of the listener. Returns 1 when the session tables are unchanged, -1
// when the connection became a session or the server is stopping.
int front_door_handler(trpc_port* listener);

// Largest first command accepted (bytes with the NUL).
inline constexpr size_t kFirstCommandCapacity = 2048;

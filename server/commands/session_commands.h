// session_commands.h -- a capture session's dialogue with its client: the opening answer on a
// freshly authenticated connection and the handler of every command the client sends after it.
#pragma once

#include "common/messaging/port.h"

// Opens a capture session on a freshly authenticated connection and answers
// "AGENT_AVAILABLE". Returns the session index, or -1 when the answer could not be sent
// (the connection is then still the caller's).
// A live session (on-demand only) answers "AGENT_AVAILABLE LIVE <token>" instead.
int capture_session_open(trpc_port* client, bool continuous, const char* host, const char* user, bool live = false);

// Readiness handler of a capture session's client link: 1 when the tables are unchanged,
// -1 after a connection was closed or handed off.
int session_handler(trpc_port* port);

// live_feed.h -- the live feed of an on-demand capture: a second connection of the console
// that receives the capture file's bytes (file header, then every whole record) as the agent
// writes them, ending with the file the console would otherwise fetch with ">>SENDFILE".
//
// Dialogue (a console that never asks for it sees none of it):
//   session connection:  ">>AGENT_STATUS_LIVE"  ->  "AGENT_AVAILABLE LIVE <token>", then the
//                        on-demand session dialogue exactly as after ">>AGENT_STATUS"
//   feed connection:     ">>LIVE_FEED <token>"  ->  "LIVE_FEED>>OK" (or "LIVE_FEED>>REFUSED
//                        <reason>" and the close), then one streamed transfer (total
//                        0xFFFFFFFF, acknowledged chunks, zero size) whose bytes are the
//                        capture file, then "LIVE_FEED>>END <bytes>" once the agent
//                        acknowledged the stop, or "LIVE_FEED>>FAILED <reason>".
#pragma once

#include <cstdint>
#include <string>

#include "common/messaging/port.h"

// How often a live agent writes out its file: kLiveFeedFlushMs (server/agents/agent_link.h).

// A new random session token (32 hex digits), or empty when no random bytes can be had.
std::string live_feed_token_new();

// Serves ">>LIVE_FEED <token>" on a worker for the authenticated user: streams the capture
// file of the live session that token names until the agent acknowledged the stop (or the
// session ends), then answers as described above. The caller closes the port afterwards.
void live_feed_command(trpc_port* port, const char* user, const char* token);

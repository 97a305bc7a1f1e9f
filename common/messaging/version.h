// version.h -- protocol version exchange, the version text, banners and usage text, and the
// release build queries exported by both programs.
#pragma once

#include "base/export.h"
#include "common/messaging/port.h"

inline constexpr int kTrpcProtocolVersion = 17;
inline constexpr int kTrpcCompatVersion = 12;
inline constexpr int kTrpcReleaseBuild = 7210;

// Sends "Version<version>" then "CompatVersion<compat>": 1 or 0.
int trpc_version_send(trpc_port* port, int version, int compat_version);
// Receives both messages and stores the peer version in the port: 1 or 0. live_peer (when
// given) becomes 3 for a peer announcing " ZEPLive", else 0.
int trpc_version_receive(trpc_port* port, int* version, int* compat_version, int* live_peer);
// The server side run on a new client: receive, clear the time-out, answer 17/12, clear the
// small-strings flag. 1 when the client's version is accepted (>= 12 and not 16).
int trpc_version_exchange_server(trpc_port* port);
// The peer side: send 17/12 and receive the server's versions. 1 or 0.
int trpc_version_exchange_client(trpc_port* port, int* server_version, int* server_compat);

// "No Payload Capture, Version 3.9 (Build 452)" (prefix only with no_payload).
const char* trpc_version_text(bool no_payload);

enum class trpc_program { server, agent };
// Banner (and the usage text when asked) on standard output; the logged form via trpc_log.
void trpc_banner_print(trpc_program program, bool no_payload, bool with_usage);
void trpc_banner_log(trpc_program program, bool no_payload);
// The banner line without its newline, as printed.
const char* trpc_banner_text(trpc_program program, bool no_payload);

TX_EXPORT int Rel_Build_Number_Get(void);
TX_EXPORT const char* Rel_Build_String_Get(void);

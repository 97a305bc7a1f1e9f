// probe.h -- probe sessions: a client's connection that starts the path probe with the
// client's arguments, relays the probe's messages back and sends the probe's output file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/port.h"

// Longest argument string a client may give; longer ones are refused.
inline constexpr size_t kProbeArgumentsMax = 511;

// Opens a probe session on a freshly authenticated connection and answers
// "PROBE_INITIATE>>AVAILABLE". Returns the session index, or -1 when the answer could not be
// sent (the record is freed and the connection is still the caller's).
int probe_session_open(trpc_port* client, const char* host, const char* user);

// The client's argument tokens: the text split at every '^', empty tokens dropped.
std::vector<std::string> probe_split_arguments(std::string_view text);

// The probe's argument vector after the program path: the tokens, then "-raw_dump" with the
// output file and "-ipc_port" with the local call-back port.
std::vector<std::string> probe_arguments(const std::vector<std::string>& tokens,
                                         const std::string& output_file, uint16_t callback_port);

// Readiness handler of a probe session's client link. Returns 1 when the tables are
// unchanged, -1 after the session was closed or a link joined it.
int probe_handler(trpc_port* port);

// Readiness handler of a probe link: passes one message of up to 512 characters to the
// client unchanged. Returns 1, or -1 when the session was closed (a failed receive or send).
int probe_link_handler(trpc_port* port);

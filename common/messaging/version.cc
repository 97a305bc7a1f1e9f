// version.cc -- protocol version exchange, version text, banners and usage text, and the
// exported release build queries.
#include "common/messaging/version.h"

#include <cstdio>
#include <cstring>

#include "common/messaging/framing.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

// The version text and both banners are built from these values; the release build queries below
// use kTrpcReleaseBuild instead, so the two build numbers are separate.
constexpr const char* kProductVersion = "3.9";
constexpr int kBuildNumber = 452;
constexpr const char* kPlatformName = "Linux";

// trpc_banner_print prints these lines, one per line, after the banner only when with_usage is
// set.
constexpr const char* kUsage[] = {
    "Usage: tx_capture_server [options]",
    "Options:",
    "  -auth_file <file>",
    "  -capture_agent_path <path>",
    "  -capture_temp_path <path>",
    "  -da_root_path <path>",
    "  -disable_cc_log",
    "  -dsa_path <path>",
    "  -dsa_host <name>  [default=localhost]",
    "  -dsa_host_port <port>",
    "  -help | -h",
    "  -log",
    "  -log_size_kb <log_size_kb>",
    "  -tcp_port <port>",
    "  -verbose_log",
    "  -version | -v",
};

// Any value other than server gives "Agent".
const char* program_name(trpc_program program) {
  return program == trpc_program::server ? "Server" : "Agent";
}

// Parses the decimal number after a keyword: conversion stops at the first non-digit.
int number_after(const char* text, size_t keyword_length) {
  // Digits are read until the first non-digit, so "Version17 ZEPLive" gives 17 and "Version" with
  // no digits gives 0; the loop also stops once the value passes one billion.
  long v = 0;
  for (const char* p = text + keyword_length; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > 1000000000L) break;
  }
  return static_cast<int>(v);
}

}  // namespace

int trpc_version_send(trpc_port* port, int version, int compat_version) {
  char text[64];
  trpc_snprintf(text, sizeof text, "%s%d", "Version", version);
  if (!trpc_string_send(port, text)) return 0;
  trpc_snprintf(text, sizeof text, "%s%d", "CompatVersion", compat_version);
  return trpc_string_send(port, text) ? 1 : 0;
}

int trpc_version_receive(trpc_port* port, int* version, int* compat_version, int* live_peer) {
  if (port == nullptr) return 0;
  // The stored peer version is reset before anything is read, so a failed exchange leaves 0 in the
  // port rather than a value from an earlier peer.
  port->peer_version = 0;
  char text[256];
  if (!trpc_string_receive_ok(port, text, sizeof text)) return 0;
  // Only the first seven characters are compared, so trailing text such as " ZEPLive" is allowed
  // after the number.
  if (std::strncmp(text, "Version", 7) != 0) {
    trpc_log_verbose("Unexpected buffer string (%s) expected (%s)", text, "Version");
    return 0;
  }
  int v = number_after(text, 7);
  port->peer_version = v;
  if (version) *version = v;
  // strstr searches the whole message, so the marker is found anywhere after the prefix; without
  // it live_peer is set to 0.
  if (live_peer) *live_peer = std::strstr(text, " ZEPLive") ? 3 : 0;
  if (!trpc_string_receive_ok(port, text, sizeof text)) return 0;
  if (std::strncmp(text, "CompatVersion", 13) != 0) {
    trpc_log_verbose("Unexpected buffer string (%s) expected (%s)", text, "CompatVersion");
    return 0;
  }
  // The version is already stored in the port and in *version at this point, even when this second
  // message fails.
  if (compat_version) *compat_version = number_after(text, 13);
  return 1;
}

int trpc_version_exchange_server(trpc_port* port) {
  int version = 0, compat = 0;
  if (!trpc_version_receive(port, &version, &compat, nullptr)) return 0;
  // The time-out is changed only after the client's versions have arrived.
  trpc_port_set_timeout(port, -1);
  if (!trpc_version_send(port, kTrpcProtocolVersion, kTrpcCompatVersion)) return 0;
  trpc_port_set_small_strings(port, false);
  // The answer goes out even to a rejected client. Client versions 12 to 15 and 17 or higher are
  // accepted; 11 or 16 gives 0.
  return version >= kTrpcCompatVersion && version != 16 ? 1 : 0;
}

int trpc_version_exchange_client(trpc_port* port, int* server_version, int* server_compat) {
  if (!trpc_version_send(port, kTrpcProtocolVersion, kTrpcCompatVersion)) return 0;
  // The server's versions are not checked here: 1 means both messages were received, and the
  // caller decides about compatibility.
  return trpc_version_receive(port, server_version, server_compat, nullptr);
}

const char* trpc_version_text(bool no_payload) {
  // Each thread has its own buffer, and each call overwrites it, so the returned pointer holds
  // only until the next call on the same thread.
  thread_local char text[128];
  trpc_snprintf(text, sizeof text, "%sVersion %s (Build %d)", no_payload ? "No Payload Capture, " : "",
                kProductVersion, kBuildNumber);
  return text;
}

const char* trpc_banner_text(trpc_program program, bool no_payload) {
  thread_local char text[256];
  // The comma after the program name appears only with no_payload, e.g. "Server, No Payload
  // Capture, Version 3.9 (Build 452) for Linux" in the middle of the line.
  trpc_snprintf(text, sizeof text, "TAVEX Capture %s%s %s for %s%s", program_name(program),
                no_payload ? "," : "", trpc_version_text(no_payload), kPlatformName, "");
  return text;
}

void trpc_banner_print(trpc_program program, bool no_payload, bool with_usage) {
  std::printf("%s\n", trpc_banner_text(program, no_payload));
  if (with_usage)
    for (const char* line : kUsage) std::printf("%s\n", line);
  // Flushing makes the banner appear at once even when standard output is buffered, e.g. piped.
  std::fflush(stdout);
}

void trpc_banner_log(trpc_program program, bool no_payload) {
  // Same fields as trpc_banner_text, but written to the log with a newline.
  trpc_log("TAVEX Capture %s%s %s for %s\n", program_name(program), no_payload ? "," : "",
           trpc_version_text(no_payload), kPlatformName);
}

int Rel_Build_Number_Get(void) { return kTrpcReleaseBuild; }

const char* Rel_Build_String_Get(void) {
  // The lambda runs once, when the static is first initialised, so the text ("7210 32-bit") is
  // formatted a single time; the empty string arguments add nothing.
  static const char* const text = [] {
    static char buffer[500];
    trpc_snprintf(buffer, sizeof buffer, "%d %s-bit%s%s%s%s%s%s%s", kTrpcReleaseBuild, "32", "",
                  "", "", "", "", "", "");
    return buffer;
  }();
  return text;
}

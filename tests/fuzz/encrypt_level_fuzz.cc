// encrypt_level_fuzz.cc -- libFuzzer target: arbitrary bytes as an encryption level message,
// both as text handed to the parser and as a framed string arriving on a connection.
// A recognised message must name a known kind and survive a format/parse round trip.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "common/messaging/port.h"
#include "common/tls/tls.h"

namespace {

const char* const kKeywords[] = {"InitMinEncryptLevel", "InitMaxEncryptLevel", "AcceptEncryptLevel",
                                 "DenyEncryptLevel"};

void check_text(const std::string& text) {
  int kind = -1;
  int level = 0;
  if (!trpc_encryption_level_parse(text.c_str(), &kind, &level)) {
    if (kind != -1) __builtin_trap();
    return;
  }
  if (kind < 0 || kind > 3) __builtin_trap();
  char again[64];
  std::snprintf(again, sizeof again, "%s%d", kKeywords[kind], level);
  int kind2 = -1;
  int level2 = 0;
  if (!trpc_encryption_level_parse(again, &kind2, &level2) || kind2 != kind || level2 != level)
    __builtin_trap();
}

// The same bytes as the body of a framed string (size field from the input) on a socket pair.
void check_wire(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  size_t n = size < 8192 ? size : 8192;
  if (n > 0 && write(fds[0], data, n) < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  close(fds[0]);  // the reader sees the end of the stream instead of waiting
  trpc_port* port = trpc_port_from_socket(fds[1], TRPC_ROLE_CONNECTED);
  if (port == nullptr) {
    close(fds[1]);
    return;
  }
  int kind = -1;
  int level = 0;
  if (trpc_port_encryption_level_receive(port, &kind, &level) == 1 && (kind < 0 || kind > 3))
    __builtin_trap();
  trpc_port_close(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What a 256-byte receive buffer can hold, cut at the first NUL like the received string.
  std::string text(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  text = text.c_str();
  check_text(text);
  trpc_ssl_right_away_hello(std::span<const uint8_t>(data, size));
  check_wire(data, size);
  return 0;
}

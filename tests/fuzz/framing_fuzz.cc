// framing_fuzz.cc -- feeds arbitrary bytes to the framed-string receiver through a real
// socket pair, at several capacities and peer versions, then to the version receiver.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/version.h"

namespace {

// Runs receive on a port whose peer wrote data and closed its side.
void receive_all(const uint8_t* data, size_t size, size_t capacity, int32_t peer_version) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(sv[1]);
  trpc_port* port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
  port->peer_version = peer_version;
  std::vector<char> buffer(capacity);
  for (int i = 0; i < 64; i++) {
    std::memset(buffer.data(), 0x5a, buffer.size());
    int code = trpc_string_receive(port, buffer.data(), buffer.size());
    if (code == TRPC_RECV_OK && std::memchr(buffer.data(), 0, buffer.size()) == nullptr) __builtin_trap();
    if (code != TRPC_RECV_OK) break;
  }
  trpc_port_close(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Socket buffers hold at least this much without a reader.
  if (size > 100000) return 0;
  receive_all(data, size, 2048, 17);
  receive_all(data, size, 256, 12);
  receive_all(data, size, 1, 0);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (send(sv[1], data, size, MSG_NOSIGNAL) < 0) {
  }
  close(sv[1]);
  trpc_port* port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
  int version = 0, compat = 0, live = 0;
  trpc_version_receive(port, &version, &compat, &live);
  trpc_port_close(port);
  return 0;
}

// stream_receive_fuzz.cc -- feeds arbitrary bytes, as a sender would write them, to the
// console's transfer receiver through a real socket pair: both framings, both chunk-size field
// widths, with and without a byte limit. What the sink is handed must agree with the result.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <thread>

#include "common/messaging/stream_receive.h"
#include "common/messaging/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Socket buffers hold at least this much without a reader.
  if (size < 1 || size > 100000) return 0;
  const uint8_t flags = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t sent = 1;
  while (sent < size) {
    ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The sender's side writes nothing more but reads every acknowledgement, so the receiver
  // never blocks on a full socket buffer.
  shutdown(sv[1], SHUT_WR);
  std::thread drain([fd = sv[1]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });

  trpc_port* port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
  port->peer_version = (flags & 1) ? 17 : 8;  // 4-byte or 2-byte chunk sizes
  trpc_stream_receive_options options;
  options.mode = (flags & 2) ? trpc_stream_mode::progress : trpc_stream_mode::plain;
  if (flags & 4) options.max_bytes = 1000;
  uint64_t handed = 0;
  const uint32_t capacity = trpc_transfer_chunk_capacity(port);
  auto sink = [&](std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity) __builtin_trap();
    handed += bytes.size();
    return !(flags & 8) || handed < 5000;  // sometimes the sink gives up
  };
  trpc_stream_receive_result r = trpc_stream_receive(port, sink, options);
  if (r.received > handed) __builtin_trap();
  if (handed > options.max_bytes + capacity) __builtin_trap();
  if (r.ok() && r.total != kTrpcStreamTotal && r.received != r.total) __builtin_trap();
  if (r.percent > 100) __builtin_trap();
  trpc_port_close(port);  // the drain sees the end of the acknowledgements
  drain.join();
  close(sv[1]);
  return 0;
}

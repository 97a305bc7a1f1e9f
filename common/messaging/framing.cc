// framing.cc -- framed strings: a 2-byte little-endian size, then the text and its NUL.
#include "common/messaging/framing.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"

namespace {

constexpr uint32_t kLargeLimit = 65535;
constexpr uint32_t kSmallLimit = 4095;

const char* ellipsis(uint32_t n) { return n > 513 ? "..." : ""; }

}  // namespace

uint32_t trpc_string_limit(const trpc_port* port) {
  if (port == nullptr) return kSmallLimit;
  if (port->peer_version == 0) return kLargeLimit;
  if (port->peer_version >= 17 && port->small_strings == 0) return kLargeLimit;
  return kSmallLimit;
}

int trpc_string_send(trpc_port* port, const char* string) {
  if (port == nullptr || string == nullptr) return 0;
  uint32_t limit = trpc_string_limit(port);
  uint32_t n = static_cast<uint32_t>(strnlen(string, limit)) + 1;
  if (n > limit) {
    trpc_log_verbose("Error writing to socket: string is unterminated");
    return 0;
  }
  uint8_t size[2];
  trpc_put_le(size, n, 2);
  // MSG_MORE lets the kernel put the size and the body into one segment.
  long r = trpc_send_all(port, size, 2, MSG_MORE);
  if (r != 2) {
    trpc_log_verbose(
        "Error writing combined data and data size for data [%s] (error = %ld), socket error (%s)",
        string, r, trpc_socket_error_text_last());
    return 0;
  }
  long sent = 0;
  while (sent < n) {
    long k = trpc_send_all(port, string + sent, n - sent, 0);
    if (k < 0) {
      trpc_log_verbose("Error writing data [%s]", string);
      return 0;
    }
    if (k == 0) {
      trpc_log_verbose("Error writing data [%s] -- connection dropped", string);
      return 0;
    }
    sent += k;
  }
  trpc_log("Sent>>[%d]: '%.512s'%s", port->socket, string, ellipsis(n));
  return 1;
}

int trpc_string_send_locked(trpc_port* port, const char* string) {
  if (port == nullptr) return 0;
  // The whole send, the wait for another sender included, runs outside any lock the thread
  // shares: it never holds the send lock while it waits to take a shared lock back, so a
  // thread that holds a shared lock (the main loop) may wait for the send lock in turn.
  trpc_blocking_section section;
  std::lock_guard<std::mutex> lock(port->send_lock);
  return trpc_string_send(port, string);
}

int trpc_string_receive(trpc_port* port, char* buffer, size_t capacity) {
  if (port == nullptr || buffer == nullptr) return TRPC_RECV_BAD_ARGS;
  // However slowly its bytes trickle in, one frame has the calling thread's frame limit.
  trpc_port_deadline_guard frame_deadline(port, trpc_thread_limits().frame_seconds);
  uint8_t size[2];
  long r = trpc_recv_exact(port, size, 2, 0);
  if (r < 0) {
    trpc_log_verbose("trpc size read: Problem reading data size");
    return TRPC_RECV_READ_ERROR;
  }
  if (r == 0) {
    trpc_log_verbose("Connection terminated by remote end");
    return TRPC_RECV_CLOSED;
  }
  if (r != 2) {
    trpc_log_verbose("Error receiving string size.");
    return TRPC_RECV_INCOMPLETE_SIZE;
  }
  uint32_t n = static_cast<uint32_t>(trpc_get_le(size, 2));
  if (n >= capacity) {
    trpc_log_verbose("Error reading data: data length (%u) is greater than space allocated (%u)",
                     n + 1, static_cast<unsigned>(capacity));
    return TRPC_RECV_TOO_LONG;
  }
  if (n == 0) {
    // Never produced by a sender of this system: refused without touching the buffer.
    trpc_log_verbose("trpc_string_receive [%d]: Unterminated string: %s", port->socket, "");
    return TRPC_RECV_UNTERMINATED;
  }
  long got = 0;
  while (got < n) {
    long k = trpc_recv_exact(port, buffer + got, n - got, 0);
    if (k < 0) {
      trpc_log_verbose("trpc data read: Problem reading data contents");
      return TRPC_RECV_READ_ERROR;
    }
    if (k == 0) {
      trpc_log_verbose("trpc data read: Connection has been torn down");
      return TRPC_RECV_CLOSED;
    }
    got += k;
  }
  if (buffer[n - 1] == '\0') {
    trpc_log("Rcvd<<[%d]: '%.512s'%s", port->socket, buffer, ellipsis(n));
    return TRPC_RECV_OK;
  }
  char copy[256];
  size_t keep = n - 1 < 255 ? n - 1 : 255;
  std::memcpy(copy, buffer, keep);
  copy[keep] = '\0';
  trpc_log_verbose("trpc_string_receive [%d]: Unterminated string: %s", port->socket, copy);
  buffer[0] = '\0';
  return TRPC_RECV_UNTERMINATED;
}

bool trpc_string_receive_ok(trpc_port* port, char* buffer, size_t capacity) {
  return trpc_string_receive(port, buffer, capacity) == TRPC_RECV_OK;
}

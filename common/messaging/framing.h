// framing.h -- the framed string of every conversation: a 2-byte little-endian size N, then
// N bytes of text including the terminating NUL. N is at most 65535 on large-string ports
// and 4095 otherwise (peer versions 1 to 16, or the small-strings flag).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/messaging/port.h"

enum trpc_receive_code : int {
  TRPC_RECV_BAD_ARGS = 0,
  TRPC_RECV_READ_ERROR = 1,  // also a time-out
  TRPC_RECV_CLOSED = 2,
  TRPC_RECV_INCOMPLETE_SIZE = 3,
  TRPC_RECV_TOO_LONG = 4,
  TRPC_RECV_UNTERMINATED = 5,
  TRPC_RECV_OK = 6,
};

// The largest N (string length + 1) the port accepts: 65535 or 4095.
uint32_t trpc_string_limit(const trpc_port* port);

// 1 on success, 0 on failure (also for a null port or string).
int trpc_string_send(trpc_port* port, const char* string);
// One of trpc_receive_code; the buffer holds the terminated string on TRPC_RECV_OK.
int trpc_string_receive(trpc_port* port, char* buffer, size_t capacity);
// True exactly when the receive code is TRPC_RECV_OK.
bool trpc_string_receive_ok(trpc_port* port, char* buffer, size_t capacity);
// trpc_string_send under the port's send lock, for ports shared between threads: every
// sender on such a port uses it, so that frames never interleave. A thread that serves
// under a shared lock steps out of it for the whole send.
int trpc_string_send_locked(trpc_port* port, const char* string);

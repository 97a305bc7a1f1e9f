// port.h -- the connection record and its socket plumbing: open, accept, close,
// blocking mode, receive time-outs, the readiness wait over many connections (poll),
// the liveness probe and raw sends and receives (through TLS when a session is set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct trpc_port;

// A TLS session bound to a port's socket. The TLS module provides the implementation, so
// this library (and the agent, which is built without TLS) needs no TLS code.
class trpc_secure_session {
 public:
  virtual ~trpc_secure_session() = default;
  // Like recv/send: bytes moved (> 0), 0 when the peer closed the session, -1 with errno
  // set on failure (EAGAIN when the call should be repeated).
  virtual long read(void* buffer, size_t length) = 0;
  virtual long write(const void* buffer, size_t length) = 0;
  // Bytes already decrypted and waiting to be read.
  virtual size_t pending() const = 0;
  // Sends the close notification.
  virtual void shutdown() = 0;
};

using trpc_port_handler = int (*)(trpc_port* port);

enum : uint32_t { TRPC_ROLE_LISTENING = 1, TRPC_ROLE_CONNECTED = 2 };

struct trpc_port {
  int socket = -1;
  trpc_port_handler handler = nullptr;  // called by trpc_port_wait when readable
  int32_t timeout = -1;                 // receive time-out in seconds; -1 = none
  std::unique_ptr<trpc_secure_session> ssl;
  int32_t encryption_level = 0;  // 0 plain; 1 or 2 when the session carries the traffic
  uintptr_t user_data = 0;
  int32_t peer_version = 0;  // 0 = no version exchange
  std::unique_ptr<std::string> error_text;
  uint32_t small_strings = 0;
  uint32_t role = 0;
  std::mutex send_lock;  // held by every thread that sends on the port for one whole message
};

// Library set-up, once per process: 0 on success, 1 on failure.
int trpc_init();

// Connects (non-empty host and non-zero port) or listens (otherwise) on TCP/IPv4: on every
// address for a given port number, on loopback only for port 0 (the call-back ports of local
// children). Returns the port or null; on failure a readable reason goes to error_text.
trpc_port* trpc_port_open(const char* host, uint16_t port_number, char* error_text,
                          size_t error_text_size);
// Accepts a connection on a listening port: the new port (role 2) or null.
trpc_port* trpc_port_accept(trpc_port* listening);
// Re-issues listen with the maximum backlog: 1 or 0.
int trpc_port_listen(trpc_port* port);
// Releases the TLS session, shuts the socket down (both ways / the send side only),
// closes it and frees the record. Null is ignored.
void trpc_port_close(trpc_port* port);
void trpc_port_close_send(trpc_port* port);

// Owns a port: closes it when it goes.
struct trpc_port_closer {
  void operator()(trpc_port* port) const { trpc_port_close(port); }
};
using trpc_port_owner = std::unique_ptr<trpc_port, trpc_port_closer>;
// Wraps an existing connected socket (tests, socketpair); the port owns the descriptor.
trpc_port* trpc_port_from_socket(int socket, uint32_t role);

// Local port number (0 after logging a failure).
uint16_t trpc_port_local_port(trpc_port* port);
// Local IPv4 address as dotted text (per-thread buffer).
const char* trpc_port_local_address(trpc_port* port);
// Peer IPv4 address in host byte order: 1, or 0 when it cannot be had.
int trpc_port_peer_address(trpc_port* port, uint32_t* address);

void trpc_port_set_timeout(trpc_port* port, int32_t seconds);
void trpc_port_set_handler(trpc_port* port, trpc_port_handler handler);
void trpc_port_set_user_data(trpc_port* port, uintptr_t data);
uintptr_t trpc_port_user_data(const trpc_port* port);
// Stores a copy of text (null clears); the old text is freed.
void trpc_port_set_error_text(trpc_port* port, const char* text);
const char* trpc_port_error_text(const trpc_port* port);
void trpc_port_set_small_strings(trpc_port* port, bool small);
// Blocking (true) or non-blocking (false) mode: 1 or 0.
int trpc_port_set_blocking(trpc_port* port, bool blocking);

// Sends all bytes: length, 0 when the connection closed during the send, -1 on error;
// a length below 1 returns 0.
long trpc_send_all(trpc_port* port, const void* bytes, long length, int flags);
// Receives exactly length bytes: length, 0 when the peer has gone, -1 on error or time-out.
long trpc_recv_exact(trpc_port* port, void* buffer, long length, int flags);
// One receive of up to length bytes after waiting at most the port's time-out; timed_out is
// set when the wait ended without data.
long trpc_recv_available_core(trpc_port* port, void* buffer, long length, int flags,
                              bool* timed_out);
// Peeks up to length bytes without consuming: bytes, 0 when closed, -1 on time-out/error.
long trpc_recv_peek(trpc_port* port, void* buffer, long length);
// 0 when the peer is gone, else 1; a null port gives 0.
int trpc_port_is_alive(trpc_port* port);
// Waits until one of the ports is readable (timeout in seconds, -1 = none) and calls the
// handler of each ready port in array order; a handler result other than 1 ends the scan.
// Returns the number of ready sockets, 0 on time-out, negative on error.
int trpc_port_wait(trpc_port** ports, int count, int timeout_seconds);

// Least-significant-byte-first integers of n bytes (n <= 8).
void trpc_put_le(uint8_t* bytes, uint64_t value, int n);
uint64_t trpc_get_le(const uint8_t* bytes, int n);

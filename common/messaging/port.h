// port.h -- the connection record and its socket plumbing: open, accept, close,
// blocking mode, receive time-outs, the readiness wait over many connections (poll),
// the liveness probe and raw sends and receives (through TLS when a session is set).
#pragma once

#include <atomic>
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
  // Bytes already read from the connection (or out of its TLS session) and not yet consumed:
  // a poll-driven owner reads what has arrived here and acts only on whole frames; every
  // receive takes these bytes first.
  std::string read_ahead;
  // Monotonic ticks (trpc_ticks) of the latest byte moved either way, and the absolute end of
  // the operation under way (0 = none). Read by a watchdog on another thread.
  std::atomic<int64_t> last_progress{0};
  std::atomic<int64_t> deadline{0};
  // Seconds a send may wait for room without any progress (-1 = no limit).
  int32_t send_timeout = -1;
  // Lent to a worker thread: the owner neither waits on it nor closes it until it returns;
  // a close requested meanwhile is left to the worker's return (close_when_returned).
  bool lent = false;
  bool close_when_returned = false;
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
// Wraps a socket just accepted (connection options set, role 2): the port, or null after
// closing the socket.
trpc_port* trpc_port_adopt_accepted(int socket);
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

// Receives what has already arrived without waiting and appends it to the port's read-ahead
// bytes (through TLS when a session carries the traffic). Returns the bytes added (0 when
// none were waiting), or -1 when the peer closed the connection or it failed.
long trpc_port_read_available(trpc_port* port);
// True when the read-ahead bytes hold a whole framed string (size field and text).
bool trpc_port_frame_ready(const trpc_port* port);

// Hooks run around every call that may block on a connection (poll, send, receive, TLS
// handshake steps). A multi-threaded program sets them once, before its threads start, to
// step out of a shared lock while a thread waits; both are null otherwise.
struct trpc_blocking_hooks {
  void (*enter)() = nullptr;
  void (*leave)() = nullptr;
};
void trpc_set_blocking_hooks(trpc_blocking_hooks hooks);
// Caps every wait of the calling thread on a connection at milliseconds (-1 = no cap): a
// thread that serves many connections sets it so that no one peer can hold it for long.
void trpc_set_thread_wait_limit(int milliseconds);
// Marks a stretch that may block: runs the enter hook now and the leave hook when it goes.
class trpc_blocking_section {
 public:
  trpc_blocking_section();
  ~trpc_blocking_section();
  trpc_blocking_section(const trpc_blocking_section&) = delete;
  trpc_blocking_section& operator=(const trpc_blocking_section&) = delete;
};

// Limits the calling thread puts on whole operations, in seconds (0 = none): one framed
// string, and one whole transfer received into a file. A thread that serves clients sets them.
struct trpc_limits {
  int32_t frame_seconds = 0;
  int32_t receive_file_seconds = 0;
};
trpc_limits& trpc_thread_limits();

// Sets (seconds > 0) or clears (seconds <= 0) an absolute deadline on the port's current
// operation; waits end at it and a watchdog may end the connection. Restores the previous
// deadline when it goes; a later deadline never extends an earlier one.
class trpc_port_deadline_guard {
 public:
  trpc_port_deadline_guard(trpc_port* port, int32_t seconds);
  ~trpc_port_deadline_guard();
  trpc_port_deadline_guard(const trpc_port_deadline_guard&) = delete;
  trpc_port_deadline_guard& operator=(const trpc_port_deadline_guard&) = delete;

 private:
  trpc_port* port_;
  int64_t saved_ = 0;
};

// Least-significant-byte-first integers of n bytes (n <= 8).
void trpc_put_le(uint8_t* bytes, uint64_t value, int n);
uint64_t trpc_get_le(const uint8_t* bytes, int n);

// The peer address of a connection as a dotted quad, or "an unknown address", for the
// operator's log.
std::string operator_peer_text(trpc_port* port);

// port.cc -- TCP/IPv4 connections: open, accept, close, time-outs, the poll() readiness wait
// and raw sends and receives that go through the TLS session when one carries the traffic.
#include "common/messaging/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"

namespace {

std::atomic<bool> library_started{false};

bool peer_gone_error(int e) {
  return e == ECONNRESET || e == ENETDOWN || e == ECONNABORTED || e == ENETRESET ||
         e == ENOTCONN || e == EHOSTDOWN || e == EHOSTUNREACH || e == EPIPE;
}

bool retry_error(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK; }

bool secured(const trpc_port* port) { return port->ssl && port->encryption_level >= 1; }

// Connected sockets keep the system's automatic buffer sizing, so that a transfer with many
// bytes in flight can fill a long, fast link in both directions.
void set_connected_options(int fd) {
  // Only Nagle's algorithm is switched off, so a small frame's size field and body leave at once
  // instead of waiting for an acknowledgement; buffer sizes are left alone on purpose.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void close_socket(int fd) {
  // A negative descriptor means there is nothing to close; the shutdown before close makes the
  // peer see the end of the stream even if the descriptor were shared.
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

trpc_port* new_port(int fd, uint32_t role) {
  // A nothrow allocation: on exhaustion the caller gets null and still owns the descriptor, so
  // each caller closes it itself. Fields other than socket and role keep the defaults of
  // trpc_port.
  auto* port = new (std::nothrow) trpc_port;
  if (port == nullptr) return nullptr;
  port->socket = fd;
  port->role = role;
  return port;
}

void write_error(char* buffer, size_t size, const std::string& text) {
  // A null buffer or zero size means the caller wants no reason text; trpc_snprintf bounds the
  // copy to size.
  if (buffer != nullptr && size > 0) trpc_snprintf(buffer, size, "%s", text.c_str());
}

// Process-wide and unsynchronized: written by trpc_set_blocking_hooks and read by every
// trpc_blocking_section on any thread.
trpc_blocking_hooks g_hooks;
// Per-thread cap in milliseconds set by trpc_set_thread_wait_limit; -1 means no cap.
thread_local int t_wait_limit_ms = -1;

// The tighter of two limits in milliseconds (-1 = none).
int tighter(int a, int b) {
  // A negative limit counts as none, so the other one wins: tighter(-1, 500) is 500, tighter(2000,
  // 500) is 500, tighter(-1, -1) is -1.
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// The longest a wait on port may last now: its own limit (timeout_ms, -1 = none), the port's
// deadline and this thread's wait limit, whichever ends first (-1 = no limit).
int wait_limit_ms(const trpc_port* port, int timeout_ms) {
  int limit = tighter(timeout_ms, t_wait_limit_ms);
  int64_t deadline = port != nullptr ? port->deadline.load(std::memory_order_relaxed) : 0;
  if (deadline != 0) {
    int64_t remaining = deadline - trpc_ticks();
    // Ticks are nanoseconds here, so the remainder is rounded up to whole milliseconds: 1.2 ms
    // left gives 2, never 0 while time remains. A passed deadline gives 0, which makes poll return
    // at once with a time-out.
    int left = remaining <= 0 ? 0 : static_cast<int>(std::min<int64_t>((remaining + 999999) / 1000000, INT32_MAX));
    limit = tighter(limit, left);
  }
  return limit;
}

// Waits until fd is ready for events, at most timeout_ms (-1 = no limit), restarting after
// signals with the remaining time. Returns poll's result: >0 ready, 0 time-out, <0 error.
int wait_fd(int fd, short events, int timeout_ms) {
  // The end is fixed once, before the loop, so a restart after a signal waits only for what is
  // left, not the whole time again; 0 marks no limit.
  int64_t deadline = timeout_ms < 0 ? 0 : trpc_ticks() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    pollfd p{fd, events, 0};
    int left = timeout_ms;
    if (timeout_ms >= 0) {
      int64_t remaining = deadline - trpc_ticks();
      left = remaining <= 0 ? 0 : static_cast<int>((remaining + 999999) / 1000000);
    }
    int r;
    {
      // The poll runs inside a blocking section so the hooks can release a shared lock for the
      // wait.
      trpc_blocking_section section;
      r = poll(&p, 1, left);
    }
    // Only EINTR restarts; any other error returns with errno still set for the caller to read.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// wait_fd on a port's socket within the port's limits (see wait_limit_ms).
int wait_port(trpc_port* port, short events, int timeout_ms) {
  return wait_fd(port->socket, events, wait_limit_ms(port, timeout_ms));
}

int timeout_ms_of(const trpc_port* port) {
  // Port time-outs are kept in seconds: 5 gives 5000 ms, any negative gives -1 (no limit) and 0
  // gives 0, a poll that does not wait.
  return port->timeout < 0 ? -1 : port->timeout * 1000;
}

// Read by a watchdog on another thread; a relaxed store suffices because only the timestamp itself
// is shared.
void note_progress(trpc_port* port) { port->last_progress.store(trpc_ticks(), std::memory_order_relaxed); }

// Moves up to length read-ahead bytes into buffer: the count moved (0 when none wait).
long take_read_ahead(trpc_port* port, void* buffer, long length, bool peek) {
  // A peek copies without erasing; otherwise the bytes are removed from the front, so buffered
  // frames are consumed in arrival order.
  if (port->read_ahead.empty() || length < 1) return 0;
  auto n = static_cast<long>(std::min<size_t>(port->read_ahead.size(), static_cast<size_t>(length)));
  std::memcpy(buffer, port->read_ahead.data(), static_cast<size_t>(n));
  if (!peek) port->read_ahead.erase(0, static_cast<size_t>(n));
  return n;
}

}  // namespace

int trpc_init() {
  bool expected = false;
  // The compare-exchange lets exactly one caller, across all threads, do the set-up.
  if (!library_started.compare_exchange_strong(expected, true)) return 0;
  // A dead peer must never kill the process: sends use MSG_NOSIGNAL, and TLS writes (which go
  // through write()) are covered by ignoring the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Later calls return 0 as well, so every caller may treat 0 as ready.
  return 0;
}

trpc_port* trpc_port_from_socket(int socket, uint32_t role) {
  // The new port takes over the descriptor; trpc_port_close on it closes the socket.
  if (trpc_init() != 0) return nullptr;
  return new_port(socket, role);
}

trpc_port* trpc_port_open(const char* host, uint16_t port_number, char* error_text,
                          size_t error_text_size) {
  if (trpc_init() != 0) {
    trpc_log_verbose("Unable to initialize TRPC library");
    return nullptr;
  }
  // A usable host and non-zero port number connect; anything else, an empty host included, opens a
  // listener.
  if (host != nullptr && host[0] != '\0' && port_number != 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_number);
    // Text is parsed as a dotted address only when it starts with a digit; a name, or a digit-led
    // text that does not parse, goes to the resolver.
    bool parsed = (host[0] >= '0' && host[0] <= '9') && inet_pton(AF_INET, host, &address.sin_addr) == 1;
    if (!parsed) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      // The hints restrict the lookup to IPv4 stream addresses, matching the sockaddr_in used
      // throughout.
      int rc = getaddrinfo(host, nullptr, &hints, &found);
      if (rc != 0 || found == nullptr) {
        if (rc == EAI_NONAME) {
          write_error(error_text, error_text_size, trpc_format("The host \"%s\" was not found.", host));
          trpc_log_verbose("no such host %s\n", host);
        } else if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == 0) {
          write_error(error_text, error_text_size,
                      trpc_format("No IP address found for host \"%s\".", host));
          trpc_log_verbose("no IP address for %s\n", host);
        } else {
          write_error(error_text, error_text_size,
                      trpc_format("Unknown error when attempting to resolve the address of \"%s\".", host));
          trpc_log_verbose("unknown error when attempting to resolve the address of %s\n", host);
        }
        if (found) freeaddrinfo(found);
        return nullptr;
      }
      // Only the first resolved address is tried.
      address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      freeaddrinfo(found);
    }
    // SOCK_CLOEXEC keeps the connection out of programs this process starts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::string reason = trpc_socket_error_text_last();
      write_error(error_text, error_text_size, "Unable to create new socket: " + reason);
      trpc_log_verbose("Unable to create new socket: %s", reason.c_str());
      return nullptr;
    }
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // Any connect failure gives the caller the same not-running text naming host and port; the
    // system's own reason goes only to the verbose log.
    if (rc != 0) {
      std::string reason = trpc_socket_error_text_last();
      write_error(error_text, error_text_size,
                  trpc_format("TAVEX Capture Agent is not running on \"%s\", port %hu.", host, port_number));
      trpc_log_verbose("Unable to establish connection: %s\n", reason.c_str());
      close_socket(fd);
      return nullptr;
    }
    set_connected_options(fd);
    trpc_port* port = new_port(fd, TRPC_ROLE_CONNECTED);
    // On allocation failure the socket is closed here and null is returned.
    if (port == nullptr) close_socket(fd);
    return port;
  }

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::string reason = trpc_socket_error_text_last();
    write_error(error_text, error_text_size, "Unable to create new socket: " + reason);
    trpc_log_verbose("Unable to create new socket: %s", reason.c_str());
    return nullptr;
  }
  // A restarted server must be able to listen again while old connections linger.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A listener on a chosen port serves the network; one on port 0 is a call-back port for a
  // local child (agent, probe), so it listens on loopback only: no other host can pose as it.
  address.sin_addr.s_addr = htonl(port_number == 0 ? INADDR_LOOPBACK : INADDR_ANY);
  address.sin_port = htons(port_number);
  // The caller's text uses errno from bind directly, before any logging call can change it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    write_error(error_text, error_text_size,
                std::string("Unable to bind to local address: ") + std::strerror(errno));
    trpc_log_verbose("Unable to bind to local address: %s", trpc_socket_error_text_last());
    close_socket(fd);
    return nullptr;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    write_error(error_text, error_text_size, std::string("Unable to listen: ") + std::strerror(errno));
    trpc_log_verbose("Passive connection setup failed: %s", trpc_socket_error_text_last());
    close_socket(fd);
    return nullptr;
  }
  // The listening role lets trpc_port_wait call this port's handler when a connection is waiting.
  trpc_port* port = new_port(fd, TRPC_ROLE_LISTENING);
  if (port == nullptr) {
    trpc_log_verbose("Internal error: unable to allocate memory");
    close_socket(fd);
  }
  return port;
}

trpc_port* trpc_port_accept(trpc_port* listening) {
  if (listening == nullptr) return nullptr;
  int fd;
  do {
    // accept4 sets close-on-exec atomically with the accept; interrupted accepts are restarted.
    fd = accept4(listening->socket, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    trpc_log_verbose("Unable to accept connection: %s", trpc_socket_error_text_last());
    return nullptr;
  }
  // Shares option setting and wrapping with sockets accepted by other code.
  return trpc_port_adopt_accepted(fd);
}

trpc_port* trpc_port_adopt_accepted(int fd) {
  if (fd < 0) return nullptr;
  set_connected_options(fd);
  trpc_port* port = new_port(fd, TRPC_ROLE_CONNECTED);
  if (port == nullptr) {
    trpc_log_verbose("Internal error: unable to allocate memory");
    close_socket(fd);
  }
  return port;
}

int trpc_port_listen(trpc_port* port) {
  if (port == nullptr) return 0;
  // Calls listen again on the port's already bound socket.
  if (listen(port->socket, SOMAXCONN) != 0) {
    trpc_log_verbose("Passive connection setup failed: %s", trpc_socket_error_text_last());
    return 0;
  }
  return 1;
}

namespace {

// how is SHUT_RDWR or SHUT_WR. The TLS session is shut down and destroyed first because its close
// notification is written to the socket, which must still be open; the record is freed last, so no
// other holder may use the pointer afterwards.
void close_port(trpc_port* port, int how) {
  if (port == nullptr) return;
  if (port->ssl) {
    // The close notification goes out only when there is room for it: a peer that stopped
    // reading cannot hold the closing thread.
    int flags = fcntl(port->socket, F_GETFL, 0);
    // The socket stays non-blocking; it is closed a few lines below anyway.
    if (flags >= 0) fcntl(port->socket, F_SETFL, flags | O_NONBLOCK);
    port->ssl->shutdown();
    port->ssl.reset();
  }
  // A port whose socket is -1 still has its session and record released.
  if (port->socket >= 0) {
    shutdown(port->socket, how);
    close(port->socket);
  }
  // Frees the record with its read-ahead bytes and error text.
  delete port;
}

}  // namespace

void trpc_port_close(trpc_port* port) { close_port(port, SHUT_RDWR); }

void trpc_port_close_send(trpc_port* port) { close_port(port, SHUT_WR); }

uint16_t trpc_port_local_port(trpc_port* port) {
  // Returns 0 when getsockname fails or the socket is not IPv4.
  if (port == nullptr) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(port->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    trpc_log_verbose("Unable to obtain local socket details: %s", trpc_socket_error_text_last());
    return 0;
  }
  return ntohs(address.sin_port);
}

const char* trpc_port_local_address(trpc_port* port) {
  // Thread-local buffer: the returned text lasts until the same thread calls again. On failure it
  // holds the error message instead of an address.
  thread_local char text[128];
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (port == nullptr ||
      getsockname(port->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    trpc_snprintf(text, sizeof text, "Unable to obtain local socket details: %s",
                  trpc_socket_error_text_last());
    trpc_log_verbose("%s", text);
    return text;
  }
  uint32_t a = ntohl(address.sin_addr.s_addr);
  trpc_snprintf(text, sizeof text, "%ld.%ld.%ld.%ld", long{(a >> 24) & 255}, long{(a >> 16) & 255},
                long{(a >> 8) & 255}, long{a & 255});
  return text;
}

int trpc_port_peer_address(trpc_port* port, uint32_t* address) {
  if (port == nullptr || address == nullptr) return 0;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // getpeername fails on a socket with no peer, such as a listener, which gives 0.
  if (getpeername(port->socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return 0;
  *address = ntohl(peer.sin_addr.s_addr);
  return 1;
}

void trpc_port_set_timeout(trpc_port* port, int32_t seconds) {
  // Stored as given; receives treat any negative value as no time-out (see timeout_ms_of).
  if (port) port->timeout = seconds;
}

void trpc_port_set_handler(trpc_port* port, trpc_port_handler handler) {
  if (port) port->handler = handler;
}

void trpc_port_set_user_data(trpc_port* port, uintptr_t data) {
  if (port) port->user_data = data;
}

uintptr_t trpc_port_user_data(const trpc_port* port) { return port ? port->user_data : 0; }

void trpc_port_set_error_text(trpc_port* port, const char* text) {
  if (port == nullptr) return;
  if (text == nullptr) port->error_text.reset();
  else port->error_text = std::make_unique<std::string>(text);
}

const char* trpc_port_error_text(const trpc_port* port) {
  return port && port->error_text ? port->error_text->c_str() : nullptr;
}

void trpc_port_set_small_strings(trpc_port* port, bool small) {
  if (port) port->small_strings = small ? 1 : 0;
}

int trpc_port_set_blocking(trpc_port* port, bool blocking) {
  if (port == nullptr) return 0;
  // Reads the status flags and writes them back with only O_NONBLOCK changed, so other flags
  // survive.
  int flags = fcntl(port->socket, F_GETFL, 0);
  if (flags < 0) return 0;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(port->socket, F_SETFL, flags) == 0 ? 1 : 0;
}

long trpc_send_all(trpc_port* port, const void* bytes, long length, int flags) {
  if (port == nullptr || bytes == nullptr || length < 1) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // send_timeout is in seconds; a negative value means a stalled send may wait without limit.
  const int stall_ms = port->send_timeout < 0 ? -1 : port->send_timeout * 1000;
  long sent = 0;
  while (sent < length) {
    long n;
    if (secured(port)) {
      // A TLS write on a blocking socket waits inside the library: wait for room first, so
      // that the wait stays within the port's limits.
      int limit = wait_limit_ms(port, stall_ms);
      // With no limit from any source (-1) the write goes straight to the session; otherwise a
      // poll time-out or error ends the send with -1.
      if (limit >= 0 && wait_port(port, POLLOUT, stall_ms) <= 0) return -1;
      trpc_blocking_section section;
      n = port->ssl->write(p + sent, static_cast<size_t>(length - sent));
    } else {
      // MSG_DONTWAIT keeps even a blocking socket from blocking inside send, so every wait for
      // room happens in poll under the port's limits; MSG_NOSIGNAL turns a broken pipe into EPIPE.
      n = send(port->socket, p + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      sent += n;
      // Progress is noted per chunk, so a watchdog sees a long send moving.
      note_progress(port);
      continue;
    }
    // A 0 result means the peer closed, and 0 is returned even when part of the data already went
    // out.
    if (n == 0) return 0;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // No room within the limits: a peer that stopped reading cannot hold the sender.
      if (wait_port(port, POLLOUT, stall_ms) <= 0) return -1;
      continue;
    }
    // An interrupted send is simply repeated.
    if (e == EINTR) continue;
    return -1;
  }
  return sent;
}

long trpc_recv_available_core(trpc_port* port, void* buffer, long length, int flags,
                              bool* timed_out) {
  // Cleared first so a caller never sees a stale time-out flag from an earlier call.
  if (timed_out) *timed_out = false;
  if (port == nullptr || buffer == nullptr || length < 1) return -1;
  // Buffered bytes are served first and without touching the socket; with MSG_PEEK they stay in
  // the buffer.
  if (long taken = take_read_ahead(port, buffer, length, (flags & MSG_PEEK) != 0); taken > 0) return taken;
  // Decrypted bytes already in the session are invisible to poll, so waiting on the socket could
  // stall although data is ready.
  bool pending = secured(port) && port->ssl->pending() > 0;
  int limit = wait_limit_ms(port, timeout_ms_of(port));
  // A limit of -1 skips the wait; the read below then blocks until data or closure on a blocking
  // socket.
  if (limit != -1 && !pending) {
    int r = wait_fd(port->socket, POLLIN, limit);
    if (r <= 0) {
      // Both a poll time-out and a poll error set timed_out and return -1.
      if (timed_out) *timed_out = true;
      if (r < 0) {
        int e = errno;
        trpc_log_verbose(
            "trpc_recv_available_core - select error : %d, errorno : %d, errorstring : %s", r, e,
            trpc_socket_error_text(e));
      }
      return -1;
    }
  }
  long n;
  {
    trpc_blocking_section section;
    // flags apply only to the plain recv; the TLS read ignores them.
    if (secured(port)) n = port->ssl->read(buffer, static_cast<size_t>(length));
    else n = recv(port->socket, buffer, static_cast<size_t>(length), flags);
  }
  if (n > 0) note_progress(port);
  return n;
}

long trpc_recv_exact(trpc_port* port, void* buffer, long length, int flags) {
  if (port == nullptr || buffer == nullptr || length <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  long got = 0;
  while (got < length) {
    bool timed_out = false;
    long n = trpc_recv_available_core(port, p + got, length - got, flags, &timed_out);
    // A time-out returns -1 at once, even after part of the buffer was filled; those bytes count
    // for nothing.
    if (timed_out) return n;
    if (n > 0) {
      got += n;
      continue;
    }
    // A closure returns 0 even mid-buffer: if one byte of a 2-byte size field arrived and the peer
    // then closed, the result is 0.
    if (n == 0) return 0;
    int e = errno;
    if (retry_error(e)) {
      // A non-blocking socket with nothing to read: wait for data instead of spinning.
      if (e != EINTR && wait_port(port, POLLIN, timeout_ms_of(port)) <= 0) return -1;
      continue;
    }
    // A vanished peer is reported like a clean closure, as 0.
    if (peer_gone_error(e)) return 0;
    return -1;
  }
  return got;
}

long trpc_recv_peek(trpc_port* port, void* buffer, long length) {
  if (port == nullptr || buffer == nullptr || length < 1) return -1;
  // Buffered bytes answer the peek and stay buffered.
  if (long taken = take_read_ahead(port, buffer, length, true); taken > 0) return taken;
  for (;;) {
    int limit = wait_limit_ms(port, timeout_ms_of(port));
    if (limit != -1) {
      int r = wait_fd(port->socket, POLLIN, limit);
      if (r <= 0) return -1;
    }
    long n;
    {
      trpc_blocking_section section;
      // The peek goes to the socket directly, not through a TLS session.
      n = recv(port->socket, buffer, static_cast<size_t>(length), MSG_PEEK);
    }
    // 0 means the peer closed; a positive count leaves the bytes in the socket.
    if (n >= 0) return n;
    if (retry_error(errno)) {
      if (limit == -1 && errno != EINTR && wait_fd(port->socket, POLLIN, -1) < 0) return -1;
      continue;
    }
    return -1;
  }
}

int trpc_port_is_alive(trpc_port* port) {
  if (port == nullptr) return 0;
  // Buffered bytes count as alive whatever the socket's state.
  if (!port->read_ahead.empty()) return 1;
  if (secured(port) && port->ssl->pending() > 0) return 1;
  uint8_t byte;
  // A one-byte non-blocking peek: it never consumes data and never waits.
  long n = recv(port->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 0;  // the peer closed its side
  // Any other error, EAGAIN included (nothing waiting yet), counts as alive.
  if (n < 0 && (peer_gone_error(errno) || errno == EBADF)) return 0;
  return 1;
}

int trpc_port_wait(trpc_port** ports, int count, int timeout_seconds) {
  if (ports == nullptr || count <= 0) return 0;
  // Ports that share one socket share one pollfd entry; slot maps each port index to its entry, -1
  // for a null port or closed socket.
  std::vector<pollfd> fds;
  std::vector<int> slot(static_cast<size_t>(count), -1);
  fds.reserve(static_cast<size_t>(count));
  bool any_pending = false;
  std::vector<bool> pending(static_cast<size_t>(count), false);
  for (int i = 0; i < count; i++) {
    trpc_port* port = ports[i];
    if (port == nullptr || port->socket < 0) continue;
    int found = -1;
    for (size_t j = 0; j < fds.size(); j++)
      if (fds[j].fd == port->socket) found = static_cast<int>(j);
    if (found < 0) {
      fds.push_back(pollfd{port->socket, POLLIN, 0});
      found = static_cast<int>(fds.size() - 1);
    }
    slot[static_cast<size_t>(i)] = found;
    // TLS bytes already decrypted are invisible to poll, so such ports are recorded as ready
    // beforehand.
    if (secured(port) && port->ssl->pending() > 0) pending[static_cast<size_t>(i)] = any_pending = true;
  }
  // With any pending port the poll does not wait, so decrypted data is never held up by a slow
  // socket.
  int timeout_ms = any_pending ? 0 : (timeout_seconds < 0 ? -1 : timeout_seconds * 1000);
  int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r < 0) {
    int e = errno;
    if (e != EINTR) trpc_log("select failed (%s)", trpc_socket_error_text(e));
    return r;
  }
  // The count adds pending ports whose socket showed no events: with one socket readable and
  // another port holding TLS bytes, poll gives 1 and ready becomes 2.
  int ready = r;
  if (any_pending) {
    for (int i = 0; i < count; i++)
      if (pending[static_cast<size_t>(i)] && slot[static_cast<size_t>(i)] >= 0 &&
          fds[static_cast<size_t>(slot[static_cast<size_t>(i)])].revents == 0)
        ready++;
  }
  if (ready <= 0) return 0;
  for (int i = 0; i < count; i++) {
    trpc_port* port = ports[i];
    int s = slot[static_cast<size_t>(i)];
    // Ports without a role or handler may count as ready yet are never called.
    if (port == nullptr || s < 0 || port->role == 0 || port->handler == nullptr) continue;
    bool is_ready = pending[static_cast<size_t>(i)] ||
                    (fds[static_cast<size_t>(s)].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    if (!is_ready) continue;
    // A handler that returns anything but 1, for instance after closing ports of this array, stops
    // the scan before later ports are touched.
    if (port->handler(port) != 1) break;
  }
  return ready;
}

long trpc_port_read_available(trpc_port* port) {
  if (port == nullptr || port->socket < 0) return -1;
  // A well-behaved peer never has more than a frame or two in flight. Once a whole largest
  // frame is here, the rest stays in the socket until the frames held are taken, so a peer
  // that sends faster than it is served is held back by the connection, not by memory.
  constexpr size_t kReadAheadMax = 2 * 65537;
  // Past the cap the call returns 0, the same as when nothing is waiting, and reads nothing.
  if (port->read_ahead.size() > kReadAheadMax) return 0;
  // Reads in non-blocking mode, so that a TLS record that is only partly here waits inside
  // the session instead of holding the caller.
  int flags = fcntl(port->socket, F_GETFL, 0);
  bool was_blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
  // Only a socket that was blocking is switched, and it is switched back after the loop.
  if (was_blocking) fcntl(port->socket, F_SETFL, flags | O_NONBLOCK);
  long added = 0;
  bool gone = false;
  char chunk[16384];
  for (;;) {
    long n;
    if (secured(port)) n = port->ssl->read(chunk, sizeof chunk);
    else n = recv(port->socket, chunk, sizeof chunk, 0);
    if (n > 0) {
      port->read_ahead.append(chunk, static_cast<size_t>(n));
      added += n;
      // The cap is checked after each chunk, so the buffer may pass it by up to one 16384-byte
      // chunk.
      if (port->read_ahead.size() > kReadAheadMax) break;
      continue;
    }
    if (n == 0) {
      gone = true;
      break;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the socket is drained; any other error counts as the connection gone.
    if (errno != EAGAIN && errno != EWOULDBLOCK) gone = true;
    break;
  }
  if (was_blocking) fcntl(port->socket, F_SETFL, flags);
  if (added > 0) note_progress(port);
  // A closure is reported only when this call added nothing: bytes that arrive together with the
  // close are returned first, and the next call gives -1.
  if (gone && added == 0) return -1;
  return added;
}

bool trpc_port_frame_ready(const trpc_port* port) {
  // Fewer than 2 bytes cannot hold the size field.
  if (port == nullptr || port->read_ahead.size() < 2) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(port->read_ahead.data());
  size_t n = trpc_get_le(p, 2);
  // The size field counts the text and its NUL: buffered bytes 05 00 followed by 5 more, 7 in all,
  // make a whole frame.
  return port->read_ahead.size() >= 2 + n;
}

void trpc_set_blocking_hooks(trpc_blocking_hooks hooks) { g_hooks = hooks; }

// The cap applies only to the calling thread's later waits.
void trpc_set_thread_wait_limit(int milliseconds) { t_wait_limit_ms = milliseconds; }

trpc_limits& trpc_thread_limits() {
  // Zero-initialized per thread, so a thread that never sets them has no limits.
  thread_local trpc_limits limits;
  return limits;
}

trpc_blocking_section::trpc_blocking_section() {
  if (g_hooks.enter) g_hooks.enter();
}

trpc_blocking_section::~trpc_blocking_section() {
  if (g_hooks.leave) g_hooks.leave();
}

trpc_port_deadline_guard::trpc_port_deadline_guard(trpc_port* port, int32_t seconds) : port_(port) {
  if (port_ == nullptr) return;
  // The current deadline is saved even when seconds <= 0; in that case the port's deadline stays
  // as it was and the destructor restores the same value.
  saved_ = port_->deadline.load();
  if (seconds <= 0) return;
  int64_t wanted = trpc_ticks() + int64_t{seconds} * 1000000000;
  // Only a tighter deadline replaces the current one: with 30 s left from an outer guard, an inner
  // 10 s guard takes over, while an inner 60 s guard leaves the 30 s in place.
  if (saved_ == 0 || wanted < saved_) port_->deadline.store(wanted);
}

trpc_port_deadline_guard::~trpc_port_deadline_guard() {
  // Restores the saved value unconditionally, so guards must be nested and released in reverse
  // order.
  if (port_ != nullptr) port_->deadline.store(saved_);
}

void trpc_put_le(uint8_t* bytes, uint64_t value, int n) {
  // Least significant byte first: 0x1234 with n = 2 gives the bytes 34 12.
  for (int i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t trpc_get_le(const uint8_t* bytes, int n) {
  uint64_t value = 0;
  // Walks from the last byte down so the first byte ends as the lowest: bytes 34 12 give 0x1234.
  for (int i = n - 1; i >= 0; i--) value = (value << 8) | bytes[i];
  return value;
}

std::string operator_peer_text(trpc_port* port) {
  uint32_t a = 0;
  // A null port or a failed peer lookup gives the fixed text instead of an address.
  if (port == nullptr || trpc_port_peer_address(port, &a) != 1) return "an unknown address";
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

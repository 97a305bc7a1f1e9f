// handshake_client.h -- the console's side of a connection to a capture server: connect,
// optional right-away TLS, version exchange, encryption negotiation at the offered levels,
// authentication; then commands and replies as framed strings. Used by the console program
// and by the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/messaging/port.h"

class trpc_encryption_state;

struct trpc_client_options {
  std::string host = "127.0.0.1";
  uint16_t port = 27401;
  std::string user;            // empty: the name of the user this process runs as
  int min_level = 0;           // the range offered in the negotiation
  int max_level = 2;
  bool right_away = false;     // start TLS before anything else (level 1)
  std::string cert_directory;  // holds "cert.pem" (chain and key) for level 2
  int timeout_seconds = 60;    // receive time-out during the handshake
  int version = 17;            // announced protocol and compatibility versions
  int compat_version = 12;
};

// An open, authenticated connection. Closing it closes the port.
class trpc_client {
 public:
  trpc_client(trpc_port* port, std::unique_ptr<trpc_encryption_state> state);
  ~trpc_client();
  trpc_client(const trpc_client&) = delete;
  trpc_client& operator=(const trpc_client&) = delete;

  trpc_port* port() const { return port_; }
  trpc_encryption_state* encryption_state() const { return state_.get(); }
  int level() const;
  int server_version() const { return server_version_; }
  void set_server_version(int v) { server_version_ = v; }
  // Sends one command: true when it went out.
  bool send(const std::string& text);
  // Receives one reply (up to capacity-1 characters); false on any failure.
  bool receive(std::string* text, size_t capacity = 65536);
  // Releases the port to the caller (the client no longer closes it).
  trpc_port* release();

 private:
  trpc_port* port_;
  std::unique_ptr<trpc_encryption_state> state_;
  int server_version_ = 0;
};

// Runs the whole handshake. On failure returns null and error holds a readable reason: the
// connection refusal text, ">>ENCRYPTERR ..." as the server sent it, the negotiation's reason,
// ">>AUTH_FAIL", or a note that the server closed the connection (as after a refused version).
std::unique_ptr<trpc_client> trpc_client_connect(const trpc_client_options& options,
                                                 std::string* error);

// The name of the user this process runs as (at most 255 characters), or "" when the system
// has none: the user a console names when it is given none.
std::string trpc_client_user_name();

// The client side of authentication with a given user name: 1 when the server answered
// ">>AUTH_SUCCESS", else 0 (reply holds what came back, empty when nothing did).
int trpc_client_authenticate(trpc_port* port, const std::string& user, std::string* reply);

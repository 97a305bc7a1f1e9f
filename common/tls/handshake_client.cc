// handshake_client.cc -- connect to a capture server and run the whole opening dialogue as a
// console does: right-away TLS (optional), versions, encryption, authentication.
#include "common/tls/handshake_client.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/text.h"
#include "common/tls/tls.h"

namespace {

// Stores text only when the caller gave an error slot and always returns false, so each failure
// path reports and then returns null.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

// Looks up the effective user id; the name is cut to 255 characters, and a missing entry or name
// gives "".
std::string trpc_client_user_name() {
  passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_name ? std::string(entry->pw_name).substr(0, 255) : std::string();
}

// The client takes the port and closes it in its destructor, so every early return in
// trpc_client_connect closes the connection.
trpc_client::trpc_client(trpc_port* port, std::unique_ptr<trpc_encryption_state> state)
    : port_(port), state_(std::move(state)) {}

trpc_client::~trpc_client() { trpc_port_close(port_); }

int trpc_client::level() const { return port_ ? port_->encryption_level : 0; }

bool trpc_client::send(const std::string& text) { return trpc_string_send(port_, text.c_str()) == 1; }

// The reply is copied up to its first NUL; a longer one cannot exceed capacity-1 characters.
bool trpc_client::receive(std::string* text, size_t capacity) {
  std::vector<char> buffer(capacity);
  if (!trpc_string_receive_ok(port_, buffer.data(), buffer.size())) return false;
  if (text) *text = buffer.data();
  return true;
}

trpc_port* trpc_client::release() {
  trpc_port* p = port_;
  port_ = nullptr;
  return p;
}

// The keyword and the user name go out as two separate framed strings; only an exact
// ">>AUTH_SUCCESS" reply counts as success.
int trpc_client_authenticate(trpc_port* port, const std::string& user, std::string* reply) {
  if (reply) reply->clear();
  if (!trpc_string_send(port, "AUTH>>")) return 0;
  if (!trpc_string_send(port, user.c_str())) return 0;
  char status[128];
  if (!trpc_string_receive_ok(port, status, sizeof status)) return 0;
  if (reply) *reply = status;
  return std::string(status) == ">>AUTH_SUCCESS" ? 1 : 0;
}

std::unique_ptr<trpc_client> trpc_client_connect(const trpc_client_options& o, std::string* error) {
  char reason[512] = "";
  trpc_port* raw = trpc_port_open(o.host.c_str(), o.port, reason, sizeof reason);
  if (raw == nullptr) {
    fail(error, reason[0] ? reason : "Unable to connect.");
    return nullptr;
  }
  auto state = std::make_unique<trpc_encryption_state>();
  auto client = std::make_unique<trpc_client>(raw, std::move(state));
  trpc_port* port = client->port();
  // This receive time-out bounds every step of the handshake until it is replaced at the end.
  trpc_port_set_timeout(port, o.timeout_seconds);

  // The console's own range: a context for level 1 always, level 2 when "cert.pem" (and
  // "ca.pem") are in the certificate directory. Entropy comes from the system here.
  std::string directory = o.cert_directory.empty() ? std::string("/nonexistent/") : o.cert_directory;
  trpc_encryption_state* st = client->encryption_state();
  // With ALLOW_BOTH the minimum starts at 0; set_offer then overrides both levels with the
  // options, clamped to 0..2.
  trpc_encryption_init(directory.c_str(), 1, true, nullptr,
                       TRPC_SECURITY_ALLOW_BOTH | TRPC_SECURITY_NO_RAND_FILES, st);
  trpc_encryption_set_offer(o.min_level, o.max_level, st);

  if (o.right_away) {
    // Right-away TLS must finish before the version exchange, since the server looks for a
    // ClientHello among the first bytes.
    if (trpc_ssl_right_away_connect(port, reason, sizeof reason, st) != 0) {
      fail(error, reason[0] ? reason : "Right-away TLS failed.");
      return nullptr;
    }
  }
  int server_version = 0, server_compat = 0;
  if (!trpc_version_send(port, o.version, o.compat_version) ||
      !trpc_version_receive(port, &server_version, &server_compat, nullptr)) {
    fail(error, "The server closed the connection during the version exchange.");
    return nullptr;
  }
  client->set_server_version(server_version);

  char answer[512];
  if (!trpc_string_receive_ok(port, answer, sizeof answer)) {
    fail(error, "The server closed the connection after the version exchange.");
    return nullptr;
  }
  // Any other answer, such as ">>ENCRYPTERR" with its text, becomes the error as the server sent
  // it.
  if (std::string(answer) != ">>ENCRYPTNOERR") {
    fail(error, answer);
    return nullptr;
  }
  // The client runs the accepting side of the level dialogue: it sends its own minimum and maximum
  // and checks the server's choice against them.
  if (trpc_encryption_accept(port, reason, sizeof reason, 3, o.timeout_seconds, st) != 0) {
    // The server's refusal, when it sent one, follows in plain text.
    char refusal[512];
    // The wait for a refusal is cut to 2 seconds.
    trpc_port_set_timeout(port, 2);
    if (trpc_string_receive_ok(port, refusal, sizeof refusal) &&
        std::string(refusal).rfind(">>ENCRYPTERR", 0) == 0)
      fail(error, std::string(reason) + " " + refusal);
    else
      fail(error, reason[0] ? reason : "Encryption negotiation failed.");
    return nullptr;
  }
  std::string reply;
  // An empty user option falls back to the name of the user this process runs as.
  if (trpc_client_authenticate(port, o.user.empty() ? trpc_client_user_name() : o.user, &reply) != 1) {
    fail(error, reply.empty() ? "The server closed the connection during authentication." : reply);
    return nullptr;
  }
  trpc_port_set_timeout(port, -1);
  return client;
}

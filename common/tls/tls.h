// tls.h -- encryption of console connections: the levels a side offers (from its certificate
// files and security setting), the entropy files, the level dialogue in both roles, right-away
// TLS, and the TLS session that carries a port's traffic once a level of 1 or 2 is agreed.
// Only the server and the console link this module; the agent carries no TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/messaging/port.h"

// Levels: 0 plain framed strings, 1 TLS with anonymous Diffie-Hellman, 2 TLS with DSS
// certificates (the capture server verifies the peer against "ca.pem").
//
// Results of the set-up, negotiation and entropy functions (0 is success everywhere).
enum trpc_encryption_code : int {
  TRPC_ENCRYPT_OK = 0,
  TRPC_ENCRYPT_NO_CONTEXT = 1,      // a TLS context could not be created
  TRPC_ENCRYPT_NO_LEVEL = 2,        // no usable level, or a certificate file failed to load
  TRPC_ENCRYPT_MAX_BELOW_MIN = 3,   // the maximum is below the requested minimum (lowered to it)
  TRPC_ENCRYPT_NO_DIRECTORY = 4,    // no certificate directory given
  TRPC_ENCRYPT_DIALOGUE = 5,        // a level message could not be sent or received
  TRPC_ENCRYPT_ACCEPT_FAILED = 6,   // the TLS server handshake failed
  TRPC_ENCRYPT_CONNECT_FAILED = 7,  // the TLS client handshake failed
  TRPC_ENCRYPT_INVALID_LEVEL = 8,   // the peer named a level it should not have (or too low a
                                    // maximum for right-away TLS)
  TRPC_ENCRYPT_UNEXPECTED = 9,      // a level message of the wrong kind
  TRPC_ENCRYPT_PEER_DECREASE = 10,  // the peer must lower its minimum
  TRPC_ENCRYPT_PEER_INCREASE = 11,  // the peer must raise its maximum
  TRPC_ENCRYPT_FILE_TIME = 12,      // a file's modification time could not be read
  TRPC_ENCRYPT_VERIFY_FAILED = 13,  // handshake failed on the peer's certificate; the port's
                                    // error text holds the verification text
  TRPC_ENCRYPT_RAND_READ = 14,      // an entropy file could not be read
  TRPC_ENCRYPT_RAND_WRITE = 15,     // an entropy file could not be written (it was deleted)
  TRPC_ENCRYPT_RAND_ENTROPY = 16,   // the random generator is not seeded
  TRPC_ENCRYPT_NO_RIGHT_AWAY = 17,  // right-away TLS is not available
};

// Security setting bits: 0 after "-deny_insecure", DENY_SECURE after "-deny_secure",
// ALLOW_BOTH after "-allow_both" (both bits together count as ALLOW_BOTH); NO_RAND_FILES skips
// seeding the generator from the entropy files.
enum : int {
  TRPC_SECURITY_DENY_INSECURE = 0,
  TRPC_SECURITY_DENY_SECURE = 1,
  TRPC_SECURITY_ALLOW_BOTH = 2,
  TRPC_SECURITY_NO_RAND_FILES = 4,
};

// Kinds of level message ("%s%d": the keyword directly followed by the decimal level).
enum trpc_encryption_level_kind : int {
  TRPC_LEVEL_INIT_MIN = 0,  // "InitMinEncryptLevel"
  TRPC_LEVEL_INIT_MAX = 1,  // "InitMaxEncryptLevel"
  TRPC_LEVEL_ACCEPT = 2,    // "AcceptEncryptLevel"
  TRPC_LEVEL_DENY = 3,      // "DenyEncryptLevel"
};

// Supplies the pass phrase of an encrypted private key: writes it into buffer (size bytes) and
// returns its length; 0 or less refuses. Without a provider every request is refused with
// "Unable to process encrypted data.  Please use unencrypted data instead." in the log.
using trpc_pass_phrase_provider = int (*)(char* buffer, int size);

// The encryption configuration of one side: contexts, level range, recorded file times and
// entropy files. A process has one, used whenever a function's state argument is null; a
// program (or a test) that plays both sides in one process gives the other side its own.
// One state is used by one thread at a time.
class trpc_encryption_state {
 public:
  trpc_encryption_state();
  ~trpc_encryption_state();
  trpc_encryption_state(const trpc_encryption_state&) = delete;
  trpc_encryption_state& operator=(const trpc_encryption_state&) = delete;
  struct impl;
  impl& internals() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// ---- Set-up and refresh ------------------------------------------------------------------

// (Re)builds the contexts from the files in directory ("ca.pem", and with own_certificate also
// "cert.pem" holding the chain and an unencrypted key). The first call also sets up OpenSSL and
// seeds the generator from "rand_man"/"rand_auto" (unless TRPC_SECURITY_NO_RAND_FILES).
// The capture server passes its configuration directory, requested_min 1, own_certificate false.
// Returns a trpc_encryption_code: 0, 1, 2, 3, 4 or 12.
int trpc_encryption_init(const char* directory, int requested_min, bool own_certificate,
                         trpc_pass_phrase_provider provider, int security,
                         trpc_encryption_state* state = nullptr);

// Keeps the entropy files ("rand_man", "rand_auto") in directory instead of the certificate
// directory; takes effect at the first trpc_encryption_init. Null or empty: the certificate
// directory.
void trpc_encryption_set_rand_directory(const char* directory,
                                        trpc_encryption_state* state = nullptr);

// Sets changed when "ca.pem" (and with check_own_certificate "cert.pem") appeared with a
// modification time other than the recorded one, or disappeared while the maximum level is 2.
// Returns 0, or 12 after logging a file whose status cannot be read.
int trpc_encryption_files_changed(const char* directory, bool check_own_certificate, bool* changed,
                                  trpc_encryption_state* state = nullptr);

int trpc_encryption_min_level(trpc_encryption_state* state = nullptr);
int trpc_encryption_max_level(trpc_encryption_state* state = nullptr);
// Sets the range a console offers in the negotiation (each clamped to 0..2), whatever its
// files would allow: a console may ask for a level it cannot carry, and is refused.
void trpc_encryption_set_offer(int min_level, int max_level, trpc_encryption_state* state = nullptr);

// Reloads "rand_man" when it changed, mixes in the tick difference since the last refresh and
// rewrites "rand_man" (when in use) or "rand_auto". Returns 0, 14, 15 or 16 (logged).
int trpc_rand_refresh(trpc_encryption_state* state = nullptr);
// 0 when the random generator is seeded, else 16.
int trpc_rand_status();

// ---- The level dialogue ------------------------------------------------------------------

// Sends one level message: 1, or 0 after logging "Unable to send the encryption level".
int trpc_port_encryption_level_send(trpc_port* port, int kind, int level);
// Receives one level message (at most 255 characters): 1, or 0 after logging.
int trpc_port_encryption_level_receive(trpc_port* port, int* kind, int* level);
// Recognises a level message by its keyword prefix; the rest converts like a decimal number
// (no digits give 0, out-of-range values saturate). Returns false for any other text. No log.
bool trpc_encryption_level_parse(const char* text, int* kind, int* level);

// The capture server's side (the responder; TLS client of the handshake). Receives the peer's
// range, answers with a level or a refusal and, for levels 1 and 2, runs the handshake. Returns
// 0 when the port is ready at its level, else 5, 7, 9, 10, 11 or 13.
int trpc_encryption_connect(trpc_port* port, trpc_encryption_state* state = nullptr);

// The console's side (the initiator; TLS server of the handshake, presenting "cert.pem" at
// level 2). Offers this side's range and runs the handshake with up to attempts tries of
// timeout_seconds each (0 or less: no limit). Returns 0, 5, 6, 8, 9, 10 or 11; reason (when
// given) receives a readable text for every failure.
int trpc_encryption_accept(trpc_port* port, char* reason, size_t reason_size, int attempts,
                           int timeout_seconds, trpc_encryption_state* state = nullptr);

// ---- Right-away TLS ----------------------------------------------------------------------

// True when the first six bytes of a connection are a TLS ClientHello record of SSL 3.0 or
// TLS 1.0 framing (22, 3, 0|1, x, x, 1). Fewer than six bytes: false.
bool trpc_ssl_right_away_hello(std::span<const uint8_t> bytes);

// Peeks at the first bytes of the connection (waiting for up to six while they could still be a
// ClientHello, at most the port's time-out, 10 seconds when it has none) and sets detected.
// Returns 0, or -1 after logging "Failed to receive data " when nothing arrived.
int trpc_ssl_right_away_detect(trpc_port* port, bool* detected);

// Server side of right-away TLS (TLS server, anonymous DH): 0 with the port at level 1,
// 6 when the handshake failed, 17 when this side has no right-away context.
int trpc_ssl_right_away_accept(trpc_port* port, trpc_encryption_state* state = nullptr);

// Console side of right-away TLS (TLS client): 0 with the port at level 1, 7 when the handshake
// failed, 17 when this side has no right-away context or the peer closed the connection without
// answering. reason (when given) receives a readable text.
int trpc_ssl_right_away_connect(trpc_port* port, char* reason, size_t reason_size,
                                trpc_encryption_state* state = nullptr);

// ---- The capture server's session set-up -------------------------------------------------

// First step for every accepted client (before the version exchange): when the client opened
// with a TLS ClientHello, refreshes entropy, re-initialises when "ca.pem" changed or the last
// initialisation failed, and accepts the right-away session. Returns 0 when the session goes on
// (at level 1 or still plain); otherwise the connection must be closed: -1 nothing received,
// 6 handshake failed, 8 maximum level below 1, 12 file status unreadable, 16 not seeded,
// 17 no right-away context.
int trpc_encryption_server_right_away(trpc_port* port, trpc_encryption_state* state = nullptr);

// The encryption set-up after the version exchange: refreshes entropy, re-initialises when the
// certificate files changed or the last initialisation failed, answers ">>ENCRYPTNOERR" and runs
// trpc_encryption_connect, or answers the matching ">>ENCRYPTERR ..." text. Returns true only
// when the session may go on to authentication.
bool trpc_encryption_server_setup(trpc_port* port, trpc_encryption_state* state = nullptr);

// Name of an SSL_get_error code ("SSL_ERROR_WANT_READ", ...; "Unknown" for others).
const char* trpc_ssl_error_name(int code);

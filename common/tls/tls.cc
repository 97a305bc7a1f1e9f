// tls.cc -- TLS contexts and levels, entropy files, the level dialogue (responder and
// initiator), right-away TLS, the capture server's session set-up, and the TLS session that
// carries a port's traffic. The only file of the library that talks to OpenSSL.
#include "common/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/operator_log.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"

namespace {

// ":@SECLEVEL=0" keeps the anonymous and DSS suites (and 1024-bit DH) usable on OpenSSL 3.
constexpr const char* kAnonCiphers = "ADH-AES256-SHA:@SECLEVEL=0";
constexpr const char* kDssCiphers = "DHE-DSS-AES256-SHA:@SECLEVEL=0";
constexpr const char* kContextCiphers = "ADH-AES256-SHA:DHE-DSS-AES256-SHA:@SECLEVEL=0";

constexpr const char* kPassPhraseRefused =
    "Unable to process encrypted data.  Please use unencrypted data instead.";

constexpr const char* kLevelKeywords[] = {"InitMinEncryptLevel", "InitMaxEncryptLevel",
                                          "AcceptEncryptLevel", "DenyEncryptLevel"};
constexpr size_t kLevelMessageCapacity = 256;

constexpr int kPassPhraseAttempts = 3;
constexpr long kRandFileMax = 1 << 20;     // bytes taken from an entropy file at most
constexpr int kRightAwayDefaultWait = 10;  // seconds for the rest of a ClientHello prefix
constexpr int kShutdownDefaultWait = 10;   // seconds for the peer's close notification

// Diffie-Hellman group, 1024 bits, generator 5. OpenSSL 3 refuses 512-bit groups at every
// security level, so a request for 512 bits is served with this group too.
constexpr char kDh1024Pem[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIGHAoGBAMPTtKm06r0q66X74mSTq+mqKD41UxC5jYNafZ2GjWUMQBrpFr6u2n4+\n"
    "OobgFu/n8/pkdWPvL1eiUf8KXXvRXVlupv2Wxl3NQcgeXtQJA5D0OmH++/AFURyN\n"
    "3CY57GvJ49g0Ef189vaT0yik0FDG+sSJjHrBRcMyl/0RF6G2yGv/AgEF\n"
    "-----END DH PARAMETERS-----\n";

// Last-resort seed when no entropy file could be read and the generator is not yet seeded.
constexpr char kStaticSeed[] =
    "The capture server keeps this fixed text only as a last resort for seeding its random "
    "generator when neither an administrator's entropy file nor a saved one is available; "
    "every session then adds fresh timing differences and rewrites the saved file, so "
    "later restarts skip it.";
static_assert(sizeof kStaticSeed == 276, "the built-in seed is 275 characters");

struct Ctx_Free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct Ssl_Free {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct Bio_Free {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Ctx_Ptr = std::unique_ptr<SSL_CTX, Ctx_Free>;
using Ssl_Ptr = std::unique_ptr<SSL, Ssl_Free>;
using Bio_Ptr = std::unique_ptr<BIO, Bio_Free>;

// A recorded modification time; unknown until a file was seen.
struct File_Time {
  bool known = false;
  timespec time{};
  bool same_as(const timespec& t) const {
    return known && time.tv_sec == t.tv_sec && time.tv_nsec == t.tv_nsec;
  }
  void set(const timespec& t) {
    known = true;
    time = t;
  }
  void reset() { *this = File_Time{}; }
};

// Status of a file: 1 exists (time set), 0 does not exist, -1 other failure (errno kept).
int file_time(const std::string& path, timespec* time) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    *time = status.st_mtim;
    return 1;
  }
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

void log_time_error() {
  trpc_log("Error obtaining modification time: %s", trpc_system_error_text(errno));
}

// Moves OpenSSL's queued error reasons to the verbose log and empties the queue.
void log_openssl_errors() {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    trpc_log_verbose("  OpenSSL: %s", text);
  }
}

// OpenSSL set-up and the per-session slot holding the port, once per process.
int port_index() {
  static const int index = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  }();
  return index;
}

// The fixed group for a requested size: the 1024-bit group for 512 and 1024 bits, else null.
// Built once; it lives as long as the process.
EVP_PKEY* dh_group(int bits) {
  static EVP_PKEY* const group = [] {
    Bio_Ptr bio(BIO_new_mem_buf(kDh1024Pem, static_cast<int>(sizeof kDh1024Pem - 1)));
    return bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr;
  }();
  return bits == 512 || bits == 1024 ? group : nullptr;
}

// Bookkeeping of one certificate load for the pass-phrase callback.
struct Pass_Phrase_Request {
  trpc_pass_phrase_provider provider = nullptr;
  int asked = 0;
  bool refused = false;
};

int pass_phrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<Pass_Phrase_Request*>(user);
  if (request == nullptr || buffer == nullptr || size <= 0) return 0;
  request->asked++;
  int n = request->provider != nullptr ? request->provider(buffer, size) : 0;
  if (n <= 0) {
    request->refused = true;
    if (request->provider == nullptr) trpc_log("%s", kPassPhraseRefused);
    return 0;
  }
  return std::min(n, size);
}

// Sets the socket's send and receive time-outs for the lifetime of the guard so a handshake or
// shutdown on a blocking socket cannot wait forever; restores the previous values.
class Socket_Timeouts {
 public:
  Socket_Timeouts(int fd, int seconds) : fd_(fd) {
    if (fd < 0 || seconds <= 0) return;
    socklen_t length = sizeof old_receive_;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &old_receive_, &length) != 0) return;
    length = sizeof old_send_;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &old_send_, &length) != 0) return;
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    active_ = true;
  }
  ~Socket_Timeouts() {
    if (!active_) return;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &old_receive_, sizeof old_receive_);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &old_send_, sizeof old_send_);
  }
  Socket_Timeouts(const Socket_Timeouts&) = delete;
  Socket_Timeouts& operator=(const Socket_Timeouts&) = delete;

 private:
  int fd_;
  bool active_ = false;
  timeval old_receive_{};
  timeval old_send_{};
};

// The TLS session of a port: recv/send-like results, EAGAIN when OpenSSL wants to be called
// again, 0 when the peer closed the session.
class Tls_Session final : public trpc_secure_session {
 public:
  explicit Tls_Session(Ssl_Ptr ssl) : ssl_(std::move(ssl)) {}

  long read(void* buffer, size_t length) override {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return n > 0 ? n : failure(n);
  }

  long write(const void* buffer, size_t length) override {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return n > 0 ? n : failure(n);
  }

  size_t pending() const override {
    int n = SSL_pending(ssl_.get());
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // One close notification; a peer that reads nothing cannot hold the caller for long.
  void shutdown() override {
    if (broken_ || !SSL_is_init_finished(ssl_.get())) return;
    Socket_Timeouts guard(SSL_get_fd(ssl_.get()), kShutdownDefaultWait);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // Sends the close notification and waits (at most wait_seconds) for the peer's, so the same
  // socket can carry a new handshake afterwards.
  void shutdown_completely(int fd, int wait_seconds) {
    if (broken_ || !SSL_is_init_finished(ssl_.get())) return;
    Socket_Timeouts guard(fd, wait_seconds);
    for (int i = 0; i < 4; i++) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl_.get());
      if (r != 0) break;  // 1 complete, below 0 an error or the time-out
    }
    ERR_clear_error();
  }

 private:
  long failure(int rc) {
    int saved = errno;
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        errno = saved != 0 ? saved : ECONNRESET;
        return -1;
      default:
        broken_ = true;
        log_openssl_errors();
        errno = EPROTO;
        return -1;
    }
  }

  Ssl_Ptr ssl_;
  bool broken_ = false;  // after a fatal error no close notification may be sent
};

void write_reason(char* reason, size_t size, const std::string& text) {
  if (reason != nullptr && size > 0) trpc_snprintf(reason, size, "%s", text.c_str());
}

// Logs a failed handshake step: "SSL_<what> () failed: <name> (<rc>) <system text>". Returns the
// SSL_get_error code.
int log_ssl_failure(const char* what, SSL* ssl, int rc, int saved_errno) {
  int code = SSL_get_error(ssl, rc);
  const char* system = saved_errno != 0 ? trpc_socket_error_text(saved_errno) : "No system error";
  trpc_log("SSL_%s () failed: %s (%d) %s", what, trpc_ssl_error_name(code), rc, system);
  log_openssl_errors();
  return code;
}

// Verification failures are logged and their text stored as the port's error text; the
// failure then aborts the handshake.
int verify_callback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  int depth = X509_STORE_CTX_get_error_depth(store);
  int error = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  char issuer[256] = "";
  char subject[256] = "";
  if (cert != nullptr) {
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  }
  const char* text = X509_verify_cert_error_string(error);
  trpc_log("-Error with certificate at depth: %i", depth);
  trpc_log("  issuer   = %s", issuer);
  trpc_log("  subject  = %s", subject);
  trpc_log("  err %i:%s", error, text);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* port =
      ssl != nullptr ? static_cast<trpc_port*>(SSL_get_ex_data(ssl, port_index())) : nullptr;
  try {
    if (port != nullptr) trpc_port_set_error_text(port, text);
  } catch (const std::bad_alloc&) {
  }
  return ok;
}

}  // namespace

// ---- State -------------------------------------------------------------------------------

struct trpc_encryption_state::impl {
  Ctx_Ptr main_context;
  Ctx_Ptr right_away_context;
  int min_level = 0;
  int max_level = 0;
  bool verify_peer = false;
  // The arguments of the last initialisation, for re-initialisation.
  std::string directory;  // ends in '/'
  int requested_min = 1;
  bool own_certificate = false;
  int security = 0;
  bool init_failed = true;  // no successful initialisation yet
  bool seeded = false;      // entropy files handled (first initialisation)
  Pass_Phrase_Request pass_phrase;
  File_Time ca_time;
  File_Time cert_time;
  // Entropy files, in rand_directory when one was set, else in directory.
  std::string rand_directory;  // ends in '/' when set
  std::string rand_auto_path;
  std::string rand_man_path;
  bool rand_man_used = false;
  File_Time rand_man_time;
  int64_t last_ticks = 0;
};

trpc_encryption_state::trpc_encryption_state() : impl_(std::make_unique<impl>()) {}
trpc_encryption_state::~trpc_encryption_state() = default;

namespace {

using State = trpc_encryption_state::impl;

State& resolve(trpc_encryption_state* state) {
  if (state != nullptr) return state->internals();
  // Never destroyed: its contexts must not be freed after OpenSSL's own clean-up at exit.
  static trpc_encryption_state* const process_state = new trpc_encryption_state;
  return process_state->internals();
}

std::string with_slash(const char* directory) {
  std::string d = directory != nullptr ? directory : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

// A context with the options every session needs: TLS 1.0 to 1.2, the two suites at security
// level 0, the fixed DH group and the pass-phrase callback. Null (logged) on failure.
Ctx_Ptr new_context(State& s) {
  Ctx_Ptr ctx(SSL_CTX_new(TLS_method()));
  EVP_PKEY* group = dh_group(1024);
  if (!ctx || group == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kContextCiphers) != 1 || EVP_PKEY_up_ref(group) != 1) {
    trpc_log("Unable to create SSL context");
    log_openssl_errors();
    return {};
  }
  if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), group) != 1) {
    EVP_PKEY_free(group);
    trpc_log("Unable to create SSL context");
    log_openssl_errors();
    return {};
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_SINGLE_DH_USE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_default_passwd_cb(ctx.get(), pass_phrase_callback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &s.pass_phrase);
  return ctx;
}

// Runs a load that may ask for a pass phrase; asks again (a few times) while the provider keeps
// answering, and ends as soon as a request was refused. True when the load succeeded.
template <typename Load>
bool load_with_pass_phrase(State& s, Load load) {
  for (int attempt = 0; attempt < kPassPhraseAttempts; attempt++) {
    s.pass_phrase.asked = 0;
    s.pass_phrase.refused = false;
    ERR_clear_error();
    if (load()) return true;
    if (s.pass_phrase.refused || s.pass_phrase.asked == 0) break;
  }
  log_openssl_errors();
  return false;
}

// Builds the main context from "ca.pem" (and "cert.pem" with own_certificate). Returns 0,
// 1 (no context), 2 (a file is missing or does not load) or 12.
int load_certificates(State& s, bool own_certificate) {
  std::string ca = s.directory + "ca.pem";
  timespec time{};
  int exists = file_time(ca, &time);
  if (exists == 0) return TRPC_ENCRYPT_NO_LEVEL;
  if (exists < 0) {
    log_time_error();
    return TRPC_ENCRYPT_FILE_TIME;
  }
  s.ca_time.set(time);
  Ctx_Ptr ctx = new_context(s);
  if (!ctx) return TRPC_ENCRYPT_NO_CONTEXT;
  if (!load_with_pass_phrase(
          s, [&] { return SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) == 1; })) {
    trpc_log("Error loading CA file: %s", ca.c_str());
    return TRPC_ENCRYPT_NO_LEVEL;
  }
  if (own_certificate) {
    std::string cert = s.directory + "cert.pem";
    exists = file_time(cert, &time);
    if (exists == 0) return TRPC_ENCRYPT_NO_LEVEL;
    if (exists < 0) {
      log_time_error();
      return TRPC_ENCRYPT_FILE_TIME;
    }
    s.cert_time.set(time);
    if (!load_with_pass_phrase(
            s, [&] { return SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) == 1; })) {
      trpc_log("Error loading certificate from file: %s", cert.c_str());
      return TRPC_ENCRYPT_NO_LEVEL;
    }
    if (!load_with_pass_phrase(s, [&] {
          return SSL_CTX_use_PrivateKey_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1;
        })) {
      trpc_log("Error loading private key from file: %s", cert.c_str());
      return TRPC_ENCRYPT_NO_LEVEL;
    }
  }
  s.main_context = std::move(ctx);
  return TRPC_ENCRYPT_OK;
}

// Reads a whole entropy file (at most 1 MiB) into the generator: 0, or 14 (logged).
int load_rand_file(const std::string& path) {
  int n = RAND_load_file(path.c_str(), kRandFileMax);
  ERR_clear_error();
  if (n < 1) {
    trpc_log("Unable to read rand file: %s", path.c_str());
    return TRPC_ENCRYPT_RAND_READ;
  }
  trpc_log("Read %d byte(s) of entropy from rand file: %s", n, path.c_str());
  return TRPC_ENCRYPT_OK;
}

// Writes the generator's state to an entropy file: 0, 15 or 16 (logged; the file is deleted
// on failure).
int write_rand_file(const std::string& path) {
  int n = RAND_write_file(path.c_str());
  ERR_clear_error();
  if (n >= 1) {
    trpc_log("Wrote %d byte(s) of entropy to rand file: %s", n, path.c_str());
    return TRPC_ENCRYPT_OK;
  }
  if (RAND_status() != 1) {
    trpc_log("Unable to write to rand file because of insufficient entropy: %s", path.c_str());
    unlink(path.c_str());
    return TRPC_ENCRYPT_RAND_ENTROPY;
  }
  trpc_log("Unable to write to rand file: %s", path.c_str());
  unlink(path.c_str());
  return TRPC_ENCRYPT_RAND_WRITE;
}

// Reloads "rand_man" when its modification time changed: 0, 12 or 14.
int reload_rand_man_if_changed(State& s) {
  timespec time{};
  int exists = file_time(s.rand_man_path, &time);
  if (exists < 0) {
    log_time_error();
    return TRPC_ENCRYPT_FILE_TIME;
  }
  if (exists == 0 || s.rand_man_time.same_as(time)) return TRPC_ENCRYPT_OK;
  s.rand_man_time.set(time);
  return load_rand_file(s.rand_man_path);
}

// Seeds the generator from the entropy files of the directory (first initialisation).
void seed_from_files(State& s) {
  if (s.rand_man_used) {
    reload_rand_man_if_changed(s);
    return;
  }
  timespec time{};
  int exists = file_time(s.rand_man_path, &time);
  if (exists == 0) {
    timespec ignored{};
    if (file_time(s.rand_auto_path, &ignored) == 1) load_rand_file(s.rand_auto_path);
    if (RAND_status() != 1) {
      RAND_seed(kStaticSeed, sizeof kStaticSeed);
      trpc_log("Using a static entropy source for PRNG");
    }
    return;
  }
  s.rand_man_used = true;
  if (exists < 0) {
    log_time_error();
    return;
  }
  s.rand_man_time.set(time);
  load_rand_file(s.rand_man_path);
}

// Binds a new session at the port's level to the port's socket: level 1 anonymous DH, level 2
// DSS certificates (verifying the peer when this side loaded "ca.pem" for that). Null (logged)
// for another level or when no context exists.
Ssl_Ptr new_session(State& s, trpc_port* port) {
  int level = port->encryption_level;
  if ((level != 1 && level != 2) || !s.main_context) {
    trpc_log("Unable to create SSL session for encryption level %d", level);
    return {};
  }
  Ssl_Ptr ssl(SSL_new(s.main_context.get()));
  if (!ssl) {
    trpc_log("Unable to create SSL session for encryption level %d", level);
    log_openssl_errors();
    return {};
  }
  SSL_set_ex_data(ssl.get(), port_index(), port);
  if (level == 2 && s.verify_peer)
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, verify_callback);
  else
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_set_cipher_list(ssl.get(), level == 1 ? kAnonCiphers : kDssCiphers) != 1 ||
      SSL_set_fd(ssl.get(), port->socket) != 1) {
    trpc_log("Unable to create SSL session for encryption level %d", level);
    log_openssl_errors();
    return {};
  }
  SSL_set_options(ssl.get(), SSL_OP_NO_TICKET);
  return ssl;
}

// A right-away session: anonymous DH on the right-away context. Null when impossible.
Ssl_Ptr new_right_away_session(State& s, trpc_port* port) {
  Ssl_Ptr ssl(SSL_new(s.right_away_context.get()));
  if (!ssl || SSL_set_cipher_list(ssl.get(), kAnonCiphers) != 1 ||
      SSL_set_fd(ssl.get(), port->socket) != 1) {
    log_openssl_errors();
    return {};
  }
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  return ssl;
}

// Hands a completed session to the port, logging what was agreed.
void attach(trpc_port* port, Ssl_Ptr ssl) {
  trpc_log_verbose("TLS session on [%d]: %s %s", port->socket, SSL_get_version(ssl.get()),
                   SSL_get_cipher_name(ssl.get()));
  port->ssl = std::make_unique<Tls_Session>(std::move(ssl));
}

// Ends and frees a port's session before a new handshake replaces it.
void release_session(trpc_port* port) {
  if (!port->ssl) return;
  int wait = port->timeout > 0 ? port->timeout : kShutdownDefaultWait;
  if (auto* tls = dynamic_cast<Tls_Session*>(port->ssl.get()))
    tls->shutdown_completely(port->socket, wait);
  else
    port->ssl->shutdown();
  port->ssl.reset();
}

// One blocking handshake step (SSL_connect or SSL_accept) bounded by the port's time-out.
// Returns true on success; a failure is logged with what ("connect", "accept").
bool handshake_step(trpc_port* port, SSL* ssl, int (*step)(SSL*), const char* what) {
  Socket_Timeouts guard(port->socket, port->timeout);
  ERR_clear_error();
  errno = 0;
  int rc;
  {
    trpc_blocking_section section;
    rc = step(ssl);
  }
  int saved = errno;
  if (rc == 1) return true;
  log_ssl_failure(what, ssl, rc, saved);
  return false;
}

// TLS client handshake at the port's level (one SSL_connect). True with the session attached.
bool client_handshake(State& s, trpc_port* port) {
  Ssl_Ptr ssl = new_session(s, port);
  if (!ssl || !handshake_step(port, ssl.get(), SSL_connect, "connect")) return false;
  trpc_log("SSL_connect () succeeded");
  attach(port, std::move(ssl));
  return true;
}

// TLS server handshake at the port's level: 0 success (session attached), 1 the peer sent
// nothing within the time-out, 2 a handshake error, 3 every attempt wanted more I/O.
int server_handshake(State& s, trpc_port* port, int attempts, int timeout_seconds) {
  Ssl_Ptr ssl = new_session(s, port);
  if (!ssl) return 2;
  Socket_Timeouts guard(port->socket, timeout_seconds);
  int wait_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : -1;
  for (int attempt = 0; attempt < std::max(attempts, 1); attempt++) {
    ERR_clear_error();
    pollfd p{port->socket, POLLIN, 0};
    int ready;
    int rc;
    {
      trpc_blocking_section section;
      do ready = poll(&p, 1, wait_ms);
      while (ready < 0 && errno == EINTR);
      if (ready > 0) {
        errno = 0;
        rc = SSL_accept(ssl.get());
      }
    }
    if (ready <= 0) {
      trpc_log("SSL_accept () times out!");
      return 1;
    }
    int saved = errno;
    if (rc == 1) {
      trpc_log("SSL_accept () succeeded");
      attach(port, std::move(ssl));
      return 0;
    }
    int code = log_ssl_failure("accept", ssl.get(), rc, saved);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE &&
        code != SSL_ERROR_WANT_ACCEPT)
      return 2;
  }
  return 3;
}

int clamp_level(long value) {
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Re-runs the initialisation with the arguments of the last one.
void reinitialise(trpc_encryption_state* state) {
  State& s = resolve(state);
  std::string directory = s.directory;
  trpc_encryption_init(directory.c_str(), s.requested_min, s.own_certificate,
                       s.pass_phrase.provider, s.security, state);
}

bool ca_file_exists(const State& s) {
  timespec ignored{};
  return !s.directory.empty() && file_time(s.directory + "ca.pem", &ignored) == 1;
}

}  // namespace

// ---- Set-up and refresh ------------------------------------------------------------------

namespace {

int init_contexts(State& s, int requested_min, bool own_certificate, int security) {
  port_index();
  if (!s.seeded) {
    s.seeded = true;
    const std::string& rand_directory = s.rand_directory.empty() ? s.directory : s.rand_directory;
    s.rand_auto_path = rand_directory + "rand_auto";
    s.rand_man_path = rand_directory + "rand_man";
    if ((security & TRPC_SECURITY_NO_RAND_FILES) == 0) seed_from_files(s);
  }
  s.main_context.reset();
  s.right_away_context.reset();
  s.max_level = 0;
  s.verify_peer = false;
  bool deny_secure = (security & TRPC_SECURITY_DENY_SECURE) != 0;
  bool any_bit = (security & (TRPC_SECURITY_DENY_SECURE | TRPC_SECURITY_ALLOW_BOTH)) != 0;
  s.min_level = any_bit ? 0 : std::clamp(requested_min, 1, 2);
  if (!own_certificate || !deny_secure) {
    int r = load_certificates(s, own_certificate);
    if (r == TRPC_ENCRYPT_OK) {
      s.max_level = 2;
      if (!own_certificate) {
        s.min_level = 2;
        s.verify_peer = true;
      }
    } else if (r != TRPC_ENCRYPT_NO_LEVEL) {
      return r;
    }
  }
  if (!deny_secure) {
    if (s.max_level < 1) {
      s.main_context = new_context(s);
      if (s.main_context) {
        s.max_level = 1;
        if (!own_certificate) s.min_level = 1;
      }
    }
    if (s.max_level == 0) {
      s.min_level = 0;
      return TRPC_ENCRYPT_NO_LEVEL;
    }
  }
  if (s.max_level >= 1) {
    s.right_away_context = new_context(s);
    if (!s.right_away_context) return TRPC_ENCRYPT_NO_CONTEXT;
  }
  if (s.max_level < s.min_level) {
    s.min_level = s.max_level;
    return TRPC_ENCRYPT_MAX_BELOW_MIN;
  }
  return TRPC_ENCRYPT_OK;
}

}  // namespace

int trpc_encryption_init(const char* directory, int requested_min, bool own_certificate,
                         trpc_pass_phrase_provider provider, int security,
                         trpc_encryption_state* state) {
  State& s = resolve(state);
  s.requested_min = requested_min;
  s.own_certificate = own_certificate;
  s.pass_phrase.provider = provider;
  if ((security & TRPC_SECURITY_DENY_SECURE) && (security & TRPC_SECURITY_ALLOW_BOTH))
    security &= ~TRPC_SECURITY_DENY_SECURE;
  s.security = security;
  if (directory == nullptr || directory[0] == '\0') {
    s.init_failed = true;
    return TRPC_ENCRYPT_NO_DIRECTORY;
  }
  s.directory = with_slash(directory);
  int r = init_contexts(s, requested_min, own_certificate, security);
  s.init_failed = r != TRPC_ENCRYPT_OK && r != TRPC_ENCRYPT_MAX_BELOW_MIN;
  return r;
}

void trpc_encryption_set_rand_directory(const char* directory, trpc_encryption_state* state) {
  State& s = resolve(state);
  s.rand_directory = directory != nullptr && directory[0] != '\0' ? with_slash(directory) : "";
}

int trpc_encryption_files_changed(const char* directory, bool check_own_certificate, bool* changed,
                                  trpc_encryption_state* state) {
  State& s = resolve(state);
  bool any = false;
  std::string base = directory != nullptr ? with_slash(directory) : s.directory;
  if (base.empty()) {  // never initialised with a directory: nothing to compare
    if (changed != nullptr) *changed = false;
    return TRPC_ENCRYPT_OK;
  }
  auto check = [&](const char* name, File_Time& recorded) {
    timespec time{};
    int exists = file_time(base + name, &time);
    if (exists < 0) {
      log_time_error();
      return false;
    }
    if (exists == 1) {
      if (!recorded.same_as(time)) any = true;
    } else {
      if (s.max_level == 2) any = true;
      recorded.reset();
    }
    return true;
  };
  if (!check("ca.pem", s.ca_time) || (check_own_certificate && !check("cert.pem", s.cert_time))) {
    if (changed != nullptr) *changed = false;
    return TRPC_ENCRYPT_FILE_TIME;
  }
  if (changed != nullptr) *changed = any;
  return TRPC_ENCRYPT_OK;
}

int trpc_encryption_min_level(trpc_encryption_state* state) {
  return resolve(state).min_level;
}

int trpc_encryption_max_level(trpc_encryption_state* state) {
  return resolve(state).max_level;
}

void trpc_encryption_set_offer(int min_level, int max_level, trpc_encryption_state* state) {
  State& s = resolve(state);
  s.min_level = std::clamp(min_level, 0, 2);
  s.max_level = std::clamp(max_level, 0, 2);
}

int trpc_rand_refresh(trpc_encryption_state* state) {
  State& s = resolve(state);
  port_index();
  int result = TRPC_ENCRYPT_OK;
  if (s.rand_man_used) result = reload_rand_man_if_changed(s);
  int64_t now = trpc_ticks();
  int64_t difference = now - s.last_ticks;
  s.last_ticks = now;
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(difference >> (8 * i));
  if (s.rand_auto_path.empty()) {
    RAND_add(bytes, sizeof bytes, 0.5);
    return result;
  }
  int written;
  if (!s.rand_man_used) {
    RAND_add(bytes, sizeof bytes, 0.5);
    written = write_rand_file(s.rand_auto_path);
  } else {
    RAND_add(bytes, sizeof bytes, 0.0);
    written = write_rand_file(s.rand_man_path);
    timespec time{};
    if (written == TRPC_ENCRYPT_OK && file_time(s.rand_man_path, &time) == 1)
      s.rand_man_time.set(time);
  }
  return result != TRPC_ENCRYPT_OK ? result : written;
}

int trpc_rand_status() {
  port_index();
  return RAND_status() == 1 ? TRPC_ENCRYPT_OK : TRPC_ENCRYPT_RAND_ENTROPY;
}

// ---- The level dialogue ------------------------------------------------------------------

bool trpc_encryption_level_parse(const char* text, int* kind, int* level) {
  if (text == nullptr) return false;
  for (int k = 0; k < 4; k++) {
    size_t n = std::strlen(kLevelKeywords[k]);
    if (std::strncmp(text, kLevelKeywords[k], n) == 0) {
      if (kind != nullptr) *kind = k;
      if (level != nullptr) *level = clamp_level(trpc_atol(text + n));
      return true;
    }
  }
  return false;
}

int trpc_port_encryption_level_send(trpc_port* port, int kind, int level) {
  if (port == nullptr || kind < 0 || kind > 3 ||
      trpc_string_send(port, trpc_format("%s%d", kLevelKeywords[kind], level).c_str()) != 1) {
    trpc_log("Unable to send the encryption level");
    return 0;
  }
  return 1;
}

int trpc_port_encryption_level_receive(trpc_port* port, int* kind, int* level) {
  char text[kLevelMessageCapacity];
  if (port == nullptr || !trpc_string_receive_ok(port, text, sizeof text)) {
    trpc_log("Unable to receive the encryption level");
    return 0;
  }
  if (!trpc_encryption_level_parse(text, kind, level)) {
    trpc_log("Unexpected encrypt level response string (%s)", text);
    return 0;
  }
  return 1;
}

int trpc_encryption_connect(trpc_port* port, trpc_encryption_state* state) {
  State& s = resolve(state);
  if (port == nullptr) return TRPC_ENCRYPT_DIALOGUE;
  int peer_min = 0;
  int peer_max = 0;
  const int expected[2] = {TRPC_LEVEL_INIT_MIN, TRPC_LEVEL_INIT_MAX};
  int* values[2] = {&peer_min, &peer_max};
  for (int i = 0; i < 2; i++) {
    int kind = -1;
    if (trpc_port_encryption_level_receive(port, &kind, values[i]) != 1) {
      trpc_log("connect: trpc_port_encryption_level_receive () failed");
      return TRPC_ENCRYPT_DIALOGUE;
    }
    if (kind != expected[i]) {
      trpc_log("unexpected encryption level request, expecting: %s", kLevelKeywords[expected[i]]);
      return TRPC_ENCRYPT_UNEXPECTED;
    }
  }
  int kind;
  int level;
  int code = TRPC_ENCRYPT_OK;
  if (s.min_level > peer_max) {
    kind = TRPC_LEVEL_DENY;
    level = s.min_level;
    code = TRPC_ENCRYPT_PEER_DECREASE;
  } else if (s.max_level < peer_min) {
    kind = TRPC_LEVEL_DENY;
    level = s.max_level;
    code = TRPC_ENCRYPT_PEER_INCREASE;
  } else {
    kind = TRPC_LEVEL_ACCEPT;
    level = std::min(s.max_level, peer_max);
  }
  if (trpc_port_encryption_level_send(port, kind, level) != 1) {
    trpc_log("connect: trpc_port_encryption_level_send () failed");
    return TRPC_ENCRYPT_DIALOGUE;
  }
  if (code == TRPC_ENCRYPT_PEER_DECREASE) {
    trpc_log("Decrease encryption level to at least %d", peer_max);
    return code;
  }
  if (code == TRPC_ENCRYPT_PEER_INCREASE) {
    trpc_log("Increase encryption level to at least %d", peer_min);
    return code;
  }
  port->encryption_level = level;
  if (level < 1) return TRPC_ENCRYPT_OK;
  if (port->ssl && level > 1) release_session(port);
  trpc_port_set_error_text(port, nullptr);
  if (port->ssl) return TRPC_ENCRYPT_OK;
  if (client_handshake(s, port)) return TRPC_ENCRYPT_OK;
  port->encryption_level = 0;
  return trpc_port_error_text(port) != nullptr ? TRPC_ENCRYPT_VERIFY_FAILED
                                               : TRPC_ENCRYPT_CONNECT_FAILED;
}

int trpc_encryption_accept(trpc_port* port, char* reason, size_t reason_size, int attempts,
                           int timeout_seconds, trpc_encryption_state* state) {
  State& s = resolve(state);
  auto fail = [&](int code, const std::string& text) {
    write_reason(reason, reason_size, text);
    return code;
  };
  if (port == nullptr)
    return fail(TRPC_ENCRYPT_DIALOGUE, "Failed to send minimum encryption level");
  if (trpc_port_encryption_level_send(port, TRPC_LEVEL_INIT_MIN, s.min_level) != 1) {
    trpc_log("accept: trpc_port_encryption_level_send () failed");
    return fail(TRPC_ENCRYPT_DIALOGUE, "Failed to send minimum encryption level");
  }
  if (trpc_port_encryption_level_send(port, TRPC_LEVEL_INIT_MAX, s.max_level) != 1) {
    trpc_log("accept: trpc_port_encryption_level_send () failed");
    return fail(TRPC_ENCRYPT_DIALOGUE, "Failed to send maximum encryption level");
  }
  int kind = -1;
  int level = 0;
  if (trpc_port_encryption_level_receive(port, &kind, &level) != 1) {
    trpc_log("accept: trpc_port_encryption_level_receive () failed");
    return fail(TRPC_ENCRYPT_DIALOGUE, "Failed to receive encryption level response");
  }
  auto refuse = [&](int code, const std::string& text) {
    trpc_log("%s", text.c_str());
    return fail(code, text);
  };
  if (kind == TRPC_LEVEL_DENY) {
    if (s.min_level > level)
      return refuse(TRPC_ENCRYPT_PEER_DECREASE,
                    trpc_format("Decrease encryption level to at least %d", level));
    if (s.max_level >= level)
      return refuse(TRPC_ENCRYPT_INVALID_LEVEL,
                    trpc_format("Rejected a valid encryption level of %d", level));
    return refuse(TRPC_ENCRYPT_PEER_INCREASE,
                  trpc_format("Increase encryption level to at least %d", level));
  }
  if (kind != TRPC_LEVEL_ACCEPT)
    return refuse(TRPC_ENCRYPT_UNEXPECTED, "Unexpected encryption level request");
  if (level < s.min_level || level > s.max_level)
    return refuse(TRPC_ENCRYPT_INVALID_LEVEL,
                  trpc_format("Accepted an invalid encryption level of %d", level));
  port->encryption_level = level;
  if (level < 1) return TRPC_ENCRYPT_OK;
  if (port->ssl && level > 1) release_session(port);
  if (port->ssl) return TRPC_ENCRYPT_OK;
  int r = server_handshake(s, port, attempts, timeout_seconds);
  if (r != 0) {
    port->encryption_level = 0;
    return refuse(TRPC_ENCRYPT_ACCEPT_FAILED,
                  trpc_format("Failed to accept encrypted connection (Return Code: %d)", r));
  }
  return TRPC_ENCRYPT_OK;
}

// ---- Right-away TLS ----------------------------------------------------------------------

namespace {

// Whether the n bytes seen so far (n < 6) can still begin a ClientHello record.
bool could_become_hello(const uint8_t* bytes, long n) {
  if (n >= 1 && bytes[0] != 22) return false;
  if (n >= 2 && bytes[1] != 3) return false;
  if (n >= 3 && bytes[2] != 0 && bytes[2] != 1) return false;
  return true;
}

}  // namespace

bool trpc_ssl_right_away_hello(std::span<const uint8_t> bytes) {
  return bytes.size() >= 6 && bytes[0] == 22 && bytes[1] == 3 && (bytes[2] == 0 || bytes[2] == 1) &&
         bytes[5] == 1;
}

int trpc_ssl_right_away_detect(trpc_port* port, bool* detected) {
  if (detected != nullptr) *detected = false;
  if (port == nullptr || detected == nullptr) return -1;
  uint8_t bytes[6];
  long n = trpc_recv_peek(port, bytes, sizeof bytes);
  if (n < 1) {
    trpc_log("Failed to receive data ");
    return -1;
  }
  // TCP may deliver the first bytes in pieces: wait for all six while they could still be a
  // ClientHello.
  const int64_t start = trpc_ticks();
  const int limit = port->timeout > 0 ? port->timeout : kRightAwayDefaultWait;
  while (n < 6 && could_become_hello(bytes, n) &&
         trpc_ticks_diff_seconds(start, trpc_ticks()) < limit) {
    trpc_sleep_seconds(0.005);
    long again = trpc_recv_peek(port, bytes, sizeof bytes);
    if (again < 1) break;  // closed: judged on what arrived
    n = again;
  }
  *detected = n >= 6 && trpc_ssl_right_away_hello(std::span<const uint8_t>(bytes, 6));
  return 0;
}

int trpc_ssl_right_away_accept(trpc_port* port, trpc_encryption_state* state) {
  State& s = resolve(state);
  if (port == nullptr || !s.right_away_context) {
    trpc_log("Doesn't support ssl right away mode");
    return TRPC_ENCRYPT_NO_RIGHT_AWAY;
  }
  Ssl_Ptr ssl = new_right_away_session(s, port);
  if (ssl && handshake_step(port, ssl.get(), SSL_accept, "accept")) {
    attach(port, std::move(ssl));
    port->encryption_level = 1;
    return TRPC_ENCRYPT_OK;
  }
  port->encryption_level = 0;
  trpc_log("Failed to accept ssl right away encrypted connection");
  return TRPC_ENCRYPT_ACCEPT_FAILED;
}

int trpc_ssl_right_away_connect(trpc_port* port, char* reason, size_t reason_size,
                                trpc_encryption_state* state) {
  State& s = resolve(state);
  if (port == nullptr || !s.right_away_context) {
    write_reason(reason, reason_size, "Capture agent doesn't support ssl right away mode");
    return TRPC_ENCRYPT_NO_RIGHT_AWAY;
  }
  Ssl_Ptr ssl = new_right_away_session(s, port);
  if (!ssl) {
    write_reason(reason, reason_size, "Capture agent can't accept encryption connection");
    return TRPC_ENCRYPT_CONNECT_FAILED;
  }
  if (handshake_step(port, ssl.get(), SSL_connect, "connect")) {
    attach(port, std::move(ssl));
    port->encryption_level = 1;
    return TRPC_ENCRYPT_OK;
  }
  BIO* input = SSL_get_rbio(ssl.get());
  if (input != nullptr && BIO_number_read(input) == 0) {
    // The peer hung up without a word of TLS: it does not serve right-away connections.
    write_reason(reason, reason_size, "Capture agent doesn't support ssl right away mode");
    return TRPC_ENCRYPT_NO_RIGHT_AWAY;
  }
  write_reason(reason, reason_size, "Capture agent can't accept encryption connection");
  return TRPC_ENCRYPT_CONNECT_FAILED;
}

// ---- The capture server's session set-up -------------------------------------------------

int trpc_encryption_server_right_away(trpc_port* port, trpc_encryption_state* state) {
  State& s = resolve(state);
  bool detected = false;
  if (trpc_ssl_right_away_detect(port, &detected) != 0) return -1;
  if (!detected) return TRPC_ENCRYPT_OK;
  trpc_rand_refresh(state);
  if (trpc_rand_status() != TRPC_ENCRYPT_OK) return TRPC_ENCRYPT_RAND_ENTROPY;
  bool changed = false;
  if (trpc_encryption_files_changed(s.directory.c_str(), s.own_certificate, &changed, state) !=
      TRPC_ENCRYPT_OK) {
    trpc_log("Failed to determine the encryption level.");
    return TRPC_ENCRYPT_FILE_TIME;
  }
  if (changed || s.init_failed) reinitialise(state);
  if (s.max_level < 1) {
    trpc_log("Encryption level is too low to support ssl right away");
    return TRPC_ENCRYPT_INVALID_LEVEL;
  }
  return trpc_ssl_right_away_accept(port, state);
}

bool trpc_encryption_server_setup(trpc_port* port, trpc_encryption_state* state) {
  State& s = resolve(state);
  if (port == nullptr) return false;
  trpc_rand_refresh(state);
  if (trpc_rand_status() != TRPC_ENCRYPT_OK) {
    trpc_string_send(port, ">>ENCRYPTERR The agent has insufficient entropy to start.");
    return false;
  }
  bool changed = false;
  if (trpc_encryption_files_changed(s.directory.c_str(), s.own_certificate, &changed, state) !=
      TRPC_ENCRYPT_OK) {
    trpc_log("Failed to determine the encryption level.");
    trpc_string_send(port, ">>ENCRYPTERR The agent failed to determine the encryption level.");
    return false;
  }
  if (changed || s.init_failed) reinitialise(state);
  if (s.init_failed) {
    trpc_log("Failed to reinitialize encryption.");
    trpc_string_send(port, ">>ENCRYPTERR The agent failed to reinitialize encryption.");
    return false;
  }
  if (s.max_level != 2 && ca_file_exists(s)) {
    trpc_log("Failed to set the encryption level to 2.");
    trpc_string_send(port, ">>ENCRYPTERR The agent failed to set the encryption level to 2.");
    return false;
  }
  if (trpc_string_send(port, ">>ENCRYPTNOERR") != 1) return false;
  int code = trpc_encryption_connect(port, state);
  if (code == TRPC_ENCRYPT_OK) return true;
  const char* why = code == TRPC_ENCRYPT_VERIFY_FAILED ? trpc_port_error_text(port) : nullptr;
  operator_log(operator_priority::notice, "refused %s at the encryption handshake: %s",
               operator_peer_text(port).c_str(), why ? why : "TLS failed");
  if (code == TRPC_ENCRYPT_VERIFY_FAILED) {
    const char* text = trpc_port_error_text(port);
    if (text == nullptr) text = "";
    trpc_log("%s", text);
    char answer[512];
    trpc_snprintf(answer, sizeof answer, ">>ENCRYPTERR %s", text);
    trpc_string_send(port, answer);
  } else {
    trpc_string_send(port, ">>ENCRYPTERR");
  }
  return false;
}

const char* trpc_ssl_error_name(int code) {
  switch (code) {
    case SSL_ERROR_NONE:
      return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL:
      return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
      return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
      return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT:
      return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
      return "SSL_ERROR_WANT_ACCEPT";
    default:
      return "Unknown";
  }
}

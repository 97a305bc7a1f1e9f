// console.cc -- the connection every tx_console subcommand starts with: the handshake at the
// chosen encryption levels (with a certificate for level 2), and a clear message and exit
// code for each way the server can refuse it.
#include "tools/tx_console/console.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The texts of a refusal by the server (as opposed to a connection that could not be made or
// broke): authentication, the encryption dialogue and the TLS modes.
bool is_refusal(const std::string& error) {
  static const char* const kRefusals[] = {
      ">>AUTH_FAIL",
      ">>ENCRYPTERR",
      "Increase encryption level",
      "Decrease encryption level",
      "Rejected a valid encryption level",
      "Accepted an invalid encryption level",
      "Unexpected encryption level request",
      "Capture agent doesn't support",
      "Capture agent can't accept",
  };
  for (const char* r : kRefusals)
    if (contains(error, r)) return true;
  return false;
}

// The level refusals of the negotiation in plain words with the option that changes them;
// empty for any other error. The server names the level it would take: the lowest for
// "Increase ...", the highest for "Decrease ...".
std::string level_refusal_text(const std::string& error, int offered_min, int offered_max) {
  const bool increase = contains(error, "Increase encryption level to at least ");
  const bool decrease = contains(error, "Decrease encryption level to at least ");
  if (!increase && !decrease) return "";
  const size_t at = error.find("at least ") + 9;
  const int level = at < error.size() && std::isdigit(static_cast<unsigned char>(error[at])) ? error[at] - '0' : -1;
  const std::string offered =
      offered_min == offered_max ? "level " + std::to_string(offered_min)
                                 : "levels " + std::to_string(offered_min) + " to " + std::to_string(offered_max);
  auto meaning = [](int l) {
    return l == 0 ? std::string("0 (unencrypted)")
           : l == 1 ? std::string("1 (encrypted)")
                    : std::to_string(l) + " (encrypted with certificates on both sides)";
  };
  if (level < 0) return error;
  std::string text = increase ? "it takes encryption level " + meaning(level) + " or higher"
                              : "it takes encryption level " + meaning(level) + " at most";
  text += ", and this console offered " + offered + ": use --level auto";
  if (level == 2) text += ", or --level 2 with --cert FILE";
  else text += " or --level " + std::to_string(level);
  return text;
}

// A private directory holding "cert.pem" (certificate and key) and "ca.pem" for a level-2
// handshake; removed when dropped.
class certificate_directory {
 public:
  ~certificate_directory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Builds it from the certificate file and the key file (empty: the key is in cert_file).
  // Returns true, or false with *error set.
  bool build(const std::string& cert_file, const std::string& key_file, std::string* error) {
    std::string cert, key;
    if (!read(cert_file, &cert, error) || (!key_file.empty() && key_file != cert_file && !read(key_file, &key, error)))
      return false;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tx_console_cert.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      *error = "cannot create a temporary directory for the certificate";
      return false;
    }
    path_ = buffer.data();
    // The certificate serves as the list of trusted certificates this side must load too.
    if (!write(path_ + "/cert.pem", cert + (cert.empty() || cert.back() == '\n' ? "" : "\n") + key, error) ||
        !write(path_ + "/ca.pem", cert, error))
      return false;
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  static bool read(const std::string& file, std::string* text, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf())) {
      *error = "cannot read \"" + file + "\"";
      return false;
    }
    *text = content.str();
    return true;
  }
  static bool write(const std::string& file, const std::string& text, std::string* error) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) {
      *error = "cannot write the temporary certificate file";
      return false;
    }
    return true;
  }
  std::string path_;
};

}  // namespace

void console_error(const std::string& message) { std::cerr << "tx_console: " << message << std::endl; }

std::unique_ptr<trpc_client> console_connect(const console_globals& g, int* exit_code) {
  *exit_code = kExitOk;
  trpc_client_options o;
  o.host = g.host;
  o.port = g.port;
  o.user = g.user;
  o.right_away = g.right_away;
  o.timeout_seconds = g.timeout_seconds > 0 ? g.timeout_seconds : 60;
  o.version = g.protocol_version;
  if (g.level == "auto") {
    o.min_level = 0;
    o.max_level = 2;
  } else if (g.level == "0" || g.level == "1" || g.level == "2") {
    o.min_level = o.max_level = g.level[0] - '0';
  } else {
    console_error("--level must be auto, 0, 1 or 2");
    *exit_code = kExitUsage;
    return nullptr;
  }
  if (g.level == "2" && g.cert_file.empty()) {
    console_error("level 2 needs a certificate: give --cert FILE (and --key FILE unless the key is in it)");
    *exit_code = kExitUsage;
    return nullptr;
  }
  if (!g.key_file.empty() && g.cert_file.empty()) {
    console_error("--key needs --cert");
    *exit_code = kExitUsage;
    return nullptr;
  }
  certificate_directory certificates;
  if (!g.cert_file.empty()) {
    std::string error;
    if (!certificates.build(g.cert_file, g.key_file, &error)) {
      console_error(error);
      *exit_code = kExitError;
      return nullptr;
    }
    o.cert_directory = certificates.path() + "/";
  }

  std::string error;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<trpc_client> client = trpc_client_connect(o, &error);
  if (client) {
    trpc_port_set_timeout(client->port(), g.timeout_seconds > 0 ? g.timeout_seconds : -1);
    return client;
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string where = g.host + ":" + std::to_string(g.port);
  // The handshake gives up after the time-out without saying so; a "closed" connection that
  // took that long was a listener that never answered.
  if (contains(error, "closed the connection") && waited >= o.timeout_seconds - 0.25) {
    console_error("no answer from " + where + " within " + std::to_string(o.timeout_seconds) +
                  " s: something accepts connections there but does not answer as a tx_capture server "
                  "(--host and --port choose the server, --timeout the wait)");
    *exit_code = kExitConnection;
    return nullptr;
  }
  if (error == ">>AUTH_FAIL") {
    std::string user = g.user.empty() ? "this user" : "user \"" + g.user + "\"";
    console_error("the server at " + where + " refused " + user + " from this host (>>AUTH_FAIL); " +
                  "the server's authentication file decides who may connect");
    *exit_code = kExitRefused;
  } else if (contains(error, "after the version exchange")) {
    console_error("the server at " + where + " closed the connection after the version exchange: it does not speak "
                  "protocol version " + std::to_string(g.protocol_version));
    *exit_code = kExitRefused;
  } else if (std::string plain = level_refusal_text(error, o.min_level, o.max_level); !plain.empty()) {
    console_error("the server at " + where + " refused the connection: " + plain);
    *exit_code = kExitRefused;
  } else if (is_refusal(error)) {
    console_error("the server at " + where + " refused the connection: " + error);
    *exit_code = kExitRefused;
  } else {
    console_error("cannot connect to " + where + ": " + error);
    *exit_code = kExitConnection;
  }
  return nullptr;
}

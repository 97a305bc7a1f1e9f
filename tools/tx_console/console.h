// console.h -- what every tx_console subcommand shares: the connection options, the exit
// codes, the connect call that reports refusals, and the registration of each group of
// subcommands on the command-line parser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/tls/handshake_client.h"

namespace CLI {
class App;
}

// Exit codes: distinct per kind of failure so scripts can tell them apart.
enum console_exit : int {
  kExitOk = 0,
  kExitError = 1,       // a local failure: unwritable output file, bad reply text, ...
  kExitUsage = 2,       // bad command line
  kExitConnection = 3,  // cannot reach the server, or the connection broke during the handshake
  kExitRefused = 4,     // the server said no: version, ">>ENCRYPTERR ...", ">>AUTH_FAIL", a FAIL reply
  kExitTransfer = 5,    // a file or stream transfer failed part way
};

// Options given before the subcommand.
struct console_globals {
  std::string host = "127.0.0.1";
  uint16_t port = 27401;
  std::string user;           // empty: the user this process runs as
  std::string level = "auto"; // auto | 0 | 1 | 2
  bool right_away = false;
  std::string cert_file;      // level 2: certificate (chain) file
  std::string key_file;       // level 2: its private key (may be the same file)
  int timeout_seconds = 60;
  bool json = false;          // machine-readable listings
  int protocol_version = 17;  // the version announced in the handshake (for trying servers)
};

// The chosen subcommand's work, set by its parser callback; returns an exit code.
using console_action = std::function<int()>;

// Connects and authenticates; on failure prints "tx_console: <reason>" to standard error,
// sets *exit_code (kExitConnection or kExitRefused) and returns null.
std::unique_ptr<trpc_client> console_connect(const console_globals& globals, int* exit_code);

// Prints "tx_console: <message>" to standard error.
void console_error(const std::string& message);

// Registration of each group of subcommands. Each adds its subcommands to app; when one of
// them is chosen, its callback stores the work in *action.
void console_add_session_commands(CLI::App& app, console_globals& globals, console_action* action);
void console_add_retrieval_commands(CLI::App& app, console_globals& globals, console_action* action);

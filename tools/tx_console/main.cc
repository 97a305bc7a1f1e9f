// main.cc -- tx_console: parses the global options and one subcommand, then runs the
// subcommand's work and exits with its code (see console.h for the codes).
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "common/port.h"
#include "common/version.h"
#include "tools/tx_console/console.h"

namespace {

std::string current_user() {
  passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (tx_console ... -w - | head) must give a write error, not a
  // silent death.
  signal(SIGPIPE, SIG_IGN);
  if (trpc_init() != 0) {
    console_error("cannot initialise the network library");
    return kExitError;
  }

  console_globals globals;
  console_action action;
  CLI::App app{"tx_console: the console of the tx_capture server -- interfaces, captures, continuous "
               "captures, stored files and previews from the command line.\n"
               "Exit codes: 0 success, 1 local error, 2 bad command line, 3 connection failed, "
               "4 refused by the server, 5 transfer failed.",
               "tx_console"};
  app.set_version_flag("--version", std::string("tx_console, ") + trpc_version_text(true) + ", protocol version 17");
  app.require_subcommand(1);
  app.fallthrough();

  app.add_option("--host", globals.host, "server host name or address")->capture_default_str();
  app.add_option("--port", globals.port, "server control port")->capture_default_str();
  app.add_option("--user", globals.user, "user name to authenticate as (default: the current user)");
  app.add_option("--level", globals.level, "encryption levels to offer: auto (0 to 2), 0, 1 or 2")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "0", "1", "2"}));
  app.add_flag("--right-away", globals.right_away, "start TLS before anything else (level 1)");
  app.add_option("--cert", globals.cert_file, "certificate (chain) file for level 2")->check(CLI::ExistingFile);
  app.add_option("--key", globals.key_file, "private key file for level 2, when not in the certificate file")
      ->check(CLI::ExistingFile);
  app.add_option("--timeout", globals.timeout_seconds, "seconds to wait for each reply (0: no limit)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--json", globals.json, "print listings as JSON");
  app.add_option("--protocol-version", globals.protocol_version, "protocol version to announce")
      ->group("Advanced");

  console_add_session_commands(app, globals, &action);
  console_add_retrieval_commands(app, globals, &action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (globals.user.empty()) globals.user = current_user();
  if (!action) {
    console_error("no subcommand chosen; see --help");
    return kExitUsage;
  }
  return action();
}

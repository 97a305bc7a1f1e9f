// main.cc -- tx_console: parses the global options and one subcommand, then runs the
// subcommand's work and exits with its code (see console.h for the codes). A mistyped
// subcommand or option is named with the nearest one the console knows.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "common/messaging/port.h"
#include "common/messaging/version.h"
#include "common/tls/handshake_client.h"
#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/extcap.h"
#include "tools/tx_console/quantity.h"

namespace {

// Edit distance with adjacent transpositions counting once ("fliter" is one step from
// "filter").
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The candidate nearest to word: a close spelling, or the one candidate word starts. Empty
// when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t best_distance = word.size() >= 5 ? 3 : 2;  // at most 2 edits, 1 for short words
  std::vector<std::string> extended;
  for (const std::string& c : candidates) {
    const size_t distance = edit_distance(word, c);
    if (distance < best_distance) {
      best_distance = distance;
      best = c;
    }
    if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) extended.push_back(c);
  }
  if (best.empty() && extended.size() == 1 && word.size() >= 3) best = extended[0];
  return best;
}

// The subcommands chosen on the command line, outermost first (app itself first).
std::vector<const CLI::App*> chosen_chain(const CLI::App& app) {
  std::vector<const CLI::App*> chain{&app};
  for (;;) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : chain.back()->get_subcommands({}))
      if (sub->parsed()) next = sub;
    if (next == nullptr) return chain;
    chain.push_back(next);
  }
}

std::string command_path(const std::vector<const CLI::App*>& chain) {
  std::string path = "tx_console";
  for (size_t i = 1; i < chain.size(); i++) path += " " + chain[i]->get_name();
  return path;
}

// Explains a word the parser did not take: an unknown option (with the nearest option of the
// chosen subcommand or the global ones) or an unknown subcommand (with the nearest one).
// Returns true when it found such a word and reported it.
bool explain_unknown_word(const CLI::App& app, const std::vector<std::string>& args) {
  const std::vector<const CLI::App*> chain = chosen_chain(app);
  const CLI::App& last = *chain.back();
  std::vector<std::string> leftover = last.remaining();
  for (const std::string& word : app.remaining())
    if (std::find(leftover.begin(), leftover.end(), word) == leftover.end()) leftover.push_back(word);
  if (leftover.empty()) {
    // A word that stopped the parse before it reached a subcommand (as "captur" does when
    // one is required): the first non-option word on the command line that names none.
    if (chain.size() > 1) return false;
    for (size_t i = 1; i < args.size(); i++) {
      const std::string& a = args[i];
      if (a.empty() || a[0] == '-') continue;
      if (i > 1 && args[i - 1].size() > 1 && args[i - 1][0] == '-' && args[i - 1].find('=') == std::string::npos) {
        // The value of an option before it.
        const CLI::Option* option = app.get_option_no_throw(args[i - 1]);
        if (option != nullptr && option->get_type_size() != 0) continue;
      }
      leftover.push_back(a);
      break;
    }
  }
  if (leftover.empty()) return false;
  const std::string& word = leftover.front();
  const std::string where = command_path(chain);
  if (word.size() > 1 && word[0] == '-') {
    const std::string name = word.substr(0, word.find('='));
    std::vector<std::string> names;
    for (const CLI::App* level : chain)
      for (const CLI::Option* option : level->get_options({})) {
        for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : option->get_snames()) names.push_back("-" + s);
      }
    const std::string guess = nearest(name, names);
    console_error("unknown option \"" + name + "\" for " + where +
                  (guess.empty() ? "" : "; did you mean " + guess + "?") + " (" + where + " --help lists the options)");
    return true;
  }
  std::vector<std::string> names;
  for (const CLI::App* sub : last.get_subcommands({})) names.push_back(sub->get_name());
  if (names.empty()) {
    console_error("unexpected word \"" + word + "\" for " + where + " (" + where + " --help shows what it takes)");
    return true;
  }
  const std::string guess = nearest(word, names);
  console_error("unknown subcommand \"" + word + "\" for " + where +
                (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") + " (" + where + " --help lists them)");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (tx_console ... -w - | head) is noticed as a failed write; the
  // console then ends quietly, by SIGPIPE, once the server side is left in order.
  signal(SIGPIPE, SIG_IGN);
  if (trpc_init() != 0) {
    console_error("cannot initialise the network library");
    return kExitError;
  }

  // Called by the packet analyser as an extcap capture program.
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (console_extcap_call(words)) {
    const int code = console_extcap_main(words, argc > 0 ? argv[0] : "tx_console");
    if (console_reader_gone()) {
      signal(SIGPIPE, SIG_DFL);
      raise(SIGPIPE);
    }
    return code;
  }

  console_globals globals;
  console_action action;
  CLI::App app{"tx_console: the console of the tx_capture server -- interfaces, captures, continuous "
               "captures, stored files and previews from the command line.\n"
               "Lengths of time take units (90, 30s, 5m, 1h), sizes too (64k, 10M, 1G); times are "
               "ISO 8601 (2026-12-13T02:57:30Z; without a zone: local time), seconds since 1970 or "
               "relative (-5m). Times are shown in local time (TZ), or UTC with --utc.\n"
               "Exit codes: 0 success, 1 local error, 2 bad command line, 3 connection failed or no "
               "answer, 4 refused by the server (or what was asked does not exist there), 5 transfer "
               "failed. A closed pipe on standard output ends the console quietly (by SIGPIPE).",
               "tx_console"};
  app.set_version_flag("--version", std::string("tx_console, ") + trpc_version_text(true) + ", protocol version 17");
  app.require_subcommand(1);
  app.fallthrough();

  bool quiet = false, utc = false;
  app.add_option("--host", globals.host, "server host name or address")->capture_default_str();
  app.add_option("--port", globals.port, "server control port")->capture_default_str();
  app.add_option("--user", globals.user, "user name to authenticate as (default: the current user)");
  app.add_option("--level", globals.level, "encryption levels to offer: auto (0 to 2), 0 (none), 1 (encrypted) "
                                           "or 2 (encrypted, certificates on both sides)")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "0", "1", "2"}));
  app.add_flag("--right-away", globals.right_away, "start TLS before anything else (level 1)");
  app.add_option("--cert", globals.cert_file, "certificate (chain) file for level 2")->check(CLI::ExistingFile);
  app.add_option("--key", globals.key_file, "private key file for level 2, when not in the certificate file")
      ->check(CLI::ExistingFile);
  app.add_option("--timeout", globals.timeout_seconds, "how long to wait for each answer (30, 2m; 0: no limit)")
      ->capture_default_str()
      ->transform(console_duration_option(true, "waits without limit", true));
  app.add_flag("--json", globals.json, "print listings as JSON");
  app.add_flag("-q,--quiet", quiet, "no statistics, progress bars or notes on standard error (errors still)");
  app.add_flag("--utc", utc, "show times in UTC, and read times without a zone as UTC");
  app.add_option("--protocol-version", globals.protocol_version, "protocol version to announce")
      ->group("Advanced");

  console_add_session_commands(app, globals, &action);
  console_add_retrieval_commands(app, globals, &action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const bool usage_error = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
                             dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
    if (usage_error && explain_unknown_word(app, std::vector<std::string>(argv, argv + argc))) return kExitUsage;
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  console_set_quiet(quiet);
  console_set_utc(utc);
  if (globals.user.empty()) globals.user = trpc_client_user_name();
  if (!action) {
    console_error("no subcommand chosen; see --help");
    return kExitUsage;
  }
  int code = action();
  // Listings go through the standard stream: a write that failed is no success either.
  std::cout.flush();
  if (std::cout.fail()) {
    // A pipe whose reader left reports an error condition to poll; errno is long gone.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) {
      console_set_reader_gone();
    } else if (code == kExitOk) {
      console_error("cannot write to standard output");
      code = kExitError;
    }
  }
  if (console_reader_gone()) {
    // As any program whose reader left: no message, the status of SIGPIPE.
    std::cout.flush();
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  return code;
}

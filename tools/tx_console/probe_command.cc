// probe_command.cc -- "tx_console probe": runs the server's path probe with the given
// arguments, shows what the probe reports while it runs, and fetches its output file.
#include <poll.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/interrupt.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/quantity.h"
#include "tools/tx_console/session_commands.h"
#include "tools/tx_path_probe/path_probe.h"

namespace {

// The joined argument text built in run_probe may be at most this many characters; longer text is
// refused before any connection is made, and the limit is quoted in the message.
constexpr size_t kMaxArgumentText = 511;
// Length of one wait in the relay loop: the interrupt flag and the duration are checked again
// after each slice, so Ctrl+C or the end of the duration takes effect within about 100 ms.
constexpr int kWaitSliceMs = 100;

// Filled by the probe subcommand: args are the words after --, output is the -w target (empty: no
// file is fetched, "-": standard output), and duration is in seconds, 0 meaning no limit.
struct probe_command_options {
  std::vector<std::string> args;
  std::string output;
  double duration = 0;
};

// The probe's messages: results while it runs, then a summary (its last message) or an error
// (after which it ends).
constexpr const char* kResultPrefix = "PROBE_RESULT>>";
constexpr const char* kSummaryPrefix = "PROBE_SUMMARY>>";
constexpr const char* kErrorPrefix = "PROBE_ERROR>>";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Waits up to slice_ms for data on the connection: 1 readable, 0 not yet, -1 error.
int wait_readable(trpc_port* port, int slice_ms) {
  // Data already held in port->ssl (pending() above zero) counts as readable first, because poll
  // on the socket cannot see bytes that were already read from it.
  if (port->ssl && port->ssl->pending() > 0) return 1;
  pollfd p{port->socket, POLLIN, 0};
  int r = poll(&p, 1, slice_ms);
  // An interrupted poll (EINTR, as when Ctrl+C arrives) counts as "not yet", so the caller's loop
  // sees the interrupt flag instead of failing.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

// True when the probe's arguments ask for its help text.
bool asks_help(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-help" || a == "--help" || a == "-h" || a == "-?") return true;
  return false;
}

int run_probe(const console_globals& g, const probe_command_options& o) {
  // A help request is answered locally from kProbeUsage, without connecting to the server.
  if (asks_help(o.args)) {
    // The probe the server starts takes these options (after --); -ipc_port is the server's.
    std::cout << "The path probe's options, given after --: tx_console probe [-w FILE] [-d DURATION] -- OPTIONS\n"
              << kProbeUsage;
    return kExitOk;
  }
  std::string joined;
  for (const auto& a : o.args) {
    // The arguments travel as one text with '^' between them, so an argument holding '^' could not
    // be told apart from two; -target host:80 -count 4 becomes "-target^host:80^-count^4".
    if (a.find('^') != std::string::npos) return console_fail(kExitUsage, "probe arguments cannot contain '^'");
    joined += (joined.empty() ? "" : "^") + a;
  }
  if (joined.size() > kMaxArgumentText)
    return console_fail(kExitUsage, "the probe arguments are " + std::to_string(joined.size()) + " characters long; the server takes at most " +
                                        std::to_string(kMaxArgumentText));
  console_output out;
  std::string error;
  // The output is opened before connecting, so a path that cannot be written fails with nothing
  // started on the server.
  if (!o.output.empty() && !out.open(o.output, &error)) return console_fail(kExitError, error);
  console_interrupt_install();
  return console_with_connection(g, [&](trpc_client& c) -> int {
    // The exchange runs in this order: the server must report the probe available,
    // >>PROBE_CMD_ARGS announces the joined arguments, which must be acknowledged, and only then
    // is the probe spawned.
    if (int r = console_expect(c, ">>PROBE_INITIATE", "PROBE_INITIATE>>AVAILABLE"); r != kExitOk) return r;
    if (int r = console_send(c, ">>PROBE_CMD_ARGS"); r != kExitOk) return r;
    if (int r = console_expect(c, joined, "PROBE_CMD_ARGS_ACK>>"); r != kExitOk) return r;
    std::string reply;
    if (int r = console_ask(c, ">>SPAWN_PROBE", &reply); r != kExitOk) return r;
    if (reply != "SPAWN_PROBE>>OK") return console_fail(kExitRefused, "the server could not start the path probe (" + reply + ")");
    char duration_text[48] = "";
    // %g keeps the number short: a duration of 30 gives " for up to 30 s".
    if (o.duration > 0) std::snprintf(duration_text, sizeof duration_text, " for up to %g s", o.duration);
    console_note() << "probe running" << duration_text << "; Ctrl+C ends it\n";

    // The probe's messages, relayed by the server, go to standard output (standard error when
    // standard output carries the probe's file) until its summary, the duration or an
    // interrupt.
    std::ostream& lines = o.output == "-" ? std::cerr : std::cout;
    const double started = console_now();
    while (!console_interrupted() && !(o.duration > 0 && console_now() - started >= o.duration)) {
      int ready = wait_readable(c.port(), kWaitSliceMs);
      if (ready < 0) return console_fail(kExitConnection, "the connection to the server broke");
      if (ready == 0) continue;
      std::optional<std::string> message = console_reply(c);
      if (!message) {
        // Without -w, the server closing the session after the probe ended is a normal end; with
        // -w, the file can no longer be fetched.
        if (o.output.empty()) return kExitOk;
        return console_fail(kExitError, "the probe ended and the server closed its session before its file was fetched");
      }
      if (starts_with(*message, kErrorPrefix))
        return console_fail(kExitRefused, "the probe failed: " + message->substr(std::strlen(kErrorPrefix)));
      const bool summary = starts_with(*message, kSummaryPrefix);
      if (summary) lines << message->substr(std::strlen(kSummaryPrefix)) << std::endl;
      else if (starts_with(*message, kResultPrefix)) lines << message->substr(std::strlen(kResultPrefix)) << std::endl;
      else lines << *message << std::endl;
      // The summary is the probe's last message, so the relay stops there without waiting for the
      // duration.
      if (summary) break;
    }
    // The file is fetched after the relay ends, whether by summary, duration or interrupt;
    // >>PROBE_COMPLETE follows it, or follows the relay directly when no file was asked for.
    if (!o.output.empty()) {
      if (int r = console_send(c, ">>SEND_PROBE_FILE"); r != kExitOk) return r;
      console_transfer_result t = console_receive_transfer(c.port(), out.fd(), "probe file");
      if (t.bytes < 0) return console_transfer_fail(t, "probe file");
      if (!out.finish(&error)) return console_fail(kExitError, error);
      if (o.output != "-") console_note() << "wrote " << o.output << " (" << console_size_text(t.bytes) << ")\n";
    }
    if (int r = console_send(c, ">>PROBE_COMPLETE"); r != kExitOk) return r;
    return kExitOk;
  });
}

}  // namespace

void console_add_probe_command(CLI::App& app, console_globals& g, console_action* action) {
  // The options live in a shared_ptr held by both lambdas, so they outlive this function; action
  // is set only when "probe" is parsed, and g is captured by reference, so it must still exist
  // when action runs.
  auto o = std::make_shared<probe_command_options>();
  CLI::App* probe = app.add_subcommand("probe", "run the server's path probe with ARGS (after --, e.g. -- -target host:80 "
                                                "-count 4; -- -help lists them), show its results and fetch its "
                                                "output file with -w");
  probe->add_option("args", o->args, "the probe's arguments")->required();
  probe->add_option("-w,--write", o->output, "write the probe's output file to FILE, or - for standard output");
  probe->add_option("-d,--duration", o->duration, "end the probe after this long (30, 30s, 5m)")
      ->transform(console_duration_option(false));
  probe->callback([&g, action, o] { *action = [&g, o] { return run_probe(g, *o); }; });
}

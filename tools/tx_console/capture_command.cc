// capture_command.cc -- "tx_console capture": an on-demand capture session from spawn to the
// fetched file (with live statistics and a proper stop on a count, a duration or Ctrl+C), and
// "tx_console dsa": data-source agent steps within one capture session.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/interrupt.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/session_commands.h"

namespace {

constexpr double kStatsInterval = 1.0;
constexpr int kMaxRepliesBeforeAck = 1000;
constexpr int kAgentDefaultPacketLimit = 100000;

struct capture_options {
  std::string interface_name;
  std::string filter;
  int snaplen = -1;
  int count = -1;  // -1: the agent's default limit; 0: no limit
  double duration = 0;
  bool no_promiscuous = false;
  int kernel_buffer = -1;
  std::string output;
  std::vector<std::string> save;  // task, console, name
  std::string dsa_file;
};

struct capture_stats {
  unsigned processed = 0, accepted = 0, dropped = 0;
  bool valid = false;
};

bool parse_stats(const std::string& text, capture_stats* s) {
  int used = 0;
  capture_stats parsed;
  if (std::sscanf(text.c_str(), "%u packets processed, %u packets accepted, %u packets dropped%n", &parsed.processed,
                  &parsed.accepted, &parsed.dropped, &used) != 3 ||
      used != static_cast<int>(text.size()))
    return false;
  parsed.valid = true;
  *s = parsed;
  return true;
}

// Statistics on standard error: one line rewritten in place on a terminal, a new line at most
// once per interval (only when the numbers changed) otherwise.
class stats_display {
 public:
  stats_display() : terminal_(isatty(STDERR_FILENO) == 1) {}
  void show(const capture_stats& s, bool final) {
    std::string line = std::to_string(s.accepted) + " packets captured, " + std::to_string(s.processed) +
                       " seen by the interface, " + std::to_string(s.dropped) + " dropped";
    if (terminal_) {
      std::cerr << "\r" << line << "\033[K" << (final ? "\n" : "") << std::flush;
    } else if (line != last_) {
      std::cerr << line << "\n" << std::flush;
    }
    last_ = line;
  }

 private:
  bool terminal_;
  std::string last_;
};

// The configuration lines the agent takes, from the options.
std::vector<std::string> configuration_lines(const capture_options& o) {
  std::vector<std::string> lines;
  if (!o.interface_name.empty()) lines.push_back(">>DEVICE " + o.interface_name);
  if (o.snaplen > 0) lines.push_back(">>SNAP_LEN " + std::to_string(o.snaplen));
  if (o.no_promiscuous) lines.push_back(">>PROMISCUOUS_OFF");
  if (o.kernel_buffer >= 0) lines.push_back(">>KERNELSIZE " + std::to_string(o.kernel_buffer));
  if (o.count >= 0) lines.push_back(">>MAXPKCAPTURE " + std::to_string(o.count));
  if (!o.filter.empty()) {
    lines.push_back(">>Filter");
    lines.push_back(o.filter);
  }
  return lines;
}

// ">>SPAWN" and its answer: kExitOk, or kExitRefused / kExitConnection (reported).
int spawn_agent(trpc_client& c) {
  std::string reply;
  if (int r = console_ask(c, ">>SPAWN", &reply); r != kExitOk) return r;
  if (reply == "SPAWN>>OK") return kExitOk;
  if (reply.rfind(">>SPAWNERR", 0) == 0) {
    std::string reason = reply.substr(10);
    while (!reason.empty() && reason.front() == ' ') reason.erase(reason.begin());
    return console_fail(kExitRefused, "the server refused to start the capture: " + reason);
  }
  if (reply == "SPAWN>>FAILED") return console_fail(kExitRefused, "the server could not start a capture agent (SPAWN>>FAILED)");
  return console_fail(kExitRefused, "unexpected answer to >>SPAWN: \"" + reply + "\"");
}

// The agent's answer to the end of its configuration: kExitOk on expected, else reported.
int configuration_answer(trpc_client& c, const std::string& expected) {
  std::optional<std::string> reply = console_reply(c);
  if (!reply) return console_fail(kExitConnection, "the server closed the session while the agent started");
  if (*reply == expected) return kExitOk;
  if (reply->rfind(">>AGENTERROR", 0) == 0) {
    std::string reason = reply->substr(12);
    while (!reason.empty() && reason.front() == ' ') reason.erase(reason.begin());
    return console_fail(kExitRefused, "the capture agent failed to start: " + reason);
  }
  return console_fail(kExitRefused, "unexpected answer from the capture agent: \"" + *reply + "\"");
}

// Sends ">>STATS" and reads its answer into *s (other agent messages are shown): kExitOk or
// kExitConnection (reported).
int poll_stats(trpc_client& c, capture_stats* s) {
  if (int r = console_send(c, ">>STATS"); r != kExitOk) return r;
  for (int i = 0; i < kMaxRepliesBeforeAck; i++) {
    std::optional<std::string> reply = console_reply(c);
    if (!reply) return console_fail(kExitConnection, "the server closed the capture session (did the agent end?)");
    if (parse_stats(*reply, s)) return kExitOk;
    std::cerr << "agent: " << *reply << "\n";
  }
  return console_fail(kExitError, "the agent does not answer >>STATS");
}

int stop_agent(trpc_client& c) {
  if (int r = console_send(c, ">>STOP"); r != kExitOk) return r;
  for (int i = 0; i < kMaxRepliesBeforeAck; i++) {
    std::optional<std::string> reply = console_reply(c);
    if (!reply) return console_fail(kExitConnection, "the server closed the capture session before the stop was confirmed");
    if (*reply == "STOP>>ACK") return kExitOk;
    capture_stats ignored;
    if (!parse_stats(*reply, &ignored)) std::cerr << "agent: " << *reply << "\n";
  }
  return console_fail(kExitError, "the agent does not confirm the stop");
}

// The name RENAMEFILE>> stores the capture under (task, '@', the name, ".quillet").
std::string stored_name(const std::string& task, const std::string& name) {
  std::string n = name;
  const std::string ext = ".quillet";
  if (n.size() < ext.size() || n.compare(n.size() - ext.size(), ext.size(), ext) != 0) n += ext;
  return task + "@" + n;
}

bool has_blank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

// The data-source agent steps around a capture: start after the agent started, then stop,
// fetch and forget the data file after the capture stopped.
int dsa_start(trpc_client& c) {
  std::string reply;
  if (int r = console_ask(c, ">>DSA:SPAWN_DSA", &reply); r != kExitOk) return r;
  if (reply != "SPAWN_DSA>>OK")
    return console_fail(kExitRefused, "the server could not start the data-source agent (" + reply + ")");
  return kExitOk;
}

int dsa_stop(trpc_client& c) {
  std::string reply;
  if (int r = console_ask(c, ">>DSA:DSA_STOP", &reply); r != kExitOk) return r;
  if (reply != "DSA_STOP>>OK")
    return console_fail(kExitRefused, "the data-source agent could not write its data file (" + reply + ")");
  return kExitOk;
}

int dsa_fetch(trpc_client& c, const std::string& path) {
  if (int r = console_send(c, ">>DSA:DSA_SENDFILE"); r != kExitOk) return r;
  int64_t bytes = 0;
  if (int r = console_receive_to(c, path, "data file", &bytes); r != kExitOk) return r;
  if (path != "-") std::cerr << "wrote " << path << " (" << console_size_text(static_cast<uint64_t>(bytes)) << ")\n";
  return console_send(c, ">>DSA:DSA_COMPLETE");
}

int run_capture(const console_globals& g, const capture_options& o) {
  if (o.output.empty() && o.save.empty())
    return console_fail(kExitUsage, "say where the capture goes: -w FILE, -w - (standard output) or --save TASK CONSOLE NAME");
  for (const auto& part : o.save)
    if (part.empty() || has_blank(part)) return console_fail(kExitUsage, "--save names must not be empty or hold blanks");
  if (o.output == "-" && o.dsa_file == "-") return console_fail(kExitUsage, "only one of -w and --dsa-file can be -");
  // Outputs are opened first: a capture must not run when its result cannot be kept.
  console_output out;
  std::string error;
  if (!o.output.empty() && !out.open(o.output, &error)) return console_fail(kExitError, error);

  console_interrupt_install();
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_expect(c, ">>AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    if (int r = spawn_agent(c); r != kExitOk) return r;
    for (const std::string& line : configuration_lines(o))
      if (int r = console_send(c, line); r != kExitOk) return r;
    if (int r = console_send(c, ">>CONFIG_END"); r != kExitOk) return r;
    if (int r = configuration_answer(c, ">>AGENTSTARTING"); r != kExitOk) return r;
    // A failure on the performance-data side never costs the capture: it is reported, the
    // capture goes on, and the exit code says so at the end.
    bool dsa_failed = false;
    if (!o.dsa_file.empty() && dsa_start(c) != kExitOk) dsa_failed = true;

    std::cerr << "capturing on " << (o.interface_name.empty() ? "the server's default interface" : o.interface_name)
              << (o.duration > 0 ? " for " + std::to_string(static_cast<long>(o.duration)) + " s" : "")
              << "; Ctrl+C stops\n";
    const int limit = o.count < 0 ? kAgentDefaultPacketLimit : o.count;
    const double started = console_now();
    stats_display display;
    capture_stats stats;
    for (;;) {
      if (int r = poll_stats(c, &stats); r != kExitOk) return r;
      display.show(stats, false);
      if (limit > 0 && stats.accepted >= static_cast<unsigned>(limit)) break;
      double left = o.duration > 0 ? started + o.duration - console_now() : kStatsInterval;
      if (left <= 0 || console_interrupted() || console_sleep_interruptible(std::min(left, kStatsInterval))) {
        // The last count before the stop.
        if (int r = poll_stats(c, &stats); r != kExitOk) return r;
        break;
      }
    }
    if (int r = stop_agent(c); r != kExitOk) return r;
    display.show(stats, true);
    if (!o.dsa_file.empty() && !dsa_failed && dsa_stop(c) != kExitOk) dsa_failed = true;

    if (!o.output.empty()) {
      if (int r = console_send(c, ">>SENDFILE"); r != kExitOk) return r;
      console_transfer_result t = console_receive_transfer(c.port(), out.fd(), "capture");
      if (t.bytes < 0) return console_fail(t.write_failed ? kExitError : kExitTransfer, "capture: " + t.error);
      if (!out.finish(&error)) return console_fail(kExitError, error);
      if (o.output != "-") std::cerr << "wrote " << o.output << " (" << console_size_text(t.bytes) << ")\n";
    }
    if (!o.save.empty()) {
      const std::string& task = o.save[0];
      const std::string& console = o.save[1];
      if (int r = console_send(c, "RENAMEFILE>>" + stored_name(task, o.save[2]) + " " + task + " " + console); r != kExitOk)
        return r;
      // RENAMEFILE>> has no answer; a failure closes the session, which the next question shows.
      std::string reply;
      if (console_ask(c, "LOCAL_TIME", &reply) != kExitOk)
        return console_fail(kExitRefused, "the server could not store the capture in its catalogue");
      std::string t = console_sanitise_name(task), k = console_sanitise_name(console);
      std::cerr << "stored as " << stored_name(t, o.save[2]) << " under " << t << "/" << k
                << " (a number is added when that name is taken)\n";
    }
    if (!o.dsa_file.empty() && !dsa_failed && dsa_fetch(c, o.dsa_file) != kExitOk) dsa_failed = true;
    if (int r = console_send(c, ">>COMPLETE"); r != kExitOk) return r;
    // The server closes the session once the agent is told to end.
    console_reply(c);
    if (dsa_failed)
      return console_fail(kExitRefused, "the capture was kept, but no performance data file was written to \"" +
                                            o.dsa_file + "\" (see above)");
    return kExitOk;
  });
}

// ---- dsa -----------------------------------------------------------------------------------

int run_dsa(const console_globals& g, const std::vector<std::string>& steps, double collect, const std::string& output) {
  bool stopped = false;
  for (const auto& step : steps) {
    if (step == "stop") stopped = true;
    if (step == "sendfile" && !stopped)
      return console_fail(kExitUsage, "sendfile needs a stop before it (the data file is written by the stop)");
    if (step == "sendfile" && output.empty()) return console_fail(kExitUsage, "sendfile needs -w FILE or -w -");
  }
  console_interrupt_install();
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_expect(c, ">>AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    for (const auto& step : steps) {
      int r = kExitOk;
      if (step == "start") {
        r = dsa_start(c);
        if (r == kExitOk) {
          std::cerr << "data-source agent collecting\n";
          if (collect > 0) console_sleep_interruptible(collect);
        }
      } else if (step == "stop") {
        r = dsa_stop(c);
      } else if (step == "abort") {
        r = console_expect(c, ">>DSA:DSA_ABORT", "DSA_ABORT>>OK");
      } else if (step == "sendfile") {
        if ((r = console_send(c, ">>DSA:DSA_SENDFILE")) == kExitOk) {
          int64_t bytes = 0;
          r = console_receive_to(c, output, "data file", &bytes);
          if (r == kExitOk && output != "-")
            std::cerr << "wrote " << output << " (" << console_size_text(static_cast<uint64_t>(bytes)) << ")\n";
        }
      } else if (step == "complete") {
        r = console_send(c, ">>DSA:DSA_COMPLETE");
      }
      if (r != kExitOk) return r;
    }
    if (int r = console_send(c, ">>COMPLETE"); r != kExitOk) return r;
    console_reply(c);
    return kExitOk;
  });
}

}  // namespace

void console_add_capture_commands(CLI::App& app, console_globals& g, console_action* action) {
  auto o = std::make_shared<capture_options>();
  CLI::App* capture = app.add_subcommand(
      "capture", "run an on-demand capture and fetch it: -w FILE, -w - (standard output, e.g. | tshark -r -) or "
                 "--save into the server's catalogue; stops after --count packets, --duration seconds or Ctrl+C");
  capture->add_option("-i,--interface", o->interface_name, "interface to capture on (default: the server's choice)");
  capture->add_option("-f,--filter", o->filter, "capture filter expression");
  capture->add_option("-s,--snaplen", o->snaplen, "bytes kept of each packet before the header cut")
      ->check(CLI::PositiveNumber);
  capture->add_option("-c,--count", o->count, "stop after this many packets (0: no limit; default 100000)")
      ->check(CLI::NonNegativeNumber);
  capture->add_option("-d,--duration", o->duration, "stop after this many seconds")->check(CLI::PositiveNumber);
  capture->add_flag("--no-promiscuous", o->no_promiscuous, "do not put the interface into promiscuous mode");
  capture->add_option("--kernel-buffer", o->kernel_buffer, "kernel capture buffer in bytes")->check(CLI::NonNegativeNumber);
  capture->add_option("-w,--write", o->output, "write the capture to FILE, or - for standard output");
  capture->add_option("--save", o->save, "store the capture in the catalogue as TASK CONSOLE NAME")->expected(3);
  capture->add_option("--dsa-file", o->dsa_file, "also collect data-source agent data during the capture into FILE");
  capture->callback([&g, action, o] { *action = [&g, o] { return run_capture(g, *o); }; });

  auto steps = std::make_shared<std::vector<std::string>>();
  auto collect = std::make_shared<double>(0);
  auto output = std::make_shared<std::string>();
  CLI::App* dsa = app.add_subcommand(
      "dsa", "run data-source agent steps in order within one capture session, e.g. "
             "\"dsa start --collect 30 stop sendfile complete -w data.da\"");
  dsa->add_option("steps", *steps, "start, stop, abort, sendfile, complete")
      ->required()
      ->check(CLI::IsMember({"start", "stop", "abort", "sendfile", "complete"}));
  dsa->add_option("--collect", *collect, "seconds to collect after start (Ctrl+C ends early)")->check(CLI::NonNegativeNumber);
  dsa->add_option("-w,--write", *output, "where sendfile writes the data file (- for standard output)");
  dsa->callback([&g, action, steps, collect, output] {
    *action = [&g, steps, collect, output] { return run_dsa(g, *steps, *collect, *output); };
  });
}

// capture_command.cc -- "tx_console capture": an on-demand capture session from spawn to the
// fetched file (with live statistics and a proper stop on a count, a duration or Ctrl+C), and
// "tx_console dsa": data-source agent steps within one capture session.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>

#include "common/services/file_io.h"
#include "tools/tx_console/capture_settings.h"
#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/interrupt.h"
#include "tools/tx_console/live_feed.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/quantity.h"
#include "tools/tx_console/session_commands.h"

namespace {

constexpr double kStatsInterval = 1.0;
constexpr int kMaxRepliesBeforeAck = 1000;
constexpr int kAgentDefaultPacketLimit = 100000;

struct capture_options {
  capture_settings settings;
  int count = -1;  // -1: the agent's default limit; 0: no limit
  double duration = 0;
  std::string output;
  std::vector<std::string> save;  // task, console, name
  std::string dsa_file;
  bool no_live = false;  // fetch at the end even when the server offers a live capture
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
// once per interval (only when the numbers changed) otherwise; nothing in quiet mode.
class stats_display {
 public:
  stats_display() : terminal_(isatty(STDERR_FILENO) == 1) {}
  void show(const capture_stats& s, bool final) {
    if (console_quiet()) return;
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

}  // namespace

int console_configuration_answer(trpc_client& c, const std::string& expected, const capture_settings& settings,
                                 const std::string& filter) {
  std::optional<std::string> reply = console_reply(c);
  if (!reply) return console_fail(kExitConnection, console_silence(c) + " while the capture agent started");
  if (*reply == expected) return kExitOk;
  if (reply->rfind(">>AGENTERROR", 0) == 0)
    return console_fail(kExitRefused, capture_settings_agent_error(*reply, settings, filter));
  return console_fail(kExitRefused, "unexpected answer from the capture agent: \"" + *reply + "\"");
}

namespace {

// Sends ">>STATS" and reads its answer into *s (other agent messages are shown): kExitOk or
// kExitConnection (reported).
int poll_stats(trpc_client& c, capture_stats* s) {
  if (int r = console_send(c, ">>STATS"); r != kExitOk) return r;
  for (int i = 0; i < kMaxRepliesBeforeAck; i++) {
    std::optional<std::string> reply = console_reply(c);
    if (!reply) return console_fail(kExitConnection, console_silence(c) + " during the capture (did the agent end?)");
    if (parse_stats(*reply, s)) return kExitOk;
    std::cerr << "agent: " << *reply << "\n";
  }
  return console_fail(kExitError, "the agent does not answer >>STATS");
}

int stop_agent(trpc_client& c) {
  if (int r = console_send(c, ">>STOP"); r != kExitOk) return r;
  for (int i = 0; i < kMaxRepliesBeforeAck; i++) {
    std::optional<std::string> reply = console_reply(c);
    if (!reply) return console_fail(kExitConnection, console_silence(c) + " before the stop was confirmed");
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
  if (path != "-") console_note() << "wrote " << path << " (" << console_size_text(static_cast<uint64_t>(bytes)) << ")\n";
  return console_send(c, ">>DSA:DSA_COMPLETE");
}

// The names stored under task/console in the catalogue: kExitOk, or the listing's failure
// (reported).
int catalogue_names(const console_globals& g, const std::string& task, const std::string& console,
                    std::set<std::string>* names) {
  std::vector<console_stored_file> files;
  if (int r = console_list_stored_files(g, task, console, &files); r != kExitOk) return r;
  names->clear();
  for (const auto& f : files) names->insert(f.name);
  return kExitOk;
}

// Says under which name the catalogue stored the capture, from its listings before and after
// the store: kExitOk, or kExitRefused when nothing new appeared (reported).
int report_stored_name(const std::string& task, const std::string& console, const std::string& asked,
                       const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> added, removed;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
  std::string name;
  if (added.size() == 1) {
    name = added[0];
  } else if (added.empty() && after.count(asked) != 0) {
    // The store succeeded (the session lives on) under a name listed before: the limit of
    // files removed the older file of that name first.
    name = asked;
  } else if (!added.empty()) {
    // Another client stored at the same time: the one made from the asked name.
    const std::string base = asked.substr(0, asked.size() - std::string(".quillet").size());
    size_t matches = 0;
    for (const auto& n : added)
      if (n.rfind(base, 0) == 0 && ++matches == 1) name = n;
    if (matches != 1) {
      std::string list;
      for (const auto& n : added) list += (list.empty() ? "" : ", ") + n;
      console_note() << "stored under " << task << "/" << console << " as one of " << list
                     << " (other captures were stored at the same time)\n";
      return kExitOk;
    }
  }
  if (name.empty())
    return console_fail(kExitRefused, "the server did not store the capture: the catalogue under " + task + "/" +
                                          console + " shows no new file (\"tx_console files list\")");
  console_note() << "stored as " << name << " under " << task << "/" << console
                 << (name != asked ? " (" + asked + " was taken)" : "") << "\n";
  for (const auto& n : removed)
    if (n != name)
      console_note() << "removed the oldest stored file " << n
                     << " to keep within the limit of files per task and console (\"tx_console config get\")\n";
  return kExitOk;
}

int capture_dialogue(const console_globals& g, const capture_options& o, const std::string& filter,
                     console_output& out, trpc_client& c, const std::string& token);

int run_capture(const console_globals& g, const capture_options& o) {
  if (o.output.empty() && o.save.empty())
    return console_fail(kExitUsage, "say where the capture goes: -w FILE, -w - (standard output) or --save TASK CONSOLE NAME");
  for (const auto& part : o.save)
    if (part.empty() || has_blank(part)) return console_fail(kExitUsage, "--save names must not be empty or hold blanks");
  if (o.output == "-" && o.dsa_file == "-") return console_fail(kExitUsage, "only one of -w and --dsa-file can be -");
  std::string filter, error;
  if (!capture_settings_filter(o.settings, &filter, &error)) return console_fail(kExitUsage, error);
  // Outputs are opened first: a capture must not run when its result cannot be kept.
  console_output out;
  if (!o.output.empty() && !out.open(o.output, &error)) return console_fail(kExitError, error);

  console_interrupt_install();
  // A live capture when the server offers one: an older server closes the connection on the
  // unknown first command, and the capture then runs as one fetched at its end. A server that
  // does not answer at all is a failure, not a refusal.
  bool live_refused = false;
  const bool want_live = !o.output.empty() && !o.no_live;
  const int result = console_with_connection(g, [&](trpc_client& c) -> int {
    if (!want_live) {
      if (int r = console_expect(c, ">>AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
      return capture_dialogue(g, o, filter, out, c, std::string());
    }
    if (int r = console_send(c, ">>AGENT_STATUS_LIVE"); r != kExitOk) return r;
    std::optional<std::string> reply = console_reply(c);
    if (!reply && console_reply_timed_out())
      return console_fail(kExitConnection, console_silence(c) + " after \">>AGENT_STATUS_LIVE\"");
    if (!reply) {
      live_refused = true;
      return kExitOk;
    }
    const std::string offered = "AGENT_AVAILABLE LIVE ";
    if (reply->rfind(offered, 0) != 0 || reply->size() == offered.size())
      return console_fail(kExitRefused, "the server answered \">>AGENT_STATUS_LIVE\" with \"" + *reply + "\"");
    return capture_dialogue(g, o, filter, out, c, reply->substr(offered.size()));
  });
  if (!live_refused) return result;
  console_note() << "the server offers no live capture: the capture is written when it ends\n";
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_expect(c, ">>AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    return capture_dialogue(g, o, filter, out, c, std::string());
  });
}

// The on-demand session after its first answer: spawn, settings, statistics until a limit or
// Ctrl+C, stop, then the capture (live through the feed for token, else fetched), the store
// and the data-source agent steps. Returns the exit code (failures reported).
int capture_dialogue(const console_globals& g, const capture_options& o, const std::string& filter,
                     console_output& out, trpc_client& c, const std::string& token) {
  std::string error;
  {
    if (int r = spawn_agent(c); r != kExitOk) return r;
    std::vector<std::string> lines = capture_settings_lines(o.settings, filter);
    if (o.count >= 0) lines.push_back(">>MAXPKCAPTURE " + std::to_string(o.count));
    for (const std::string& line : lines)
      if (int r = console_send(c, line); r != kExitOk) return r;
    if (int r = console_send(c, ">>CONFIG_END"); r != kExitOk) return r;
    if (int r = console_configuration_answer(c, ">>AGENTSTARTING", o.settings, filter); r != kExitOk) return r;
    // A failure on the performance-data side never costs the capture: it is reported, the
    // capture goes on, and the exit code says so at the end.
    bool dsa_failed = false;
    if (!o.dsa_file.empty() && dsa_start(c) != kExitOk) dsa_failed = true;
    console_live_feed live;
    bool live_running = false;
    if (!token.empty()) {
      live_running = live.start(g, token, out.fd(), &error);
      if (!live_running) console_note() << error << "; the capture is written when it ends\n";
    }

    char duration_text[32] = "";
    if (o.duration > 0) std::snprintf(duration_text, sizeof duration_text, " for %g s", o.duration);
    console_note() << "capturing on "
                   << (o.settings.interface_name.empty() ? "the server's default interface" : o.settings.interface_name)
                   << duration_text << (filter.empty() ? "" : ", filter \"" + filter + "\"") << "; Ctrl+C stops\n";
    const int limit = o.count < 0 ? kAgentDefaultPacketLimit : o.count;
    const double started = console_now();
    stats_display display;
    capture_stats stats;
    for (;;) {
      if (int r = poll_stats(c, &stats); r != kExitOk) return r;
      display.show(stats, false);
      if (limit > 0 && stats.accepted >= static_cast<unsigned>(limit)) break;
      // The reader of the live output left (the viewer was closed): nothing more can reach it.
      if (live_running && live.reader_gone()) break;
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

    bool live_complete = false;
    uint64_t live_bytes = 0;
    if (live_running) {
      live_complete = live.finish(g.timeout_seconds, &error);
      live_bytes = live.written();
      if (live.reader_gone()) console_set_reader_gone();
      if (!live_complete && !live.reader_gone())
        console_note() << error << "; the rest comes from the file fetched at the end\n";
    }
    if (!o.output.empty() && live_complete) {
      if (!out.finish(&error)) return console_fail(kExitError, error);
      if (o.output != "-") console_note() << "wrote " << o.output << " (" << console_size_text(live_bytes) << ")\n";
    } else if (!o.output.empty() && !console_reader_gone()) {
      if (int r = console_send(c, ">>SENDFILE"); r != kExitOk) return r;
      // After a broken live feed the output already holds the file's first live_bytes bytes
      // (whole records): only what follows them is written.
      uint64_t skip = live_bytes;
      const int fd = out.fd();
      bool reader_gone = false;
      console_transfer_result t = console_receive_transfer(
          c.port(),
          [&](const uint8_t* bytes, size_t length) {
            const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip, length));
            skip -= skipped;
            if (trpc_write_full(fd, bytes + skipped, length - skipped)) return true;
            reader_gone = errno == EPIPE;
            return false;
          },
          "capture");
      if (reader_gone) {
        t.reader_gone = true;
        console_set_reader_gone();
      }
      // A reader of standard output that left ends the transfer, and with it the session (the
      // server closes a session whose file could not be sent): what was still to do is not done.
      if (t.reader_gone) {
        if (!o.save.empty() || !o.dsa_file.empty())
          console_note() << "the reader of the output left during the transfer: the capture was not stored"
                         << (o.dsa_file.empty() ? "" : " and no performance data file was written") << "\n";
        return kExitError;
      }
      if (t.bytes < 0) return console_transfer_fail(t, "capture");
      if (t.bytes >= 0 && static_cast<uint64_t>(t.bytes) < live_bytes)
        return console_fail(kExitTransfer, "the fetched capture is shorter than what the live feed delivered");
      if (t.bytes >= 0 && !out.finish(&error)) return console_fail(kExitError, error);
      if (o.output != "-" && t.bytes >= 0)
        console_note() << "wrote " << o.output << " (" << console_size_text(t.bytes) << ")\n";
    }
    if (!o.save.empty()) {
      const std::string& task = o.save[0];
      const std::string& console = o.save[1];
      const std::string t = console_sanitise_name(task), k = console_sanitise_name(console);
      // RENAMEFILE>> has no answer: the catalogue listed before and after tells what it did.
      std::set<std::string> before, after;
      if (int r = catalogue_names(g, t, k, &before); r != kExitOk) return r;
      if (int r = console_send(c, "RENAMEFILE>>" + stored_name(task, o.save[2]) + " " + task + " " + console); r != kExitOk)
        return r;
      // A failure closes the session, which the next question shows.
      std::string reply;
      if (console_ask(c, "LOCAL_TIME", &reply) != kExitOk)
        return console_fail(kExitRefused, "the server could not store the capture in its catalogue");
      if (int r = catalogue_names(g, t, k, &after); r != kExitOk) return r;
      if (int r = report_stored_name(t, k, stored_name(t, o.save[2]), before, after); r != kExitOk) return r;
    }
    if (!o.dsa_file.empty() && !dsa_failed && dsa_fetch(c, o.dsa_file) != kExitOk) dsa_failed = true;
    if (int r = console_send(c, ">>COMPLETE"); r != kExitOk) return r;
    // The server closes the session once the agent is told to end.
    console_reply(c);
    if (console_reader_gone()) return kExitError;
    if (dsa_failed)
      return console_fail(kExitRefused, "the capture was kept, but no performance data file was written to \"" +
                                            o.dsa_file + "\" (see above)");
    return kExitOk;
  }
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
          console_note() << "data-source agent collecting\n";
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
            console_note() << "wrote " << output << " (" << console_size_text(static_cast<uint64_t>(bytes)) << ")\n";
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

int console_capture_run(const console_globals& g, const std::string& interface, const std::string& filter,
                        const std::string& output) {
  capture_options o;
  o.settings.interface_name = interface;
  o.settings.filter = filter;
  o.count = 0;
  o.output = output;
  return run_capture(g, o);
}

void console_add_capture_commands(CLI::App& app, console_globals& g, console_action* action) {
  auto o = std::make_shared<capture_options>();
  CLI::App* capture = app.add_subcommand(
      "capture", "run a capture and fetch it: -w FILE, -w - (standard output, e.g. | tshark -r -) or --save into "
                 "the server's catalogue; stops after --count packets, --duration or Ctrl+C. A capture filter may "
                 "follow as the last words: capture -i eth0 -w x.pcap udp port 53");
  capture_settings_add(capture, &o->settings);
  capture->add_option("-c,--count", o->count, "stop after this many packets (0: no limit; default 100000)")
      ->check(CLI::NonNegativeNumber);
  capture->add_option("-d,--duration", o->duration, "stop after this long (90, 30s, 5m, 1h)")
      ->transform(console_duration_option(false));
  capture->add_option("-w,--write", o->output, "write the capture to FILE, or - for standard output");
  capture->add_option("--save", o->save,
                      "store the capture in the server's catalogue under task TASK and console location CONSOLE as "
                      "NAME (the name it gets is printed)")
      ->expected(3)
      ->allow_extra_args(false);
  capture->add_flag("--no-live", o->no_live,
                    "fetch the capture when it ends even when the server can send packets as they are captured");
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
  dsa->add_option("--collect", *collect, "how long to collect after start: 30, 30s, 2m (Ctrl+C ends early)")
      ->transform(console_duration_option(true, "does not wait"));
  dsa->add_option("-w,--write", *output, "where sendfile writes the data file (- for standard output)");
  dsa->callback([&g, action, steps, collect, output] {
    *action = [&g, steps, collect, output] { return run_dsa(g, *steps, *collect, *output); };
  });
}

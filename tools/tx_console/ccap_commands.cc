// ccap_commands.cc -- "tx_console ccap ...": continuous captures: start one (the session ends
// when the server lets the console go and the capture runs on), list, inspect, mark and
// release regions, read the region locks and the preview time range, stop and delete.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/session_commands.h"

namespace {

constexpr size_t kMaxLockRecords = 100000;

struct ccap_start_options {
  std::string interface_name, filter, info;
  int snaplen = -1, kernel_buffer = -1, min_buffer_mb = -1, max_saved_mb = -1;
  bool no_promiscuous = false, dsa = false;
};

std::string name_of(const console_pair& p) {
  return console_sanitise_name(p.first) + "/" + console_sanitise_name(p.second);
}

bool same_pair(const console_pair& a, const console_pair& b) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(console_sanitise_name(a.first)) == lower(console_sanitise_name(b.first)) &&
         lower(console_sanitise_name(a.second)) == lower(console_sanitise_name(b.second));
}

// The running and the stored continuous captures (>>CCAP_SEND_LIST BOTH).
int fetch_lists(const console_globals& g, std::vector<console_pair>* running, std::vector<console_pair>* stored) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_send(c, ">>CCAP_SEND_LIST BOTH"); r != kExitOk) return r;
    if (int r = console_request_pairs(c, running); r != kExitOk) return r;
    return console_request_pairs(c, stored);
  });
}

bool listed(const std::vector<console_pair>& list, const console_pair& p) {
  for (const auto& q : list)
    if (same_pair(p, q)) return true;
  return false;
}

// ---- start ---------------------------------------------------------------------------------

int run_start(const console_globals& g, const console_pair& pair, const ccap_start_options& o) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_expect(c, ">>CCAP_AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    std::vector<std::string> settings = {"TASK_NAME>>" + pair.first, "CONSOLE_LOCATION>>" + pair.second};
    if (o.min_buffer_mb >= 0) settings.push_back("MIN_RBUF_SIZE>>" + std::to_string(o.min_buffer_mb));
    if (o.max_saved_mb >= 0) settings.push_back("MAX_SAVED_SIZE>>" + std::to_string(o.max_saved_mb));
    if (!o.info.empty()) settings.push_back(">>SET_AGENT_INFO " + o.info);
    for (const auto& line : settings)
      if (int r = console_send(c, line); r != kExitOk) return r;
    std::string reply;
    if (int r = console_ask(c, ">>SPAWN", &reply); r != kExitOk) return r;
    if (reply.rfind(">>SPAWNERR", 0) == 0)
      return console_fail(kExitRefused, "the server refused to start the capture:" + reply.substr(10));
    if (reply != "SPAWN>>OK")
      return console_fail(kExitRefused, "the server could not start a capture agent (" + reply + ")");
    if (o.dsa) {
      for (const std::string& line : {std::string(">>DSA:CCAP_SPAWN_DSA"), pair.first, pair.second})
        if (int r = console_send(c, line); r != kExitOk) return r;
      std::optional<std::string> answer = console_reply(c);
      if (!answer || *answer != "CCAP_SPAWN_DSA>>OK")
        return console_fail(kExitRefused, "the server could not start the data-source agent (" +
                                              answer.value_or("no answer") + ")");
    }
    std::vector<std::string> lines;
    if (!o.interface_name.empty()) lines.push_back(">>DEVICE " + o.interface_name);
    if (o.snaplen > 0) lines.push_back(">>SNAP_LEN " + std::to_string(o.snaplen));
    if (o.no_promiscuous) lines.push_back(">>PROMISCUOUS_OFF");
    if (o.kernel_buffer >= 0) lines.push_back(">>KERNELSIZE " + std::to_string(o.kernel_buffer));
    if (!o.filter.empty()) {
      lines.push_back(">>Filter");
      lines.push_back(o.filter);
    }
    lines.push_back(">>CONFIG_END");
    for (const auto& line : lines)
      if (int r = console_send(c, line); r != kExitOk) return r;
    std::optional<std::string> started = console_reply(c);
    if (!started) return console_fail(kExitConnection, "the server closed the session while the agent started");
    if (started->rfind(">>AGENTERROR", 0) == 0)
      return console_fail(kExitRefused, "the capture agent failed to start:" + started->substr(12));
    if (*started != ">>DISCONNECT_CLIENT")
      return console_fail(kExitRefused, "unexpected answer from the capture agent: \"" + *started + "\"");
    std::cout << "continuous capture " << name_of(pair) << " started"
              << (o.interface_name.empty() ? "" : " on " + o.interface_name) << "\n";
    return kExitOk;
  });
}

// ---- stop, delete ----------------------------------------------------------------------------

int run_stop_or_delete(const console_globals& g, const std::vector<console_pair>& pairs, bool remove) {
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_send(c, remove ? ">>CCAP_DELETE" : ">>CCAP_STOP"); r != kExitOk) return r;
    if (int r = console_serve_pairs(c, pairs); r != kExitOk) return r;
    // The server answers nothing; it closes the connection once every capture is handled.
    console_reply(c);
    return kExitOk;
  });
  if (r != kExitOk) return r;
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  int code = kExitOk;
  for (const auto& p : pairs) {
    bool is_running = listed(running, p), is_stored = listed(stored, p);
    if (remove && !is_running && !is_stored) {
      std::cout << name_of(p) << ": deleted\n";
    } else if (!remove && is_stored && !is_running) {
      std::cout << name_of(p) << ": stopped (its files are kept; \"ccap delete\" removes them)\n";
    } else if (!remove && !is_running) {
      code = console_fail(kExitRefused, name_of(p) + ": no such continuous capture");
    } else {
      code = console_fail(kExitRefused, name_of(p) + (is_running ? ": still running" : ": still stored"));
    }
  }
  return code;
}

// ---- list, info, range -----------------------------------------------------------------------

int run_list(const console_globals& g) {
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : running) rows.push_back({p.first, p.second, "running"});
  for (const auto& p : stored) rows.push_back({p.first, p.second, "stopped"});
  if (g.json) {
    std::cout << "[";
    for (size_t i = 0; i < rows.size(); i++)
      std::cout << (i ? ", " : "") << "{\"task\": " << console_json_string(rows[i][0])
                << ", \"console\": " << console_json_string(rows[i][1]) << ", \"state\": " << console_json_string(rows[i][2])
                << "}";
    std::cout << "]\n";
  } else {
    console_print_table({"TASK", "CONSOLE", "STATE"}, rows);
  }
  return kExitOk;
}

struct time_range {
  bool found = false;
  double start = 0, end = 0;
};

// >>CCAP_PREVIEW_TIME_RANGE for pairs: one range per pair (found false when the server has
// none).
int fetch_ranges(const console_globals& g, const std::vector<console_pair>& pairs, std::vector<time_range>* ranges) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_send(c, ">>CCAP_PREVIEW_TIME_RANGE"); r != kExitOk) return r;
    if (int r = console_serve_pairs(c, pairs); r != kExitOk) return r;
    ranges->clear();
    for (;;) {
      std::optional<std::string> reply = console_reply(c);
      if (!reply) return console_fail(kExitConnection, "the server closed the connection during the time ranges");
      if (*reply == "CCAP_PREVIEW_TIME_RANGE>>DONE") break;
      if (ranges->size() >= pairs.size()) return console_fail(kExitError, "the server sent more ranges than asked for");
      time_range range;
      const std::string prefix = "START_END_TIME>>";
      if (reply->rfind(prefix, 0) == 0) {
        std::string rest = reply->substr(prefix.size());
        size_t blank = rest.find(' ');
        range.found = blank != std::string::npos && console_parse_wire_time(rest.substr(0, blank), &range.start) &&
                      console_parse_wire_time(rest.substr(blank + 1), &range.end);
        if (!range.found) return console_fail(kExitError, "the server's time range \"" + *reply + "\" is damaged");
      } else if (*reply != "CCAP_PREVIEW_TIME_RANGE>>ERROR") {
        return console_fail(kExitError, "unexpected answer \"" + *reply + "\"");
      }
      ranges->push_back(range);
    }
    if (ranges->size() < pairs.size()) ranges->resize(pairs.size());
    return kExitOk;
  });
}

int run_range(const console_globals& g, const std::vector<console_pair>& pairs) {
  std::vector<time_range> ranges;
  if (int r = fetch_ranges(g, pairs, &ranges); r != kExitOk) return r;
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < pairs.size(); i++) {
    const time_range& t = ranges[i];
    rows.push_back({pairs[i].first, pairs[i].second, t.found ? console_time_text(t.start) : "-",
                    t.found ? console_time_text(t.end) : "-"});
  }
  if (g.json) {
    std::cout << "[";
    for (size_t i = 0; i < pairs.size(); i++) {
      std::cout << (i ? ", " : "") << "{\"task\": " << console_json_string(pairs[i].first)
                << ", \"console\": " << console_json_string(pairs[i].second);
      if (ranges[i].found) std::cout << std::fixed << ", \"start\": " << ranges[i].start << ", \"end\": " << ranges[i].end;
      std::cout << "}";
    }
    std::cout << "]\n";
  } else {
    console_print_table({"TASK", "CONSOLE", "FIRST PACKET", "LAST PACKET"}, rows);
  }
  for (const auto& t : ranges)
    if (!t.found) return console_fail(kExitRefused, "no previews for some of these captures (not found, or nothing captured yet)");
  return kExitOk;
}

int run_info(const console_globals& g, const console_pair& pair) {
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  const char* state = listed(running, pair) ? "running" : listed(stored, pair) ? "stopped" : nullptr;
  if (state == nullptr) return console_fail(kExitRefused, name_of(pair) + ": no such continuous capture");
  std::string info;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    return console_ask(c, ">>GET_AGENT_INFO " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second),
                       &info);
  });
  if (r != kExitOk) return r;
  std::vector<time_range> ranges;
  if (int r = fetch_ranges(g, {pair}, &ranges); r != kExitOk) return r;
  const time_range& t = ranges[0];
  if (g.json) {
    std::cout << "{\"task\": " << console_json_string(console_sanitise_name(pair.first))
              << ", \"console\": " << console_json_string(console_sanitise_name(pair.second))
              << ", \"state\": " << console_json_string(state) << ", \"info\": " << console_json_string(info);
    if (t.found) std::cout << std::fixed << ", \"start\": " << t.start << ", \"end\": " << t.end;
    std::cout << "}\n";
  } else {
    std::cout << "capture       " << name_of(pair) << "\n"
              << "state         " << state << "\n"
              << "agent info    " << info << "\n"
              << "first packet  " << (t.found ? console_time_text(t.start) : "-") << "\n"
              << "last packet   " << (t.found ? console_time_text(t.end) : "-") << "\n";
  }
  return kExitOk;
}

// ---- mark, release, locks --------------------------------------------------------------------

int run_mark(const console_globals& g, const console_pair& pair, unsigned long id, const std::string& from) {
  double now = console_now();
  double start = 0;
  if (!console_parse_time_argument(from, now, &start) || start > now)
    return console_fail(kExitUsage, "--from \"" + from + "\" is not a time before now (seconds since 1970, or -90, -5m, -2h)");
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_MARK " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second) +
                          " " + std::to_string(id) + " " + console_wire_time(start) + " " + console_wire_time(console_now());
    std::string reply;
    if (int r = console_ask(c, command, &reply); r != kExitOk) return r;
    if (reply == "CCAP_MARK>>FAIL")
      return console_fail(kExitRefused, "the server could not mark the region: the capture must be running and hold "
                                        "packets from that time");
    if (reply != "CCAP_MARK>>OK") return console_fail(kExitRefused, "unexpected answer to >>CCAP_MARK: \"" + reply + "\"");
    std::cout << "marked region " << id << " of " << name_of(pair) << " from " << console_time_text(start)
              << " to now (times of this host)\n";
    return kExitOk;
  });
}

int run_release(const console_globals& g, const console_pair& pair, unsigned long id) {
  return console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_RELEASE " + console_sanitise_name(pair.first) + " " +
                          console_sanitise_name(pair.second) + " " + std::to_string(id);
    std::string reply;
    if (int r = console_ask(c, command, &reply); r != kExitOk) return r;
    if (reply == "CCAP_RELEASE>>FAIL")
      return console_fail(kExitRefused, "the server could not release region " + std::to_string(id) + " of " + name_of(pair));
    if (reply != "CCAP_RELEASE>>OK") return console_fail(kExitRefused, "unexpected answer: \"" + reply + "\"");
    std::cout << "released region " << id << " of " << name_of(pair) << "\n";
    return kExitOk;
  });
}

struct lock_record {
  long start_s, start_us, end_s, end_us, id;
  int released;
};

int run_locks(const console_globals& g, const console_pair& pair) {
  std::string text;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_LOCK_SEND " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second);
    if (int r = console_send(c, command); r != kExitOk) return r;
    bool too_long = false;
    console_transfer_result t = console_receive_transfer(
        c.port(),
        [&](const uint8_t* bytes, size_t length) {
          if (text.size() + length > (4u << 20)) return !(too_long = true);
          text.append(reinterpret_cast<const char*>(bytes), length);
          return true;
        },
        "region locks");
    if (!t.began) return console_fail(kExitRefused, name_of(pair) + ": no such continuous capture");
    if (too_long) return console_fail(kExitTransfer, "the region lock file is too large");
    if (t.bytes < 0) return console_fail(kExitTransfer, "region locks: " + t.error);
    return kExitOk;
  });
  if (r != kExitOk) return r;
  std::vector<lock_record> records;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the count line
  while (std::getline(lines, line) && records.size() < kMaxLockRecords) {
    lock_record l{};
    if (std::sscanf(line.c_str(), "%ld %ld %ld %ld %ld %d", &l.start_s, &l.start_us, &l.end_s, &l.end_us, &l.id,
                    &l.released) == 6)
      records.push_back(l);
  }
  auto at = [](long s, long us) { return static_cast<double>(s) + static_cast<double>(us) / 1e6; };
  if (g.json) {
    std::cout << "[";
    for (size_t i = 0; i < records.size(); i++) {
      const lock_record& l = records[i];
      std::cout << (i ? ", " : "") << "{\"id\": " << l.id << std::fixed << ", \"start\": " << at(l.start_s, l.start_us)
                << ", \"end\": " << at(l.end_s, l.end_us) << ", \"released\": " << (l.released ? "true" : "false") << "}";
    }
    std::cout << "]\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& l : records)
      rows.push_back({std::to_string(l.id), console_time_text(at(l.start_s, l.start_us)),
                      console_time_text(at(l.end_s, l.end_us)), l.released ? "released" : "kept"});
    console_print_table({"ID", "FROM", "TO", "STATE"}, rows);
  }
  return kExitOk;
}

// The capture names of the subcommands about one capture.
void add_capture(CLI::App* sub, console_pair* pair) {
  sub->add_option("--task", pair->first, "task name of the capture")->required();
  sub->add_option("--console", pair->second, "console name of the capture")->required();
}

// The capture names of the subcommands about one or more captures: --task and --console
// repeated in step, one value each time.
struct capture_list {
  std::vector<std::string> tasks, consoles;
};

void add_captures(CLI::App* sub, capture_list* list) {
  sub->add_option("--task", list->tasks, "task name of a capture; repeat --task and --console for more captures")
      ->required()
      ->allow_extra_args(false);
  sub->add_option("--console", list->consoles, "console name of that capture")->required()->allow_extra_args(false);
}

// The pairs of a capture_list; throws CLI::ValidationError when the counts differ.
std::vector<console_pair> pairs_of(const capture_list& list) {
  if (list.tasks.size() != list.consoles.size())
    throw CLI::ValidationError("--task/--console", "give one --console for every --task");
  std::vector<console_pair> pairs;
  for (size_t i = 0; i < list.tasks.size(); i++) pairs.emplace_back(list.tasks[i], list.consoles[i]);
  return pairs;
}

}  // namespace

void console_add_ccap_commands(CLI::App& app, console_globals& g, console_action* action) {
  CLI::App* ccap = app.add_subcommand("ccap", "continuous captures: start, list, inspect, mark, stop, delete");
  ccap->require_subcommand(1);

  {
    auto pair = std::make_shared<console_pair>();
    auto o = std::make_shared<ccap_start_options>();
    CLI::App* sub = ccap->add_subcommand("start", "start a continuous capture into a rolling buffer on the server");
    add_capture(sub, pair.get());
    sub->add_option("-i,--interface", o->interface_name, "interface to capture on (default: the server's choice)");
    sub->add_option("-f,--filter", o->filter, "capture filter expression");
    sub->add_option("-s,--snaplen", o->snaplen, "bytes kept of each packet before the header cut")->check(CLI::PositiveNumber);
    sub->add_flag("--no-promiscuous", o->no_promiscuous, "do not put the interface into promiscuous mode");
    sub->add_option("--kernel-buffer", o->kernel_buffer, "kernel capture buffer in bytes")->check(CLI::NonNegativeNumber);
    sub->add_option("--buffer-mb", o->min_buffer_mb, "size of the rolling buffer in MB (at least 10)")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--max-saved-mb", o->max_saved_mb, "MB that marked regions may keep from deletion")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--info", o->info, "a note kept with the capture (shown by \"ccap info\")");
    sub->add_flag("--dsa", o->dsa, "collect data-source agent data alongside");
    sub->callback([&g, action, pair, o] { *action = [&g, pair, o] { return run_start(g, *pair, *o); }; });
  }
  for (bool remove : {false, true}) {
    auto list = std::make_shared<capture_list>();
    CLI::App* sub = remove ? ccap->add_subcommand("delete", "delete stopped continuous captures with their files (>>CCAP_DELETE); "
                                                            "a running one is stopped first")
                           : ccap->add_subcommand("stop", "stop continuous captures; their files stay (>>CCAP_STOP)");
    add_captures(sub, list.get());
    sub->callback([&g, action, list, remove] {
      *action = [&g, pairs = pairs_of(*list), remove] { return run_stop_or_delete(g, pairs, remove); };
    });
  }
  ccap->add_subcommand("list", "list running and stopped continuous captures (>>CCAP_SEND_LIST BOTH)")
      ->callback([&g, action] { *action = [&g] { return run_list(g); }; });
  {
    auto pair = std::make_shared<console_pair>();
    CLI::App* sub = ccap->add_subcommand("info", "show a capture's state, note and time range");
    add_capture(sub, pair.get());
    sub->callback([&g, action, pair] { *action = [&g, pair] { return run_info(g, *pair); }; });
  }
  {
    auto list = std::make_shared<capture_list>();
    CLI::App* sub = ccap->add_subcommand("range", "show the time range the captures' previews cover (>>CCAP_PREVIEW_TIME_RANGE)");
    add_captures(sub, list.get());
    sub->callback([&g, action, list] { *action = [&g, pairs = pairs_of(*list)] { return run_range(g, pairs); }; });
  }
  {
    auto pair = std::make_shared<console_pair>();
    auto id = std::make_shared<unsigned long>(0);
    auto from = std::make_shared<std::string>();
    CLI::App* sub = ccap->add_subcommand("mark", "keep a region from the rolling deletion, from --from until now (>>CCAP_MARK)");
    add_capture(sub, pair.get());
    sub->add_option("--id", *id, "a number that names the region (for release)")->required();
    sub->add_option("--from", *from, "start: seconds since 1970, or relative: -90, -5m, -2h")->required();
    sub->callback([&g, action, pair, id, from] {
      *action = [&g, pair, id, from] { return run_mark(g, *pair, *id, *from); };
    });
  }
  {
    auto pair = std::make_shared<console_pair>();
    auto id = std::make_shared<unsigned long>(0);
    CLI::App* sub = ccap->add_subcommand("release", "let a marked region go again (>>CCAP_RELEASE)");
    add_capture(sub, pair.get());
    sub->add_option("--id", *id, "the region's number")->required();
    sub->callback([&g, action, pair, id] { *action = [&g, pair, id] { return run_release(g, *pair, *id); }; });
  }
  {
    auto pair = std::make_shared<console_pair>();
    CLI::App* sub = ccap->add_subcommand("locks", "list a capture's marked regions (>>CCAP_LOCK_SEND)");
    add_capture(sub, pair.get());
    sub->callback([&g, action, pair] { *action = [&g, pair] { return run_locks(g, *pair); }; });
  }
}

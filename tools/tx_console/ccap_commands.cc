// ccap_commands.cc -- "tx_console ccap ...": continuous captures: start one (the session ends
// when the server lets the console go and the capture runs on), list, inspect, mark and
// release regions, read the region locks and the preview time range, stop and delete.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "common/storage/file_util.h"
#include "tools/tx_console/capture_settings.h"
#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/quantity.h"
#include "tools/tx_console/retrieval_request.h"
#include "tools/tx_console/session_commands.h"

namespace {

// Upper bound on the region records parsed from one lock file. Lines past it are read but not
// kept.
constexpr size_t kMaxLockRecords = 100000;

// min_buffer_mb and max_saved_mb stay -1 unless given. run_start sends one of these settings only
// when its value is 0 or more.
struct ccap_start_options {
  capture_settings settings;
  std::string info;
  long long min_buffer_mb = -1, max_saved_mb = -1;
  bool dsa = false;
};

// The largest region id the server keeps (its records hold 32 bits).
constexpr unsigned long kMaxRegionId = 4294967295UL;

// Both halves are sanitised before joining, so the printed name matches the form used in the
// commands sent.
std::string name_of(const console_pair& p) {
  return console_sanitise_name(p.first) + "/" + console_sanitise_name(p.second);
}

// Compares sanitised names without regard to ASCII case, so "Web"/"Edge1" matches a server entry
// "web"/"edge1".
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
  // One connection carries both lists, the running one first and then the stored one. A failure
  // returns its code and can leave the outputs partly filled.
  return console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_send(c, ">>CCAP_SEND_LIST BOTH"); r != kExitOk) return r;
    if (int r = console_request_pairs(c, running); r != kExitOk) return r;
    return console_request_pairs(c, stored);
  });
}

// Linear search with the same case-insensitive rule as same_pair.
bool listed(const std::vector<console_pair>& list, const console_pair& p) {
  for (const auto& q : list)
    if (same_pair(p, q)) return true;
  return false;
}

// ---- start ---------------------------------------------------------------------------------

int run_start(const console_globals& g, const console_pair& pair, const ccap_start_options& o) {
  std::string filter, error;
  // The filter conflict is checked before connecting, so a usage error never opens a connection.
  if (!capture_settings_filter(o.settings, &filter, &error)) return console_fail(kExitUsage, error);
  return console_with_connection(g, [&](trpc_client& c) -> int {
    // The order of steps matters: agent status, then the settings, then the spawn, then the
    // optional DSA spawn, then the capture configuration ending in >>CONFIG_END.
    if (int r = console_expect(c, ">>CCAP_AGENT_STATUS", "AGENT_AVAILABLE"); r != kExitOk) return r;
    std::vector<std::string> settings = {"TASK_NAME>>" + pair.first, "CONSOLE_LOCATION>>" + pair.second};
    if (o.min_buffer_mb >= 0) settings.push_back("MIN_RBUF_SIZE>>" + std::to_string(o.min_buffer_mb));
    if (o.max_saved_mb >= 0) settings.push_back("MAX_SAVED_SIZE>>" + std::to_string(o.max_saved_mb));
    if (!o.info.empty()) settings.push_back(">>SET_AGENT_INFO " + o.info);
    // These settings lines are sent without waiting for an answer; the server's first reply comes
    // after >>SPAWN.
    for (const auto& line : settings)
      if (int r = console_send(c, line); r != kExitOk) return r;
    std::string reply;
    if (int r = console_ask(c, ">>SPAWN", &reply); r != kExitOk) return r;
    // ">>SPAWNERR" is 10 characters long, so substr(10) keeps only the server's text after the
    // prefix.
    if (reply.rfind(">>SPAWNERR", 0) == 0)
      return console_fail(kExitRefused, "the server refused to start the capture:" + reply.substr(10));
    if (reply != "SPAWN>>OK")
      return console_fail(kExitRefused, "the server could not start a capture agent (" + reply + ")");
    if (o.dsa) {
      // The DSA spawn is one command line followed by the task and console names, and it needs one
      // reply: exactly CCAP_SPAWN_DSA>>OK.
      for (const std::string& line : {std::string(">>DSA:CCAP_SPAWN_DSA"), pair.first, pair.second})
        if (int r = console_send(c, line); r != kExitOk) return r;
      std::optional<std::string> answer = console_reply(c);
      // A closed connection and a wrong reply both end the start, with "no answer" standing in the
      // message when the connection closed.
      if (!answer || *answer != "CCAP_SPAWN_DSA>>OK")
        return console_fail(kExitRefused, "the server could not start the data-source agent (" +
                                              answer.value_or("no answer") + ")");
    }
    std::vector<std::string> lines = capture_settings_lines(o.settings, filter);
    // Appended here because capture_settings_lines leaves out the terminator.
    lines.push_back(">>CONFIG_END");
    for (const auto& line : lines)
      if (int r = console_send(c, line); r != kExitOk) return r;
    // The configuration answer is checked against >>DISCONNECT_CLIENT, the line on which the
    // server lets the console go while the capture runs on.
    if (int r = console_configuration_answer(c, ">>DISCONNECT_CLIENT", o.settings, filter); r != kExitOk) return r;
    std::cout << "continuous capture " << name_of(pair) << " started"
              << (o.settings.interface_name.empty() ? "" : " on " + o.settings.interface_name)
              << (filter.empty() ? "" : ", filter \"" + filter + "\"") << "\n";
    return kExitOk;
  });
}

// ---- stop, delete ----------------------------------------------------------------------------

int run_stop_or_delete(const console_globals& g, const std::vector<console_pair>& pairs, bool remove) {
  // The server answers neither command: the lists before and after say what happened.
  std::vector<console_pair> running_before, stored_before;
  // The lists taken before the request do two jobs: they reject unknown names, and they record
  // which captures were running, for the "stopped first" wording.
  if (int r = fetch_lists(g, &running_before, &stored_before); r != kExitOk) return r;
  std::vector<console_pair> known;
  int code = kExitOk;
  for (const auto& p : pairs) {
    // An unknown pair is reported but does not stop the others. code keeps the failure status for
    // the exit.
    if (listed(running_before, p) || listed(stored_before, p)) known.push_back(p);
    else code = console_fail(kExitRefused, name_of(p) + ": no such continuous capture (\"tx_console ccap list\" shows them)");
  }
  // When every name is unknown, no request is sent at all.
  if (known.empty()) return code;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    if (int r = console_send(c, remove ? ">>CCAP_DELETE" : ">>CCAP_STOP"); r != kExitOk) return r;
    // Only the pairs that were found go to the server.
    if (int r = console_serve_pairs(c, known); r != kExitOk) return r;
    // The connection closes once every capture is handled.
    console_reply(c);
    return kExitOk;
  });
  if (r != kExitOk) return r;
  std::vector<console_pair> running, stored;
  // A fresh connection, because the server closed the one used for the request.
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  for (const auto& p : known) {
    const bool was_running = listed(running_before, p);
    const bool is_running = listed(running, p), is_stored = listed(stored, p);
    // Outcome rules: delete succeeded when the pair is in neither list, and stop succeeded when
    // the pair is stored and not running. Anything else fails. For example, stopping an already
    // stopped capture prints "was already stopped".
    if (remove && !is_running && !is_stored) {
      std::cout << name_of(p) << ": deleted" << (was_running ? " (it was running and was stopped first)" : "") << "\n";
    } else if (!remove && is_stored && !is_running) {
      std::cout << name_of(p) << (was_running ? ": stopped" : ": was already stopped")
                << " (its files are kept; \"ccap delete\" removes them)\n";
    } else {
      // "still running" takes precedence over "still stored" when the pair is in both lists.
      code = console_fail(kExitRefused, name_of(p) + (is_running ? ": still running" : ": still stored") +
                                            " after the server handled the request (its log may say why)");
    }
  }
  return code;
}

// ---- list, info, range -----------------------------------------------------------------------

int run_list(const console_globals& g) {
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  std::vector<std::vector<std::string>> rows;
  // Running captures come before stopped ones; within each group the order is as the server sent
  // it.
  for (const auto& p : running) rows.push_back({p.first, p.second, "running"});
  for (const auto& p : stored) rows.push_back({p.first, p.second, "stopped"});
  // The JSON form is an array of objects with task, console and state, each passed through
  // console_json_string.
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

// When found is false, start and end stay 0. The table shows "-" for them and the JSON omits them.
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
    // Replies are matched to pairs by position: the nth range belongs to the nth pair sent.
    for (;;) {
      std::optional<std::string> reply = console_reply(c);
      if (!reply) return console_fail(kExitConnection, "the server closed the connection during the time ranges");
      if (*reply == "CCAP_PREVIEW_TIME_RANGE>>DONE") break;
      // Refuses replies beyond the number of pairs asked for, which would break the positional
      // matching.
      if (ranges->size() >= pairs.size()) return console_fail(kExitError, "the server sent more ranges than asked for");
      time_range range;
      const std::string prefix = "START_END_TIME>>";
      if (reply->rfind(prefix, 0) == 0) {
        std::string rest = reply->substr(prefix.size());
        size_t blank = rest.find(' ');
        // Needs a blank between two wire times. A missing blank or an unparsable half is an error,
        // not a "not found".
        range.found = blank != std::string::npos && console_parse_wire_time(rest.substr(0, blank), &range.start) &&
                      console_parse_wire_time(rest.substr(blank + 1), &range.end);
        if (!range.found) return console_fail(kExitError, "the server's time range \"" + *reply + "\" is damaged");
      } else if (*reply != "CCAP_PREVIEW_TIME_RANGE>>ERROR") {
        return console_fail(kExitError, "unexpected answer \"" + *reply + "\"");
      }
      ranges->push_back(range);
    }
    // Fewer replies than pairs: the missing ones are padded as not found, so ranges[i] exists for
    // every pair the caller passed.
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
      // std::fixed is sticky, so every number written to cout afterwards also prints in fixed
      // notation.
      if (ranges[i].found) std::cout << std::fixed << ", \"start\": " << ranges[i].start << ", \"end\": " << ranges[i].end;
      std::cout << "}";
    }
    std::cout << "]\n";
  } else {
    console_print_table({"TASK", "CONSOLE", "FIRST PACKET", "LAST PACKET"}, rows);
  }
  // The output is printed in full first; only then does a single missing range turn the exit code
  // into kExitRefused.
  for (const auto& t : ranges)
    if (!t.found) return console_fail(kExitRefused, "no previews for some of these captures (not found, or nothing captured yet)");
  return kExitOk;
}

int run_info(const console_globals& g, const console_pair& pair) {
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  // A pair in both lists is reported as running, because running is checked first.
  const char* state = listed(running, pair) ? "running" : listed(stored, pair) ? "stopped" : nullptr;
  if (state == nullptr) return console_fail(kExitRefused, name_of(pair) + ": no such continuous capture");
  std::string info;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    // One request and one reply: the reply text is the note kept with the capture, stored in info.
    return console_ask(c, ">>GET_AGENT_INFO " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second),
                       &info);
  });
  if (r != kExitOk) return r;
  std::vector<time_range> ranges;
  // Ranges use a separate connection. ranges[0] exists even without a reply, because fetch_ranges
  // pads to the number of pairs.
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

struct lock_record {
  // Fields in the order of a record line: start seconds, start microseconds, end seconds, end
  // microseconds, id, released. A released value of 1 means let go; any other value counts as
  // kept.
  long start_s, start_us, end_s, end_us, id;
  int released;
};

// Seconds plus microseconds as one value, for example (10, 500000) gives 10.5.
double lock_time(long s, long us) { return static_cast<double>(s) + static_cast<double>(us) / 1e6; }

// The region records of a capture (>>CCAP_LOCK_SEND): kExitOk, or kExitRefused when the
// server has no such capture, or a transfer failure (reported).
int fetch_locks(const console_globals& g, const console_pair& pair, std::vector<lock_record>* records) {
  std::string text;
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_LOCK_SEND " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second);
    if (int r = console_send(c, command); r != kExitOk) return r;
    bool too_long = false;
    console_transfer_result t = console_receive_transfer(
        c.port(),
        [&](const uint8_t* bytes, size_t length) {
          // Caps the text at 4 << 20 = 4194304 bytes. Returning false stops the transfer and sets
          // too_long.
          if (text.size() + length > (4u << 20)) return !(too_long = true);
          text.append(reinterpret_cast<const char*>(bytes), length);
          return true;
        },
        "region locks");
    // A transfer that never began is taken to mean the server has no such capture.
    if (!t.began) return console_fail(kExitRefused, name_of(pair) + ": no such continuous capture");
    if (too_long) return console_fail(kExitTransfer, "the region lock file is too large");
    if (t.bytes < 0) return console_fail(kExitTransfer, "region locks: " + t.error);
    return kExitOk;
  });
  if (r != kExitOk) return r;
  records->clear();
  std::istringstream lines(text);
  std::string line;
  // The leading count line is skipped; records are counted by parsing instead.
  std::getline(lines, line);  // the count line
  while (std::getline(lines, line) && records->size() < kMaxLockRecords) {
    lock_record l{};
    // Lines that do not yield all six fields are skipped silently, so damaged lines never stop the
    // listing.
    if (std::sscanf(line.c_str(), "%ld %ld %ld %ld %ld %d", &l.start_s, &l.start_us, &l.end_s, &l.end_us, &l.id,
                    &l.released) == 6)
      records->push_back(l);
  }
  return kExitOk;
}

// The active (not released) record with id, or null.
const lock_record* active_region(const std::vector<lock_record>& records, unsigned long id) {
  // Returns the first kept record with the id; released records with the same id are passed over.
  for (const auto& l : records)
    if (static_cast<unsigned long>(l.id) == id && l.released != 1) return &l;
  return nullptr;
}

std::string region_span(const lock_record& l) {
  return "from " + console_time_text(lock_time(l.start_s, l.start_us)) + " to " +
         console_time_text(lock_time(l.end_s, l.end_us));
}

int run_mark(const console_globals& g, const console_pair& pair, unsigned long id, const std::string& from) {
  const double now = console_now();
  trpc_time_pair start_time{};
  // Relative forms are resolved against now, and any start later than now is refused as a usage
  // error.
  if (!retrieval_parse_time(from, now, &start_time) || trpc_time_to_double(start_time) > now)
    return console_fail(kExitUsage, "--from \"" + from + "\" is not a time before now (2026-12-13T02:57:30Z, "
                                    "2026-12-13T03:57:30 in local time, seconds since 1970, or relative: -90, -5m, -2h)");
  const double start = trpc_time_to_double(start_time);
  // A region needs a running capture, and its id must not name a region that is kept already
  // (the server would keep two under one id, and a release would let both go).
  std::vector<console_pair> running, stored;
  if (int r = fetch_lists(g, &running, &stored); r != kExitOk) return r;
  // New regions are accepted only by a running capture. The message distinguishes a stopped
  // capture from an unknown one.
  if (!listed(running, pair))
    return console_fail(kExitRefused, name_of(pair) + (listed(stored, pair) ? " is stopped: only a running capture takes "
                                                                              "new regions"
                                                                            : ": no such continuous capture"));
  std::vector<lock_record> before;
  if (int r = fetch_locks(g, pair, &before); r != kExitOk) return r;
  // An id is refused only when it is still kept; an id whose region was released may be reused.
  if (const lock_record* taken = active_region(before, id))
    return console_fail(kExitRefused, "region " + std::to_string(id) + " of " + name_of(pair) + " is already marked (" +
                                          region_span(*taken) + "); release it first (ccap release --id " +
                                          std::to_string(id) + ") or choose another --id");
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_MARK " + console_sanitise_name(pair.first) + " " + console_sanitise_name(pair.second) +
                          " " + std::to_string(id) + " " + console_wire_time(start) + " " + console_wire_time(console_now());
    std::string reply;
    if (int r = console_ask(c, command, &reply); r != kExitOk) return r;
    // FAIL is explained as the capture holding no packets in the requested span.
    if (reply == "CCAP_MARK>>FAIL")
      return console_fail(kExitRefused, "the server could not mark the region: the capture holds no packets from " +
                                            console_time_text(start) + " until now (\"ccap info\" shows what it holds)");
    if (reply != "CCAP_MARK>>OK") return console_fail(kExitRefused, "unexpected answer to the mark: \"" + reply + "\"");
    return kExitOk;
  });
  if (r != kExitOk) return r;
  // What the server recorded (in its own clock), and the older regions it let go to make room.
  std::vector<lock_record> after;
  if (int r = fetch_locks(g, pair, &after); r != kExitOk) return r;
  // Regions kept before the mark but not after it are reported as let go, so the user learns that
  // a mark cost older regions.
  for (const auto& l : before)
    if (l.released != 1 && active_region(after, static_cast<unsigned long>(l.id)) == nullptr)
      std::cout << "region " << l.id << " is no longer kept (released to make room, as the capture keeps at most its "
                << "--max-saved-mb in marked regions, or by another client)\n";
  // The span printed comes from the server's record, so it reflects the server's clock rather than
  // the times sent.
  const lock_record* made = active_region(after, id);
  if (made == nullptr)
    return console_fail(kExitError, "the server took the mark of region " + std::to_string(id) + " of " +
                                        name_of(pair) + " but does not list it as kept (\"ccap locks\" shows what it keeps)");
  std::cout << "marked region " << id << " of " << name_of(pair) << " " << region_span(*made) << "\n";
  return kExitOk;
}

int run_release(const console_globals& g, const console_pair& pair, unsigned long id) {
  // The server answers OK for any id: the records before and after say what happened.
  std::vector<lock_record> before;
  if (int r = fetch_locks(g, pair, &before); r != kExitOk) return r;
  // known counts any record with the id, released or not, which separates "no such region" from
  // "already released".
  const bool known = std::any_of(before.begin(), before.end(),
                                 [id](const lock_record& l) { return static_cast<unsigned long>(l.id) == id; });
  if (!known)
    return console_fail(kExitRefused, "no region " + std::to_string(id) + " of " + name_of(pair) +
                                          " (\"tx_console ccap locks\" lists them)");
  // Already released is a success with no request sent.
  if (active_region(before, id) == nullptr) {
    std::cout << "region " << id << " of " << name_of(pair) << " was already released\n";
    return kExitOk;
  }
  int r = console_with_connection(g, [&](trpc_client& c) -> int {
    std::string command = ">>CCAP_RELEASE " + console_sanitise_name(pair.first) + " " +
                          console_sanitise_name(pair.second) + " " + std::to_string(id);
    std::string reply;
    if (int r = console_ask(c, command, &reply); r != kExitOk) return r;
    if (reply == "CCAP_RELEASE>>FAIL")
      return console_fail(kExitRefused, "the server could not release region " + std::to_string(id) + " of " + name_of(pair));
    if (reply != "CCAP_RELEASE>>OK") return console_fail(kExitRefused, "unexpected answer to the release: \"" + reply + "\"");
    return kExitOk;
  });
  if (r != kExitOk) return r;
  std::vector<lock_record> after;
  if (int r = fetch_locks(g, pair, &after); r != kExitOk) return r;
  // The release is confirmed only by re-reading the records, since the reply alone does not prove
  // it.
  if (active_region(after, id) != nullptr)
    return console_fail(kExitRefused, "region " + std::to_string(id) + " of " + name_of(pair) +
                                          " is still kept after the release (the server's log may say why)");
  std::cout << "released region " << id << " of " << name_of(pair) << "\n";
  return kExitOk;
}

int run_locks(const console_globals& g, const console_pair& pair) {
  std::vector<lock_record> records;
  if (int r = fetch_locks(g, pair, &records); r != kExitOk) return r;
  if (g.json) {
    std::cout << "[";
    for (size_t i = 0; i < records.size(); i++) {
      const lock_record& l = records[i];
      // The JSON form prints times as fixed-notation seconds and released as a boolean that is
      // true only for the value 1.
      std::cout << (i ? ", " : "") << "{\"id\": " << l.id << std::fixed << ", \"start\": " << lock_time(l.start_s, l.start_us)
                << ", \"end\": " << lock_time(l.end_s, l.end_us) << ", \"released\": " << (l.released == 1 ? "true" : "false")
                << "}";
    }
    std::cout << "]\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& l : records)
      rows.push_back({std::to_string(l.id), console_time_text(lock_time(l.start_s, l.start_us)),
                      console_time_text(lock_time(l.end_s, l.end_us)), l.released == 1 ? "released" : "kept"});
    console_print_table({"ID", "FROM", "TO", "STATE"}, rows);
  }
  return kExitOk;
}

// The capture names of the subcommands about one capture.
void add_capture(CLI::App* sub, console_pair* pair) {
  // Both names are required, so every one-capture subcommand always has a full pair.
  sub->add_option("--task", pair->first, "task name of the capture")->required();
  sub->add_option("--console", pair->second, "console location of the capture (the place it is taken for)")->required();
}

// The capture names of the subcommands about one or more captures: --task and --console
// repeated in step, one value each time.
struct capture_list {
  std::vector<std::string> tasks, consoles;
};

void add_captures(CLI::App* sub, capture_list* list) {
  // allow_extra_args(false) makes each --task take exactly one value, so repeated flags line up by
  // index with the --console values.
  sub->add_option("--task", list->tasks, "task name of a capture; repeat --task and --console for more captures")
      ->required()
      ->allow_extra_args(false);
  sub->add_option("--console", list->consoles, "console location of that capture (the place it is taken for)")
      ->required()
      ->allow_extra_args(false);
}

// The pairs of a capture_list; throws CLI::ValidationError when the counts differ.
std::vector<console_pair> pairs_of(const capture_list& list) {
  // This runs inside a subcommand callback during parsing, so a count mismatch surfaces as a CLI11
  // validation error.
  if (list.tasks.size() != list.consoles.size())
    throw CLI::ValidationError("--task/--console", "give one --console for every --task");
  std::vector<console_pair> pairs;
  for (size_t i = 0; i < list.tasks.size(); i++) pairs.emplace_back(list.tasks[i], list.consoles[i]);
  return pairs;
}

}  // namespace

void console_add_ccap_commands(CLI::App& app, console_globals& g, console_action* action) {
  CLI::App* ccap = app.add_subcommand("ccap", "continuous captures: start, list, inspect, mark, stop, delete");
  // Exactly one of the ccap subcommands must be given.
  ccap->require_subcommand(1);

  {
    // Option targets live in shared_ptrs captured by the callbacks. The parse fills them, and the
    // stored action reads them after this function has returned.
    auto pair = std::make_shared<console_pair>();
    auto o = std::make_shared<ccap_start_options>();
    CLI::App* sub = ccap->add_subcommand(
        "start", "start a continuous capture into a rolling buffer on the server; a capture filter may follow as "
                 "the last words: ccap start --task web --console edge1 -i eth0 udp port 53");
    add_capture(sub, pair.get());
    capture_settings_add(sub, &o->settings);
    sub->add_option("--buffer-mb", o->min_buffer_mb, "size of the rolling buffer (MB, or 500M, 2G; at least 10 MB)")
        ->transform(console_megabytes_option(2147483647));
    sub->add_option("--max-saved-mb", o->max_saved_mb, "how much marked regions may keep from deletion (MB, or 1G)")
        ->transform(console_megabytes_option(2147483647));
    sub->add_option("--info", o->info, "a note kept with the capture (shown by \"ccap info\")");
    sub->add_flag("--dsa", o->dsa, "collect data-source agent data alongside");
    // The callback only records what to run; the work happens when the caller later invokes
    // *action.
    sub->callback([&g, action, pair, o] { *action = [&g, pair, o] { return run_start(g, *pair, *o); }; });
  }
  // One loop builds both stop and delete, which differ only in the remove flag passed on.
  for (bool remove : {false, true}) {
    auto list = std::make_shared<capture_list>();
    CLI::App* sub = remove ? ccap->add_subcommand("delete", "delete continuous captures with their files; a running one is "
                                                            "stopped first")
                           : ccap->add_subcommand("stop", "stop continuous captures; their files stay");
    add_captures(sub, list.get());
    sub->callback([&g, action, list, remove] {
      *action = [&g, pairs = pairs_of(*list), remove] { return run_stop_or_delete(g, pairs, remove); };
    });
  }
  ccap->add_subcommand("list", "list running and stopped continuous captures")
      ->callback([&g, action] { *action = [&g] { return run_list(g); }; });
  {
    auto pair = std::make_shared<console_pair>();
    CLI::App* sub = ccap->add_subcommand("info", "show a capture's state, note and time range");
    add_capture(sub, pair.get());
    sub->callback([&g, action, pair] { *action = [&g, pair] { return run_info(g, *pair); }; });
  }
  {
    auto list = std::make_shared<capture_list>();
    CLI::App* sub = ccap->add_subcommand("range", "show the time range the captures' previews cover");
    add_captures(sub, list.get());
    sub->callback([&g, action, list] { *action = [&g, pairs = pairs_of(*list)] { return run_range(g, pairs); }; });
  }
  {
    auto pair = std::make_shared<console_pair>();
    auto id = std::make_shared<unsigned long>(0);
    auto from = std::make_shared<std::string>();
    CLI::App* sub = ccap->add_subcommand("mark", "keep a region from the rolling deletion, from --from until now");
    add_capture(sub, pair.get());
    sub->add_option("--id", *id, "a number that names the region (for release); one not in use")
        ->required()
        ->check(CLI::Range(0UL, kMaxRegionId));
    sub->add_option("--from", *from,
                    "start: ISO 8601 (2026-12-13T02:57:30Z; no zone: local time), seconds since 1970, or relative: "
                    "-90, -5m, -2h")
        ->required();
    sub->callback([&g, action, pair, id, from] {
      *action = [&g, pair, id, from] { return run_mark(g, *pair, *id, *from); };
    });
  }
  {
    auto pair = std::make_shared<console_pair>();
    auto id = std::make_shared<unsigned long>(0);
    CLI::App* sub = ccap->add_subcommand("release", "let a marked region go again");
    add_capture(sub, pair.get());
    sub->add_option("--id", *id, "the region's number, as \"ccap locks\" lists it")
        ->required()
        ->check(CLI::Range(0UL, kMaxRegionId));
    // As with mark, the id and pair are read when the action runs, not when the callback is set.
    sub->callback([&g, action, pair, id] { *action = [&g, pair, id] { return run_release(g, *pair, *id); }; });
  }
  {
    auto pair = std::make_shared<console_pair>();
    CLI::App* sub = ccap->add_subcommand("locks", "list a capture's marked regions");
    add_capture(sub, pair.get());
    sub->callback([&g, action, pair] { *action = [&g, pair] { return run_locks(g, *pair); }; });
  }
}

// continuous.cc -- bookkeeping of continuous captures: control files, the inactive list, the
// restart pass, stop and forget, and the ccap client commands.
#include "server/features/continuous.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/previews/preview_writer.h"
#include "common/services/clock.h"
#include "common/services/operator_log.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_cells.h"
#include "common/storage/file_util.h"
#include "common/storage/region_lock.h"
#include "common/storage/rolling_buffer.h"

#include "server/agents/agent_link.h"
#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"

namespace {

// Upper bound on lines read from one control file: lines past the 64th are never read, so a longer
// stored command or option list is replayed only up to this count.
constexpr size_t kMaxControlLines = 64;
// Default saved-size cap for a restarted capture, 500 × 1048576 bytes. It is replaced only when
// ccap_server_options holds a readable value.
constexpr uint64_t kRestartMaxSavedSize = 524288000;

// Task names and console locations name directories, and Linux file names are case-sensitive:
// two names that differ only in case are two captures.
bool same_name(const std::string& a, const std::string& b) { return a == b; }

// Reads up to 64 lines of a control file, newlines removed. False when it cannot be opened.
bool read_lines(const std::string& path, std::vector<std::string>* lines) {
  // Binary mode leaves a CRLF file's '\r' on each line, which the loop strips. An empty file still
  // returns true, with no lines.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  // The count is checked before getline, so a 65th line is never consumed. A last line without a
  // newline is still read.
  while (lines->size() < kMaxControlLines && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

// Returns "" both for a missing file and for an empty first line. Callers cannot tell the two
// apart.
std::string first_line(const std::string& path, size_t limit) {
  std::vector<std::string> lines;
  if (!read_lines(path, &lines) || lines.empty()) return "";
  return lines[0].substr(0, limit);
}

// A file of the state directory (the server directory unless "StatePath" moves it).
std::string server_directory_file(const char* name) {
  return trpc_path_join(server_config_get().state_directory, name);
}

// Relative to the current directory when no capture path is configured.
std::string capture_path_file(const char* name) {
  const std::string& capture = server_config_get().capture_path;
  return capture.empty() ? std::string(name) : trpc_path_join(capture, name);
}

// Receives the client's pair list into path (within the configured caps) and calls visit for
// each pair; a list over a cap is refused whole. The uploaded file is deleted before this
// returns, whatever the outcome.
template <typename Visit>
void for_each_requested_pair(trpc_port* port, const std::string& path, Visit visit) {
  const server_config& config = server_config_get();
  char error[512];
  int r = trpc_task_console_list_request(port, path.c_str(), sizeof error, error,
                                         config.pair_list_max_bytes);
  // Any result but 1 ends the command with no pair visited, and the partial upload is removed.
  if (r != 1) {
    if (error[0]) trpc_log_verbose("%s", error);
    unlink(path.c_str());
    return;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // A captureless lambda converts to the plain function pointer the reader takes. The vector
  // travels through the void* argument.
  auto handler = [](void* argument, const char* task, const char* console) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(argument)->emplace_back(task, console);
  };
  r = trpc_task_console_list_read(path.c_str(), handler, &pairs, sizeof error, error,
                                  config.pair_list_max_pairs);
  // The upload is removed before any pair is visited, so the visit callbacks never find it on
  // disk.
  unlink(path.c_str());
  if (r < 0 && error[0]) trpc_log_verbose("%s", error);
  // Only a list with too many pairs is refused whole. After other negative results, the pairs
  // gathered before the failure are still visited.
  if (r == kPairListTooManyPairs) return;
  for (const auto& [task, console] : pairs) visit(task, console);
}

// Cursor that feeds the list writer one pair per produce_pair call.
struct pair_source {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t next = 0;
};

// Writer callback: it copies the next pair into the caller's buffers and returns 1, or returns 0
// once every pair has been produced.
int produce_pair(void* argument, size_t task_size, char* task, size_t console_size, char* console) {
  auto* source = static_cast<pair_source*>(argument);
  if (source->next >= source->pairs.size()) return 0;
  const auto& p = source->pairs[source->next++];
  trpc_strncpy(task, p.first.c_str(), task_size);
  trpc_strncpy(console, p.second.c_str(), console_size);
  return 1;
}

// Writes pairs to the server directory's list file and serves it to the client.
void serve_pairs(trpc_port* port, pair_source source) {
  std::string path = server_directory_file(trpc_task_console_list_unique_name().c_str());
  char error[512];
  // When writing fails but there were pairs to send, nothing is served to the client. Only an
  // empty list falls through and is served from an empty file.
  if (trpc_task_console_list_write(path.c_str(), produce_pair, &source, sizeof error, error) != 1) {
    if (error[0]) trpc_log_verbose("%s", error);
    // An empty list is a valid answer: an empty file is served as "EMPTY".
    if (!source.pairs.empty()) return;
    // Opening with "wb" creates the file or empties it, so the serve call has a file to send.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) std::fclose(f);
  }
  if (trpc_task_console_list_serve(port, path.c_str(), sizeof error, error) == -1 && error[0])
    trpc_log_verbose("%s", error);
  unlink(path.c_str());
}

// "%s %s" of a command's arguments, both sanitised.
bool parse_task_console(const char* arguments, std::string* task, std::string* console) {
  // Each buffer holds 511 characters plus the terminator, matching the %511s widths. Words after
  // the second are ignored.
  char t[512], c[512];
  if (arguments == nullptr || std::sscanf(arguments, "%511s %511s", t, c) != 2) return false;
  *task = session_name_sanitise(t);
  *console = session_name_sanitise(c);
  // Names that sanitise to nothing are refused, just like missing ones.
  return !task->empty() && !console->empty();
}

// rmdir fails on a directory that is not empty, so this removes the directory only when it is
// empty. The error is ignored.
void remove_if_empty(const std::string& directory) { rmdir(directory.c_str()); }

// For example, {12, 500000} gives 12.5.
double time_seconds(trpc_time_pair t) {
  return static_cast<double>(t.seconds) + static_cast<double>(t.microseconds) / 1e6;
}

// The words of text split at blanks.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin);
    // find_first_of gives npos for the last word, and min clamps it to the remaining length.
    const size_t length = std::min(text.find_first_of(" \t\r\n"), text.size());
    words.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return words;
}

// Sends one message to an agent from a worker. The link is held meanwhile, so that the main
// loop does not close it under the send; one another thread holds already stays open for it.
void tell_agent(trpc_port* link, const char* message) {
  // When another thread already holds the link, the message is sent without taking a second hold.
  if (link->lent) {
    trpc_string_send_locked(link, message);
    return;
  }
  server_port_hold hold(link);
  trpc_string_send_locked(link, message);
}

// A region id: decimal digits only, at most 32 bits.
bool parse_region_id(std::string_view text, uint32_t* id) {
  // Ten digits at most keeps stoull within 64 bits, so it cannot throw here. The next check then
  // rejects values such as 4294967296.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const unsigned long long value = std::stoull(std::string(text));
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// "<task> <console> <problem id> <start s.us> <client time s.us>", read strictly: exactly five
// words, names of at most 511 characters that keep a character when sanitised, an id of 32
// bits, times as "%lu.%lu" of 32-bit seconds and microseconds below 1000000.
bool parse_mark_request(const char* arguments, std::string* task, std::string* console,
                        uint32_t* id, trpc_time_pair* start, trpc_time_pair* client_time) {
  if (arguments == nullptr) return false;
  const std::vector<std::string_view> words = words_of(arguments);
  // A sixth word, or a missing one, fails the whole request.
  if (words.size() != 5 || words[0].size() > 511 || words[1].size() > 511) return false;
  if (!parse_region_id(words[2], id)) return false;
  const std::optional<trpc_time_pair> from = trpc_time_parse(words[3]);
  const std::optional<trpc_time_pair> now = trpc_time_parse(words[4]);
  if (!from || !now) return false;
  *task = session_name_sanitise(std::string(words[0]).c_str());
  *console = session_name_sanitise(std::string(words[1]).c_str());
  // Like parse_task_console, a name that sanitises to nothing is refused.
  if (task->empty() || console->empty()) return false;
  *start = *from;
  *client_time = *now;
  return true;
}

}  // namespace

// A function-local static is built on first use and shared by every caller for the rest of the
// process.
continuous_observers& continuous_observers_get() {
  static continuous_observers observers;
  return observers;
}

// A deque keeps references to existing records valid when records are appended at the end.
// find_inactive hands out such pointers, and stop_running appends.
std::deque<inactive_capture>& inactive_captures() {
  static std::deque<inactive_capture> list;
  return list;
}

std::string continuous_root() {
  const server_config& c = server_config_get();
  // Rooted at the capture path when one is set, otherwise at the server directory. The trailing
  // '/' lets callers append names directly.
  return trpc_path_join(c.capture_path.empty() ? c.server_directory : c.capture_path, "rolling_buffer") + "/";
}

std::string continuous_directory(const std::string& task, const std::string& console) {
  // Names are sanitised here as well, so callers may pass raw names. Both levels end in '/'.
  return continuous_root() + session_name_sanitise(task.c_str()) + "/" + session_name_sanitise(console.c_str()) + "/";
}

int continuous_find_running(const std::string& task, const std::string& console, int exclude) {
  auto& table = capture_sessions();
  for (size_t i = 0; i < table.size(); i++) {
    const capture_session& s = table[i];
    // A session counts only if it is in use, continuous and has a positive agent pid. A restarted
    // slot whose agent has not started yet holds pid -1 and is skipped. exclude lets the restart
    // pass ignore its own new slot.
    if (static_cast<int>(i) == exclude || !s.in_use || !s.continuous || s.agent_pid <= 0) continue;
    if (same_name(s.task_name, task) && same_name(s.console_location, console)) return static_cast<int>(i);
  }
  return -1;
}

inactive_capture* continuous_find_inactive(const std::string& task, const std::string& console) {
  if (task.empty() || console.empty()) {
    trpc_log_verbose("Could not find inactive capture. Task name of console location string is NULL.");
    return nullptr;
  }
  // Records with available 0, whether forgotten or restarted, are skipped.
  for (auto& r : inactive_captures())
    if (r.available && same_name(r.task_name, task) && same_name(r.console_location, console)) return &r;
  trpc_log_verbose("Could not find inactive capture %s@%s", task.c_str(), console.c_str());
  return nullptr;
}

std::string continuous_capture_directory(const std::string& task, const std::string& console) {
  int running = continuous_find_running(task, console);
  // A running capture takes precedence over a stored record with the same names.
  if (running >= 0) return capture_sessions()[static_cast<size_t>(running)].capture_location;
  if (inactive_capture* r = continuous_find_inactive(task, console)) return r->directory;
  return "";
}

// Appends without clearing the list or checking for duplicates. Each task/console directory under
// the root becomes one available record. Plain files at either level are skipped, and a missing
// root leaves the list unchanged.
void continuous_build_inactive_list() {
  std::string root = continuous_root();
  Trpc_Iterate_Dir_Ctx tasks;
  if (Trpc_Iterate_Dir_Init(root.c_str(), &tasks) != 0) return;
  while (Trpc_Iterate_Dir_Next(&tasks) == 0) {
    if (!tasks.is_directory) continue;
    std::string task = tasks.name();
    Trpc_Iterate_Dir_Ctx consoles;
    if (Trpc_Iterate_Dir_Init(tasks.path, &consoles) != 0) continue;
    while (Trpc_Iterate_Dir_Next(&consoles) == 0) {
      if (!consoles.is_directory) continue;
      // The fields are in declaration order: console, task, directory with a trailing '/',
      // available.
      inactive_captures().push_back({consoles.name(), task, std::string(consoles.path) + "/", 1});
    }
  }
}

void continuous_delete_control_files(const std::string& directory) {
  // Missing files make unlink fail silently. ccap_agent_info is not in this set, so agent info
  // stays readable afterwards.
  for (const char* name : {"ccap_options", "ccap_command", "ccap_server_options"})
    unlink((directory + name).c_str());
}

bool continuous_write_server_options(const std::string& directory, uint64_t max_saved_size) {
  // "w+" truncates any earlier options file.
  FILE* f = std::fopen((directory + "ccap_server_options").c_str(), "w+");
  if (f == nullptr) return false;
  // Stored in whole MiB, rounded down. For example, 524288000 bytes writes "MAX_SAVED_SIZE>> 500",
  // while 1048575 bytes writes 0. The restart pass multiplies the value back by 1048576.
  std::fprintf(f, "MAX_SAVED_SIZE>> %llu\n", static_cast<unsigned long long>(max_saved_size / 1048576u));
  // The fclose result is returned, so a write error that surfaces at flush time is still reported.
  return std::fclose(f) == 0;
}

bool continuous_append_option(const std::string& directory, const char* command) {
  // Append mode keeps one relayed command per line. The restart pass later replays these lines to
  // the new agent in file order.
  FILE* f = std::fopen((directory + "ccap_options").c_str(), "a+");
  if (f == nullptr) return false;
  std::fprintf(f, "%s\n", command);
  return std::fclose(f) == 0;
}

void continuous_write_agent_info(const std::string& directory, const std::string& text) {
  if (directory.empty()) return;
  // Overwrites any earlier text. Open and write failures are ignored.
  FILE* f = std::fopen((directory + "ccap_agent_info").c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

namespace {

// Stops the running capture at index: records it as inactive (its data stays listed and
// served), asks its agent to stop, ends the agent, recovers any rolling file the agent left
// open, and frees the session. The control files are deleted unless keep_control_files.
void stop_running(int index, bool keep_control_files) {
  // The names are copied: the slot is looked up again after the stop exchange, and by then it may
  // have been reset.
  const std::string task = capture_sessions()[static_cast<size_t>(index)].task_name;
  const std::string console = capture_sessions()[static_cast<size_t>(index)].console_location;
  {
    const capture_session& s = capture_sessions()[static_cast<size_t>(index)];
    // The first unavailable record is reused, otherwise one is appended. The record is made
    // available before the agent is asked anything, so the data is listed as stored from this
    // point on.
    inactive_capture* slot = nullptr;
    for (auto& r : inactive_captures())
      if (!r.available) {
        slot = &r;
        break;
      }
    if (slot == nullptr) slot = &inactive_captures().emplace_back();
    *slot = inactive_capture{s.console_location, s.task_name, s.capture_location, 1};
  }

  // The stop exchange waits on the agent: its link is held out of the main loop's reading
  // meanwhile, and the session is looked up again afterwards (it may have ended).
  trpc_port* link = capture_sessions()[static_cast<size_t>(index)].agent_link;
  // When another thread holds the link, no stop exchange takes place, and the session is freed
  // directly.
  if (link != nullptr && !link->lent) {
    bool asked = false;
    {
      // Held before the request, so that the main loop cannot take the agent's answer.
      server_port_hold hold(link);
      asked = trpc_string_send_locked(link, ">>STOP");
      char reply[513];
      // Bounds the wait for the agent's acknowledgement.
      trpc_port_set_timeout(link, 5);
      // ">>COMPLETE" goes only after an exact "STOP>>ACK". A timeout or any other reply just moves
      // on to ending the agent.
      if (asked && trpc_string_receive_ok(link, reply, sizeof reply) && std::strcmp(reply, "STOP>>ACK") == 0)
        trpc_string_send_locked(link, ">>COMPLETE");
    }
    if (asked) {
      // The wait may have let the session end. If it did, the inactive record added above stays,
      // and nothing more is done here.
      index = continuous_find_running(task, console);
      if (index < 0) return;
    }
  }
  // The record is freed whatever its links, before anything that may wait; the client, if
  // still there, goes with it.
  capture_session s = std::move(capture_sessions()[static_cast<size_t>(index)]);
  capture_sessions()[static_cast<size_t>(index)] = capture_session{};
  server_port_close(s.client_link);
  s.client_link = nullptr;
  operator_log(operator_priority::info, "continuous capture stopped: %s", capture_describe(s).c_str());
  // continuous_stop_all_agents passes true, so the control files survive and the next server start
  // restarts the capture.
  if (!keep_control_files) continuous_delete_control_files(continuous_directory(s.task_name, s.console_location));
  capture_session_ended(s);
  agent_stop(s);
  // The agent has ended: a file it left open is recovered now, so its packets are listed.
  continuous_recover_open_files(s.capture_location);
}

}  // namespace

void continuous_stop(const std::string& task, const std::string& console) {
  int index = continuous_find_running(task, console);
  if (index < 0) return;
  stop_running(index, false);
}

void continuous_stop_all_agents() {
  auto& table = capture_sessions();
  // stop_running resets slots instead of erasing them, so the loop's indices stay valid while it
  // runs.
  for (size_t i = 0; i < table.size(); i++) {
    const capture_session& s = table[i];
    if (!s.in_use || !s.continuous || s.agent_pid <= 0) continue;
    trpc_log("Stopping the agent of continuous capture \"%s\" for console \"%s\" at client request",
             s.task_name.c_str(), s.console_location.c_str());
    stop_running(static_cast<int>(i), true);
  }
}

int continuous_recover_open_files(const std::string& directory) {
  if (directory.empty()) return 0;
  preview_rbuf_hook preview;
  // A negative result is reported to the caller as 0 recovered.
  const int recovered = rbuf_recover_open_files(directory, &preview);
  if (recovered > 0)
    trpc_log("Recovered %d rolling file(s) left open in \"%s\"; their packets are listed and served", recovered,
             directory.c_str());
  return recovered < 0 ? 0 : recovered;
}

void continuous_forget(const std::string& task, const std::string& console) {
  inactive_capture* r = continuous_find_inactive(task, console);
  if (r == nullptr) {
    trpc_log_verbose("Unable to find and delete task/console = [%s. %s]", task.c_str(), console.c_str());
    return;
  }
  // The record is marked unavailable before any deletion, so it leaves lists and lookups even when
  // its directory is left in place below.
  r->available = 0;
  std::string directory = r->directory;
  operator_log(operator_priority::notice, "deleted continuous capture task %s console %s (%s)", task.c_str(),
               console.c_str(), directory.c_str());
  // Only a directory under the rolling-buffer root is ever removed.
  if (directory.rfind(continuous_root(), 0) != 0) return;
  trpc_file_remove_tree(directory.c_str(), true);
  // For example, ".../rolling_buffer/T/C/" loses its trailing '/', is cut at the last '/', and
  // gives ".../rolling_buffer/T". That directory is then removed only if it is empty.
  std::string task_dir = directory.substr(0, directory.size() - 1);
  task_dir = task_dir.substr(0, task_dir.rfind('/'));
  remove_if_empty(task_dir);
}

void continuous_restart_stored() {
  server_config& c = server_config_get();
  server_state& state = server_state_get();
  // Work on a copy of the records to restart: stopping captures may add records.
  std::vector<inactive_capture> records(inactive_captures().begin(), inactive_captures().end());
  for (const inactive_capture& record : records) {
    // The directory is rebuilt from the record's names rather than taken from record.directory.
    std::string directory = continuous_directory(record.task_name, record.console_location);
    if (!trpc_file_exists((directory + "ccap_options").c_str()) ||
        !trpc_file_exists((directory + "ccap_command").c_str()))
      continue;
    std::vector<std::string> command, options;
    // Read results are not checked: a file that vanished after the existence test gives an empty
    // list.
    read_lines(directory + "ccap_command", &command);
    read_lines(directory + "ccap_options", &options);
    // The first stored line names the program; the configured agent program runs whatever
    // it says, so nobody who can write a capture directory chooses what the server starts.
    if (!command.empty()) command.erase(command.begin());

    std::vector<std::string> args;
    // Listed flags are dropped together with their value word. For example, "-throttle_id 7 -log"
    // keeps only "-log". Any word starting with "-verbose_log" is dropped.
    for (size_t i = 0; i < command.size(); i++) {
      const std::string& a = command[i];
      if (a == "-throttle_id" || a == "-log_size_kb" || a == "-windows_write_buffer" ||
          a == "-server_port") {
        i++;  // with its value
        continue;
      }
      if (a == "-disable_cc_log" || a.rfind("-verbose_log", 0) == 0 || a == "-restarted_continuous" || a.empty())
        continue;
      args.push_back(a);
    }

    auto& table = capture_sessions();
    size_t index = 0;
    while (index < table.size() && table[index].in_use) index++;
    if (index == table.size()) table.emplace_back();
    capture_session& s = table[index];
    s = capture_session{};
    s.in_use = 1;
    s.continuous = 1;
    s.agent_pid = -1;
    s.max_saved_size = kRestartMaxSavedSize;
    s.capture_location = directory;
    s.task_name = record.task_name.substr(0, 511);
    s.console_location = record.console_location.substr(0, 511);
    s.agent_info = first_line(directory + "ccap_agent_info", 65534);
    std::string server_options = first_line(directory + "ccap_server_options", 512);
    unsigned long long mb = 0;
    // Requiring mb < 2^40 keeps mb × 1048576 below 2^60, so the product fits in 64 bits. For
    // example, "MAX_SAVED_SIZE>> 500" restores 524288000.
    if (std::sscanf(server_options.c_str(), "MAX_SAVED_SIZE>> %llu", &mb) == 1 && mb < (1ull << 40))
      s.max_saved_size = mb * 1048576u;
    // The i + 1 bound ignores a trailing "-r_buf_min_bsize" that has no value. When the flag
    // repeats, the last occurrence wins.
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "-r_buf_min_bsize") s.min_rbuf_size_mb = static_cast<int32_t>(trpc_atol(args[i + 1].c_str()));

    // If another running capture has the same names, that capture is stopped, this new slot is
    // closed, and the whole pass returns, so later records are not restarted.
    if (continuous_find_running(s.task_name, s.console_location, static_cast<int>(index)) >= 0) {
      trpc_log_verbose(" The agent has detected a duplicate task name and console location.");
      continuous_stop(s.task_name, s.console_location);
      capture_session_close(static_cast<int>(index));
      return;
    }
    // The stored record is hidden while its capture runs again. stop_running makes it available
    // again.
    if (inactive_capture* r = continuous_find_inactive(s.task_name, s.console_location)) r->available = 0;

    // A listener on port 0, whose local port goes into the agent's arguments so the agent can
    // connect back.
    trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
    if (listener == nullptr) {
      trpc_log_verbose("Unable to create agent control connection.");
      capture_session_close(static_cast<int>(index));
      continue;
    }
    std::vector<std::string> final_args = agent_arguments(s, trpc_port_local_port(listener), true);
    // The stored options the server does not set itself (such as "-log") are kept.
    for (const auto& a : args)
      if (a == "-log" && std::find(final_args.begin(), final_args.end(), a) == final_args.end())
        final_args.push_back(a);
    (void)state;
    s.agent_pid = agent_start_process(c.agent_program, final_args, false);
    if (s.agent_pid <= 0) {
      s.agent_pid = -1;
      trpc_log_verbose("Unable to create agent process.");
      trpc_port_close(listener);
      capture_session_close(static_cast<int>(index));
      continue;
    }
    // The listener is closed whether or not the agent connected.
    trpc_port* link = agent_startup_wait(listener);
    trpc_port_close(listener);
    // Fetched again because the table may have changed while waiting for the agent.
    capture_session& started = capture_sessions()[index];
    if (link == nullptr) {
      trpc_log_verbose("Agent startup timed out.");
      // continuous_stop deletes the control files, so a capture whose agent timed out is not tried
      // again at the next start.
      continuous_stop(started.task_name, started.console_location);
      continue;
    }
    started.agent_link = link;
    // The session index is stored on the link, for the handler to use with this link's messages.
    trpc_port_set_user_data(link, index);
    trpc_port_set_handler(link, agent_link_handler);
    bool configured = true;
    // Sending stops at the first failed line. The remaining lines are not sent.
    for (const auto& line : options)
      if (configured) configured = trpc_string_send_locked(link, line.c_str());
    if (!configured) {
      operator_log(operator_priority::error, "continuous capture not restarted: its agent did not take the stored options: %s",
                   capture_describe(started).c_str());
      continuous_stop(started.task_name, started.console_location);
      continue;
    }
    // Options are noted on the session only after every line reached the agent.
    for (const auto& line : options) capture_note_option(started, line.c_str());
    operator_log(operator_priority::notice, "continuous capture restarted: %s", capture_describe(started).c_str());
    // The observer is called only when one was set.
    if (continuous_observers_get().restarted) continuous_observers_get().restarted(started);
  }
}

void ccap_stop_command(trpc_port* port) {
  for_each_requested_pair(port, capture_path_file(trpc_task_console_list_unique_name().c_str()),
                          [](const std::string& task, const std::string& console) {
                            // The control files are deleted even when no capture is running. Then
                            // continuous_stop stops and frees a running one.
                            continuous_delete_control_files(continuous_directory(task, console));
                            continuous_stop(task, console);
                          });
}

void ccap_delete_command(trpc_port* port) {
  for_each_requested_pair(port, server_directory_file(trpc_task_console_list_unique_name().c_str()),
                          [](const std::string& task, const std::string& console) {
                            // A running capture is stopped first, so its data can go.
                            continuous_stop(task, console);
                            // continuous_stop has just made the stopped capture an available
                            // inactive record, which continuous_forget then finds and deletes.
                            continuous_forget(task, console);
                          });
}

void ccap_send_list_command(trpc_port* port, const char* mode) {
  std::string m = mode ? mode : "";
  while (!m.empty() && m.front() == ' ') m.erase(m.begin());
  bool inactive = m == "INACTIVE" || m == "BOTH";
  // "INACTIVE" serves the stored list only, and "BOTH" serves running then stored. Any other mode,
  // empty included, serves the running list only.
  bool active = m != "INACTIVE";
  if (active) {
    pair_source running;
    for (const auto& s : capture_sessions())
      if (s.in_use && s.continuous && s.agent_pid > 0) running.pairs.emplace_back(s.task_name, s.console_location);
    serve_pairs(port, std::move(running));
  }
  if (inactive) {
    pair_source stored;
    for (const auto& r : inactive_captures())
      if (r.available) stored.pairs.emplace_back(r.task_name, r.console_location);
    serve_pairs(port, std::move(stored));
  }
}

void ccap_preview_time_range_command(trpc_port* port) {
  for_each_requested_pair(port, server_directory_file(trpc_task_console_list_unique_name().c_str()),
                          [port](const std::string& task, const std::string& console) {
    std::string directory = continuous_capture_directory(task, console);
    if (directory.empty()) {
      trpc_string_send(port, "CCAP_PREVIEW_TIME_RANGE>>ERROR");
      return;
    }
    bool found = false;
    trpc_time_pair earliest{}, latest{};
    Trpc_Iterate_Dir_Ctx walk;
    if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) == 0) {
      while (Trpc_Iterate_Dir_Next(&walk) == 0) {
        if (!walk.is_file) continue;
        std::string ext = walk.extension();
        if (ext != "pre" && ext != "pre_open") continue;
        File_Info_Cell cell{};
        if (!trpc_file_cell_parse_name(walk.name(), ext.c_str(), &cell)) continue;
        trpc_time_pair start = cell.start;
        trpc_time_pair end = cell.end;
        // A file that is still open has a zero end, so the current whole second stands in for it.
        if (trpc_time_is_zero(end)) end = trpc_time_pair{static_cast<uint32_t>(trpc_time_now()), 0};
        // Earliest start and latest end may come from different files. For example, [10, 20] plus
        // an open file starting at 15, at now = 30, gives 10.0 to 30.0.
        if (!found || trpc_time_compare(start, earliest) < 0) earliest = start;
        if (!found || trpc_time_compare(end, latest) > 0) latest = end;
        found = true;
      }
    }
    if (!found) {
      trpc_string_send(port, "CCAP_PREVIEW_TIME_RANGE>>ERROR");
      return;
    }
    std::string reply = trpc_format("START_END_TIME>>%lu.%lu %lu.%lu", static_cast<unsigned long>(earliest.seconds),
                                    static_cast<unsigned long>(earliest.microseconds),
                                    static_cast<unsigned long>(latest.seconds),
                                    static_cast<unsigned long>(latest.microseconds));
    trpc_string_send(port, reply.c_str());
  });
  // DONE is sent after every pair, and also after an empty or refused list.
  trpc_string_send(port, "CCAP_PREVIEW_TIME_RANGE>>DONE");
}

void ccap_get_agent_info_command(trpc_port* port, const char* arguments) {
  std::string task, console;
  if (!parse_task_console(arguments, &task, &console)) {
    trpc_log_verbose("Error parsing the agent info request string.  Expected (%s) and received (%s).",
                     "<task_name> <console_location>", arguments ? arguments : "");
    trpc_string_send(port, "Unknown");
    return;
  }
  int running = continuous_find_running(task, console);
  // A running session's in-memory info, else the stored file's first line. When neither exists,
  // the reply is an empty string.
  std::string info = running >= 0 ? capture_sessions()[static_cast<size_t>(running)].agent_info
                                  : first_line(continuous_directory(task, console) + "ccap_agent_info", 65534);
  trpc_string_send(port, info.c_str());
}

void ccap_mark_command(trpc_port* port, const char* arguments) {
  std::string task, console;
  uint32_t id = 0;
  trpc_time_pair start{}, client_time{};
  if (!parse_mark_request(arguments, &task, &console, &id, &start, &client_time)) {
    trpc_log_verbose("Unable to parse problem id, start time, end time, or all for region marking");
    trpc_string_send(port, "CCAP_MARK>>FAIL");
    return;
  }
  // The region runs from its start to the client's present: a start after that would end the
  // region before it begins (or place it in the future).
  if (client_time < start) {
    trpc_log_verbose("Unable to mark region: it starts at %s, after its end at %s",
                     trpc_time_text(start).c_str(), trpc_time_text(client_time).c_str());
    trpc_string_send(port, "CCAP_MARK>>FAIL");
    return;
  }
  int running = continuous_find_running(task, console);
  if (running < 0) {
    trpc_string_send(port, "CCAP_MARK>>FAIL");
    return;
  }
  // The client's clock translated into the server's: skew = server now - client time.
  double now = trpc_time_now();
  double client = time_seconds(client_time);
  double skew = now - client;
  double from = time_seconds(start) + skew;
  double to = client + skew;
  region_lock region;
  // Negative translated times are clamped to 0.
  region.start = trpc_time_from_double(from < 0 ? 0 : from);
  region.end = trpc_time_from_double(to < 0 ? 0 : to);
  region.id = id;
  capture_session& s = capture_sessions()[static_cast<size_t>(running)];
  uint64_t newly_locked = 0;
  // Only a result of 1 counts as success. newly_locked reports how much data this region newly
  // locked.
  int r = region_lock_mark(s.capture_location, region, s.max_saved_size, &newly_locked);
  if (r != 1) {
    trpc_string_send(port, "CCAP_MARK>>FAIL");
    return;
  }
  trpc_string_send(port, "CCAP_MARK>>OK");
  // The agent is told only when something was newly locked. The session is found again instead of
  // reusing s. A missing link is only logged, because the client has already been answered OK.
  if (newly_locked > 0) {
    int again = continuous_find_running(task, console);
    if (again < 0 || capture_sessions()[static_cast<size_t>(again)].agent_link == nullptr)
      trpc_log_verbose("Invalid Agent pointer. Cound not send region mark command to agent.");
    else
      tell_agent(capture_sessions()[static_cast<size_t>(again)].agent_link, ">>CCAP_MARK");
  }
}

void ccap_release_command(trpc_port* port, const char* arguments) {
  // id_text takes at most 15 characters. parse_region_id then rejects more than 10 digits.
  char t[512], c[512], id_text[16];
  uint32_t id = 0;
  if (arguments == nullptr || std::sscanf(arguments, "%511s %511s %15s", t, c, id_text) != 3 ||
      !parse_region_id(id_text, &id)) {
    trpc_log_verbose("Unable to parse problem id, start time, end time, or all for region marking");
    trpc_string_send(port, "CCAP_RELEASE>>FAIL");
    return;
  }
  // sscanf yields raw words, so they are sanitised before the lookup.
  std::string directory = continuous_capture_directory(session_name_sanitise(t), session_name_sanitise(c));
  if (directory.empty() || region_lock_release_id(directory, id) != 1) {
    trpc_string_send(port, "CCAP_RELEASE>>FAIL");
    return;
  }
  trpc_string_send(port, "CCAP_RELEASE>>OK");
}

void ccap_lock_send_command(trpc_port* port, const char* arguments) {
  std::string task, console;
  // On a parse failure, or for an unknown capture, the client gets no reply at all.
  if (!parse_task_console(arguments, &task, &console)) {
    trpc_log_verbose("Unable to parse taskname and console location for regionlock file send.");
    return;
  }
  std::string directory = continuous_capture_directory(task, console);
  if (directory.empty()) return;
  // The region-lock file of the running capture, or else of the stored one.
  trpc_file_send(port, region_lock_path(directory).c_str());
}

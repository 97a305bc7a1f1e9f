// sessions.cc -- capture and probe session tables, their close paths, the wait list and the
// sweep of their links.
#include "server/core/sessions.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/operator_log.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

#include "server/core/child_process.h"
#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/workers.h"

namespace {

// Milliseconds child_process_stop is given to end a probe child or a capture agent.
constexpr int kChildStopWaitMs = 1000;
constexpr int kAgentStopWaitMs = 1000;

}  // namespace

// Session indices are slots in this table. A closed slot is reset to a default record, not erased,
// so the indices of other sessions keep their meaning.
std::deque<capture_session>& capture_sessions() {
  static std::deque<capture_session> table;
  return table;
}

// Null for an index out of range or a slot not in use.
capture_session* capture_session_at(int index) {
  auto& table = capture_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size() || !table[static_cast<size_t>(index)].in_use)
    return nullptr;
  return &table[static_cast<size_t>(index)];
}

std::deque<probe_session>& probe_sessions() {
  static std::deque<probe_session> table;
  return table;
}

// Example: a continuous session of task t1, console c2, on eth0, for user u at host h gives "task
// t1 console c2 on eth0 for u@h", followed by the last statistics in parentheses when there are
// any.
std::string capture_describe(const capture_session& s) {
  std::string text = s.continuous ? "task " + s.task_name + " console " + s.console_location + " "
                                  : std::string();
  text += "on " + (s.device.empty() ? std::string("(no interface yet)") : s.device);
  if (!s.client_user.empty() || !s.client_host.empty()) text += " for " + s.client_user + "@" + s.client_host;
  if (!s.last_stats.empty()) text += " (" + s.last_stats + ")";
  return text;
}

// Only an option starting with ">>DEVICE " records a device, keeping at most 256 characters of the
// rest; every other option is ignored.
void capture_note_option(capture_session& s, const char* option) {
  constexpr size_t kDeviceMax = 256;
  if (option != nullptr && std::strncmp(option, ">>DEVICE ", 9) == 0)
    s.device = std::string(option + 9).substr(0, kDeviceMax);
}

// Null gives an empty name. Longer text is cut to 511 characters, and each character
// trpc_is_name_char rejects becomes '_'.
std::string session_name_sanitise(const char* text) {
  std::string out(text ? text : "");
  if (out.size() > 511) out.resize(511);
  for (char& c : out)
    if (!trpc_is_name_char(static_cast<unsigned char>(c))) c = '_';
  return out;
}

session_observers& session_observers_get() {
  static session_observers observers;
  return observers;
}

void capture_session_ended(capture_session& s) {
  if (session_observers_get().capture_ended) session_observers_get().capture_ended(s);
}

// The pid is set to -1 after the stop, so a second call stops no process.
void agent_stop(capture_session& s) {
  server_port_close(s.agent_link);
  s.agent_link = nullptr;
  if (s.agent_pid > 0) child_process_stop(s.agent_pid, kAgentStopWaitMs);
  s.agent_pid = -1;
}

// An invalid or free index does nothing, so closing twice is harmless. The steps after the slot
// reset work on the moved-out copy.
void capture_session_close(int index) {
  auto& table = capture_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size() || !table[index].in_use) return;
  // The record is freed before anything that may wait (a worker steps out of the server lock
  // there), so no other thread ever sees it half closed.
  capture_session s = std::move(table[static_cast<size_t>(index)]);
  table[static_cast<size_t>(index)] = capture_session{};
  trpc_log_verbose("Closing client control connection.");
  // The operator is told only when a device was recorded. A continuous capture closed during a
  // stop is logged as one to restart.
  if (!s.device.empty())
    operator_log(operator_priority::info, "%s: %s",
                 s.continuous && server_state_get().stop_flag ? "capture to restart with the server" : "capture stopped",
                 capture_describe(s).c_str());
  server_port_close(s.client_link);
  s.client_link = nullptr;
  capture_session_ended(s);
  agent_stop(s);
  // Only on-demand captures delete their files. A continuous capture's files stay on disk, where
  // the quota counts them as stored.
  if (!s.continuous) {
    if (!s.capture_location.empty()) unlink(s.capture_location.c_str());
    if (!s.companion_file.empty()) unlink(s.companion_file.c_str());
  }
}

// Closing never erases a slot, so the size stays fixed while this loop runs.
void capture_sessions_close_all() {
  auto& table = capture_sessions();
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].in_use) capture_session_close(static_cast<int>(i));
}

// Follows the pattern of capture_session_close: the slot is freed first, then both links close,
// the child stops and the temporary file is removed.
void probe_session_close(int index) {
  auto& table = probe_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size() || !table[index].in_use) return;
  probe_session s = std::move(table[static_cast<size_t>(index)]);
  table[static_cast<size_t>(index)] = probe_session{};
  trpc_log_verbose("Closing client control connection.");
  server_port_close(s.client_link);
  server_port_close(s.probe_link);
  if (s.probe_pid > 0) child_process_stop(s.probe_pid, kChildStopWaitMs);
  if (!s.temp_file.empty()) unlink(s.temp_file.c_str());
}

void probe_sessions_close_all() {
  auto& table = probe_sessions();
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].in_use) probe_session_close(static_cast<int>(i));
}

// While a session's client link is lent to a worker, neither of that session's links is waited on.
// An agent or probe link is also skipped while it is lent itself.
void sessions_add_to_wait_list(std::vector<trpc_port*>& wait_list) {
  for (auto& s : capture_sessions()) {
    if (!s.in_use) continue;
    bool client_lent = s.client_link != nullptr && s.client_link->lent;
    if (s.agent_link && !client_lent && !s.agent_link->lent) wait_list.push_back(s.agent_link);
    if (s.client_link && !client_lent) wait_list.push_back(s.client_link);
  }
  for (auto& s : probe_sessions()) {
    if (!s.in_use) continue;
    bool client_lent = s.client_link != nullptr && s.client_link->lent;
    if (s.probe_link && !client_lent && !s.probe_link->lent) wait_list.push_back(s.probe_link);
    if (s.client_link && !client_lent) wait_list.push_back(s.client_link);
  }
}

namespace {

// True when a client link has held part of a frame for longer than the frame time-out.
bool frame_overdue(trpc_port* link, int64_t* since, int64_t now) {
  // Any state without a partial frame resets the start. Timing starts at the first sweep that sees
  // the partial frame, so a client may get up to one more pass than the time-out.
  if (link == nullptr || link->lent || link->read_ahead.empty() || trpc_port_frame_ready(link)) {
    *since = 0;
    return false;
  }
  if (*since == 0) *since = now;
  return now - *since > int64_t{server_config_get().client_timeout_seconds} * 1000000000;
}

}  // namespace

// Closing a session keeps its slot, so the indexed loops go on over the same table size.
void sessions_sweep() {
  const int64_t now = trpc_ticks();
  auto& captures = capture_sessions();
  for (size_t i = 0; i < captures.size(); i++) {
    if (!captures[i].in_use || !frame_overdue(captures[i].client_link, &captures[i].partial_since, now)) continue;
    trpc_log_verbose("Closing a client connection that did not complete its frame in %d seconds.", server_config_get().client_timeout_seconds);
    capture_session_close(static_cast<int>(i));
  }
  auto& probes = probe_sessions();
  for (size_t i = 0; i < probes.size(); i++) {
    if (!probes[i].in_use || !frame_overdue(probes[i].client_link, &probes[i].partial_since, now)) continue;
    trpc_log_verbose("Closing a client connection that did not complete its frame in %d seconds.", server_config_get().client_timeout_seconds);
    probe_session_close(static_cast<int>(i));
  }
}

// Counts the sessions holding a client link; front_door_accept adds this to its own count to test
// the connection limit.
size_t server_session_connection_count() {
  size_t count = 0;
  for (const auto& s : capture_sessions()) count += s.in_use && s.client_link != nullptr;
  for (const auto& s : probe_sessions()) count += s.in_use && s.client_link != nullptr;
  return count;
}


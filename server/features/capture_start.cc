// capture_start.cc -- a capture's start: the checks before the agent, its capture file or
// directory, the stored command line of a continuous capture, the agent's start and call-back,
// and the relay of the client's options with the quota check of an on-demand capture.
#include "server/features/capture_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/operator_log.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/disk_space.h"

#include "server/agents/agent_link.h"
#include "server/core/config.h"
#include "server/core/quota.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"
#include "server/features/continuous.h"

namespace {

// Seconds from trpc_time_now at the last ">>CONFIG_END" relayed by any session, shared by every
// capture; it starts at 0, so the first one never waits.
double previous_config_end = 0;

// True when the directory was made or an entry of that name already exists (EEXIST); errno stays
// set for the caller's log line on failure.
bool mkdir_if_missing(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

// Closes the client session after a refusal sent to the client.
int refuse(int index, const char* reply, const char* log_line) {
  // The reply is sent only while the record and its client link exist; the operator line prefers
  // log_line over the reply, and the constant -1 lets callers write "return refuse(...)".
  capture_session* s = capture_session_at(index);
  if (s && s->client_link && reply) trpc_string_send(s->client_link, reply);
  if (log_line) trpc_log_verbose("%s", log_line);
  if (s)
    operator_log(operator_priority::warning, "capture failed: %s: %s", capture_describe(*s).c_str(),
                 log_line ? log_line : reply);
  capture_session_close(index);
  return -1;
}

}  // namespace

// The steps run in a fixed order: free space, the quota of a continuous capture, stopping any
// earlier agent, the name and duplicate checks, the call-back listener, the capture file or
// directory, the stored command line, the process, and the wait for its call-back.
int agent_spawn(int index) {
  capture_session* s = capture_session_at(index);
  if (s == nullptr) return -1;
  server_config& c = server_config_get();
  server_state& state = server_state_get();

  char error[512];
  // Megabytes become bytes in double, e.g. 500 MB gives 524288000; an empty error text selects the
  // generic reply with the configured limit.
  if (!disk_space_check(c.capture_path.c_str(), double(c.min_free_space_mb) * 1048576.0, error, sizeof error)) {
    std::string reply = error[0] ? trpc_format(">>SPAWNERR Capture Failed: %s", error)
                                 : trpc_format(">>SPAWNERR Capture Failed: Disk free space under limit (%d MB).",
                                               c.min_free_space_mb);
    return refuse(index, reply.c_str(), nullptr);
  }

  if (s->continuous) {
    std::string reason;
    // Only a continuous capture is checked here; an on-demand one is checked in agent_relay when
    // ">>CONFIG_END" arrives.
    if (!quota_check(*s, &reason)) {
      // Only the client link goes: the record is freed without an agent to stop.
      std::string reply = ">>SPAWNERR " + reason;
      operator_log(operator_priority::warning, "capture refused: %s: %s", capture_describe(*s).c_str(),
                   reason.c_str());
      trpc_string_send(s->client_link, reply.c_str());
      trpc_port_close(s->client_link);
      *s = capture_session{};
      return -1;
    }
  }

  // An agent left from an earlier ">>SPAWN" on this session is stopped first, so one session never
  // drives two agents.
  if (s->agent_pid > 0 || s->agent_link != nullptr) agent_stop(*s);

  if (s->continuous) {
    if (s->task_name.empty() || s->console_location.empty())
      return refuse(index, ">>SPAWNERR The agent is missing a task name, a console location, or both.",
                    "The agent is missing a task name, a console location, or both.");
    for (size_t i = 0; i < capture_sessions().size(); i++) {
      const capture_session& other = capture_sessions()[i];
      // Only other sessions that are in use, continuous and have a running agent count as
      // duplicates; the session itself is skipped by its index.
      if (static_cast<int>(i) == index || !other.in_use || !other.continuous || other.agent_pid <= 0) continue;
      // Names are compared exactly as the file system stores them (case-sensitive).
      if (other.task_name == s->task_name && other.console_location == s->console_location)
        return refuse(index, ">>SPAWNERR The agent has detected a duplicate task name and console location.",
                      " The agent has detected a duplicate task name and console location.");
    }
  }

  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  if (listener == nullptr)
    return refuse(index, "SPAWN>>FAILED", "Unable to create agent control connection.");

  if (!s->continuous) {
    // The counter gives each on-demand capture its own name, e.g. "tmp_capture.7" under
    // capture_path, or a bare relative name when capture_path is empty; any leftover file of that
    // name is removed before it is created.
    std::string name = "tmp_capture." + std::to_string(state.temp_counter++);
    s->capture_location = c.capture_path.empty() ? name : trpc_path_join(c.capture_path, name);
    unlink(s->capture_location.c_str());
    int fd = open(s->capture_location.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      operator_log(operator_priority::error, "cannot create the capture file %s: %s", s->capture_location.c_str(),
                   operator_error_text(errno).c_str());
      trpc_port_close(listener);
      trpc_log_verbose("Unable to create temporary capture file %s.", s->capture_location.c_str());
      // The location is cleared before the close, so the close has no path to remove for a file
      // that was never made.
      s->capture_location.clear();
      capture_session_close(index);
      return -1;
    }
    close(fd);
  } else {
    // The layout is <capture_path or server_directory>/rolling_buffer/<task>/<console>/; the
    // trailing '/' lets control file names such as ccap_command be appended directly.
    std::string root = trpc_path_join(c.capture_path.empty() ? c.server_directory : c.capture_path, "rolling_buffer");
    std::string task_dir = trpc_path_join(root, s->task_name);
    std::string dir = trpc_path_join(task_dir, s->console_location) + "/";
    if (!mkdir_if_missing(root) || !mkdir_if_missing(task_dir) || !mkdir_if_missing(dir)) {
      operator_log(operator_priority::error, "cannot create the capture directory %s: %s", dir.c_str(),
                   operator_error_text(errno).c_str());
      trpc_port_close(listener);
      return refuse(index, "SPAWN>>FAILED", "Unable to create the capture directory.");
    }
    s->capture_location = dir;
    // A stored record of an inactive capture with the same task and console is marked unavailable
    // while this one runs.
    if (inactive_capture* stored = continuous_find_inactive(s->task_name, s->console_location))
      stored->available = 0;
    if (!continuous_write_server_options(dir, s->max_saved_size))
      operator_log(operator_priority::warning, "cannot write %sccap_server_options: %s; the capture will not keep its "
                   "size limit when the server restarts it", dir.c_str(), operator_error_text(errno).c_str());
    // Information given before the directory existed is written now.
    if (!s->agent_info.empty()) continuous_write_agent_info(dir, s->agent_info);
  }

  // The listener's local port goes into the agent's arguments; a continuous capture stores the
  // program on the first line of ccap_command and each argument on a line of its own.
  std::vector<std::string> args = agent_arguments(*s, trpc_port_local_port(listener), false);
  if (s->continuous) {
    std::string lines;
    for (const auto& a : args) lines += a + "\n";
    FILE* f = std::fopen((s->capture_location + "ccap_command").c_str(), "w");
    bool written = f != nullptr && std::fputs(c.agent_program.c_str(), f) >= 0 && std::fputc('\n', f) != EOF &&
                   std::fputs(lines.c_str(), f) >= 0;
    // errno is kept from the writes because fclose may change it; when only fclose failed, its own
    // errno is reported.
    const int error = errno;
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (!written)
      operator_log(operator_priority::warning, "cannot write %sccap_command: %s; the capture runs but will not be "
                   "restarted with the server", s->capture_location.c_str(), operator_error_text(written ? errno : error).c_str());
  }
  trpc_log_verbose("Log size 1 %d", c.log_size_kb);

  s->agent_pid = agent_start_process(c.agent_program, args, s->show_agent_console != 0);
  if (s->agent_pid <= 0) {
    // A failed start leaves -1, so the close that follows finds no process to stop.
    s->agent_pid = -1;
    trpc_port_close(listener);
    return refuse(index, "SPAWN>>FAILED", "Unable to create agent process.");
  }

  // The listener is closed whether or not the agent called back, and the record is looked up again
  // after the wait.
  trpc_port* link = agent_startup_wait(listener);
  trpc_port_close(listener);
  s = capture_session_at(index);
  if (link == nullptr)
    return refuse(index, "SPAWN>>FAILED", "Agent startup timed out.");
  s->agent_link = link;
  // The port's user data is the session index, which is how agent_link_handler finds this session.
  trpc_port_set_user_data(link, static_cast<uintptr_t>(index));
  trpc_port_set_handler(link, agent_link_handler);
  if (!trpc_string_send(s->client_link, "SPAWN>>OK")) {
    capture_session_close(index);
    return -1;
  }
  return -1;  // a new link joined the wait list
}

int agent_relay(int index, const char* command) {
  capture_session* s = capture_session_at(index);
  if (s == nullptr || s->agent_link == nullptr) return -1;
  server_config& c = server_config_get();

  if (std::strcmp(command, ">>CONFIG_END") == 0) {
    double now = trpc_time_now();
    double since = now - previous_config_end;
    // Two ">>CONFIG_END" commands, from any sessions, are spaced at least 0.5 s apart: previous at
    // 10.2 and now 10.5 gives since 0.3 and a 0.2 s sleep; a negative difference (clock moved
    // back) never sleeps.
    if (since < 0.5 && since >= 0) {
      double rest = 0.5 - since;
      trpc_log_verbose(
          "Previous \"Config End\" time (%.6f), new \"Config End\" time (%.6f).  Difference (%0.6f).  "
          "Sleeping for (%0.6f)).",
          previous_config_end, now, since, rest);
      trpc_sleep_seconds(rest);
      trpc_log_verbose("Done waiting for previous agent to compile filter");
    }
    previous_config_end = now;
  }
  // Every option of a continuous capture is appended to its directory; when that fails, the
  // session is closed and its stored capture forgotten.
  if (s->continuous && !continuous_append_option(s->capture_location, command)) {
    // Copied first because closing the session frees the record that holds them.
    std::string task = s->task_name, console = s->console_location;
    if (s->client_link) trpc_string_send(s->client_link, ">>AGENTERROR Not enough permissions to start the capture.");
    capture_session_close(index);
    continuous_forget(task, console);
    return -1;
  }
  if (!s->continuous && std::strcmp(command, ">>CONFIG_END") == 0) {
    std::string reason;
    // An on-demand capture is checked against the quota once, before ">>CONFIG_END" reaches the
    // agent.
    if (!quota_check(*s, &reason)) {
      // The capture is dropped; the agent ends by itself when its link closes and is reaped.
      std::string reply = ">>AGENTERROR " + reason;
      operator_log(operator_priority::warning, "capture refused: %s: %s", capture_describe(*s).c_str(),
                   reason.c_str());
      // server_port_close defers the close of a lent port until it returns; the record is then
      // reset without stopping the agent.
      server_port_close(s->agent_link);
      s->agent_link = nullptr;
      trpc_string_send(s->client_link, reply.c_str());
      server_port_close(s->client_link);
      if (!s->capture_location.empty()) unlink(s->capture_location.c_str());
      *s = capture_session{};
      return -1;
    }
  }
  if (const char* at = std::strstr(command, ">>MAXPKCAPTURE")) {
    int value = 0;
    // The value is clamped at 0; with a disk reservation quota it is kept only as requested, e.g.
    // "... 5000" gives max_packets 0 and requested_max_packets 5000.
    if (std::sscanf(at, ">>MAXPKCAPTURE %d", &value) == 1) {
      if (value < 0) value = 0;
      if (c.disk_reservation_quota == 0) {
        s->max_packets = value;
      } else {
        s->max_packets = 0;
        s->requested_max_packets = value;
      }
    }
  }
  capture_note_option(*s, command);
  // A failed send to the agent closes the whole session.
  if (!trpc_string_send_locked(s->agent_link, command)) {
    capture_session_close(index);
    return -1;
  }
  // The operator sees the start only after the agent has received ">>CONFIG_END".
  if (std::strcmp(command, ">>CONFIG_END") == 0)
    operator_log(operator_priority::info, "capture started: %s", capture_describe(*s).c_str());
  return 1;
}

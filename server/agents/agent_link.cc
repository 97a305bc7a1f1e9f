// agent_link.cc -- one agent process per capture: the command line, process creation without
// a shell, the call-back wait, the agent link and the close of a running capture's open file.
#include "server/agents/agent_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/operator_log.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/disk_space.h"

#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"

extern char** environ;

namespace {

constexpr size_t kAgentMessageCapacity = 5121;
constexpr int kStartupWaits = 3;
constexpr int kStartupWaitSeconds = 5;

// The observers' calls; one left empty does nothing (a preview is then never parked).
void stop_continuous(const std::string& task, const std::string& console) {
  if (agent_link_observers_get().stop_continuous) agent_link_observers_get().stop_continuous(task, console);
}

void forget_continuous(const std::string& task, const std::string& console) {
  if (agent_link_observers_get().forget_continuous) agent_link_observers_get().forget_continuous(task, console);
}

void preview_ready(int index) {
  if (agent_link_observers_get().preview_ready) agent_link_observers_get().preview_ready(index);
}

bool preview_parked(int index) {
  return agent_link_observers_get().preview_parked && agent_link_observers_get().preview_parked(index);
}

// The agent's notices of a failed write and of writing working again, each followed by a
// blank and the agent's text.
constexpr const char* kWriteFailed = "IPC>>WRITE_FAILED";
constexpr const char* kWriteResumed = "IPC>>WRITE_RESUMED";

// The text after a notice word, without its leading blank.
std::string reported_text(const char* rest) {
  while (*rest == ' ') rest++;
  return *rest != '\0' ? std::string(rest) : std::string("no reason given");
}

// The free-space test after a closed file (or a failed write) of a continuous capture: with
// less than the minimum plus 100 MB free, the capture is stopped and the notice is left for
// "SERVER_INFO" and logged. Returns true when the capture was stopped.
bool stop_when_disk_short(const std::string& task, const std::string& console) {
  server_config& c = server_config_get();
  char error[512];
  if (disk_space_check(c.capture_path.c_str(), (double(c.min_free_space_mb) + 100) * 1048576.0, error,
                       sizeof error))
    return false;
  std::string notice = error[0] ? std::string(error)
                                : trpc_format("Error: Disk free space under limit (%lld MB). Stopping capture \"%s\" for console \"%s\"",
                                              static_cast<long long>(c.min_free_space_mb) + 100, task.c_str(), console.c_str());
  server_state_get().pending_notice = notice;
  trpc_log("%s", notice.c_str());
  operator_log(operator_priority::warning, "disk space low, stopping task %s console %s: %s", task.c_str(),
               console.c_str(), notice.c_str());
  stop_continuous(task, console);
  return true;
}

// Sends text to a session's client link. This may run on a download's worker, which leaves
// the lock while it sends: the link is held meanwhile, so the main loop neither reads nor
// closes it; a link lent to another worker is that worker's to talk on and is left alone.
void send_to_client(trpc_port* client, const char* text) {
  if (client == nullptr || client->lent) return;
  server_port_hold hold(client);
  trpc_string_send(client, text);
}

}  // namespace

agent_link_observers& agent_link_observers_get() {
  static agent_link_observers observers;
  return observers;
}

pid_t agent_start_process(const std::string& program, const std::vector<std::string>& args, bool show_console) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!show_console) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling, whatever the server ignores or catches.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    operator_log(operator_priority::error, "cannot start %s: %s", program.c_str(), operator_error_text(rc).c_str());
  return rc == 0 ? pid : -1;
}

namespace {

trpc_port* accepted_link = nullptr;

int new_agent_handler(trpc_port* listener) {
  trpc_port* link = trpc_port_accept(listener);
  if (link != nullptr) {
    trpc_port_set_blocking(link, true);
    if (accepted_link == nullptr) accepted_link = link;
    else trpc_port_close(link);
  }
  return 1;
}

}  // namespace

std::vector<std::string> agent_arguments(const capture_session& s, uint16_t callback_port, bool restarted) {
  const server_config& c = server_config_get();
  std::vector<std::string> a{"-server_port", std::to_string(callback_port)};
  if (!c.write_throttle_file.empty() && server_state_get().write_throttle_ready) {
    a.push_back("-throttle_id");
    a.push_back(std::to_string(c.control_port));
  }
  if (!s.continuous) {
    a.push_back("-capture_file");
    a.push_back(s.capture_location);
  } else {
    a.push_back("-continuous");
    a.push_back("-r_buf_path");
    a.push_back(s.capture_location);
    a.push_back("-r_buf_max_fsize");
    a.push_back(std::to_string(c.rbuf_max_fsize));
    a.push_back("-r_buf_min_bsize");
    a.push_back(std::to_string(s.min_rbuf_size_mb));
    if (restarted) a.push_back("-restarted_continuous");
  }
  if (s.agent_log || c.log_mode == 1) a.push_back("-log");
  if (s.agent_verbose_log || c.log_mode == 2) a.push_back("-verbose_log");
  if (c.cc_log == 0) a.push_back("-disable_cc_log");
  a.push_back("-log_size_kb");
  a.push_back(std::to_string(c.log_size_kb));
  a.push_back("-windows_write_buffer");
  a.push_back(c.write_buffer_text);
  if (s.live && !s.continuous) {
    a.push_back("-live_flush_ms");
    a.push_back(std::to_string(kLiveFeedFlushMs));
  }
  return a;
}

trpc_port* agent_startup_wait(trpc_port* listener) {
  accepted_link = nullptr;
  trpc_port_set_handler(listener, new_agent_handler);
  trpc_port* ports[] = {listener};
  for (int i = 0; i < kStartupWaits && accepted_link == nullptr; i++)
    trpc_port_wait(ports, 1, kStartupWaitSeconds);
  trpc_port* link = accepted_link;
  accepted_link = nullptr;
  return link;
}

namespace {

// Serves what one receive on the agent link of the session at index gave: code, and the
// message when code is TRPC_RECV_OK. Returns 1, or -1 when a session was closed or the wait
// list changed.
int agent_message(int index, trpc_port* port, int code, const char* message);

}  // namespace

int agent_link_handler(trpc_port* port) {
  auto index = static_cast<int>(trpc_port_user_data(port));
  capture_session* s = capture_session_at(index);
  if (s == nullptr || s->agent_link != port) return 1;
  char message[kAgentMessageCapacity];
  const int code = trpc_string_receive(port, message, sizeof message);
  return agent_message(index, port, code, message);
}

bool agent_close_open_file(int index, int timeout_ms) {
  capture_session* s = capture_session_at(index);
  if (s == nullptr || !s->continuous || s->agent_link == nullptr || s->agent_link->lent) return false;
  trpc_port* link = s->agent_link;
  // A download's worker waits here: the link is held, before the request goes out, out of the
  // main loop's reading and away from other downloads until the answer is in; a close
  // requested meanwhile happens when it is given back.
  server_port_hold hold(link);
  if (trpc_string_send_locked(link, ">>SEND_PREVIEW_FILES") != 1) return false;
  const double deadline = trpc_time_now() + timeout_ms / 1000.0;
  char message[kAgentMessageCapacity];
  for (;;) {
    const double left = deadline - trpc_time_now();
    bool ready = trpc_port_frame_ready(link);
    if (!ready && left > 0) {
      pollfd p{link->socket, POLLIN, 0};
      trpc_blocking_section section;
      ready = poll(&p, 1, static_cast<int>(left * 1000) + 1) == 1;
    }
    if (!ready) {
      s = capture_session_at(index);
      if (s != nullptr)
        trpc_log("The agent of \"%s\" for console \"%s\" did not close its open file in time", s->task_name.c_str(),
                 s->console_location.c_str());
      return false;
    }
    const int code = trpc_string_receive(link, message, sizeof message);
    if (code == TRPC_RECV_OK && std::strcmp(message, "IPC>>PREVIEW_READY") == 0) {
      // The agent answers requests in order: a preview request parked earlier gets the first
      // answer.
      if (!preview_parked(index)) return true;
      preview_ready(index);
    } else {
      agent_message(index, link, code, message);
    }
    s = capture_session_at(index);
    if (s == nullptr || s->agent_link != link) return false;
  }
}

namespace {

int agent_message(int index, trpc_port* port, int code, const char* message) {
  capture_session* s = capture_session_at(index);
  if (s == nullptr || s->agent_link != port) return 1;
  if (code == TRPC_RECV_CLOSED) {
    if (server_state_get().stop_flag == 0) {
      trpc_log("Agent connection disconnected most likely due to tx_capture crash. The capture is stopped.");
      operator_log(operator_priority::warning, "capture agent ended unexpectedly: %s", capture_describe(*s).c_str());
      if (s->continuous) {
        std::string task = s->task_name, console = s->console_location;
        stop_continuous(task, console);
      }
    } else {
      trpc_log_verbose("Agent connection disconnected most likely due to system reboot. The capture is not stopped.");
    }
    capture_session_close(index);
    return -1;
  }
  if (code != TRPC_RECV_OK) {
    // The stream is out of step after a failed receive: the link cannot be used any more.
    capture_session_close(index);
    return -1;
  }
  if (std::strcmp(message, "IPC>>PREVIEW_READY") == 0 && s->continuous) {
    if (s->client_link != nullptr) preview_ready(index);
    return -1;
  }
  if (!s->continuous && std::strcmp(message, "STOP>>ACK") == 0) s->capture_final = true;
  if (!s->continuous && s->client_link != nullptr) {
    if (std::strstr(message, " packets accepted, ") != nullptr) s->last_stats = std::string(message).substr(0, 160);
    if (std::strncmp(message, ">>AGENTERROR", 12) == 0)
      operator_log(operator_priority::warning, "capture failed: %s:%s", capture_describe(*s).c_str(), message + 12);
    if (!trpc_string_send(s->client_link, message)) {
      capture_session_close(index);
      return -1;
    }
    return 1;
  }
  if (std::strcmp(message, "IPC>>DISCONNECT_CLIENT") == 0) {
    if (trpc_port* client = s->client_link) {
      s->client_link = nullptr;
      if (!client->lent) {
        server_port_hold hold(client);
        trpc_string_send(client, ">>DISCONNECT_CLIENT");
        server_port_close(client);  // done as the hold ends
      } else {
        server_port_close(client);
      }
      return -1;
    }
    return 1;
  }
  if (!s->continuous) return 1;
  const std::string task = s->task_name, console = s->console_location;
  if (const char* list = std::strstr(message, "IPC>>DELETE_FILES")) {
    std::string paths = list + std::strlen("IPC>>DELETE_FILES");
    int deleted = 0;
    size_t start = 0;
    while (start <= paths.size()) {
      size_t tab = paths.find('\t', start);
      std::string path = paths.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      // Only files of this capture's own directory are deleted, whatever the agent names.
      if (!path.empty() && path.rfind(s->capture_location, 0) == 0 &&
          path.find("/..") == std::string::npos && path.find('/', s->capture_location.size()) == std::string::npos) {
        trpc_log("Deleting \"%s\"", path.c_str());
        if (unlink(path.c_str()) == 0) deleted++;
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (deleted > 0)
      operator_log(operator_priority::info, "deleted %d old file(s) of %s", deleted, capture_describe(*s).c_str());
    return 1;
  }
  if (std::strncmp(message, kWriteFailed, std::strlen(kWriteFailed)) == 0) {
    const std::string why = reported_text(message + std::strlen(kWriteFailed));
    trpc_log("Continuous capture \"%s\" for console \"%s\": %s", task.c_str(), console.c_str(), why.c_str());
    // The free-space rule of a closed file decides whether the capture stops.
    if (stop_when_disk_short(task, console)) return -1;
    const std::string notice = trpc_format(
        "Error: Capture \"%s\" for console \"%s\" could not write its files (%s). Packets are not stored until "
        "writing works again.",
        task.c_str(), console.c_str(), why.c_str());
    server_state_get().pending_notice = notice;
    trpc_log("%s", notice.c_str());
    return 1;
  }
  if (std::strncmp(message, kWriteResumed, std::strlen(kWriteResumed)) == 0) {
    trpc_log("Continuous capture \"%s\" for console \"%s\": %s", task.c_str(), console.c_str(),
             reported_text(message + std::strlen(kWriteResumed)).c_str());
    return 1;
  }
  if (std::strstr(message, "IPC>>FILE_CLOSED") != nullptr) {
    return stop_when_disk_short(task, console) ? -1 : 1;
  }
  if (std::strstr(message, ">>AGENTERROR") != nullptr) {
    operator_log(operator_priority::warning, "capture failed: %s: %s", capture_describe(*s).c_str(), message);
    send_to_client(s->client_link, message);
    stop_continuous(task, console);
    capture_session_close(index);
    forget_continuous(task, console);
    return -1;
  }
  trpc_log_verbose("A continuous agent (%s, %s) attempted to talk to a disconnected client (%s): %s", console.c_str(),
                   task.c_str(), s->client_host.c_str(), message);
  stop_continuous(task, console);
  capture_session_close(index);
  return -1;
}

}  // namespace

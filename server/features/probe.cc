// probe.cc -- the probe session: the client's argument string becomes the path probe's
// argument vector, the probe is started without a shell and calls back on a local port, its
// messages are relayed to the client, and its output file is sent on request.
#include "server/features/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

#include "server/agents/agent_link.h"
#include "server/core/child_process.h"
#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"

namespace {

// A receive takes strings of up to capacity - 2 characters (the size field counts the
// terminator, and must stay below the capacity).
constexpr size_t kProbeCommandCapacity = 1024 + 2;
constexpr size_t kProbeMessageCapacity = 512 + 2;  // messages from the probe
constexpr size_t kArgumentStringCapacity = 65536;  // any framed string, so every length is judged
// A client that stops half-way through the argument dialogue, or a probe that stops in the
// middle of a message, must not hold the one serving thread for ever.
constexpr int kDialogueTimeoutSeconds = 60;
constexpr int kProbeStopWaitMs = 1000;

probe_session* session_at(int index) {
  auto& table = probe_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size() || !table[static_cast<size_t>(index)].in_use)
    return nullptr;
  return &table[static_cast<size_t>(index)];
}

// Sends reply (when given) to the client, logs log_line (when given) and closes the session.
// Returns -1, the handler's result for a closed session.
int refuse(int index, const char* reply, const char* log_line) {
  probe_session* s = session_at(index);
  if (s != nullptr && s->client_link != nullptr && reply != nullptr) trpc_string_send(s->client_link, reply);
  if (log_line != nullptr) trpc_log_verbose("%s", log_line);
  probe_session_close(index);
  return -1;
}

// Ends a probe started by an earlier argument request of the same session, so that a second
// request never leaves a process or an output file behind.
void stop_earlier_probe(probe_session& s) {
  trpc_port_close(s.probe_link);
  s.probe_link = nullptr;
  if (s.probe_pid > 0) child_process_stop(s.probe_pid, kProbeStopWaitMs);
  s.probe_pid = -1;
  if (!s.temp_file.empty()) unlink(s.temp_file.c_str());
  s.temp_file.clear();
}

// ">>PROBE_CMD_ARGS": the argument string, the call-back port, the output file, the
// ">>SPAWN_PROBE" request, the process and its call-back. Returns -1 (the session was closed,
// or its probe link joined the wait list).
int probe_command_arguments(int index) {
  probe_session* s = session_at(index);
  if (s == nullptr) return -1;
  auto arguments = std::make_unique<char[]>(kArgumentStringCapacity);
  if (!trpc_string_receive_ok(s->client_link, arguments.get(), kArgumentStringCapacity))
    return refuse(index, nullptr, "Unable to receive command from the client.");
  stop_earlier_probe(*s);

  trpc_port_owner listener(trpc_port_open("", 0, nullptr, 0));
  uint16_t callback_port = listener ? trpc_port_local_port(listener.get()) : 0;
  if (callback_port == 0) return refuse(index, "SPAWN_PROBE>>FAILED", "Unable to create probe control connection.");
  const server_config& config = server_config_get();
  std::string name = "tmp_probe_" + std::to_string(server_state_get().temp_counter++) + ".pp";
  s->temp_file = config.capture_path.empty() ? name : trpc_path_join(config.capture_path, name);

  if (std::strlen(arguments.get()) > kProbeArgumentsMax) {
    std::string line = trpc_format("Command line string limited to %d characters, spawn failed.",
                                   static_cast<int>(kProbeArgumentsMax));
    return refuse(index, "SPAWN_PROBE>>FAILED", line.c_str());
  }
  std::vector<std::string> args =
      probe_arguments(probe_split_arguments(arguments.get()), s->temp_file, callback_port);
  // The output file starts empty, so it can be sent before the probe has written anything
  // and never shows what an earlier server run left under the same name.
  int fd = open(s->temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
  else trpc_log_verbose("Unable to create temporary probe file %s.", s->temp_file.c_str());
  if (!trpc_string_send(s->client_link, "PROBE_CMD_ARGS_ACK>>")) return refuse(index, nullptr, nullptr);

  char command[kProbeCommandCapacity];
  trpc_port_set_timeout(s->client_link, kDialogueTimeoutSeconds);
  bool received = trpc_string_receive_ok(s->client_link, command, sizeof command);
  trpc_port_set_timeout(s->client_link, -1);
  if (!received) return refuse(index, nullptr, "Unable to receive command from the client.");
  if (std::strcmp(command, ">>SPAWN_PROBE") != 0) {
    trpc_log_verbose("Expecting (%s), received (%s)", ">>SPAWN_PROBE", command);
    return refuse(index, nullptr, nullptr);
  }

  s->probe_pid = agent_start_process(config.probe_program, args, false);
  if (s->probe_pid <= 0) {
    s->probe_pid = -1;
    return refuse(index, "SPAWN_PROBE>>FAILED", "Unable to create probe process.");
  }
  trpc_port* link = agent_startup_wait(listener.get());
  listener.reset();
  s = session_at(index);
  if (link == nullptr) return refuse(index, "SPAWN_PROBE>>FAILED", "Probe startup timed out.");
  s->probe_link = link;
  trpc_port_set_user_data(link, static_cast<uintptr_t>(index));
  trpc_port_set_handler(link, probe_link_handler);
  trpc_port_set_timeout(link, kDialogueTimeoutSeconds);
  if (!trpc_string_send(s->client_link, "SPAWN_PROBE>>OK")) return refuse(index, nullptr, nullptr);
  return -1;  // a new link joined the wait list
}

}  // namespace

int probe_session_open(trpc_port* client, const char* host, const char* user) {
  auto& table = probe_sessions();
  size_t index = 0;
  while (index < table.size() && table[index].in_use) index++;
  if (index == table.size()) table.emplace_back();
  probe_session& s = table[index];
  s = probe_session{};
  s.in_use = 1;
  s.probe_pid = -1;
  s.client_link = client;
  trpc_port_set_blocking(client, true);
  trpc_port_set_timeout(client, -1);
  trpc_port_set_handler(client, probe_handler);
  trpc_port_set_user_data(client, index);
  s.client_host = host ? host : "";
  s.client_user = user ? user : "";
  if (!trpc_string_send(client, "PROBE_INITIATE>>AVAILABLE")) {
    s = probe_session{};
    return -1;
  }
  return static_cast<int>(index);
}

std::vector<std::string> probe_split_arguments(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t caret = text.find('^', start);
    size_t end = caret == std::string_view::npos ? text.size() : caret;
    if (end > start) tokens.emplace_back(text.substr(start, end - start));
    if (caret == std::string_view::npos) break;
    start = caret + 1;
  }
  return tokens;
}

std::vector<std::string> probe_arguments(const std::vector<std::string>& tokens, const std::string& output_file,
                                         uint16_t callback_port) {
  std::vector<std::string> args = tokens;
  args.push_back("-raw_dump");
  args.push_back(output_file);
  args.push_back("-ipc_port");
  args.push_back(std::to_string(callback_port));
  return args;
}

int probe_handler(trpc_port* port) {
  auto index = static_cast<int>(trpc_port_user_data(port));
  probe_session* s = session_at(index);
  if (s == nullptr || s->client_link != port) return -1;

  char command[kProbeCommandCapacity];
  if (!trpc_string_receive_ok(port, command, sizeof command))
    return refuse(index, nullptr, "Unable to receive command from the client.");

  if (std::strcmp(command, "LOCAL_TIME") == 0) {
    send_local_time(port);
    return 1;
  }
  if (std::strcmp(command, ">>PROBE_CMD_ARGS") == 0) return probe_command_arguments(index);
  if (std::strcmp(command, ">>SEND_PROBE_FILE") == 0) {
    if (trpc_file_send(port, s->temp_file.c_str()) != 1)
      return refuse(index, nullptr, "unable to send over probe file");
    return 1;
  }
  if (std::strcmp(command, ">>PROBE_COMPLETE") == 0) {
    if (s->probe_link != nullptr) trpc_string_send(s->probe_link, ">>PROBE_COMPLETE");
    probe_session_close(index);
    return -1;
  }
  trpc_string_send(port, "PROBE_ENABLE_IPC>>FAIL");
  trpc_log_verbose("Probe process IPC is disabled, cannot pass through command: %s", command);
  probe_session_close(index);
  return -1;
}

int probe_link_handler(trpc_port* port) {
  auto index = static_cast<int>(trpc_port_user_data(port));
  probe_session* s = session_at(index);
  if (s == nullptr || s->probe_link != port) return 1;
  if (s->client_link == nullptr) {
    probe_session_close(index);
    return -1;
  }
  char message[kProbeMessageCapacity];
  if (!trpc_string_receive_ok(port, message, sizeof message) || !trpc_string_send(s->client_link, message)) {
    probe_session_close(index);
    return -1;
  }
  return 1;
}

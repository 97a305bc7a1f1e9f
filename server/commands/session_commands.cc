// session_commands.cc -- the opening of a capture session and the session handler that serves
// its client link: log and naming settings, the capture start and the options relayed to the
// agent, file transfers, the data-source agent commands and the end of the session.
#include "server/commands/session_commands.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"

#include "server/core/config.h"
#include "server/core/main_loop.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"
#include "server/features/capture_start.h"
#include "server/features/continuous.h"
#include "server/features/dsa.h"
#include "server/features/live_feed.h"

namespace {

// Capacity of the heap buffer each call of session_handler receives one command into, so it also
// bounds the longest command that call can read.
constexpr size_t kSessionCommandCapacity = 65536;

// A prefix test on NUL-terminated text: strncmp stops at the shorter string's terminator, so text
// shorter than the prefix never matches.
bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Narrows a parsed long into int32 range, e.g. -5 gives 0 and 3000000000 gives INT32_MAX.
int32_t clamp_non_negative(long v) {
  if (v < 0) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace

// Reuses the first slot whose in_use is clear, else appends one; the slot index becomes the
// session's identity and is stored as the port's user data.
int capture_session_open(trpc_port* client, bool continuous, const char* host, const char* user, bool live) {
  auto& table = capture_sessions();
  size_t index = 0;
  while (index < table.size() && table[index].in_use) index++;
  // emplace_back may reallocate the table, which is why the reference s is taken only after it.
  if (index == table.size()) table.emplace_back();
  capture_session& s = table[index];
  // Resets the whole slot first, so a reused slot keeps nothing from the session that held it
  // before.
  s = capture_session{};
  s.in_use = 1;
  s.agent_pid = -1;
  s.max_saved_size = kDefaultMaxSavedSize;
  s.continuous = continuous ? 1 : 0;
  s.client_link = client;
  // The client link blocks with no receive timeout, but each send is bounded by the configured
  // client timeout; from here on, readiness on the port calls session_handler.
  trpc_port_set_blocking(client, true);
  trpc_port_set_timeout(client, -1);
  client->send_timeout = server_config_get().client_timeout_seconds;
  trpc_port_set_handler(client, session_handler);
  trpc_port_set_user_data(client, index);
  s.client_host = host ? host : "";
  s.client_user = user ? user : "";
  std::string answer = "AGENT_AVAILABLE";
  if (live && !continuous) {
    s.live = true;
    s.live_token = live_feed_token_new();
    // An empty token means none could be made: the slot is reset and -1 leaves the connection with
    // the caller.
    if (s.live_token.empty()) {
      trpc_log_verbose("No random token for a live capture; the capture is refused.");
      s = capture_session{};
      return -1;
    }
    answer += " LIVE " + s.live_token;
  }
  // A failed answer also resets the slot, so no session is left pointing at this port.
  if (!trpc_string_send(client, answer.c_str())) {
    s = capture_session{};
    return -1;
  }
  return static_cast<int>(index);
}

// Finds its session through the port's user data, and acts only if that index is in range, in use
// and still bound to this port, so a stale port cannot touch a slot reused by a later session.
int session_handler(trpc_port* port) {
  auto index = static_cast<int>(trpc_port_user_data(port));
  auto& table = capture_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size() || !table[index].in_use ||
      table[index].client_link != port)
    return -1;
  capture_session& s = table[static_cast<size_t>(index)];
  server_config& config = server_config_get();

  auto buffer = std::make_unique<char[]>(kSessionCommandCapacity);
  char* command = buffer.get();
  // Any failed receive ends the session.
  if (!trpc_string_receive_ok(port, command, kSessionCommandCapacity)) {
    trpc_log_verbose("Unable to receive command from the client.");
    capture_session_close(index);
    return -1;
  }

  if (std::strcmp(command, "LOCAL_TIME") == 0) {
    send_local_time(port);
  } else if (std::strcmp(command, ">>SERVERAGENTLOG") == 0) {
    s.agent_log = 1;
  } else if (std::strcmp(command, ">>SERVERAGENTVERBOSELOG") == 0) {
    s.agent_verbose_log = 1;
  } else if (std::strcmp(command, ">>SERVERLOG") == 0) {
    // Level 1 opens the log normally and level 2 verbosely, the same levels as the -log and
    // -verbose_log options.
    trpc_log_open(config.server_log_path.c_str(), 1);
  } else if (std::strcmp(command, ">>SERVERVERBOSELOG") == 0) {
    trpc_log_open(config.server_log_path.c_str(), 2);
  } else if (std::strcmp(command, ">>SERVERNOLOG") == 0) {
    trpc_log_disable();
  } else if (std::strcmp(command, ">>SERVERLOGCLEAR") == 0) {
    trpc_log_clear();
  } else if (std::strcmp(command, ">>CHILDWINDOWON") == 0) {
    s.show_agent_console = 1;
  } else if (std::strcmp(command, ">>CHILDWINDOWOFF") == 0) {
    s.show_agent_console = 0;
  } else if (starts_with(command, "CONSOLE_LOCATION>>")) {
    s.console_location = session_name_sanitise(command + std::strlen("CONSOLE_LOCATION>>"));
  } else if (starts_with(command, "TASK_NAME>>")) {
    s.task_name = session_name_sanitise(command + std::strlen("TASK_NAME>>"));
  } else if (starts_with(command, "MIN_RBUF_SIZE>>")) {
    int32_t mb = clamp_non_negative(trpc_atol(command + std::strlen("MIN_RBUF_SIZE>>")));
    // With a disk reservation quota configured, the requested size is only recorded and the active
    // minimum stays 0; without one it applies at once.
    if (config.disk_reservation_quota == 0) {
      s.min_rbuf_size_mb = mb;
    } else {
      s.min_rbuf_size_mb = 0;
      s.requested_min_rbuf_size_mb = mb;
    }
  } else if (starts_with(command, "MAX_SAVED_SIZE>>")) {
    long mb = trpc_atol(command + std::strlen("MAX_SAVED_SIZE>>"));
    // megabytes_to_bytes turns a negative size into 0 and caps huge sizes, so the product cannot
    // wrap.
    s.max_saved_size = megabytes_to_bytes(mb);
  } else if (std::strcmp(command, ">>SERV_STOP") == 0) {
    // The agent is stopped and the client acknowledged before the server shuts down.
    agent_stop(s);
    trpc_string_send(port, "SERV_STOP>>ACK");
    trpc_log_verbose("Stopping server as per client request.");
    server_shutdown();
    return -1;
  } else if (std::strcmp(command, ">>SPAWN") == 0) {
    return agent_spawn(index);
  } else if (std::strcmp(command, ">>SENDFILE") == 0) {
    // The transfer runs on a worker; the session waits for it with its agent link unread.
    auto path = std::make_shared<std::string>(s.capture_location);
    // Shared pointers let the work and completion lambdas share the result after this handler has
    // returned. The path is copied now, so later changes to the session do not reach the transfer.
    auto sent = std::make_shared<int>(0);
    workers_lend(
        port, [port, path, sent] { *sent = trpc_file_send(port, path->c_str()); },
        [port, index, sent](bool closed) {
          // Nothing is done when the connection closed or the transfer returned 1. Otherwise the
          // table may have changed while the worker ran, so the slot is checked again before it is
          // closed.
          if (closed || *sent == 1) return;
          trpc_log_verbose("unable to send over capture file data");
          auto& table = capture_sessions();
          if (static_cast<size_t>(index) < table.size() && table[index].in_use && table[index].client_link == port)
            capture_session_close(index);
        });
    // -1 because the port has been lent to a worker.
    return -1;
  } else if (starts_with(command, "RENAMEFILE>>")) {
    // Anything but 1 from the rename closes the session.
    if (trpc_file_rename(port, s.capture_location.c_str(), s.companion_file.c_str(),
                         config.capture_path.c_str(), command, config.max_saved_files) != 1) {
      trpc_log_verbose("unable to rename capture file data");
      capture_session_close(index);
      return -1;
    }
  } else if (starts_with(command, ">>SET_AGENT_INFO")) {
    const char* rest = command + std::strlen(">>SET_AGENT_INFO");
    // Skips the one character after the keyword, so ">>SET_AGENT_INFO abc" stores "abc"; the text
    // is then cut to 65535 characters.
    if (*rest != '\0') rest++;  // the one separator character
    s.agent_info = std::string(rest).substr(0, 65535);
    // Continuous sessions also write the information beside their capture.
    if (s.continuous) continuous_write_agent_info(s.capture_location, s.agent_info);
  } else if (std::strcmp(command, ">>COMPLETE") == 0) {
    // The end is forwarded to the agent, if one is linked, before the session closes.
    if (s.agent_link != nullptr) trpc_string_send_locked(s.agent_link, ">>COMPLETE");
    capture_session_close(index);
    return -1;
  } else if (starts_with(command, ">>DSA:")) {
    // Data-source agent exchanges and their file transfers run on a worker.
    auto text = std::make_shared<std::string>(command);
    workers_lend(
        port,
        [index, port, text] {
          // The command was copied into a shared string because the receive buffer is freed when
          // this handler returns.
          dsa_manager_session_command(dsa_manager_server(), index, port, server_config_get().capture_path.c_str(),
                                      text->c_str());
        },
        nullptr);
    return -1;
  } else if (s.agent_link == nullptr) {
    trpc_log_verbose("Unexpected command (expected %s, got %s).", ">>SPAWN", command);
    capture_session_close(index);
    return -1;
  } else {
    // Once an agent is linked, unmatched commands are relayed to it, and the relay's result is
    // returned.
    return agent_relay(index, command);
  }
  return 1;
}

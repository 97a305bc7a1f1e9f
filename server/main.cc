// main.cc -- entry of tx_capture_server: resolves its settings, opens its log, loads the
// authentication file and interface list, sets up encryption, listens on the control port
// and runs the main loop until an orderly stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/capture/interface_list.h"
#include "common/messaging/auth_file.h"
#include "common/messaging/port.h"
#include "common/messaging/version.h"
#include "common/services/operator_log.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/settings.h"
#include "common/services/token_bucket.h"
#include "common/storage/catalogue.h"
#include "common/storage/disk_space.h"
#include "common/tls/tls.h"

#include "server/agents/agent_link.h"
#include "server/commands/first_commands.h"
#include "server/core/config.h"
#include "server/core/front_door.h"
#include "server/core/main_loop.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/features/continuous.h"
#include "server/features/dsa.h"
#include "server/features/preview_download.h"

namespace {

// The connection kinds the server accepts, for the start-up line.
std::string accepted_levels(int security) {
  const int low = std::max(trpc_encryption_min_level(), 1), high = trpc_encryption_max_level();
  std::string levels = low == high ? "level " + std::to_string(low)
                                   : "levels " + std::to_string(low) + "-" + std::to_string(high);
  if (security == SECURITY_PLAIN_ONLY) return "plain only";
  if (high == 0) return security == SECURITY_BOTH ? "plain only (no encryption available)"
                                                  : "none (no encryption available)";
  return security == SECURITY_BOTH ? "plain and encrypted " + levels : "encrypted " + levels;
}

// Why path cannot be read (an errno value), or 0 when its first byte can be.
int read_error(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  const int error = read(fd, &byte, 1) < 0 ? errno : 0;
  close(fd);
  return error;
}

// The layers depend downwards only; what a lower one has to tell a higher one goes through
// the hooks set here, before the main loop runs.
void connect_layers() {
  main_loop_hooks& loop = main_loop_hooks_get();
  loop.starting = [] {
    continuous_build_inactive_list();
    continuous_restart_stored();
  };
  loop.add_raw_links = [](std::vector<trpc_port*>& raw) { dsa_manager_wait_links(dsa_manager_server(), raw); };
  loop.stopped = [] {
    if (dsa_manager* dsa = std::exchange(dsa_manager_server(), nullptr)) {
      dsa_manager_shutdown(dsa);
      dsa_manager_destroy(dsa);
    }
  };
  front_door_set_command_handler(first_command_dispatch);
  session_observers_get().capture_ended = [](capture_session& s) {
    dsa_manager_session_ended(dsa_manager_server(), s);
  };
  continuous_observers_get().restarted = [](capture_session& s) {
    dsa_manager_session_started(dsa_manager_server(), s);
  };
  agent_link_observers& agents = agent_link_observers_get();
  agents.stop_continuous = continuous_stop;
  agents.forget_continuous = continuous_forget;
  agents.preview_ready = preview_download_agent_ready;
  agents.preview_parked = preview_download_parked;
}

}  // namespace

int main(int argc, char** argv) {
  if (trpc_init() != 0) return 1;
  // Every client connection costs a descriptor: take what the system allows (within reason),
  // so that the connection limit, not the descriptor limit, is what a crowd of clients meets.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  server_config& config = server_config_get();
  server_state& state = server_state_get();
  state.pending_notice.clear();
  config.server_directory = trpc_program_directory();
  trpc_log_open(trpc_path_join(server_config_log_directory(config), kServerLogName).c_str(), 2);

  switch (server_config_parse_options(config, argc, argv)) {
    case option_outcome::exit_ok: return 0;
    case option_outcome::exit_missing_value: return -1;
    case option_outcome::run: break;
  }

  trpc_log_disable();
  if (config.show_console) trpc_log_set_console_echo(1);
  trpc_log_set_size_kb(config.log_size_kb);
  config.log_size_kb = trpc_log_size_kb();
  trpc_log_configure(config.server_directory.c_str(), "ServerLog", "LogPath", kServerLogName,
                     config.log_mode_given ? config.log_mode : 0);
  // Agents log like the server unless a session asks for more.
  config.log_mode = trpc_log_main() != nullptr ? trpc_log_main()->level : 0;
  server_config_resolve_write_buffer(config);

  server_config_resolve(config);
  if (trpc_authentication_init(config.auth_file.c_str()) == -1) {
    const int error = read_error(config.auth_file);
    operator_log(operator_priority::error, "cannot read the authentication file %s: %s", config.auth_file.c_str(),
                 error != 0 ? operator_error_text(error).c_str() : "path too long or out of memory");
    return 1;
  }
  if (trpc_interface_list_init(config.interface_list_file.c_str()) == 1)
    trpc_log_verbose("Info: Interface list initialized.");

  server_config_log(config);

  if (!config.write_throttle_file.empty()) {
    state.throttle = write_throttle_create_server("tx_capture_server", config.control_port,
                                                        config.write_throttle_file.c_str());
    state.write_throttle_ready = state.throttle != nullptr;
    if (state.write_throttle_ready)
      trpc_log_verbose("Write throttle loaded from config [%s]", config.write_throttle_file.c_str());
    else
      trpc_log_verbose("Unable to create write throttle object from config [%s]",
                       config.write_throttle_file.c_str());
  }

  int max_files = 0, min_free = 0;
  if (trpc_file_agent_config_read(config.capture_path.c_str(), &max_files, &min_free) == 1) {
    // Held to the rules of "CONFIG_SET>>", so a file written before them cannot stop every
    // capture (a negative minimum becomes 0).
    uint64_t volume = 0;
    const uint64_t volume_mb = disk_space_total_bytes(config.capture_path.c_str(), &volume)
                                   ? volume / 1048576
                                   : UINT64_MAX;
    std::string reason;
    const std::string stored = std::to_string(max_files) + " " + std::to_string(min_free);
    if (agent_config_parse_set(stored, volume_mb, &max_files, &min_free, &reason)) {
      config.max_saved_files = max_files;
      config.min_free_space_mb = min_free;
    } else {
      trpc_log_verbose("agent configuration (%s) refused: %s; the defaults (%d files, %d MB) are used",
                       stored.c_str(), reason.c_str(), config.max_saved_files,
                       config.min_free_space_mb);
    }
  } else {
    trpc_log_verbose("unable to read file storage configurations");
  }

  server_config_resolve_security(config);
  trpc_encryption_set_rand_directory(config.state_directory.c_str());
  trpc_encryption_init(config.config_directory.c_str(), 1, 0, nullptr, config.security);

  const std::string settings = trpc_settings_path();
  operator_log(operator_priority::info,
               "tx_capture_server %s starting: settings %s%s, configuration in %s, data in %s, "
               "logs in %s, authentication file %s%s",
               trpc_version_text(true), settings.c_str(),
               access(settings.c_str(), R_OK) == 0 ? "" : " (not found: defaults)",
               config.config_directory.c_str(), config.capture_path.c_str(),
               server_config_log_directory(config).c_str(), config.auth_file.c_str(),
               access(config.auth_file.c_str(), F_OK) == 0 ? "" : " (none: every client admitted)");

  // Signals are caught before the port accepts anyone: a stop or pause sent as soon as the
  // server answers waits for the main loop instead of ending or stopping the process.
  if (!main_loop_install_signals()) {
    trpc_log_verbose("Unable to install the signal handlers.");
    return 1;
  }

  char reason[512] = "";
  state.listener = trpc_port_open("", config.control_port, reason, sizeof reason);
  if (state.listener == nullptr) {
    operator_log(operator_priority::error, "cannot listen on TCP port %d: %s", config.control_port,
                 reason[0] ? reason : operator_error_text(errno).c_str());
    trpc_log_verbose("Unable to start Capture Server");
    trpc_log_verbose("Failed to start.  Unable to open port for control connection.");
    trpc_log_verbose("Make sure another tx_capture_server is not currently running,");
    trpc_log_verbose("or try using -tcp_port to specify a different port number.");
    return 1;
  }
  operator_log(operator_priority::notice, "listening on 0.0.0.0:%d (%s)", config.control_port,
               accepted_levels(config.security).c_str());

  // The data-source agent client; the agent itself is started by the first command needing it.
  dsa_manager_server() = dsa_manager_create(config.dsa_program.c_str(), "", config.capture_path.c_str(),
                                            config.dsa_host.c_str(), config.dsa_port, config.da_root.c_str());

  connect_layers();
  main_loop_run();
  return 0;
}

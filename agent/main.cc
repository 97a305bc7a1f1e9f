// main.cc -- entry of the capture agent tx_capture: options and settings, logs, the connection
// back to the server and its configuration dialogue, the capture library and device, then the
// capture run. Every start-up failure is reported to the server as ">>AGENTERROR <text>".
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/agent_config.h"
#include "agent/capture_control.h"
#include "agent/capture_loop.h"
#include "agent/capture_target.h"
#include "agent/cleanup_handler.h"
#include "common/capture/capture_device.h"
#include "common/capture/pcap_writer.h"
#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/clock.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"

namespace {

constexpr const char* kLibraryStartFailed =
    "Unable to initialize WinPcap Professional.  Please try again.";
// Characters of the device name in the start-up notice on standard error.
constexpr int kNoticeDeviceMax = 127;

// Reports a start-up failure to the server as ">>AGENTERROR <text>", closes the capture handle,
// the logs and the connection, and prints the report on standard error. Returns the exit
// status (0).
int report_start_failure(trpc_port* link, capture_control& control, const std::string& text) {
  const std::string report = ">>AGENTERROR " + text;
  trpc_string_send_locked(link, report.c_str());
  control.handle.reset();
  agent_shutdown(link, 0, 0);
  std::fprintf(stderr, "%s\n", report.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (trpc_init() != 0) return 1;

  agent_options options;
  capture_config config;
  options.program_directory = trpc_program_directory();
  agent_settings_read(&options, &config);
  if (std::optional<int> status = agent_options_parse(argc, argv, &options, &config)) {
    return *status;
  }

  trpc_log_set_size_kb(options.log_size_kb);
  const std::string log_name = "tavex_capture_agent_log_" + std::to_string(getpid());
  trpc_log_configure(options.program_directory.c_str(), "AgentLog", "AgentLogPath",
                     log_name.c_str(), options.log_mode);
  // The continuous-capture log lives in the rolling buffer directory; without one there is no
  // place for it (and the capture is refused below).
  if ((options.continuous || options.restarted) && !options.rolling_directory.empty()) {
    trpc_cc_log_set_size_kb(options.log_size_kb);
    trpc_cc_log_enable(options.rolling_directory.c_str(), options.cc_log_enabled);
  }
  const capture_write_buffer write_buffer = capture_write_buffer_resolve(options.write_buffer_text);
  trpc_banner_log(trpc_program::agent, options.no_payload);

  int connect_status = 0;
  trpc_port* link = trpc_capture_server_connect(&config, options.server_port, &connect_status);
  if (link == nullptr) return connect_status;
  const int64_t configured_ticks = trpc_ticks();

  trpc_log_verbose("promisc = %d", config.promisc);
  trpc_log_verbose("kernel_size = %d", config.kernel_size);
  trpc_log_verbose("user_size = %d", config.user_size);
  trpc_log_verbose("write_throttle_id = %d", config.write_throttle_id);
  trpc_log_verbose("Log size %d KB", options.log_size_kb);
  trpc_log_verbose("agent port = %hu", trpc_port_local_port(link));
  trpc_log_verbose("device = %s", config.device.c_str());

  capture_control& control = capture_control_get();
  if (capture_library_start() != 1) return report_start_failure(link, control, kLibraryStartFailed);

  control.handle.set_live(config.test_file.empty());
  if (!agent_cleanup_install(&control.handle)) {
    trpc_log_verbose("unable to start the cleanup handler; termination signals end the agent");
  }
  std::fprintf(stderr, "%s: listening on %.*s\n", options.program_name.c_str(), kNoticeDeviceMax,
               config.device.c_str());

  capture_handle handle;
  std::string error;
  if (capture_device_open(&handle, &config, &error, 0) != 0) {
    if (!options.restarted) return report_start_failure(link, control, error);
    handle.reset();
  }
  control.handle.set(std::move(handle));

  if (options.continuous) {
    // The rolling buffer: its preview writer, the files an earlier run left open, and the
    // closed files already there.
    rolling_settings settings;
    settings.directory = options.rolling_directory;
    settings.maximum_file_size = options.rolling_max_file_size;
    settings.budget = options.rolling_buffer_size;
    settings.write_buffer = write_buffer;
    settings.flush_interval_ms = options.flush_interval_ms;
    // Not under the slot's lock: taking over an earlier run's files may take a while.
    std::unique_ptr<rolling_target> target =
        rolling_target::create(control.handle.get(), settings, &error);
    if (!target) return report_start_failure(link, control, error);
    trpc_string_send_locked(link, "IPC>>DISCONNECT_CLIENT");
    if (!options.capture_file.empty()) {
      trpc_log_verbose("using [%s] as a temporary file", options.capture_file.c_str());
    }
    return capture_run(link, options, config, control, *target, configured_ticks);
  }

  trpc_string_send_locked(link, ">>AGENTSTARTING");
  if (!options.capture_file.empty()) {
    trpc_log_verbose("using [%s] as a temporary file", options.capture_file.c_str());
  }
  std::unique_ptr<single_file_target> target = control.handle.with([&](pcap_t* opened) {
    return single_file_target::open(opened, options.capture_file, write_buffer, &error);
  });
  if (target) target->set_flush_interval(options.live_flush_ms);
  if (!target) {
    // The capture file cannot be made: the library's error text on standard error, status 0.
    std::fprintf(stderr, "%s\n", error.c_str());
    control.handle.reset();
    agent_shutdown(link, 0, 0);
    return 0;
  }
  return capture_run(link, options, config, control, *target, configured_ticks);
}

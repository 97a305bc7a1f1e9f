// agent_config.h -- what the capture agent runs with: the capture configuration (defaults, then
// settings, then the server's configuration dialogue), the program-wide settings of its command
// line, the connection back to the server, and the shutdown of its logs and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/capture/capture_device.h"
#include "common/capture/pcap_writer.h"
#include "common/messaging/port.h"

// The capture configuration: the source fields (filter, promisc, kernel_size, snap_len,
// device, test_file) plus the fields the capture run uses.
// Largest kernel buffer a capture may ask for, in MB, while the "KernelBufferMaxMB" setting
// does not say otherwise (a setting of 0 or less also means this).
constexpr int kAgentKernelBufferMaxDefaultMb = 256;

struct capture_config : capture_source_config {
  // Cap on the requested kernel buffer in bytes (from "KernelBufferMaxMB"); a larger request
  // is lowered to it and logged.
  int kernel_size_max = kAgentKernelBufferMaxDefaultMb * 1048576;
  int user_size = 0;          // received and logged; not used by the device
  int max_packets = 100000;   // packet limit of a single-file capture
  int write_throttle_id = 0;  // 0: no write throttle
};

// Longest texts kept from the command line and the dialogue.
constexpr size_t kAgentCaptureFileMax = 511;
constexpr size_t kAgentRollingPathMax = 259;
constexpr size_t kAgentWriteBufferTextMax = 511;
// Framed strings of the dialogue, and the filter string that follows ">>Filter", in bytes
// including the terminating NUL.
constexpr size_t kAgentDialogueStringMax = 8192;
constexpr size_t kAgentFilterStringMax = 65535;
// Log size when the option is absent or 0.
constexpr int kAgentDefaultLogSizeKb = 10240;
// Periodic flush of the open rolling file ("RollingFlushMs" setting) when it is not set.
constexpr uint64_t kAgentDefaultFlushMs = 1000;
// Rolling sizes: at least this many megabytes.
constexpr uint64_t kAgentRollingMinMb = 10;

// Program-wide settings from the command line (and their settings-file fallbacks).
struct agent_options {
  std::string program_name;       // argv[0] after its last '/'
  std::string program_directory;  // ends in '/'
  uint16_t server_port = 65535;
  std::string capture_file;        // temporary capture file of a single-file capture
  std::string rolling_directory;   // used as a plain prefix of file names
  uint64_t rolling_max_file_size = 0;  // bytes
  uint64_t rolling_buffer_size = 0;    // bytes
  bool continuous = false;
  bool restarted = false;
  std::string write_buffer_text = "Undefined";
  int log_mode = 0;  // 0 none, 1 normal, 2 verbose
  int log_size_kb = kAgentDefaultLogSizeKb;
  int cc_log_enabled = 1;
  bool no_payload = true;  // this edition stores headers only
  // Continuous captures write out the open rolling file at least this often (milliseconds;
  // 0: only when the write buffer fills), so that an agent that dies loses little.
  uint64_t flush_interval_ms = kAgentDefaultFlushMs;
  // A live single-file capture ("-live_flush_ms N"): the file is written out at least every N
  // milliseconds while records wait, for the server to pass them on as they come; 0: not live.
  uint64_t live_flush_ms = 0;
};

// Reads the "AgentLog", "TestAgentFromFile", "KernelBufferMaxMB" and "RollingFlushMs" settings into options and
// config (before the command line, which overrides them).
void agent_settings_read(agent_options* options, capture_config* config);

// Parses the command line left to right (unknown arguments skipped, the last of repeated
// options wins) into options and config. Returns nothing when the agent should run, or the
// status to exit with: -1 when an option lacks its value, 0 after "-version"/"-v" or
// "-help"/"-h" printed the banner (and usage).
std::optional<int> agent_options_parse(int argc, const char* const* argv, agent_options* options,
                                       capture_config* config);

// What a dialogue string asks for next.
enum class dialogue_step {
  next,    // receive the next dialogue string
  filter,  // ">>Filter": the next framed string is the filter expression
  end,     // ">>CONFIG_END"
};

// Applies one string of the configuration dialogue to config by the first rule that matches;
// anything unknown is ignored. A kernel buffer above config->kernel_size_max is lowered to it
// (logged). Never fails.
dialogue_step capture_config_apply(capture_config* config, const char* text);

// Connects to the server on 127.0.0.1:port (blocking mode) and runs the configuration
// dialogue into config. Returns the connection; on failure returns null after the reports the
// agent owes (log, standard error, banner and usage for a failed connect) with the logs and the
// connection closed, and *exit_status set to 1.
trpc_port* trpc_capture_server_connect(capture_config* config, uint16_t port, int* exit_status);

// Closes the agent log and the continuous-capture log, then the connection (when given); with
// exit_flag 1 ends the process with status.
void agent_shutdown(trpc_port* port, int exit_flag, int status);

// config.h -- the server's settings: command-line options, then the settings store, then the
// built-in defaults beside the program; resolved once at start-up into one server_config.
#pragma once

#include <cstdint>
#include <string>

// Connection security modes: which kinds of client connection are accepted.
enum : int {
  SECURITY_ENCRYPTED_ONLY = 0,
  SECURITY_PLAIN_ONLY = 1,
  SECURITY_BOTH = 2,
};

enum class write_buffer_kind { none = 1, default_size = 2, sized = 3 };

inline constexpr int32_t kDefaultMaxConnections = 1000;
inline constexpr int32_t kDefaultClientTimeoutSeconds = 60;
inline constexpr long kDefaultPairListMaxKb = 1024;
inline constexpr long kDefaultPairListMaxPairs = 50000;

struct server_config {
  std::string server_directory;  // always ends in '/'
  // Where configuration (authentication file, interface list, certificates) and state (task
  // lists, entropy files, default capture storage) are kept: "ConfigPath" and "StatePath",
  // else the server directory. Both end in '/'.
  std::string config_directory;
  std::string state_directory;
  uint16_t control_port = 0;
  std::string auth_file;
  std::string agent_program;
  std::string probe_program;
  std::string dsa_program;
  std::string da_root;
  std::string dsa_host = "localhost";
  int32_t dsa_port = 0;
  std::string capture_path;  // root of capture storage, without a trailing '/'
  std::string interface_list_file;
  std::string write_throttle_file;
  std::string server_log_path;  // the file the client's log commands open
  int log_mode = 0;             // 0 none, 1 normal, 2 verbose
  bool log_mode_given = false;
  int cc_log = 1;
  int log_size_kb = 0;
  bool show_console = false;
  int security = SECURITY_ENCRYPTED_ONLY;
  bool security_given = false;
  int32_t rbuf_max_fsize = 0;
  uint64_t disk_reservation_quota = 0;  // bytes; 0 = none
  write_buffer_kind write_buffer = write_buffer_kind::sized;
  int32_t write_buffer_size = 0;
  std::string write_buffer_text = "Undefined";
  int32_t max_saved_files = 100;
  int32_t min_free_space_mb = 25;
  // Client connections served at once (handshakes, first commands, sessions); more wait in
  // the listen queue. Setting "MaxConnections".
  int32_t max_connections = kDefaultMaxConnections;
  // Seconds a client may take for its handshake, its first command, any one frame, or any
  // send or receive that makes no progress. Setting "ClientTimeout".
  int32_t client_timeout_seconds = kDefaultClientTimeoutSeconds;
  // Caps on a task/console pair list a client uploads ("PairListMaxKB", "PairListMaxPairs").
  uint64_t pair_list_max_bytes = kDefaultPairListMaxKb * 1024;
  int pair_list_max_pairs = kDefaultPairListMaxPairs;
  // Live captures offered (">>AGENT_STATUS_LIVE", ">>LIVE_FEED"); setting "LiveCapture" (1; 0
  // answers those commands as any unknown first command, as a server without them does).
  bool live_capture = true;
};

inline constexpr uint16_t kDefaultControlPort = 27401;
inline constexpr int32_t kDefaultDsaPort = 37401;
inline constexpr const char* kServerLogName = "tavex_capture_server_log";
inline constexpr const char* kAgentProgramName = "tx_capture";
inline constexpr const char* kProbeProgramName = "tx_path_probe";
inline constexpr const char* kDsaProgramName = "tx_dsa";

// What the command line asks for besides settings.
enum class option_outcome { run, exit_ok, exit_missing_value };

// Parses the options into config (names exact; unknown arguments skipped; last one wins).
// "-version"/"-help" print the banner (and usage) before returning exit_ok; a value option
// without its value gives exit_missing_value.
option_outcome server_config_parse_options(server_config& config, int argc, char** argv);

// Fills everything the options left empty or zero from the settings store, then the
// defaults beside the program (config.server_directory must be set). Does not load files.
void server_config_resolve(server_config& config);

// Sets config_directory and state_directory from "ConfigPath" and "StatePath" (an empty or
// missing value keeps the server directory). Called by server_config_resolve.
void server_config_resolve_locations(server_config& config);

// The directory of the server's log: "LogPath", else the server directory.
std::string server_config_log_directory(const server_config& config);

// Resolves the write buffer setting from its text ("None", "Default" or a size).
void server_config_resolve_write_buffer(server_config& config);

// Resolves the security mode from "ConnSecurity" when no option chose one.
void server_config_resolve_security(server_config& config);

// Writes the banner and one line per setting to the log.
void server_config_log(const server_config& config);

// A size given in MB as bytes: negative gives 0, and sizes past 2^40 MB are held there so the
// product never wraps.
inline uint64_t megabytes_to_bytes(long mb) {
  if (mb < 0) return 0;
  constexpr uint64_t kMaxMegabytes = uint64_t{1} << 40;
  uint64_t m = static_cast<uint64_t>(mb) > kMaxMegabytes ? kMaxMegabytes : static_cast<uint64_t>(mb);
  return m * 1048576u;
}

// The process-wide configuration, filled by the start-up code.
server_config& server_config_get();

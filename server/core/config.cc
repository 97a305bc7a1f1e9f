// config.cc -- option parsing and settings resolution for tx_capture_server.
#include "server/core/config.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/messaging/version.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/settings.h"
#include "common/services/text.h"

namespace {

// Length bound applied to every path setting and path option.
constexpr size_t kPathMax = 260;

// Copies through a size-byte buffer, then cuts the string at its first NUL so its length matches
// what trpc_strncpy kept.
std::string bounded(const char* value, size_t size) {
  std::string out(size, '\0');
  trpc_strncpy(out.data(), value, size);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Removes only one trailing '/', so "a//" becomes "a/".
std::string without_trailing_slash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// A directory with a file name appended (one '/' between), bounded like every path.
std::string in_directory(const std::string& directory, const char* name) {
  // Joins first and bounds after, so the file name counts toward the kPathMax limit.
  return bounded(trpc_path_join(directory, name).c_str(), kPathMax);
}

// A directory setting with the file name appended, or the file in fallback_directory.
std::string directory_setting(const char* setting, const char* name,
                              const std::string& fallback_directory, bool quiet = false) {
  // An empty setting counts as missing and falls back; quiet is passed on to the settings read.
  auto value = trpc_settings_read(setting, quiet);
  if (value && !value->empty()) return in_directory(*value, name);
  return in_directory(fallback_directory, name);
}

// A directory setting ending in '/', or the server directory.
std::string location_setting(const server_config& c, const char* setting) {
  // A set value is bounded and ends with '/', e.g. "/etc/tx" gives "/etc/tx/". A missing or empty
  // one gives the server directory, which already ends in '/'.
  auto value = trpc_settings_read(setting, true);
  if (!value || value->empty()) return c.server_directory;
  std::string directory = bounded(value->c_str(), kPathMax);
  if (directory.back() != '/') directory += '/';
  return directory;
}

}  // namespace

server_config& server_config_get() {
  // Function-local static, built on first call; every caller shares this one object.
  static server_config config;
  return config;
}

option_outcome server_config_parse_options(server_config& c, int argc, char** argv) {
  // Starts at 1 to skip the program name. Flags overwrite one another, so the last one given wins.
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    if (is("-version") || is("-v")) {
      trpc_banner_print(trpc_program::server, true, false);
      return option_outcome::exit_ok;
    }
    if (is("-help") || is("-h")) {
      trpc_banner_print(trpc_program::server, true, true);
      return option_outcome::exit_ok;
    }
    // The *_given flags record a command-line choice, so the later settings steps leave log mode
    // and security alone.
    if (is("-log")) { c.log_mode = 1; c.log_mode_given = true; continue; }
    if (is("-verbose_log")) { c.log_mode = 2; c.log_mode_given = true; continue; }
    if (is("-disable_cc_log")) { c.cc_log = 0; continue; }
    if (is("-show_console")) { c.show_console = true; continue; }
    if (is("-deny_insecure")) { c.security = SECURITY_ENCRYPTED_ONLY; c.security_given = true; continue; }
    if (is("-deny_secure")) { c.security = SECURITY_PLAIN_ONLY; c.security_given = true; continue; }
    if (is("-allow_both")) { c.security = SECURITY_BOTH; c.security_given = true; continue; }

    // These options take the next argument as their value, and i is advanced past it.
    static const char* const kValueOptions[] = {
        "-tcp_port", "-windows_write_buffer", "-dsa_host", "-dsa_host_port", "-da_root_path",
        "-dsa_path", "-disk_reservation_quota", "-log_size_kb", "-r_buf_max_fsize", "-auth_file",
        "-server_log_path", "-interface_list_file", "-write_throttle_file", "-capture_agent_path",
        "-capture_temp_path"};
    bool value_option = false;
    for (const char* name : kValueOptions) value_option = value_option || is(name);
    if (!value_option) continue;  // unrecognised arguments are skipped without a message
    // A value option in last place has no value, so nothing after it is parsed.
    if (i + 1 >= argc) return option_outcome::exit_missing_value;
    const char* v = argv[++i];

    // The port is truncated to 16 bits, e.g. 70000 gives 4464. A resulting 0 is later replaced
    // from the settings.
    if (is("-tcp_port")) c.control_port = static_cast<uint16_t>(trpc_atol(v));
    else if (is("-windows_write_buffer")) c.write_buffer_text = bounded(v, 512);
    else if (is("-dsa_host")) c.dsa_host = bounded(v, 256);
    else if (is("-dsa_host_port")) c.dsa_port = static_cast<int32_t>(trpc_atol(v));
    else if (is("-da_root_path")) c.da_root = without_trailing_slash(bounded(v, kPathMax));
    else if (is("-dsa_path")) c.dsa_program = without_trailing_slash(bounded(v, kPathMax));
    else if (is("-disk_reservation_quota")) {
      long mb = trpc_atol(v);
      c.disk_reservation_quota = megabytes_to_bytes(mb);
    } else if (is("-log_size_kb")) c.log_size_kb = static_cast<int>(trpc_atol(v));
    else if (is("-r_buf_max_fsize")) c.rbuf_max_fsize = static_cast<int32_t>(trpc_atol(v));
    else if (is("-auth_file")) c.auth_file = bounded(v, kPathMax);
    else if (is("-server_log_path")) c.server_log_path = in_directory(v, kServerLogName);
    else if (is("-interface_list_file")) c.interface_list_file = bounded(v, kPathMax);
    else if (is("-write_throttle_file")) c.write_throttle_file = bounded(v, kPathMax);
    else if (is("-capture_agent_path")) c.agent_program = in_directory(v, kAgentProgramName);
    else if (is("-capture_temp_path")) c.capture_path = without_trailing_slash(bounded(v, kPathMax));
  }
  return option_outcome::run;
}

void server_config_resolve_write_buffer(server_config& c) {
  // "Undefined" is the initial text, meaning no option gave one; the setting is used, else "1024".
  if (c.write_buffer_text == "Undefined") {
    auto value = trpc_settings_read("WindowsWriteBuffer");
    c.write_buffer_text = value ? *value : "1024";
  }
  if (c.write_buffer_text == "None") {
    c.write_buffer = write_buffer_kind::none;
    c.write_buffer_size = 0;
  } else if (c.write_buffer_text == "Default") {
    c.write_buffer = write_buffer_kind::default_size;
    c.write_buffer_size = 0;
  } else {
    c.write_buffer = write_buffer_kind::sized;
    // Text that parses to a value outside 1..INT32_MAX, e.g. "-5", gives 1024, and the text is
    // rewritten so it matches the size.
    long size = trpc_atol(c.write_buffer_text.c_str());
    c.write_buffer_size = size > 0 && size <= INT32_MAX ? static_cast<int32_t>(size) : 0;
    if (c.write_buffer_size == 0) {
      c.write_buffer_size = 1024;
      c.write_buffer_text = "1024";
    }
  }
}

void server_config_resolve_locations(server_config& c) {
  c.config_directory = location_setting(c, "ConfigPath");
  c.state_directory = location_setting(c, "StatePath");
}

std::string server_config_log_directory(const server_config& c) {
  // Returned as stored: neither bounded nor given a trailing '/', unlike location_setting.
  auto value = trpc_settings_read("LogPath", true);
  return value && !value->empty() ? *value : c.server_directory;
}

void server_config_resolve(server_config& c) {
  // Must run first, because the defaults for the authentication file, interface list, DA root and
  // capture path are built from the config and state directories.
  server_config_resolve_locations(c);
  // Each setting is filled only when the options left it empty or zero, so command-line values
  // always stay.
  if (c.auth_file.empty()) {
    auto value = trpc_settings_read("AuthFile");
    c.auth_file = value && !value->empty() ? bounded(value->c_str(), kPathMax)
                                           : in_directory(c.config_directory, "capture_auth");
  }
  if (c.agent_program.empty())
    c.agent_program = directory_setting("AgentPath", kAgentProgramName, c.server_directory);
  if (c.interface_list_file.empty()) {
    // The named file, else the configuration directory when one was set, else beside the
    // agent program as before.
    auto value = trpc_settings_read("InterfaceListFile", true);
    if (value && !value->empty()) c.interface_list_file = bounded(value->c_str(), kPathMax);
    else if (c.config_directory != c.server_directory)
      c.interface_list_file = in_directory(c.config_directory, "interface_list");
    else c.interface_list_file = directory_setting("AgentPath", "interface_list", c.server_directory);
  }
  if (c.write_throttle_file.empty()) {
    auto value = trpc_settings_read("WriteThrottleFile", true);
    // This one has no default and stays empty when the setting is absent.
    if (value) c.write_throttle_file = bounded(value->c_str(), kPathMax);
  }
  if (c.probe_program.empty())
    c.probe_program = directory_setting("ProbePath", kProbeProgramName, c.server_directory);
  if (c.dsa_program.empty())
    c.dsa_program = directory_setting("DSAPath", kDsaProgramName, c.server_directory);
  if (c.da_root.empty()) {
    auto value = trpc_settings_read("DARootPath");
    // A set value gets '/' appended before bounding; the default is "tx_da" in the state
    // directory.
    c.da_root = value && !value->empty() ? bounded((*value + "/").c_str(), kPathMax)
                                         : in_directory(c.state_directory, "tx_da");
  }
  if (c.capture_path.empty()) {
    auto value = trpc_settings_read("CapturePath");
    // The default capture root is the state directory with its trailing '/' removed.
    c.capture_path = value && !value->empty() ? bounded(value->c_str(), kPathMax)
                                              : without_trailing_slash(c.state_directory);
  }
  if (c.control_port == 0) {
    long port = trpc_settings_read_long("ServerPort", kDefaultControlPort);
    c.control_port = static_cast<uint16_t>(port);
    // A stored 0, or a value that truncates to 0 such as 65536, gives the default port.
    if (c.control_port == 0) c.control_port = kDefaultControlPort;
  }
  if (c.dsa_port == 0) c.dsa_port = static_cast<int32_t>(trpc_settings_read_long("DSAServerPort", kDefaultDsaPort));
  if (c.disk_reservation_quota == 0) {
    long mb = trpc_settings_read_long("DiskReservationQuota", 0);
    c.disk_reservation_quota = megabytes_to_bytes(mb);
  }
  // 50 when neither the option nor anything earlier set it.
  if (c.rbuf_max_fsize == 0) c.rbuf_max_fsize = 50;
  {
    long limit = trpc_settings_read_long("MaxConnections", kDefaultMaxConnections);
    // Values outside 1..1000000 give the default, e.g. 0 gives 1000. ClientTimeout likewise
    // accepts 1..3600, else 60.
    c.max_connections = limit >= 1 && limit <= 1000000 ? static_cast<int32_t>(limit) : kDefaultMaxConnections;
    long timeout = trpc_settings_read_long("ClientTimeout", kDefaultClientTimeoutSeconds);
    c.client_timeout_seconds =
        timeout >= 1 && timeout <= 3600 ? static_cast<int32_t>(timeout) : kDefaultClientTimeoutSeconds;
  }
  // Upload caps: a value of 0 or less keeps the default.
  long list_kb = trpc_settings_read_long("PairListMaxKB", kDefaultPairListMaxKb, true);
  if (list_kb <= 0) list_kb = kDefaultPairListMaxKb;
  // Kilobytes are capped at 2^30 before multiplying by 1024, e.g. 2048 gives 2097152 bytes.
  c.pair_list_max_bytes = static_cast<uint64_t>(std::min(list_kb, 1L << 30)) * 1024;
  long list_pairs = trpc_settings_read_long("PairListMaxPairs", kDefaultPairListMaxPairs, true);
  if (list_pairs <= 0) list_pairs = kDefaultPairListMaxPairs;
  c.pair_list_max_pairs = static_cast<int>(std::min<long>(list_pairs, INT_MAX));
  // Any nonzero value offers live captures.
  c.live_capture = trpc_settings_read_long("LiveCapture", 1, true) != 0;
  if (c.server_log_path.empty())
    c.server_log_path = directory_setting("LogPath", kServerLogName, c.server_directory);
}

void server_config_resolve_security(server_config& c) {
  // A command-line choice wins. Otherwise a case-insensitive "DenySecure" or "AllowBoth" picks
  // that mode, and any other or missing value keeps encrypted-only.
  if (c.security_given) return;
  auto value = trpc_settings_read("ConnSecurity", true);
  c.security = SECURITY_ENCRYPTED_ONLY;
  if (value) {
    if (strcasecmp(value->c_str(), "DenySecure") == 0) c.security = SECURITY_PLAIN_ONLY;
    else if (strcasecmp(value->c_str(), "AllowBoth") == 0) c.security = SECURITY_BOTH;
  }
}

void server_config_log(const server_config& c) {
  // Prints the values as they stand, so it is meant to follow resolution.
  trpc_banner_log(trpc_program::server, true);
  trpc_log("Listening on TCP port %d", c.control_port);
  trpc_log("Authorization path %s", c.auth_file.c_str());
  trpc_log("Agent path %s", c.agent_program.c_str());
  trpc_log("Probe path %s", c.probe_program.c_str());
  trpc_log("Capture path %s", c.capture_path.c_str());
  trpc_log("DSA path %s", c.dsa_program.c_str());
  trpc_log("DSA server port number %d", c.dsa_port);
  trpc_log("DA root path %s", c.da_root.c_str());
  trpc_log("Interface list path %s", c.interface_list_file.c_str());
  trpc_log("Write throttle path %s", c.write_throttle_file.c_str());
  trpc_log("Is continuous capture log enabled %d. 0 - disabled, 1 - verbose/enabled.", c.cc_log);
  trpc_log("Log size %d KB.", c.log_size_kb);
  trpc_log("Uploaded pair lists: at most %llu bytes and %d pairs.",
           static_cast<unsigned long long>(c.pair_list_max_bytes), c.pair_list_max_pairs);
  trpc_log("Live captures %s.", c.live_capture ? "offered" : "not offered");
}

// config_test.cc -- how the server resolves each setting from its options, the settings
// store and the defaults beside the program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "server/core/config.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Temp_Dir;

// Pairs the resolved configuration with the outcome of option parsing, so a test can check either
// the values or how parsing ended.
struct Resolved {
  server_config config;
  option_outcome outcome;
};

// Writes the settings text to a fresh settings.conf, points TX_CAPTURE_SETTINGS at it, then runs
// option parsing and the three resolve steps in the same order for every test. args is taken by
// value, so prepending the program name leaves the caller's vector alone.
Resolved resolve(std::vector<std::string> args, const std::string& settings) {
  Temp_Dir dir;
  txtest::write_file(dir.file("settings.conf"), settings);
  setenv("TX_CAPTURE_SETTINGS", dir.file("settings.conf").c_str(), 1);
  Resolved r;
  // Every expected default path is derived from this directory, so the tests below all expect
  // values starting with "/opt/tx/".
  r.config.server_directory = "/opt/tx/";
  // argv[0] is the program name, so the options start at argv[1] as they would for the real
  // program; a.data() gives the writable char* that argv needs.
  args.insert(args.begin(), "tx_capture_server");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  r.outcome = server_config_parse_options(r.config, static_cast<int>(argv.size()), argv.data());
  server_config_resolve_write_buffer(r.config);
  server_config_resolve(r.config);
  server_config_resolve_security(r.config);
  // Removed so that a later call, or another test, never reads a stale settings file.
  unsetenv("TX_CAPTURE_SETTINGS");
  return r;
}

// No options and an empty settings file: each file lands in the program directory, security is
// encrypted only, and the write buffer is sized at 1024.
TEST(ServerConfig, DefaultsBesideTheProgram) {
  server_config c = resolve({}, "").config;
  EXPECT_EQ(c.control_port, 27401);
  EXPECT_EQ(c.dsa_port, 37401);
  EXPECT_EQ(c.auth_file, "/opt/tx/capture_auth");
  EXPECT_EQ(c.agent_program, "/opt/tx/tx_capture");
  EXPECT_EQ(c.probe_program, "/opt/tx/tx_path_probe");
  EXPECT_EQ(c.dsa_program, "/opt/tx/tx_dsa");
  EXPECT_EQ(c.interface_list_file, "/opt/tx/interface_list");
  EXPECT_EQ(c.da_root, "/opt/tx/tx_da");
  EXPECT_EQ(c.capture_path, "/opt/tx");
  EXPECT_EQ(c.dsa_host, "localhost");
  EXPECT_EQ(c.security, SECURITY_ENCRYPTED_ONLY);
  EXPECT_EQ(c.disk_reservation_quota, 0u);
  EXPECT_EQ(c.rbuf_max_fsize, 50);
  EXPECT_EQ(c.write_buffer_text, "1024");
  EXPECT_EQ(c.write_buffer, write_buffer_kind::sized);
  EXPECT_EQ(c.write_buffer_size, 1024);
  EXPECT_EQ(c.server_log_path, "/opt/tx/tavex_capture_server_log");
}

// The first pass has settings alone; the second passes options for most of the same values, so
// each setting is checked first winning and then losing.
TEST(ServerConfig, OptionsThenSettingsThenDefaults) {
  const std::string settings =
      "ServerPort=5000\nDSAServerPort=6000\nAgentPath=/srv/agent\nAuthFile=/etc/auth\n"
      "CapturePath=/data/cap\nDARootPath=/data/da\nDiskReservationQuota=3\n"
      "WindowsWriteBuffer=None\nConnSecurity=allowboth\nLogPath=/var/log/tx/\n";
  server_config c = resolve({}, settings).config;
  EXPECT_EQ(c.control_port, 5000);
  EXPECT_EQ(c.dsa_port, 6000);
  // AgentPath names a directory: the agent program and the interface list are both placed in it.
  EXPECT_EQ(c.agent_program, "/srv/agent/tx_capture");
  EXPECT_EQ(c.interface_list_file, "/srv/agent/interface_list");
  EXPECT_EQ(c.auth_file, "/etc/auth");
  EXPECT_EQ(c.capture_path, "/data/cap");
  // The DARootPath setting keeps its trailing slash, while the -da_root_path option "/r/" and the
  // -capture_temp_path option "/c/" come out without one.
  EXPECT_EQ(c.da_root, "/data/da/");
  // The quota is given in megabytes: 3 becomes 3 × 1048576 bytes.
  EXPECT_EQ(c.disk_reservation_quota, 3u * 1048576u);
  EXPECT_EQ(c.write_buffer, write_buffer_kind::none);
  EXPECT_EQ(c.security, SECURITY_BOTH);
  EXPECT_EQ(c.server_log_path, "/var/log/tx/tavex_capture_server_log");

  // "-bogus" is an unknown option, yet the other options here are still applied.
  c = resolve({"-tcp_port", "0", "-capture_agent_path", "/a/", "-capture_temp_path", "/c/",
               "-disk_reservation_quota", "-5", "-auth_file", "/x/auth", "-da_root_path", "/r/",
               "-windows_write_buffer", "Default", "-deny_secure", "-bogus"},
              settings)
          .config;
  EXPECT_EQ(c.control_port, 5000);  // an option of 0 falls back to the setting
  EXPECT_EQ(c.agent_program, "/a/tx_capture");
  EXPECT_EQ(c.capture_path, "/c");
  EXPECT_EQ(c.disk_reservation_quota, 3u * 1048576u);  // negative option: no quota, then the setting
  EXPECT_EQ(c.auth_file, "/x/auth");
  EXPECT_EQ(c.da_root, "/r");
  EXPECT_EQ(c.write_buffer, write_buffer_kind::default_size);
  EXPECT_EQ(c.security, SECURITY_PLAIN_ONLY);  // an option wins over ConnSecurity
}

// An installed service moves configuration and state out of the (read-only) program directory;
// a setting for one file wins over the directory it would otherwise be in.
TEST(ServerConfig, ConfigurationAndStateLocations) {
  const std::string installed =
      "ConfigPath=/etc/tx_capture\nStatePath=/var/lib/tx_capture/\nLogPath=/var/log/tx_capture\n";
  server_config c = resolve({}, installed).config;
  // ConfigPath gains a trailing slash; StatePath already has one and keeps it single.
  EXPECT_EQ(c.config_directory, "/etc/tx_capture/");
  EXPECT_EQ(c.state_directory, "/var/lib/tx_capture/");
  EXPECT_EQ(c.auth_file, "/etc/tx_capture/capture_auth");
  EXPECT_EQ(c.interface_list_file, "/etc/tx_capture/interface_list");
  EXPECT_EQ(c.capture_path, "/var/lib/tx_capture");
  EXPECT_EQ(c.da_root, "/var/lib/tx_capture/tx_da");
  EXPECT_EQ(c.server_log_path, "/var/log/tx_capture/tavex_capture_server_log");
  // Programs stay where the server is.
  EXPECT_EQ(c.agent_program, "/opt/tx/tx_capture");
  // With no WriteThrottleFile setting the throttle file stays empty.
  EXPECT_EQ(c.write_throttle_file, "");

  // The -auth_file option beats ConfigPath, and each per-file setting beats the directory it would
  // otherwise be placed in.
  c = resolve({"-auth_file", "/x/auth"},
              installed + "AgentPath=/srv/agent\nInterfaceListFile=/etc/if_list\n"
                          "WriteThrottleFile=/etc/throttle\nCapturePath=/data/cap\n").config;
  EXPECT_EQ(c.auth_file, "/x/auth");
  EXPECT_EQ(c.interface_list_file, "/etc/if_list");
  EXPECT_EQ(c.write_throttle_file, "/etc/throttle");
  EXPECT_EQ(c.capture_path, "/data/cap");
  EXPECT_EQ(c.agent_program, "/srv/agent/tx_capture");

  // Empty values keep the program directory, as with no settings at all.
  c = resolve({}, "ConfigPath=\nStatePath=\n").config;
  EXPECT_EQ(c.config_directory, "/opt/tx/");
  EXPECT_EQ(c.state_directory, "/opt/tx/");
  EXPECT_EQ(c.capture_path, "/opt/tx");
}

// A directory with or without its slash joins to the file name with exactly one slash.
TEST(ServerConfig, AgentDirectoryWithOrWithoutSlash) {
  EXPECT_EQ(resolve({"-capture_agent_path", "/a"}, "").config.agent_program, "/a/tx_capture");
  EXPECT_EQ(resolve({"-capture_agent_path", "/a/"}, "").config.agent_program, "/a/tx_capture");
  EXPECT_EQ(resolve({"-server_log_path", "/l"}, "").config.server_log_path, "/l/tavex_capture_server_log");
}

TEST(ServerConfig, SecurityOptionsLastWins) {
  // Each case also has ConnSecurity=AllowBoth in the settings, so the result comes from the
  // options alone, the last one deciding.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-deny_secure", "-allow_both"}, SECURITY_BOTH},
      {{"-allow_both", "-deny_insecure"}, SECURITY_ENCRYPTED_ONLY},
      {{"-deny_secure"}, SECURITY_PLAIN_ONLY},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(resolve(args, "ConnSecurity=AllowBoth\n").config.security, expected);
  // The setting is matched regardless of case; an unknown value falls back to encrypted only.
  EXPECT_EQ(resolve({}, "ConnSecurity=DENYSECURE\n").config.security, SECURITY_PLAIN_ONLY);
  EXPECT_EQ(resolve({}, "ConnSecurity=whatever\n").config.security, SECURITY_ENCRYPTED_ONLY);
}

TEST(ServerConfig, QuotaAndSizes) {
  server_config c = resolve({"-disk_reservation_quota", "2", "-r_buf_max_fsize", "7",
                             "-windows_write_buffer", "0"}, "").config;
  EXPECT_EQ(c.disk_reservation_quota, 2u * 1048576u);
  EXPECT_EQ(c.rbuf_max_fsize, 7);
  // A write buffer of "0" resolves to the same size and text as the default, 1024.
  EXPECT_EQ(c.write_buffer_size, 1024);
  EXPECT_EQ(c.write_buffer_text, "1024");
  c = resolve({"-windows_write_buffer", "4096"}, "").config;
  EXPECT_EQ(c.write_buffer_size, 4096);
  // A size that would overflow the byte count is held at its ceiling, never wrapped.
  c = resolve({"-disk_reservation_quota", "99999999999999999999"}, "").config;
  // The ceiling is 2^40 MB, that is 2^60 bytes; the twenty-digit input lies above it.
  EXPECT_EQ(c.disk_reservation_quota, (uint64_t{1} << 40) * 1048576u);
}

TEST(ServerConfig, MissingValueAndInformationalOptions) {
  // "-log" takes no value, so "-tcp_port" is left last with nothing after it.
  EXPECT_EQ(resolve({"-log", "-tcp_port"}, "").outcome, option_outcome::exit_missing_value);
  EXPECT_EQ(resolve({"-auth_file"}, "").outcome, option_outcome::exit_missing_value);
  // "-v" prints the version line to stdout, which is captured here so its exact text can be
  // compared.
  testing::internal::CaptureStdout();
  EXPECT_EQ(resolve({"-v"}, "").outcome, option_outcome::exit_ok);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "TAVEX Capture Server, No Payload Capture, Version 3.9 (Build 452) for Linux\n");
  // Both logging options together give log_mode 1, and log_mode_given records that an option chose
  // it.
  Resolved r = resolve({"-verbose_log", "-log"}, "");
  EXPECT_EQ(r.config.log_mode, 1);
  EXPECT_TRUE(r.config.log_mode_given);
}

}  // namespace

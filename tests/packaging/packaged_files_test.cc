// packaged_files_test.cc -- the files the package installs in /etc/tx_capture, read by the real
// readers: the authentication file admits consoles of the host only, and the settings move
// every file the server writes out of the read-only program directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/messaging/auth_file.h"
#include "common/services/settings.h"
#include "server/core/config.h"

namespace {

const std::string kPackaging = std::string(TX_SOURCE_DIR) + "/packaging/";

TEST(PackagedFiles, AuthenticationFileAdmitsLocalConsolesOnly) {
  ASSERT_EQ(trpc_authentication_init((kPackaging + "capture_auth").c_str()), 1);
  const struct {
    const char* host;
    const char* user;
    int admitted;
  } cases[] = {
      {"127.0.0.1", "root", 1},   {"127.0.0.1", "alice", 1},
      {"192.0.2.10", "root", 0},  // the host of the commented examples stays out
      {"192.0.2.10", "alice", 0}, {"10.1.2.3", "+", 0},
      {"127.0.0.2", "root", 0},   {"0.0.0.0", "root", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trpc_authentication_check(c.host, c.user), c.admitted) << c.host << " " << c.user;
  trpc_authentication_init("");
}

TEST(PackagedFiles, SettingsMoveEverythingOutOfTheProgramDirectory) {
  setenv("TX_CAPTURE_SETTINGS", (kPackaging + "settings.conf").c_str(), 1);
  server_config c;
  c.server_directory = "/usr/libexec/tx_capture/";
  server_config_resolve_write_buffer(c);
  server_config_resolve(c);
  server_config_resolve_security(c);
  EXPECT_EQ(c.auth_file, "/etc/tx_capture/capture_auth");
  EXPECT_EQ(c.interface_list_file, "/etc/tx_capture/interface_list");
  EXPECT_EQ(c.config_directory, "/etc/tx_capture/");
  EXPECT_EQ(c.state_directory, "/var/lib/tx_capture/");
  EXPECT_EQ(c.capture_path, "/var/lib/tx_capture");
  EXPECT_EQ(c.da_root, "/var/lib/tx_capture/tx_da");
  EXPECT_EQ(c.server_log_path, "/var/log/tx_capture/tavex_capture_server_log");
  EXPECT_EQ(server_config_log_directory(c), "/var/log/tx_capture");
  EXPECT_EQ(trpc_settings_read("AgentLogPath"), "/var/log/tx_capture");
  EXPECT_EQ(c.write_throttle_file, "");
  // The programs stay together in the program directory; the defaults stay safe.
  EXPECT_EQ(c.agent_program, "/usr/libexec/tx_capture/tx_capture");
  EXPECT_EQ(c.dsa_program, "/usr/libexec/tx_capture/tx_dsa");
  EXPECT_EQ(c.control_port, kDefaultControlPort);
  EXPECT_EQ(c.security, SECURITY_ENCRYPTED_ONLY);
  unsetenv("TX_CAPTURE_SETTINGS");
}

}  // namespace

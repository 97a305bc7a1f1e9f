// installed_server_test.cc -- the real server as an installed service would run it: configuration,
// state and logs moved out of the program directory by settings, and the operator's one-line
// events on standard error (start-up, listening, admitted and refused connections, a capture
// started and stopped, and a start-up error with the system's own error text).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"
#include "tests/support/certificates.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;

std::string stderr_of(const Server_Process& s) { return txtest::read_file(s.file("stderr.txt")); }

bool wait_stderr(const Server_Process& s, const std::string& needle, double seconds = 10) {
  const double deadline = trpc_time_now() + seconds;
  while (stderr_of(s).find(needle) == std::string::npos) {
    if (trpc_time_now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

// The server with ConfigPath, StatePath and LogPath in directories of their own beside the
// program directory, the authentication file admitting only "tester" from this host, and
// agents replaying a capture file.
Server_Process::Options moved_server(const std::string& root, const std::string& replay) {
  for (const char* d : {"etc", "state", "log"}) mkdir((root + "/" + d).c_str(), 0755);
  txtest::write_file(root + "/etc/capture_auth", "127.0.0.1 tester\n");
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.settings["ConfigPath"] = root + "/etc";
  o.settings["StatePath"] = root + "/state";
  o.settings["LogPath"] = root + "/log";
  o.settings["AgentLogPath"] = root + "/log";
  o.settings["TestAgentFromFile"] = replay;
  return o;
}

TEST(OperatorLog, InstalledLocationsAndOneLinePerEvent) {
  txtest::Temp_Dir root;
  std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  const std::string replay = root.file("in.pcap");
  txtest::write_pcap_file(replay, {}, packets);
  Server_Process server(moved_server(root.path(), replay));
  const std::string port = std::to_string(server.port());

  EXPECT_TRUE(wait_stderr(server, "<5>listening on 0.0.0.0:" + port + " (plain only)"));
  const std::string started = stderr_of(server);
  EXPECT_NE(started.find("<6>tx_capture_server "), std::string::npos) << started;
  EXPECT_NE(started.find("configuration in " + root.path() + "/etc/"), std::string::npos) << started;
  EXPECT_NE(started.find("data in " + root.path() + "/state,"), std::string::npos) << started;
  EXPECT_NE(started.find("logs in " + root.path() + "/log,"), std::string::npos) << started;
  // The start-up comes before the listening line, and every line carries a priority.
  EXPECT_LT(started.find("starting"), started.find("listening"));
  size_t line_start = 0;
  while (line_start < started.size()) {
    EXPECT_EQ(started[line_start], '<') << started.substr(line_start, 40);
    line_start = started.find('\n', line_start);
    if (line_start == std::string::npos) break;
    line_start++;
  }

  std::string error;
  trpc_client_options refused_options;
  refused_options.port = server.port();
  refused_options.user = "mallory";
  EXPECT_FALSE(trpc_client_connect(refused_options, &error));
  EXPECT_TRUE(wait_stderr(server, "<5>refused 127.0.0.1 user \"mallory\" at level 0: not admitted by "
                                  "the authentication file"));

  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(c);
  EXPECT_TRUE(wait_stderr(server, "<6>admitted 127.0.0.1 user \"tester\" at level 0"));
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(txtest::next_reply(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(txtest::next_reply(*c), "SPAWN>>OK");
  ASSERT_TRUE(c->send(">>DEVICE lo"));
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(txtest::next_reply(*c), ">>AGENTSTARTING");
  EXPECT_TRUE(wait_stderr(server, "<6>capture started: on lo for tester@127.0.0.1"));
  // The capture file is kept in the state directory, never beside the program.
  EXPECT_EQ(txtest::names_starting_with(root.path() + "/state", "tmp_capture.").size(), 1u);
  EXPECT_TRUE(txtest::names_starting_with(server.dir(), "tmp_capture.").empty());

  const std::string expected = std::to_string(packets.size()) + " packets processed, " +
                               std::to_string(packets.size()) + " packets accepted, 0 packets dropped";
  std::string stats;
  for (double deadline = trpc_time_now() + 20; stats != expected && trpc_time_now() < deadline;) {
    ASSERT_TRUE(c->send(">>STATS"));
    stats = txtest::next_reply(*c);
  }
  ASSERT_EQ(stats, expected);
  ASSERT_TRUE(c->send(">>STOP"));
  ASSERT_EQ(txtest::next_reply(*c), "STOP>>ACK");
  ASSERT_TRUE(c->send(">>SENDFILE"));
  ASSERT_GT(trpc_receive_file(c->port(), root.file("fetched.pcap").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  ASSERT_TRUE(c->send(">>COMPLETE"));
  EXPECT_TRUE(wait_stderr(server, "<6>capture stopped: on lo for tester@127.0.0.1 (" + expected + ")"));

  // The rotating log went to LogPath, and nothing of the server's own is beside the program.
  EXPECT_FALSE(txtest::names_starting_with(root.path() + "/log", "tavex_capture_server_log").empty());
  EXPECT_TRUE(txtest::names_starting_with(server.dir(), "tavex_capture_server_log").empty());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(OperatorLog, StartUpErrorsCarryTheSystemErrorText) {
  txtest::Temp_Dir root;
  Server_Process first(moved_server(root.path(), ""));
  Server_Process::Options o = moved_server(root.path(), "");
  o.add_port = false;
  o.wait_ready = false;
  o.args.push_back("-tcp_port");
  o.args.push_back(std::to_string(first.port()));
  Server_Process second(o);
  EXPECT_EQ(second.wait_exit(15), 1);
  const std::string text = stderr_of(second);
  EXPECT_NE(text.find("<3>cannot listen on TCP port " + std::to_string(first.port()) +
                      ": Unable to bind to local address: Address already in use"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;

  // An authentication file that cannot be read stops the start, with the reason.
  txtest::Temp_Dir other;
  Server_Process::Options unreadable = moved_server(other.path(), "");
  std::remove((other.path() + "/etc/capture_auth").c_str());
  mkdir((other.path() + "/etc/capture_auth").c_str(), 0755);
  unreadable.wait_ready = false;
  Server_Process third(unreadable);
  EXPECT_EQ(third.wait_exit(15), 1);
  EXPECT_NE(stderr_of(third).find("<3>cannot read the authentication file " + other.path() +
                                  "/etc/capture_auth: Is a directory"),
            std::string::npos)
      << stderr_of(third);
}

// Level 2 comes from the certificate authority in the configuration directory; a console whose
// certificate it did not sign is refused at the encryption handshake, and the operator sees why.
TEST(OperatorLog, CertificateAuthorityFromTheConfigurationDirectory) {
  REQUIRE_CERTIFICATES();
  const auto& certs = txtest::certificates();
  txtest::Temp_Dir root;
  Server_Process::Options o = moved_server(root.path(), "");
  o.args = {"-verbose_log"};
  txtest::write_file(root.path() + "/etc/ca.pem", certs.ca);
  Server_Process server(o);
  EXPECT_TRUE(wait_stderr(server, "<5>listening on 0.0.0.0:" + std::to_string(server.port()) +
                                      " (encrypted level 2)"));
  for (auto [chain, accepted] : {std::pair{&certs.signed_chain, true},
                                 std::pair{&certs.self_signed_chain, false}}) {
    txtest::Temp_Dir console;
    txtest::write_file(console.file("ca.pem"), certs.ca);
    txtest::write_file(console.file("cert.pem"), *chain);
    trpc_client_options co;
    co.port = server.port();
    co.user = "tester";
    co.cert_directory = console.path();
    std::string error;
    EXPECT_EQ(static_cast<bool>(trpc_client_connect(co, &error)), accepted) << error;
  }
  EXPECT_TRUE(wait_stderr(server, "<6>admitted 127.0.0.1 user \"tester\" at level 2"));
  EXPECT_TRUE(wait_stderr(server, "<5>refused 127.0.0.1 at the encryption handshake: "));
  // Entropy is kept with the state, not with the configuration.
  EXPECT_TRUE(txtest::file_exists(root.path() + "/state/rand_auto"));
  EXPECT_FALSE(txtest::file_exists(root.path() + "/etc/rand_auto"));
}

}  // namespace

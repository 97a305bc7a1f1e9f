// capture_test.cc -- on-demand captures end to end through the real server and agent: spawn,
// configuration, replay of a generated capture file, stop, fetch, and the failure paths
// (an agent that never calls back, an agent killed mid-capture).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;
using txtest::children_of;

// Every test uses a plain, unencrypted connection to the server started for it;
// ReplayIsStoredCutToHeaders and KilledAgentClosesTheSession assert the returned pointer is
// non-null before they use it.
std::unique_ptr<trpc_client> connect(const Server_Process& s) { return txtest::connect_plain(s); }

// Tests expect "<closed>" from this once the server has ended the session, for example after
// ">>COMPLETE" or when the agent is killed.
std::string next(trpc_client& c) { return txtest::next_reply(c); }

// While an agent runs the server holds exactly one such file in its directory, and the tests
// expect none once the session has ended.
std::vector<std::string> temp_captures(const std::string& dir) {
  return txtest::names_starting_with(dir, "tmp_capture.");
}

// The TestAgentFromFile setting names the capture file the agent replays, so the packet counts the
// server reports can be checked against the generated input.
Server_Process::Options replay_server(const std::string& pcap) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.settings["TestAgentFromFile"] = pcap;
  return o;
}

// Polls up to 100 times, 20 ms apart, so it waits about two seconds; the result is rechecked after
// the loop, so a deletion that lands just after the last poll still counts.
bool wait_gone(const std::string& path) {
  for (int i = 0; i < 100 && txtest::file_exists(path); i++) usleep(20000);
  return !txtest::file_exists(path);
}

// The two lengths from each stored record header: bytes kept in the file, and the packet's length
// on the wire.
struct Stored {
  uint32_t caplen;
  uint32_t wire;
};

// A file that fails to open gives an empty vector, so callers' size assertions also catch a
// missing or unreadable fetch; reading stops at the first status that is not a record.
std::vector<Stored> read_capture(const std::string& path) {
  std::vector<Stored> out;
  pcap_reader reader;
  if (!reader.open(path)) return out;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record)
    out.push_back({record.header.captured_length, record.header.wire_length});
  return out;
}

// The command order matters: status, task name, spawn, configuration ending in ">>CONFIG_END",
// then stats polling, stop, fetch and complete.
TEST(OnDemandCapture, ReplayIsStoredCutToHeaders) {
  txtest::Temp_Dir data;
  std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  ASSERT_GT(packets.size(), 4u);
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, packets);

  Server_Process server(replay_server(input));
  auto c = connect(server);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send("TASK_NAME>>t"));
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(next(*c), "SPAWN>>OK");
  ASSERT_TRUE(c->send(">>SNAP_LEN 65535"));
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(next(*c), ">>AGENTSTARTING");
  std::vector<std::string> temps = temp_captures(server.dir());
  ASSERT_EQ(temps.size(), 1u);

  // The replay ends by itself; ">>STATS" reports the packets read twice and no drops.
  double deadline = trpc_time_now() + 20;
  std::string stats;
  // With 5 generated packets, for example, the exact reply awaited is "5 packets processed, 5
  // packets accepted, 0 packets dropped".
  std::string expected = std::to_string(packets.size()) + " packets processed, " +
                         std::to_string(packets.size()) + " packets accepted, 0 packets dropped";
  while (stats != expected && trpc_time_now() < deadline) {
    ASSERT_TRUE(c->send(">>STATS"));
    stats = next(*c);
  }
  EXPECT_EQ(stats, expected);
  ASSERT_TRUE(c->send(">>STOP"));
  ASSERT_EQ(next(*c), "STOP>>ACK");
  ASSERT_TRUE(c->send(">>SENDFILE"));
  std::string fetched = data.file("fetched.pcap");
  // A positive total means the file arrived with some bytes; the contents are checked record by
  // record below.
  int64_t total = trpc_receive_file(c->port(), fetched.c_str(), kTrpcNoRateLimit, nullptr, nullptr);
  ASSERT_GT(total, 0);
  ASSERT_TRUE(c->send(">>COMPLETE"));
  EXPECT_EQ(next(*c), "<closed>");

  std::vector<Stored> stored = read_capture(fetched);
  ASSERT_EQ(stored.size(), packets.size());
  for (size_t i = 0; i < packets.size(); i++) {
    EXPECT_EQ(stored[i].wire, packets[i].wire_length) << i;
    EXPECT_LE(stored[i].caplen, packets[i].bytes.size()) << i;
  }
  std::string out;
  // capinfos -c prints the packet count; the search only needs the number to appear somewhere in
  // its output, and tshark must read the file without error.
  EXPECT_EQ(txtest::run_program({"/usr/bin/capinfos", "-c", fetched}, &out), 0) << out;
  EXPECT_NE(out.find(std::to_string(packets.size())), std::string::npos) << out;
  EXPECT_EQ(txtest::run_program({"/usr/bin/tshark", "-r", fetched}, &out), 0) << out;

  // The temporary capture file goes with the session.
  for (int i = 0; i < 100 && !temp_captures(server.dir()).empty(); i++) usleep(20000);
  EXPECT_TRUE(temp_captures(server.dir()).empty());
}

// Each of the 20 frames carries a 100-byte UDP payload, so its wire length is 14 Ethernet + 20
// IPv4 + 8 UDP header bytes + 100 = 142, while the 42 stored bytes are the headers alone; no
// ">>SNAP_LEN" is sent here.
TEST(OnDemandCapture, PacketLimitStoresExactlyThatMany) {
  txtest::Temp_Dir data;
  std::vector<txtest::Packet> packets;
  for (int i = 0; i < 20; i++)
    packets.push_back(txtest::whole(txtest::ethernet_frame(
        txtest::kEtherTypeIpv4,
        txtest::ipv4_packet({}, txtest::udp_datagram(1000, 2000, txtest::pattern(100)))), 1000 + i));
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, packets);
  Server_Process server(replay_server(input));
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(next(*c), "SPAWN>>OK");
  ASSERT_TRUE(c->send(">>MAXPKCAPTURE 5"));
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(next(*c), ">>AGENTSTARTING");
  // Gives the replay time to reach the 5-packet limit before the stop; the input holds 20 packets,
  // so storing exactly 5 shows the limit took effect.
  usleep(300000);
  ASSERT_TRUE(c->send(">>STOP"));
  ASSERT_EQ(next(*c), "STOP>>ACK");
  ASSERT_TRUE(c->send(">>SENDFILE"));
  std::string fetched = data.file("fetched.pcap");
  ASSERT_GT(trpc_receive_file(c->port(), fetched.c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  std::vector<Stored> stored = read_capture(fetched);
  ASSERT_EQ(stored.size(), 5u);
  for (const auto& s : stored) {
    EXPECT_EQ(s.caplen, 42u);
    EXPECT_EQ(s.wire, 142u);
  }
}

TEST(OnDemandCapture, AgentThatNeverCallsBack) {
  txtest::Temp_Dir agent_dir;
  std::string fake = agent_dir.file("tx_capture");
  txtest::write_file(fake, "#!/bin/sh\nexec sleep 60\n");
  chmod(fake.c_str(), 0755);
  Server_Process::Options o;
  // Points the server at the directory holding the script named tx_capture, in place of the real
  // agent.
  o.args = {"-verbose_log", "-deny_secure", "-capture_agent_path", agent_dir.path()};
  Server_Process server(o);
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  double start = trpc_time_now();
  ASSERT_TRUE(c->send(">>SPAWN"));
  EXPECT_EQ(next(*c), "SPAWN>>FAILED");
  EXPECT_GE(trpc_time_now() - start, 14.0);
  EXPECT_TRUE(server.wait_log("Agent startup timed out."));
  // The process was stopped and reaped; its temporary file is gone.
  for (int i = 0; i < 100 && !children_of(server.pid()).empty(); i++) usleep(20000);
  EXPECT_TRUE(children_of(server.pid()).empty());
  EXPECT_TRUE(temp_captures(server.dir()).empty());
}

// The agent is the server's only child once ">>AGENTSTARTING" arrives; SIGKILL gives it no chance
// to close its connection cleanly.
TEST(OnDemandCapture, KilledAgentClosesTheSession) {
  txtest::Temp_Dir data;
  std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, packets);
  Server_Process server(replay_server(input));
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(next(*c), "SPAWN>>OK");
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(next(*c), ">>AGENTSTARTING");
  std::vector<pid_t> agents = children_of(server.pid());
  ASSERT_EQ(agents.size(), 1u);
  kill(agents[0], SIGKILL);
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(server.wait_log("Agent connection disconnected most likely due to tx_capture crash."));
  for (int i = 0; i < 100 && !children_of(server.pid()).empty(); i++) usleep(20000);
  EXPECT_TRUE(children_of(server.pid()).empty());  // reaped: no zombie
  EXPECT_TRUE(temp_captures(server.dir()).empty());
  // The server goes on serving.
  auto d = connect(server);
  ASSERT_TRUE(d);
  // A reply other than "<closed>" shows a fresh session is served after the crash.
  EXPECT_TRUE(d->send("LOCAL_TIME"));
  EXPECT_NE(next(*d), "<closed>");
}

}  // namespace

namespace {

TEST(OnDemandCapture, StoredInTheCatalogueListedFetchedAndDeleted) {
  txtest::Temp_Dir data;
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, txtest::sample_packets_on(txtest::kLinkEthernet));
  Server_Process server(replay_server(input));
  // Both rounds rename to the same name, which exercises the unique-name rule checked below.
  for (int round = 0; round < 2; round++) {
    auto c = connect(server);
    ASSERT_TRUE(c->send(">>AGENT_STATUS"));
    ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
    ASSERT_TRUE(c->send(">>SPAWN"));
    ASSERT_EQ(next(*c), "SPAWN>>OK");
    ASSERT_TRUE(c->send(">>CONFIG_END"));
    ASSERT_EQ(next(*c), ">>AGENTSTARTING");
    ASSERT_TRUE(c->send(">>STOP"));
    ASSERT_EQ(next(*c), "STOP>>ACK");
    // As the expected paths show, the stored name takes the task "T1" in place of the part before
    // '@', and the directory for "C-1" is "C_1".
    ASSERT_TRUE(c->send("RENAMEFILE>>x@y.quillet T1 C-1"));
    ASSERT_TRUE(c->send(">>COMPLETE"));
    EXPECT_EQ(next(*c), "<closed>");
  }
  // Stored twice under one name: the second gets a unique one.
  EXPECT_TRUE(txtest::file_exists(server.file("capture_files/T1/C_1/T1@y.quillet")));
  EXPECT_TRUE(txtest::file_exists(server.file("capture_files/T1/C_1/T1@y_0.quillet")));

  auto l = connect(server);
  // The list arrives as a file transfer after "FILELIST>>OK"; each entry holds tab-separated
  // fields, matched as substrings below.
  ASSERT_TRUE(l->send(">>SEND_FILELIST T1 C_1"));
  ASSERT_EQ(next(*l), "FILELIST>>OK");
  ASSERT_GE(trpc_receive_file(l->port(), data.file("list").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  std::string list = txtest::read_file(data.file("list"));
  EXPECT_NE(list.find("T1\tC_1\tT1@y.quillet\t"), std::string::npos) << list;
  EXPECT_NE(list.find("T1\tC_1\tT1@y_0.quillet\t"), std::string::npos) << list;

  // A path that leaves the catalogue is refused and touches nothing.
  auto t = connect(server);
  // Operation 3 deletes, as the last request shows; ".." components that would leave the catalogue
  // are refused with "MANAGE>>FAILED".
  ASSERT_TRUE(t->send("MANAGE_FILE>>3 ..\t..\tagent_config"));
  EXPECT_EQ(next(*t), "MANAGE>>FAILED");
  auto g = connect(server);
  // Operation 2 sends the file and then deletes it, so the fetched copy is read back before
  // waiting for the stored one to disappear.
  ASSERT_TRUE(g->send("MANAGE_FILE>>2 T1\tC_1\tT1@y.quillet"));
  ASSERT_EQ(next(*g), "MANAGE>>OK");
  ASSERT_GT(trpc_receive_file(g->port(), data.file("got.pcap").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  EXPECT_EQ(read_capture(data.file("got.pcap")).size(), txtest::sample_packets_on(txtest::kLinkEthernet).size());
  // The server deletes once its send is complete, just after the last bytes reach us.
  EXPECT_TRUE(wait_gone(server.file("capture_files/T1/C_1/T1@y.quillet")));
  auto d = connect(server);
  ASSERT_TRUE(d->send("MANAGE_FILE>>3 T1\tC_1\tT1@y_0.quillet"));
  EXPECT_EQ(next(*d), "MANAGE>>OK");
  // Deleting the last file also removes its now-empty task directory, which this wait checks.
  EXPECT_TRUE(wait_gone(server.file("capture_files/T1")));
}

}  // namespace

// continuous_capture_test.cc -- continuous captures end to end with the real server and
// agent: a capture that outlives its client, a mark with a skewed client clock, an agent
// crash, recovery of its open file, a restart of the server, and a disk running short.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "common/clock.h"
#include "common/text.h"
#include "common/handshake_client.h"
#include "common/region_lock.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;
using txtest::children_of;
using txtest::request_pairs;
namespace fs = std::filesystem;

std::unique_ptr<trpc_client> connect(const Server_Process& s) { return txtest::connect_plain(s); }

std::string next(trpc_client& c) { return txtest::next_reply(c); }
std::vector<std::string> list_of(const Server_Process& s, const char* mode) {
  auto c = connect(s);
  if (!c || !c->send(std::string(">>CCAP_SEND_LIST ") + mode)) return {};
  return request_pairs(*c);
}

bool wait_for(const std::function<bool()>& condition, double seconds = 15) {
  double deadline = trpc_time_now() + seconds;
  while (trpc_time_now() < deadline) {
    if (condition()) return true;
    usleep(50000);
  }
  return condition();
}

std::vector<std::string> files_with(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name);
  }
  return out;
}

// Packets over several minutes of capture time.
std::string replay_file(const txtest::Temp_Dir& dir) {
  std::vector<txtest::Packet> packets;
  for (uint32_t i = 0; i < 60; i++)
    packets.push_back(txtest::whole(
        txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                               txtest::ipv4_packet({.protocol = txtest::kProtocolUdp}, txtest::udp_datagram(1000, 2000, txtest::pattern(200)))),
        txtest::kSampleFirstSecond + i * 5, i));
  std::string path = dir.file("in.pcap");
  txtest::write_pcap_file(path, {}, packets);
  return path;
}

// Starts a continuous capture T/C and lets its client go.
void start_capture(const Server_Process& server, const std::vector<std::string>& config = {}) {
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send("TASK_NAME>>T"));
  ASSERT_TRUE(c->send("CONSOLE_LOCATION>>C"));
  ASSERT_TRUE(c->send(">>SET_AGENT_INFO probe 7"));
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(next(*c), "SPAWN>>OK");
  for (const auto& line : config) ASSERT_TRUE(c->send(line));
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(next(*c), ">>DISCONNECT_CLIENT");
  EXPECT_EQ(next(*c), "<closed>");
}

TEST(ContinuousCapture, OutlivesClientCrashesAndRestarts) {
  txtest::Temp_Dir data;
  std::string input = replay_file(data);
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.settings["TestAgentFromFile"] = input;
  auto server = std::make_unique<Server_Process>(o);
  start_capture(*server);
  std::string dir = server->file("rolling_buffer/T/C/");
  for (const char* f : {"ccap_command", "ccap_options", "ccap_server_options", "ccap_agent_info"})
    EXPECT_TRUE(fs::exists(dir + f)) << f;
  EXPECT_EQ(txtest::read_file(dir + "ccap_agent_info"), "probe 7");
  EXPECT_EQ(txtest::read_file(dir + "ccap_options"), ">>CONFIG_END\n");
  EXPECT_EQ(list_of(*server, "ACTIVE"), std::vector<std::string>{"T@C"});

  // A mark from a client whose clock is 10 s ahead lands 10 s earlier in server time.
  auto m = connect(*server);
  double now = trpc_time_now();
  std::string mark = trpc_format(">>CCAP_MARK T C 5 %u.0 %lu.0", txtest::kSampleFirstSecond,
                                 static_cast<unsigned long>(now + 10));
  ASSERT_TRUE(m->send(mark));
  EXPECT_EQ(next(*m), "CCAP_MARK>>OK");
  std::vector<region_lock> locks;
  region_lock_read_all(dir, &locks);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_NEAR(double(locks[0].start.seconds), double(txtest::kSampleFirstSecond) - 10, 1.5);
  EXPECT_EQ(locks[0].id, 5u);

  // The mark closed the open file: a closed rolling file with its preview.
  ASSERT_TRUE(wait_for([&] { return !files_with(dir, ".rbuf").empty(); }));
  EXPECT_EQ(files_with(dir, ".pre").size(), files_with(dir, ".rbuf").size());

  // A killed agent: the server stops the capture (inactive, control files gone).
  std::vector<pid_t> agents = children_of(server->pid());
  ASSERT_EQ(agents.size(), 1u);
  kill(agents[0], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return server->log_contains("most likely due to tx_capture crash"); }));
  EXPECT_TRUE(wait_for([&] { return children_of(server->pid()).empty(); }));
  EXPECT_FALSE(fs::exists(dir + "ccap_command"));
  EXPECT_EQ(list_of(*server, "INACTIVE"), std::vector<std::string>{"T@C"});
  EXPECT_TRUE(list_of(*server, "ACTIVE").empty());

  // Started again: the stored capture is claimed, and its leftover files are kept.
  start_capture(*server);
  EXPECT_EQ(list_of(*server, "ACTIVE"), std::vector<std::string>{"T@C"});
  EXPECT_TRUE(list_of(*server, "INACTIVE").empty());
  EXPECT_TRUE(files_with(dir, ".rbuf_open").size() <= 1u);

  // The server stops: the capture keeps its control files and is restarted next time.
  ASSERT_EQ(server->stop(SIGTERM), 0);
  EXPECT_TRUE(fs::exists(dir + "ccap_command"));
  std::string old_root = server->file("rolling_buffer");
  Server_Process::Options again = o;
  again.prepare = [&](const std::string& root) {
    fs::copy(old_root, root + "/rolling_buffer", fs::copy_options::recursive);
    // The copied files name the old directory: rewrite it.
    std::string command = txtest::read_file(root + "/rolling_buffer/T/C/ccap_command");
    std::string from = server->dir(), to = root;
    for (size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
    txtest::write_file(root + "/rolling_buffer/T/C/ccap_command", command);
  };
  Server_Process restarted(again);
  EXPECT_TRUE(wait_for([&] { return list_of(restarted, "ACTIVE") == std::vector<std::string>{"T@C"}; }));
  std::vector<pid_t> running = children_of(restarted.pid());
  ASSERT_EQ(running.size(), 1u);
  std::string cmdline = txtest::read_file("/proc/" + std::to_string(running[0]) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("-restarted_continuous") + '\0'), std::string::npos);

  // Stopped by a client: not restarted.
  auto s = connect(restarted);
  ASSERT_TRUE(s->send(">>CCAP_STOP"));
  txtest::Temp_Dir pairs;
  txtest::write_file(pairs.file("p.lst"), "T\tC");
  char error[256];
  ASSERT_EQ(trpc_task_console_list_serve(s->port(), pairs.file("p.lst").c_str(), sizeof error, error), 1);
  EXPECT_EQ(next(*s), "<closed>");
  EXPECT_TRUE(wait_for([&] { return list_of(restarted, "INACTIVE") == std::vector<std::string>{"T@C"}; }));
  EXPECT_FALSE(fs::exists(restarted.file("rolling_buffer/T/C/ccap_options")));
}

// Sends UDP datagrams to the loopback interface.
void send_udp(int count) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; i++) sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

TEST(ContinuousCapture, ShortDiskStopsTheCaptureWithANotice) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture and a small file system need root";
  txtest::Temp_Dir small;
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=30m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  {
    // A minimum of 0 MB lets the spawn pass; a closed file needs 100 MB more.
    txtest::write_file(small.file("agent_config"), "max_num_files_per_task_per_console : 100\nmin_free_disk_space : 0");
    Server_Process::Options o;
    o.args = {"-verbose_log", "-deny_secure", "-capture_temp_path", small.path()};
    Server_Process server(o);
    start_capture(server, {">>DEVICE lo"});
    // A live capture of the loopback interface, with something in its open file.
    usleep(500000);
    send_udp(20);
    usleep(500000);
    // A preview request closes the open file, which the server checks against the disk.
    auto m = connect(server);
    std::string mark = trpc_format(">>CCAP_MARK T C 1 %u.0 %lu.0", txtest::kSampleFirstSecond,
                                   static_cast<unsigned long>(trpc_time_now()));
    ASSERT_TRUE(m->send(mark));
    next(*m);
    const std::string notice = "Error: Disk free space under limit (100 MB). Stopping capture \"T\" for console \"C\"";
    ASSERT_TRUE(wait_for([&] { return server.log_contains(notice); })) << server.log();
    EXPECT_TRUE(wait_for([&] { return list_of(server, "ACTIVE").empty(); }));
    auto i = connect(server);
    ASSERT_TRUE(i->send("SERVER_INFO"));
    EXPECT_EQ(next(*i), notice);
    auto j = connect(server);
    ASSERT_TRUE(j->send("SERVER_INFO"));
    EXPECT_NE(next(*j), notice);  // shown once
  }
  umount2(small.path().c_str(), MNT_DETACH);
}

}  // namespace

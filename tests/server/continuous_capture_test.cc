// continuous_capture_test.cc -- continuous captures end to end with the real server and
// agent: a capture that outlives its client, a mark with a skewed client clock, an agent
// crash, recovery of its open file, a restart of the server, a disk running short or full,
// ">>AGENT_STOP", names that differ only in case, and downloads of a running capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "common/services/clock.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/region_lock.h"
#include "common/tls/handshake_client.h"
#include "tests/support/loopback_udp.h"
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

// Starts a continuous capture (T/C unless named) and lets its client go.
void start_capture(const Server_Process& server, const std::vector<std::string>& config = {},
                   const std::string& task = "T", const std::string& console = "C") {
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send("TASK_NAME>>" + task));
  ASSERT_TRUE(c->send("CONSOLE_LOCATION>>" + console));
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

// Sends UDP datagrams to the loopback interface (to port), paced over seconds when given.
void send_udp(int count, uint16_t port = 9, double seconds = 0) {
  txtest::Loopback_Udp().send_many(count, port, seconds);
}

// The configuration of a live capture of the loopback interface that keeps only the UDP
// datagrams sent to port (other tests send traffic there too).
std::vector<std::string> live_udp(uint16_t port) {
  return {">>DEVICE lo", ">>Filter", "udp dst port " + std::to_string(port)};
}

// A UDP port of this test's own.
uint16_t test_port() { return txtest::free_port(); }

// Packets the server serves of task/console through the console's "packets" (whole range or
// from), or -1 when the console fails (its output in *why).
long served_packets(const Server_Process& s, const std::string& task = "T", const std::string& console = "C",
                    const std::string& from = "", std::string* why = nullptr) {
  txtest::Temp_Dir out;
  std::vector<std::string> args{txtest::console_binary(), "--port", std::to_string(s.port()), "--level", "0",
                                "--user", "tester", "--timeout", "30", "packets", "--task", task, "--console",
                                console, "-w", out.file("p.pcap")};
  if (!from.empty()) args.insert(args.end(), {"--from", from});
  std::string output;
  if (txtest::run_program(args, &output) != 0) {
    if (why != nullptr) *why = output;
    return -1;
  }
  pcap_reader reader;
  if (!reader.open(out.file("p.pcap"))) return -1;
  long count = 0;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record) count++;
  return count;
}

// Sends a first command and returns its reply.
std::string ask(const Server_Process& s, const std::string& command) {
  auto c = connect(s);
  if (!c || !c->send(command)) return "<no connection>";
  return next(*c);
}

// Sends a task/console pair list command (">>CCAP_STOP", ">>CCAP_DELETE") for one pair.
void pair_command(const Server_Process& s, const std::string& command, const std::string& task,
                  const std::string& console) {
  auto c = connect(s);
  ASSERT_TRUE(c->send(command));
  txtest::serve_pairs(*c, {{task, console}});
  EXPECT_EQ(next(*c), "<closed>");
}

// A small tmpfs of the test's own, unmounted when dropped.
class Small_Disk {
 public:
  explicit Small_Disk(const char* size)
      : mounted_(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0) {}
  ~Small_Disk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const txtest::Temp_Dir& dir() const { return dir_; }
  // Fills the file system with one file.
  void fill() const {
    const int fd = open(dir_.file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> block(65536, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
  }

 private:
  txtest::Temp_Dir dir_;
  bool mounted_;
};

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

// An agent killed with SIGKILL loses at most about a second of packets: its open file is
// written out once a second, and the server recovers that file as soon as it sees the agent
// die, so the packets are listed and served at once; the operator's log says so.
TEST(ContinuousCapture, KilledAgentsOpenFileIsRecoveredAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process::Options o;
  o.args = {"-log", "-deny_secure"};
  Server_Process server(o);
  const uint16_t port = test_port();
  start_capture(server, live_udp(port));
  usleep(500000);
  send_udp(200, port, 1.0);
  usleep(2600000);  // the capture library's 1 s time-out, then the 1 s flush period
  const std::string dir = server.file("rolling_buffer/T/C/");
  ASSERT_EQ(files_with(dir, ".rbuf").size(), 0u);  // nothing closed yet: all in the open file
  std::vector<pid_t> agents = children_of(server.pid());
  ASSERT_EQ(agents.size(), 1u);
  kill(agents[0], SIGKILL);
  ASSERT_TRUE(wait_for([&] { return list_of(server, "INACTIVE") == std::vector<std::string>{"T@C"}; }));
  EXPECT_TRUE(files_with(dir, ".rbuf_open").empty());
  EXPECT_EQ(files_with(dir, ".rbuf").size(), 1u);
  EXPECT_EQ(files_with(dir, ".pre").size(), 1u);
  std::string why;
  EXPECT_EQ(served_packets(server, "T", "C", "", &why), 200) << why;
  EXPECT_TRUE(server.log_contains("most likely due to tx_capture crash")) << server.log();
  EXPECT_TRUE(server.log_contains("Recovered 1 rolling file(s) left open in \"" + dir)) << server.log();
}

// ">>AGENT_STOP" ends the agents of continuous captures, which stay listed as stopped with
// their packets served, and keep their control files for the next start of the server.
TEST(ContinuousCapture, AgentStopKeepsCapturesListedAndServed) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(o);
  const uint16_t port = test_port();
  start_capture(server, live_udp(port));
  usleep(500000);
  send_udp(50, port);
  usleep(300000);
  EXPECT_EQ(ask(server, ">>AGENT_STOP"), "AGENT_STOP>>ACK");
  EXPECT_TRUE(wait_for([&] { return children_of(server.pid()).empty(); }));
  EXPECT_EQ(list_of(server, "INACTIVE"), std::vector<std::string>{"T@C"});
  EXPECT_TRUE(list_of(server, "ACTIVE").empty());
  std::string why;
  EXPECT_EQ(served_packets(server, "T", "C", "", &why), 50) << why;
  EXPECT_TRUE(fs::exists(server.file("rolling_buffer/T/C/ccap_command")));
}

// Names that differ only in case are two captures with two directories: stopping one,
// starting the other, serving and deleting never mix them up.
TEST(ContinuousCapture, NamesDifferingInCaseAreTwoCaptures) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(o);
  const uint16_t lower_port = test_port();
  start_capture(server, live_udp(lower_port), "web", "c1");
  usleep(500000);
  send_udp(30, lower_port);
  usleep(300000);
  pair_command(server, ">>CCAP_STOP", "web", "c1");
  const uint16_t upper_port = test_port();
  start_capture(server, live_udp(upper_port), "WEB", "c1");
  usleep(500000);
  send_udp(20, upper_port);
  usleep(1500000);  // the capture library hands packets over within its 1 s time-out
  EXPECT_EQ(list_of(server, "ACTIVE"), std::vector<std::string>{"WEB@c1"});
  EXPECT_EQ(list_of(server, "INACTIVE"), std::vector<std::string>{"web@c1"});
  std::string why;
  EXPECT_EQ(served_packets(server, "web", "c1", "", &why), 30) << why;
  EXPECT_EQ(served_packets(server, "WEB", "c1", "", &why), 20) << why;
  pair_command(server, ">>CCAP_DELETE", "WEB", "c1");
  EXPECT_FALSE(fs::exists(server.file("rolling_buffer/WEB")));
  EXPECT_EQ(list_of(server, "INACTIVE"), std::vector<std::string>{"web@c1"});
  EXPECT_EQ(served_packets(server, "web", "c1", "", &why), 30) << why;
}

// A download of a running capture that reaches past its newest closed file has the agent
// close its open file first, so the newest packets are served without a preview first.
TEST(ContinuousCapture, DownloadOfARunningCaptureIncludesItsOpenFile) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(o);
  const uint16_t port = test_port();
  start_capture(server, live_udp(port));
  usleep(500000);
  send_udp(40, port);
  usleep(1500000);  // the capture library hands packets over within its 1 s time-out
  std::string why;
  EXPECT_EQ(served_packets(server, "T", "C", "-15s", &why), 40) << why;
  send_udp(5, port);
  usleep(1500000);
  EXPECT_EQ(served_packets(server, "T", "C", "", &why), 45) << why;
  EXPECT_EQ(list_of(server, "ACTIVE"), std::vector<std::string>{"T@C"});
}

// A disk that fills up during a capture: the packets already written stay on disk and are
// served, the write failure reaches the server, which stops the capture as the free-space
// rule says, leaves the notice for "SERVER_INFO" and logs it at the default level.
TEST(ContinuousCapture, FullDiskKeepsWrittenPacketsAndStopsWithANotice) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture and a small file system need root";
  Small_Disk disk("30m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  txtest::write_file(disk.dir().file("agent_config"), "max_num_files_per_task_per_console : 100\nmin_free_disk_space : 0");
  Server_Process::Options o;
  o.args = {"-log", "-deny_secure", "-capture_temp_path", disk.dir().path()};
  Server_Process server(o);
  const uint16_t port = test_port();
  start_capture(server, live_udp(port));
  usleep(500000);
  send_udp(500, port);
  usleep(2600000);  // handed over within the library's 1 s time-out, then flushed
  disk.fill();
  send_udp(500, port);
  const std::string notice = "Error: Disk free space under limit (100 MB). Stopping capture \"T\" for console \"C\"";
  ASSERT_TRUE(wait_for([&] { return server.log_contains(notice); })) << server.log();
  EXPECT_TRUE(server.log_contains("Continuous capture \"T\" for console \"C\": writing the rolling buffer")) << server.log();
  EXPECT_TRUE(wait_for([&] { return list_of(server, "INACTIVE") == std::vector<std::string>{"T@C"}; }));
  EXPECT_EQ(ask(server, "SERVER_INFO"), notice);
  std::string why;
  EXPECT_GE(served_packets(server, "T", "C", "", &why), 500) << why;
}

}  // namespace

// client_hold_test.cc -- the real server while clients hold it in every way they can: silent
// connections before their handshake, a trickled handshake, half a frame, a download nobody
// reads and several slow downloads, all at once. A fresh client is still answered at once,
// a continuous capture's rolled files are still deleted, stalled clients are dropped after
// the client time-out with their temporary files gone, and SIGTERM still stops the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/services/text.h"
#include "common/tls/handshake_client.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"
#include "tests/support/stored_capture.h"

namespace {

using txtest::Server_Process;
namespace fs = std::filesystem;

constexpr int kClientTimeout = 4;  // seconds; the server's "ClientTimeout" setting here
constexpr size_t kBigFile = 48u << 20;

bool wait_for(const std::function<bool()>& condition, double seconds) {
  double deadline = trpc_time_now() + seconds;
  while (trpc_time_now() < deadline) {
    if (condition()) return true;
    usleep(50000);
  }
  return condition();
}

// A TCP connection to the server that has sent nothing.
int raw_socket(const Server_Process& s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed fd (reads end or fail), waiting up to seconds.
bool closed_by_server(int fd, double seconds) {
  timeval limit{static_cast<time_t>(seconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Seconds one LOCAL_TIME takes from a fresh connection: connect, handshake, answer.
double local_time_round_trip(const Server_Process& s) {
  auto start = std::chrono::steady_clock::now();
  auto c = txtest::connect_plain(s);
  std::string reply;
  if (!c || !c->send("LOCAL_TIME") || !c->receive(&reply) || reply.empty()) return 1e9;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Server_Process::Options held_server(const std::string& replay) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-r_buf_max_fsize", "1"};
  o.settings["ClientTimeout"] = std::to_string(kClientTimeout);
  o.settings["TestAgentFromFile"] = replay;
  o.prepare = [](const std::string& dir) {
    fs::create_directories(dir + "/capture_files/T/C");
    std::string content(kBigFile, '\0');
    std::mt19937 random(1);
    for (auto& c : content) c = static_cast<char>(random());
    txtest::write_file(dir + "/capture_files/T/C/big.quillet", content);
  };
  return o;
}

// A replay input whose stored records (headers with the longest options) fill more than three
// 10 MB rolling files, so the capture rolls over and deletes within its budget.
std::string replay_input(const txtest::Temp_Dir& dir) {
  const txtest::Packet packet = txtest::whole(
      txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                             txtest::ipv4_packet({.protocol = txtest::kProtocolTcp, .option_bytes = 40},
                                                 txtest::tcp_segment(1000, 2000, 40, txtest::pattern(20)))),
      txtest::kSampleFirstSecond, 0);
  std::vector<txtest::Packet> packets(260000, packet);
  for (uint32_t i = 0; i < packets.size(); i++) {
    packets[i].seconds = txtest::kSampleFirstSecond + i / 1000;
    packets[i].microseconds = i % 1000 * 1000;
  }
  std::string path = dir.file("in.pcap");
  txtest::write_pcap_file(path, {}, packets);
  return path;
}

TEST(ClientHold, AFreshClientIsServedWhileOthersHoldTheServer) {
  txtest::Temp_Dir data;
  Server_Process server(held_server(replay_input(data)));

  // A kept-alive connection that merely idles between commands stays open throughout.
  auto idle = txtest::connect_plain(server);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("KEEP_ALIVE"));

  // Twenty connections that never speak, one that trickles its version line.
  std::vector<int> silent;
  for (int i = 0; i < 20; i++) silent.push_back(raw_socket(server));
  int trickler = raw_socket(server);
  ASSERT_GE(trickler, 0);
  ASSERT_EQ(send(trickler, "\x05", 1, MSG_NOSIGNAL), 1);

  // An admitted client that sends half a frame and stops.
  auto half = txtest::connect_plain(server);
  ASSERT_TRUE(half);
  ASSERT_EQ(trpc_send_all(half->port(), "\x20\x00LOCAL", 7, 0), 7);

  // A client that asks for the big file and never reads it.
  auto stalled = txtest::connect_plain(server);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->send("MANAGE_FILE>>1 T\tC\tbig.quillet"));

  // Three downloads that read at 40 Mbit/s.
  std::atomic<int> downloads_ok{0};
  std::vector<std::thread> downloads;
  for (int i = 0; i < 3; i++)
    downloads.emplace_back([&, i] {
      auto c = txtest::connect_plain(server);
      std::string reply;
      if (!c || !c->send("MANAGE_FILE>>1 T\tC\tbig.quillet") || !c->receive(&reply) || reply != "MANAGE>>OK") return;
      std::string target = data.file("got" + std::to_string(i));
      if (trpc_receive_file(c->port(), target.c_str(), 40000000, nullptr, nullptr) == int64_t{kBigFile} &&
          fs::file_size(target) == kBigFile)
        downloads_ok++;
    });

  // A continuous capture that rolls over 1 MB files within a 2 MB budget meanwhile.
  {
    auto c = txtest::connect_plain(server);
    ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
    ASSERT_EQ(txtest::next_reply(*c), "AGENT_AVAILABLE");
    ASSERT_TRUE(c->send("TASK_NAME>>R"));
    ASSERT_TRUE(c->send("CONSOLE_LOCATION>>C"));
    ASSERT_TRUE(c->send("MAX_SAVED_SIZE>>2"));
    ASSERT_TRUE(c->send(">>SPAWN"));
    ASSERT_EQ(txtest::next_reply(*c), "SPAWN>>OK");
    ASSERT_TRUE(c->send(">>CONFIG_END"));
    ASSERT_EQ(txtest::next_reply(*c), ">>DISCONNECT_CLIENT");
  }

  // Fresh clients are answered at once, again and again, while all of that goes on.
  double slowest = 0;
  for (int i = 0; i < 10; i++) {
    slowest = std::max(slowest, local_time_round_trip(server));
    usleep(200000);
  }
  EXPECT_LT(slowest, 2.0);

  // The rolled files were deleted as the capture went: the main loop served its agent.
  EXPECT_TRUE(wait_for([&] { return server.log_contains("Deleting \""); }, 20)) << server.log();

  // After the client time-out, every client that held something is dropped.
  for (int fd : silent) EXPECT_TRUE(closed_by_server(fd, kClientTimeout + 5));
  EXPECT_TRUE(closed_by_server(trickler, kClientTimeout + 5));
  EXPECT_TRUE(closed_by_server(half->port()->socket, kClientTimeout + 5));
  // The stalled download: the connection ends before its data could all have been read.
  EXPECT_TRUE(closed_by_server(stalled->port()->socket, 3 * kClientTimeout + 10));

  for (auto& t : downloads) t.join();
  EXPECT_EQ(downloads_ok.load(), 3);
  EXPECT_LT(local_time_round_trip(server), 2.0);
  std::string reply;
  EXPECT_TRUE(idle->send("LOCAL_TIME") && idle->receive(&reply) && !reply.empty());
  for (int fd : silent) close(fd);
  close(trickler);
}

// A trace-file request whose reader stops: the connection is dropped after the time-out and
// the trimmed copies made for it are deleted.
TEST(ClientHold, StalledReaderIsDroppedAndItsTemporaryFilesGo) {
  auto files = txtest::rolling_files(3, 4000, [](int f, int i) {
    return txtest::whole(
        txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                               txtest::ipv4_packet({.protocol = txtest::kProtocolUdp},
                                                   txtest::udp_datagram(1000, 2000, txtest::pattern(1200)))),
        txtest::kSampleFirstSecond + f * 100 + i / 100, i % 100 * 1000);
  });
  Server_Process::Options o = txtest::stored_capture("T", "C", files, nullptr, nullptr);
  o.settings["ClientTimeout"] = std::to_string(kClientTimeout);
  Server_Process server(o);
  const std::string dir = txtest::capture_directory(server.dir(), "T", "C");

  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(c);
  // A range that cuts into the first and the last file: two trimmed copies are made.
  std::string request = trpc_format(">>CCAP_SEND_TRACE_FILES %u.0 %u.0", txtest::kSampleFirstSecond + 10,
                                    txtest::kSampleFirstSecond + 230);
  ASSERT_TRUE(c->send(request));
  txtest::serve_pairs(*c, {{"T", "C"}});
  // Read the announcements and the start of the first file, then stop reading.
  std::string reply;
  ASSERT_TRUE(c->receive(&reply));
  EXPECT_EQ(reply.rfind("CCAP_TRACE_FILE_SIZE>>", 0), 0u) << reply;

  EXPECT_TRUE(closed_by_server(c->port()->socket, 3 * kClientTimeout + 10));
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : fs::directory_iterator(dir))
          if (e.path().extension() == ".slice") return false;
        return true;
      },
      10));
  EXPECT_TRUE(server.log_contains("made no progress") || server.log_contains("unable")) << server.log();
  EXPECT_LT(local_time_round_trip(server), 2.0);
}

// CPU seconds the process has used so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
  std::string stat = txtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  for (size_t i = at + 2; i < stat.size();) {
    size_t space = stat.find(' ', i);
    fields.push_back(stat.substr(i, space - i));
    if (space == std::string::npos) break;
    i = space + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// At the connection limit, or when the descriptors run out, the server stops accepting for a
// moment, says so once, keeps serving, and does not spin; it accepts again when room returns.
TEST(ClientHold, AtTheConnectionAndDescriptorLimitsTheServerWaitsWithoutSpinning) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    rlim_t descriptors;  // 0: unchanged
    const char* why;
  };
  for (const Case& c : {Case{"connection limit", {{"MaxConnections", "8"}}, 0, "the connection limit"},
                        Case{"descriptor limit", {}, 48, "the descriptor limit"}}) {
    SCOPED_TRACE(c.name);
    Server_Process::Options o;
    o.args = {"-verbose_log", "-deny_secure"};
    o.settings = c.settings;
    o.settings["ClientTimeout"] = std::to_string(kClientTimeout);
    Server_Process server(o);
    auto kept = txtest::connect_plain(server);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->send("KEEP_ALIVE"));
    if (c.descriptors != 0) {
      rlimit limit{c.descriptors, c.descriptors};
      ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }
    std::vector<int> crowd;
    for (int i = 0; i < 60; i++) crowd.push_back(raw_socket(server));
    usleep(500000);
    const double before = cpu_seconds(server.pid());
    sleep(2);
    const double used = cpu_seconds(server.pid()) - before;
    EXPECT_LT(used, 0.5) << "the server spun";
    const std::string notice = std::string("Not accepting new connections for now: ") + c.why;
    EXPECT_EQ(count_of(server.log(), notice), 1u) << server.log();
    // The connection it already had is still served.
    std::string reply;
    ASSERT_TRUE(kept->send("LOCAL_TIME"));
    EXPECT_TRUE(kept->receive(&reply) && !reply.empty());
    // Once the silent crowd is dropped at its time-out, a newcomer is served again.
    for (int fd : crowd) close(fd);
    EXPECT_LT(local_time_round_trip(server), 3.0 * kClientTimeout);
  }
}

// SIGTERM stops the server in a few seconds while downloads run and clients stall.
TEST(ClientHold, SigtermStopsTheServerWhateverTheClientsDo) {
  txtest::Temp_Dir data;
  Server_Process::Options o = held_server("");
  o.settings.erase("TestAgentFromFile");
  Server_Process server(o);
  std::vector<int> silent;
  for (int i = 0; i < 5; i++) silent.push_back(raw_socket(server));
  auto stalled = txtest::connect_plain(server);
  ASSERT_TRUE(stalled->send("MANAGE_FILE>>1 T\tC\tbig.quillet"));
  std::thread slow([&] {
    auto c = txtest::connect_plain(server);
    std::string reply;
    if (c && c->send("MANAGE_FILE>>1 T\tC\tbig.quillet") && c->receive(&reply))
      trpc_receive_file(c->port(), data.file("slow").c_str(), 8000000, nullptr, nullptr);
  });
  usleep(500000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(SIGTERM, 15), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 6.0);
  slow.join();
  for (int fd : silent) close(fd);
}

}  // namespace

// console_live_test.cc -- live captures end to end: the real console, server and agent on the
// loopback interface. Packets reach tshark while they are captured; the live output equals,
// byte for byte, the file the server keeps at the end; a server that does not offer live
// captures makes the console fetch at the end; the feed works on an encrypted connection.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace live17 {
namespace {

using txtest::Server_Process;
using Clock = std::chrono::steady_clock;

Server_Process::Options server_options(bool offers_live, bool encrypted = false) {
  Server_Process::Options o;
  o.args = {"-verbose_log"};
  if (!encrypted) o.args.push_back("-deny_secure");
  if (!offers_live) o.settings["LiveCapture"] = "0";
  return o;
}

std::string console_command(const Server_Process& server, const std::string& level, const std::string& args) {
  return txtest::console_binary() + " --port " + std::to_string(server.port()) + " --level " + level + " " + args;
}

// Counts the records of a capture file and says whether it ends exactly after a record.
struct File_Check {
  size_t records = 0;
  bool whole = false;
};
File_Check check_file(const std::string& path) {
  File_Check c;
  pcap_reader reader;
  if (!reader.open(path)) return c;
  pcap_record record;
  pcap_read_status status;
  while ((status = reader.next(&record)) == pcap_read_status::record) c.records++;
  c.whole = status == pcap_read_status::end;
  return c;
}

// Packets sent one every 200 ms, after a quiet spell longer than the console's time-out,
// reach "tshark -l -r -" at the end of the console's pipe within half a second each, while the
// capture still runs.
TEST(ConsoleLive17, PacketsReachTsharkAsTheyAreCaptured) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process server(server_options(true));
  txtest::Temp_Dir data;
  const uint16_t base = txtest::free_port();
  constexpr int kPackets = 8;
  const std::string filter = "udp dst portrange " + std::to_string(base) + "-" + std::to_string(base + kPackets - 1);
  const std::string command =
      console_command(server, "0 --timeout 1", "capture -i lo -c " + std::to_string(kPackets) + " -f '" + filter + "' -w -") + " 2>" +
      data.file("console.err") + " | /usr/bin/tshark -l -r - -T fields -e udp.dstport 2>/dev/null";
  FILE* pipe = popen(("bash -c \"" + command + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::pair<Clock::time_point, int>> arrivals;
  std::thread reader([&] {
    char line[64];
    while (fgets(line, sizeof line, pipe)) arrivals.emplace_back(Clock::now(), std::atoi(line) - base);
  });
  // The capture runs once the console says so.
  const auto started = Clock::now();
  while (txtest::read_file(data.file("console.err")).find("capturing on") == std::string::npos &&
         Clock::now() - started < std::chrono::seconds(20))
    usleep(20000);
  // A quiet spell longer than the console's answer time-out: the feed waits through it.
  usleep(1500000);
  std::vector<Clock::time_point> sent;
  txtest::Loopback_Udp out;
  for (int i = 0; i < kPackets; i++) {
    sent.push_back(Clock::now());
    out.send(static_cast<uint16_t>(base + i), "live");
    usleep(200000);
  }
  reader.join();
  EXPECT_EQ(pclose(pipe), 0) << txtest::read_file(data.file("console.err"));
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kPackets)) << txtest::read_file(data.file("console.err"));
  double latest = 0;
  for (size_t i = 0; i < arrivals.size(); i++) {
    ASSERT_EQ(arrivals[i].second, static_cast<int>(i));
    const double late = std::chrono::duration<double>(arrivals[i].first - sent[i]).count();
    EXPECT_LT(late, 0.5) << "packet " << i << " reached tshark " << late << " s after it was sent";
    latest = std::max(latest, late);
  }
  std::printf("slowest packet reached tshark %.3f s after it was sent\n", latest);
}

// The offsets at which the records of a whole capture file end (the header's end first).
std::vector<size_t> record_ends(const std::string& bytes) {
  std::vector<size_t> ends;
  constexpr size_t kHeader = 24, kRecordHeader = 16;
  size_t at = kHeader;
  ends.push_back(at);
  while (at + kRecordHeader <= bytes.size()) {
    uint32_t captured = 0;
    std::memcpy(&captured, bytes.data() + at + 8, sizeof captured);
    at += kRecordHeader + captured;
    if (at > bytes.size()) break;
    ends.push_back(at);
  }
  return ends;
}

// A few thousand packets with a filter and a count limit: what the console wrote live into
// -w FILE is, byte for byte, the file the server stored at the end, and every read of it during
// the capture saw a beginning of that file. The console writes whole records only; a reader
// that races one write may still see the record being written cut short, because the kernel
// makes a file's growth visible page by page, so such reads must stay rare while reads that
// end exactly after a record are the rule.
void live_output_equals_stored_file(bool encrypted) {
  Server_Process server(server_options(true, encrypted));
  txtest::Temp_Dir data;
  const uint16_t port = txtest::free_port();
  constexpr int kLimit = 3000;
  const std::string live = data.file("live.pcap");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    txtest::Loopback_Udp out;
    const uint16_t other = txtest::free_port();
    while (!done) {
      for (int i = 0; i < 50; i++) out.send(i % 5 == 0 ? other : port, "live");  // every fifth one is filtered out
      usleep(2000);
    }
  });
  std::vector<std::string> seen;
  std::thread watcher([&] {
    while (!done) {
      if (txtest::file_exists(live)) {
        std::string bytes = txtest::read_file(live);
        if (!bytes.empty()) seen.push_back(std::move(bytes));
      }
      usleep(5000);
    }
  });
  std::string output;
  const std::string level = encrypted ? "1" : "0";
  const int code = txtest::run_program(
      {txtest::console_binary(), "--port", std::to_string(server.port()), "--level", level, "capture", "-i", "lo", "-c",
       std::to_string(kLimit), "-f", "udp dst port " + std::to_string(port), "-w", live, "--save", "t17", "c17", "eq"},
      &output);
  done = true;
  flood.join();
  watcher.join();
  ASSERT_EQ(code, 0) << output;
  EXPECT_EQ(output.find("fetched at the end"), std::string::npos) << output;
  EXPECT_EQ(output.find("comes from the file"), std::string::npos) << output;
  EXPECT_TRUE(server.log_contains("LIVE_FEED>>END")) << server.log();
  const std::string stored = server.file("capture_files/t17/c17/t17@eq.quillet");
  ASSERT_TRUE(txtest::file_exists(stored)) << output;
  const std::string final_bytes = txtest::read_file(stored);
  EXPECT_EQ(check_file(stored).records, static_cast<size_t>(kLimit));
  EXPECT_TRUE(txtest::read_file(live) == final_bytes) << "live " << txtest::read_file(live).size() << " bytes, stored "
                                                      << final_bytes.size();
  const std::vector<size_t> ends = record_ends(final_bytes);
  size_t mid_record = 0;
  for (const std::string& bytes : seen) {
    ASSERT_TRUE(final_bytes.compare(0, bytes.size(), bytes) == 0)
        << "a read of " << bytes.size() << " bytes during the capture is not a beginning of the final file";
    if (!std::binary_search(ends.begin(), ends.end(), bytes.size())) mid_record++;
  }
  std::printf("%zu reads during the capture, %zu of them inside a record being written\n", seen.size(), mid_record);
  ASSERT_GT(seen.size(), 0u);
  EXPECT_LT(mid_record * 4, seen.size()) << "most reads during the capture must end exactly after a record";
}

TEST(ConsoleLive17, LiveOutputEqualsTheStoredFile) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  live_output_equals_stored_file(false);
}

TEST(ConsoleLive17, LiveOutputOnAnEncryptedConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  live_output_equals_stored_file(true);
}

// A server that does not offer live captures closes the connection on the request, as any
// server without them does: the console says so and fetches the capture at the end.
TEST(ConsoleLive17, ServerWithoutLiveCapturesMakesTheConsoleFetchAtTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process server(server_options(false));
  txtest::Temp_Dir data;
  const uint16_t port = txtest::free_port();
  std::string output;
  txtest::Loopback_Udp_Stream sender({port}, "live");
  const int code = txtest::run_program({txtest::console_binary(), "--port", std::to_string(server.port()), "--level",
                                        "0", "capture", "-i", "lo", "-c", "10", "-f",
                                        "udp dst port " + std::to_string(port), "-w", data.file("f.pcap")},
                                       &output);
  ASSERT_EQ(code, 0) << output;
  EXPECT_NE(output.find("the server offers no live capture: the capture is written when it ends"), std::string::npos)
      << output;
  const File_Check c = check_file(data.file("f.pcap"));
  EXPECT_EQ(c.records, 10u);
  EXPECT_TRUE(c.whole);
  EXPECT_TRUE(server.log_contains("Unexpected initial command (>>AGENT_STATUS_LIVE)")) << server.log();
}

}  // namespace
}  // namespace live17

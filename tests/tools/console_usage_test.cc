// console_usage_test.cc -- tx_console as a packet-tool user drives it, the real console
// against the real server: what it says after operations the server does not answer
// (release, delete, stop, mark, a saved capture's name), mistakes on the command line named
// with their fix, filters as trailing words, units, quiet mode, the statistics line on a
// terminal, and the messages for a missing interface, a bad filter and a silent listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;

struct Console_Run {
  int code = -1;
  std::string output;  // standard output and standard error together
  bool has(const std::string& part) const { return output.find(part) != std::string::npos; }
};

Console_Run console(uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{txtest::console_binary(), "--port", std::to_string(port), "--level", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  Console_Run r;
  r.code = txtest::run_program(argv, &r.output, {{"TZ", "UTC"}});
  return r;
}

Server_Process::Options plain_server(const std::string& replay = "") {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  if (!replay.empty()) o.settings["TestAgentFromFile"] = replay;
  return o;
}

// Sixty UDP frames five seconds apart from the sample start (2010-01-01T00:00:00Z on).
void write_replay(const std::string& path) {
  std::vector<txtest::Packet> packets;
  for (uint32_t i = 0; i < 60; i++)
    packets.push_back(txtest::whole(
        txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                               txtest::ipv4_packet({.protocol = txtest::kProtocolUdp},
                                                   txtest::udp_datagram(1000, 2000, txtest::pattern(200)))),
        txtest::kSampleFirstSecond + i * 5, i));
  txtest::write_pcap_file(path, {}, packets);
}

// The UDP destination ports and captured lengths of a capture file.
struct Capture_Contents {
  std::multiset<uint16_t> ports;
  std::set<uint32_t> captured_lengths;
};

Capture_Contents read_capture(const std::string& path) {
  Capture_Contents c;
  pcap_reader reader;
  if (!reader.open(path)) return c;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record) {
    c.captured_lengths.insert(record.header.captured_length);
    // Ethernet (14) + IPv4 without options (20): the UDP destination port at 36.
    if (record.bytes.size() >= 38) c.ports.insert(static_cast<uint16_t>(record.bytes[36] << 8 | record.bytes[37]));
  }
  return c;
}

// Mistakes on the command line: exit 2 and a message that names the word and the fix. None
// of them reaches a server (nobody listens on the port).
TEST(Console_Usage, MistakesNameTheWordAndTheFix) {
  const uint16_t nobody = txtest::free_port();
  txtest::Temp_Dir data;
  const std::string out = data.file("never.pcap");
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> words;
  } cases[] = {
      {{"captur"}, 2, {"unknown subcommand \"captur\"", "did you mean \"capture\"?"}},
      {{"ccap", "lis"}, 2, {"unknown subcommand \"lis\" for tx_console ccap", "did you mean \"list\"?"}},
      {{"capture", "--fliter", "udp", "-w", out}, 2, {"unknown option \"--fliter\"", "did you mean --filter?"}},
      {{"ccap", "list", "--jsno"}, 2, {"did you mean --json?"}},
      {{"capture", "-d", "1x", "-w", out}, 2, {"\"1x\" is not a length of time", "30s, 5m, 1h"}},
      {{"capture", "-d", "0", "-w", out}, 2, {"it must be above 0"}},
      {{"--timeout", "soon", "info"}, 2, {"\"soon\" is not a length of time"}},
      {{"ccap", "start", "--task", "t", "--console", "c", "--buffer-mb", "lots"}, 2, {"\"lots\" is not a size", "10M, 1.5G"}},
      {{"capture", "-w", out, "-f", "udp", "tcp"}, 2, {"two capture filters: -f \"udp\" and the words \"tcp\""}},
      {{"ccap", "mark", "--task", "t", "--console", "c", "--id", "4294967296", "--from", "-1m"}, 2, {"--id"}},
      {{"ccap", "mark", "--task", "t", "--console", "c", "--id", "1", "--from", "yesterday"}, 2,
       {"--from \"yesterday\" is not a time before now", "2026-12-13T02:57:30Z"}},
      {{"ccap", "mark", "--task", "t", "--console", "c", "--id", "1", "--from", "2999-01-01T00:00:00Z"}, 2,
       {"is not a time before now"}},
      {{"probe", "--", "-help"}, 0, {"-target HOST:PORT", "-count N"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Console_Run r = console(nobody, c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    for (const auto& w : c.words) EXPECT_TRUE(r.has(w)) << r.output;
    if (c.code != 0) EXPECT_LT(r.output.size(), 600u) << r.output;  // a message, not a help page or a 300-digit number
    EXPECT_FALSE(txtest::file_exists(out));
  }
}

// Sizes take units (powers of 1024) and a plain number keeps the option's own unit.
TEST(Console_Usage, SizesTakeUnits) {
  Server_Process server(plain_server());
  for (const auto& [given, megabytes] : {std::pair{"1.5G", 1536}, std::pair{"512k", 1}, std::pair{"300", 300}}) {
    SCOPED_TRACE(given);
    Console_Run r = console(server.port(), {"config", "set", "--min-free-mb", given});
    ASSERT_EQ(r.code, 0) << r.output;
    r = console(server.port(), {"--json", "config", "get"});
    EXPECT_TRUE(r.has("\"min_free_disk_space_mb\": " + std::to_string(megabytes) + "}")) << r.output;
  }
}

// The operations the server does not answer (or answers OK whatever happened) report what
// the server's lists show afterwards, with an exit code to match.
TEST(Console_Usage, ContinuousCaptureAnswersTellTheTruth) {
  txtest::Temp_Dir data;
  write_replay(data.file("in.pcap"));
  Server_Process server(plain_server(data.file("in.pcap")));
  const uint16_t port = server.port();
  const std::vector<std::string> web = {"--task", "web", "--console", "edge1"};
  auto run = [&](std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    args.insert(args.end(), more.begin(), more.end());
    return console(port, args);
  };
  auto with_web = [&](std::vector<std::string> head, const std::vector<std::string>& tail = {}) {
    head.insert(head.end(), web.begin(), web.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return console(port, head);
  };
  ASSERT_EQ(with_web({"ccap", "start"}).code, 0);

  const struct {
    const char* what;
    std::vector<std::string> head, tail;
    int code;
    const char* message;
  } steps[] = {
      {"release of a region never marked", {"ccap", "release"}, {"--id", "99"}, 4, "no region 99 of web/edge1"},
      {"mark from an ISO time", {"ccap", "mark"}, {"--id", "7", "--from", "2010-01-01T00:00:00Z"}, 0,
       "marked region 7 of web/edge1 from 2010-01-01T00:00:00"},
      {"the same id again", {"ccap", "mark"}, {"--id", "7", "--from", "-1m"}, 4,
       "region 7 of web/edge1 is already marked (from 2010-01-01T00:00:00"},
      {"release", {"ccap", "release"}, {"--id", "7"}, 0, "released region 7 of web/edge1"},
      {"release again", {"ccap", "release"}, {"--id", "7"}, 0, "region 7 of web/edge1 was already released"},
      {"stop", {"ccap", "stop"}, {}, 0, "web/edge1: stopped ("},
      {"stop again", {"ccap", "stop"}, {}, 0, "web/edge1: was already stopped"},
      {"mark a stopped capture", {"ccap", "mark"}, {"--id", "8", "--from", "-1m"}, 4,
       "web/edge1 is stopped: only a running capture takes new regions"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Console_Run r = with_web(s.head, s.tail);
    EXPECT_EQ(r.code, s.code) << r.output;
    EXPECT_TRUE(r.has(s.message)) << r.output;
  }
  // One region 7 in the records, released.
  Console_Run locks = with_web({"--json", "ccap", "locks"});
  EXPECT_EQ(locks.output.find("\"id\": 7"), locks.output.rfind("\"id\": 7")) << locks.output;
  EXPECT_TRUE(locks.has("\"released\": true")) << locks.output;

  // A capture that never existed is not "deleted"; in one request with a real one, each is
  // reported for itself.
  Console_Run r = run({"ccap", "delete", "--task", "bad", "--console", "if"});
  EXPECT_EQ(r.code, 4) << r.output;
  EXPECT_TRUE(r.has("bad/if: no such continuous capture")) << r.output;
  EXPECT_FALSE(r.has("deleted")) << r.output;
  r = run({"ccap", "delete", "--task", "bad", "--console", "if"}, web);
  EXPECT_EQ(r.code, 4) << r.output;
  EXPECT_TRUE(r.has("bad/if: no such continuous capture")) << r.output;
  EXPECT_TRUE(r.has("web/edge1: deleted")) << r.output;
  EXPECT_FALSE(txtest::file_exists(server.file("rolling_buffer/web/edge1")));
}

// A capture saved into the catalogue is reported under the name the catalogue gave it.
TEST(Console_Usage, SavedCaptureIsNamedAsStored) {
  txtest::Temp_Dir data;
  write_replay(data.file("in.pcap"));
  Server_Process server(plain_server(data.file("in.pcap")));
  const std::vector<std::string> save = {"capture", "-d", "500ms", "--save", "lab", "bench", "first"};
  Console_Run r = console(server.port(), save);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("stored as lab@first.quillet under lab/bench\n")) << r.output;
  r = console(server.port(), save);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("stored as lab@first_0.quillet under lab/bench (lab@first.quillet was taken)")) << r.output;
  r = console(server.port(), {"files", "list"});
  EXPECT_TRUE(r.has("lab@first_0.quillet")) << r.output;
}

// A live capture on loopback as a packet-tool user writes it: the filter as the last words,
// a duration with a unit, a snap length, quiet mode; then the statistics on a terminal, and
// the messages for an interface the server lacks and a filter the library refuses.
TEST(Console_Usage, LiveCaptureWithPacketToolHabits) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process server(plain_server());
  const uint16_t wanted = txtest::free_port(), other = txtest::free_port();
  txtest::Loopback_Udp_Stream sender({wanted, other}, "a longer datagram than any header cut");
  txtest::Temp_Dir data;

  Console_Run r = console(server.port(), {"-q", "capture", "-i", "lo", "-c", "5", "-d", "20s", "-s", "40", "-w",
                                          data.file("words.pcap"), "udp", "dst", "port", std::to_string(wanted)});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");  // quiet: no statistics, no notes
  Capture_Contents c = read_capture(data.file("words.pcap"));
  EXPECT_EQ(c.ports.size(), 5u);
  EXPECT_EQ(c.ports.count(wanted), 5u);
  EXPECT_EQ(c.captured_lengths, std::set<uint32_t>{40});  // -s 40 cuts before the 42-byte header cut

  // On a terminal the statistics line is rewritten in place: one line feed for all of them.
  std::string screen;
  const std::string command = txtest::console_binary() + " --port " + std::to_string(server.port()) +
                              " --level 0 capture -i lo -d 2.5s -w " + data.file("tty.pcap") + " udp port " +
                              std::to_string(other);
  ASSERT_EQ(txtest::run_program({"/usr/bin/script", "-qec", command, "/dev/null"}, &screen), 0) << screen;
  const size_t from = screen.find("Ctrl+C stops"), last = screen.rfind(" dropped");
  ASSERT_TRUE(from != std::string::npos && last != std::string::npos && from < last) << screen;
  const size_t to = screen.find('\n', last) + 1;
  const std::string stats = screen.substr(from, to - from);
  size_t shown = 0;
  for (size_t at = 0; (at = stats.find("packets captured", at)) != std::string::npos; at++) shown++;
  EXPECT_GE(shown, 2u) << stats;
  EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 2) << stats;  // the note's and the last statistics'

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> words;
  } refusals[] = {
      {{"capture", "-i", "nosuch0", "-c", "1", "-w", data.file("x.pcap")},
       {"the server has no interface \"nosuch0\"", "\"tx_console interfaces\" lists"}},
      {{"capture", "-i", "lo", "-c", "1", "-w", data.file("x.pcap"), "udp", "prot", "5"},
       {"the capture filter \"udp prot 5\" is not valid: ", "syntax error"}},
  };
  for (const auto& f : refusals) {
    r = console(server.port(), f.args);
    EXPECT_EQ(r.code, 4) << r.output;
    for (const auto& w : f.words) EXPECT_TRUE(r.has(w)) << r.output;
    EXPECT_FALSE(r.has(">>")) << r.output;  // no protocol prefixes
    EXPECT_FALSE(txtest::file_exists(data.file("x.pcap")));
  }
}

// A listener that takes the connection and never answers: the time-out, not a closed
// connection.
TEST(Console_Usage, SilentListenerIsATimeOut) {
  txtest::Idle_Listener listener(4);
  ASSERT_TRUE(listener.ok());
  Console_Run r = console(listener.port(), {"--timeout", "1s", "info"});
  EXPECT_EQ(r.code, 3) << r.output;
  EXPECT_TRUE(r.has("no answer from 127.0.0.1:" + std::to_string(listener.port()) + " within 1 s")) << r.output;
  EXPECT_FALSE(r.has("closed the connection")) << r.output;
}

}  // namespace

// console_test.cc -- tx_console end to end: the real console binary against the real server
// and agent: a live capture on the loopback interface piped into tshark, a stored capture
// fetched and deleted through the catalogue, a continuous capture from start to stop, the
// information commands, and the exit code and message of every kind of refusal.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "tests/support/certificates.h"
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

// Builds the command line as the binary, then --port with the server's port, then the global
// options, then the command words. So console(server, {"info"}) runs "tx_console --port P --level
// 0 info". Output is read until the program ends, and the exit code replaces the -1 default.
Console_Run console(const Server_Process& server, std::vector<std::string> args, const std::vector<std::string>& globals = {"--level", "0"}) {
  std::vector<std::string> argv{txtest::console_binary(), "--port", std::to_string(server.port())};
  argv.insert(argv.end(), globals.begin(), globals.end());
  argv.insert(argv.end(), args.begin(), args.end());
  Console_Run r;
  r.code = txtest::run_program(argv, &r.output);
  return r;
}

// Server options for most tests: verbose logging plus -deny_secure, under which the tests connect
// at encryption level 0. A non-empty replay path becomes the TestAgentFromFile setting. An empty
// path leaves that setting out altogether.
Server_Process::Options plain_server(const std::string& replay = "") {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  if (!replay.empty()) o.settings["TestAgentFromFile"] = replay;
  return o;
}

// Reads records until next() reports anything other than a record, whether end of file or an
// error. A file that cannot be opened counts as zero packets, so a missing output fails the
// comparison instead of aborting the test.
size_t packets_in(const std::string& path) {
  pcap_reader reader;
  if (!reader.open(path)) return 0;
  pcap_record record;
  size_t n = 0;
  while (reader.next(&record) == pcap_read_status::record) n++;
  return n;
}

TEST(Console, LiveCaptureOnLoopbackPipedIntoTshark) {
  // Capturing on the loopback interface needs root, so other users skip this test instead of
  // failing it.
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  Server_Process server(plain_server());
  // The capture filter names this freshly chosen port, so other loopback traffic cannot reach the
  // packet count.
  const uint16_t port = txtest::free_port();
  txtest::Loopback_Udp_Stream sender({port}, "probe");
  // The console's exit status and the packets tshark read from the pipe.
  std::string command = "set -o pipefail; " + txtest::console_binary() + " --port " + std::to_string(server.port()) +
                        " --level 0 capture -i lo -c 20 -f 'udp dst port " + std::to_string(port) +
                        "' -w - | /usr/bin/tshark -r - -T fields -e udp.dstport 2>/dev/null";
  // The command runs through bash because pipefail is a bash option. With pipefail, a failing
  // console makes the whole pipeline fail even when tshark exits cleanly. The outer double quotes
  // keep the single quotes around the filter intact. tshark's standard error is dropped, so only
  // its field lines are read.
  FILE* pipe = popen(("bash -c \"" + command + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string lines;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) lines += buffer;
  // pclose returns a wait status, which must be checked with WIFEXITED before WEXITSTATUS means
  // anything.
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string one = std::to_string(port) + "\n";
  size_t count = 0;
  // Counts non-overlapping occurrences of the port followed by a newline, resuming the search just
  // past each match.
  for (size_t at = 0; (at = lines.find(one, at)) != std::string::npos; at += one.size()) count++;
  EXPECT_EQ(count, 20u) << lines;
  // The size check rules out any extra lines. With port 40000, each line "40000\n" is 6 bytes, so
  // exactly 120 bytes are allowed.
  EXPECT_EQ(lines.size(), 20 * one.size()) << lines;
}

TEST(Console, StoredCaptureListedFetchedAndDeleted) {
  txtest::Temp_Dir data;
  const std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, packets);
  // The server's agent replays in.pcap, so the capture below sees exactly the generated packets.
  Server_Process server(plain_server(input));

  Console_Run r = console(server, {"capture", "-d", "1", "-w", data.file("direct.pcap"), "--save", "lab", "bench", "first"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(packets_in(data.file("direct.pcap")), packets.size());
  EXPECT_TRUE(r.has(std::to_string(packets.size()) + " packets captured")) << r.output;

  r = console(server, {"--json", "files", "list", "--task", "lab"});
  ASSERT_EQ(r.code, 0) << r.output;
  // The size value is left open because only the identifying fields are fixed.
  EXPECT_TRUE(r.has("{\"task\": \"lab\", \"console\": \"bench\", \"name\": \"lab@first.quillet\", \"size\": ")) << r.output;

  r = console(server, {"files", "get", "--task", "lab", "--console", "bench", "lab@first.quillet", "-w", data.file("got.pcap")});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(txtest::read_file(data.file("got.pcap")), txtest::read_file(data.file("direct.pcap")));
  // run_program does not give the console a terminal, so the progress bar must stay off.
  EXPECT_FALSE(r.has("100%")) << "no progress bar when standard error is not a terminal: " << r.output;

  // On a terminal (a pseudo-terminal from script(1)) the same fetch draws its progress bar.
  std::string on_terminal;
  std::string fetch = txtest::console_binary() + " --port " + std::to_string(server.port()) +
                      " --level 0 files get --task lab --console bench lab@first.quillet -w " + data.file("tty.pcap");
  // script -q suppresses its own messages, -e returns the child's exit code and -c runs the fetch.
  // The typescript goes to /dev/null, so only the terminal output is captured.
  ASSERT_EQ(txtest::run_program({"/usr/bin/script", "-qec", fetch, "/dev/null"}, &on_terminal), 0) << on_terminal;
  EXPECT_NE(on_terminal.find("] 100% "), std::string::npos) << on_terminal;
  // A carriage return shows the bar being redrawn in place instead of printed line after line.
  EXPECT_NE(on_terminal.find('\r'), std::string::npos) << on_terminal;
  EXPECT_EQ(txtest::read_file(data.file("tty.pcap")), txtest::read_file(data.file("direct.pcap")));

  // A file that is not there: refused, and no output file is left behind.
  r = console(server, {"files", "get", "--task", "lab", "--console", "bench", "none.quillet", "-w", data.file("none.pcap")});
  // Exit code 4 is used for refusals reported by the server, as in the refusal table below. The
  // message names the file as task/console/name.
  EXPECT_EQ(r.code, 4) << r.output;
  EXPECT_TRUE(r.has("no stored file lab/bench/none.quillet")) << r.output;
  EXPECT_FALSE(txtest::file_exists(data.file("none.pcap")));

  r = console(server, {"files", "delete", "--task", "lab", "--console", "bench", "lab@first.quillet"});
  EXPECT_EQ(r.code, 0) << r.output;
  r = console(server, {"files", "list"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(r.has("lab@first.quillet")) << r.output;
  // Deletion must also remove the file from the server's capture_files/task/console directory.
  EXPECT_FALSE(txtest::file_exists(server.file("capture_files/lab/bench/lab@first.quillet")));
}

TEST(Console, ContinuousCaptureStartedListedMarkedStopped) {
  txtest::Temp_Dir data;
  std::vector<txtest::Packet> packets;
  // Sixty identical UDP frames from port 1000 to port 2000, each with a 200-byte pattern payload.
  // The time argument steps by 5 from kSampleFirstSecond.
  for (uint32_t i = 0; i < 60; i++)
    packets.push_back(txtest::whole(
        txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                               txtest::ipv4_packet({.protocol = txtest::kProtocolUdp},
                                                   txtest::udp_datagram(1000, 2000, txtest::pattern(200)))),
        txtest::kSampleFirstSecond + i * 5, i));
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, packets);
  Server_Process server(plain_server(input));

  // The console is given as edge-1, but the server reports edge_1, and every later command uses
  // the underscore form.
  Console_Run r = console(server, {"ccap", "start", "--task", "web", "--console", "edge-1", "--info", "lab link"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("continuous capture web/edge_1 started")) << r.output;
  r = console(server, {"ccap", "list"});
  // The list output separates task, console and state with three spaces.
  EXPECT_TRUE(r.has("web   edge_1   running")) << r.output;
  r = console(server, {"--json", "ccap", "info", "--task", "web", "--console", "edge_1"});
  EXPECT_TRUE(r.has("\"state\": \"running\", \"info\": \"lab link\"")) << r.output;

  // A region from the replay's first packet until now.
  r = console(server, {"ccap", "mark", "--task", "web", "--console", "edge_1", "--id", "5", "--from",
                       std::to_string(txtest::kSampleFirstSecond)});
  ASSERT_EQ(r.code, 0) << r.output;
  r = console(server, {"--json", "ccap", "locks", "--task", "web", "--console", "edge_1"});
  // The server moves the region by the clock skew between the hosts: none to speak of here.
  size_t at = r.output.find("{\"id\": 5, \"start\": ");
  ASSERT_NE(at, std::string::npos) << r.output;
  // Nineteen is the length of the matched prefix {"id": 5, "start": including its trailing space.
  // stod then reads the number and stops at the comma. One second of difference is tolerated.
  EXPECT_NEAR(std::stod(r.output.substr(at + 19)), double(txtest::kSampleFirstSecond), 1.0) << r.output;

  r = console(server, {"ccap", "stop", "--task", "web", "--console", "edge_1"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("web/edge_1: stopped")) << r.output;
  r = console(server, {"ccap", "list"});
  EXPECT_TRUE(r.has("web   edge_1   stopped")) << r.output;
  // Stopping removes the ccap_command file but keeps the directory, which only the delete below
  // removes.
  EXPECT_FALSE(txtest::file_exists(server.file("rolling_buffer/web/edge_1/ccap_command")));

  r = console(server, {"ccap", "delete", "--task", "web", "--console", "edge_1"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(txtest::file_exists(server.file("rolling_buffer/web/edge_1")));
}

TEST(Console, PathProbeAndDataSourceAgentThroughTheServer) {
  txtest::Temp_Dir data;
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, txtest::sample_packets_on(txtest::kLinkEthernet));
  Server_Process::Options o = plain_server(input);
  // A data-source agent of this server's own, whatever other servers run meanwhile.
  o.args.insert(o.args.end(), {"-dsa_host_port", std::to_string(txtest::free_port())});
  Server_Process server(o);

  // A listener that takes the probe's connections (the backlog completes them).
  txtest::Idle_Listener listener(16);
  ASSERT_TRUE(listener.ok());
  std::string target = listener.address();

  // Everything after "--" goes to the probe as its own options: two probes, with -interval 10.
  Console_Run r = console(server, {"probe", "-w", data.file("probe.txt"), "--", "-target", target, "-count", "2",
                                   "-interval", "10"});
  listener.close();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("summary target=" + target + " sent=2 received=2 lost=0")) << r.output;
  std::string file = txtest::read_file(data.file("probe.txt"));
  EXPECT_NE(file.find("seq=2 target=" + target), std::string::npos) << file;
  // A target without a port is refused with exit code 4, and the probe's own complaint is passed
  // through in the output.
  r = console(server, {"probe", "--", "-target", "no-port"});
  EXPECT_EQ(r.code, 4) << r.output;
  EXPECT_TRUE(r.has("the probe failed: -target needs HOST:PORT")) << r.output;

  // Data-source agent data collected alongside a capture, fetched with it (the agent samples
  // once a second, so the capture lasts a few).
  r = console(server, {"capture", "-d", "3", "-w", data.file("c.pcap"), "--dsa-file", data.file("c.da")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(txtest::read_file(data.file("c.da")).empty()) << r.output;
}

TEST(Console, InformationCommands) {
  Server_Process::Options o = plain_server();
  // Each line holds a name and a description separated by a tab. The quotes in Lab "B" check that
  // the JSON output escapes them as \".
  o.files["interface_list"] = "eth9\tUplink port\neth10\tLab \"B\"\n";
  Server_Process server(o);

  Console_Run r = console(server, {"--json", "info"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.has("\"address\": \"127.0.0.1\"")) << r.output;
  // Encryption level 0 matches the level that plain_server's options let the console use.
  EXPECT_TRUE(r.has("\"version\": \"No Payload Capture, Version 3.9 (Build 452)\", \"protocol_version\": 17, "
                    "\"encryption_level\": 0")) << r.output;

  r = console(server, {"--json", "time"});
  ASSERT_EQ(r.code, 0) << r.output;
  double skew = 99;
  size_t at = r.output.find("\"skew_seconds\": ");
  ASSERT_NE(at, std::string::npos) << r.output;
  // Sixteen is the length of the matched key "skew_seconds": including its trailing space. The
  // starting value of 99 would fail the check if it were never replaced.
  skew = std::stod(r.output.substr(at + 16));
  EXPECT_LT(std::abs(skew), 1.0) << r.output;  // same host, same clock

  r = console(server, {"--json", "interfaces"});
  // Exact equality covers the order of the file's lines, the escaping and the trailing newline.
  EXPECT_EQ(r.output, "[{\"name\": \"eth9\", \"description\": \"Uplink port\"}, "
                      "{\"name\": \"eth10\", \"description\": \"Lab \\\"B\\\"\"}]\n");

  r = console(server, {"config", "set", "--max-files", "7"});
  EXPECT_EQ(r.code, 0) << r.output;
  r = console(server, {"--json", "config", "get"});
  // Only the file limit was set, so the free-space value stays at 25.
  EXPECT_EQ(r.output, "{\"max_files_per_task_console\": 7, \"min_free_disk_space_mb\": 25}\n");
  // The agent's file uses its own key names, in a fixed order, with no final newline.
  EXPECT_EQ(txtest::read_file(server.file("agent_config")),
            "max_num_files_per_task_per_console : 7\nmin_free_disk_space : 25");
}

TEST(Console, RefusalsGiveTheirExitCodeAndReason) {
  REQUIRE_CERTIFICATES();
  const auto& certs = txtest::certificates();
  txtest::Temp_Dir data;
  txtest::write_file(data.file("signed.pem"), certs.signed_chain);
  txtest::write_file(data.file("self.pem"), certs.self_signed_chain);

  // Each case describes a fresh server and one console run. It expects an exact exit code and a
  // substring of the combined output.
  struct Case {
    const char* what;
    Server_Process::Options server;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  Server_Process::Options auth = plain_server();
  auth.files["capture_auth"] = "127.0.0.1 alice\n";
  Server_Process::Options encrypted;  // encrypted only, no "ca.pem": level 1
  encrypted.args = {"-verbose_log"};
  // Adding ca.pem to the encrypted server is what lets level 2 with the signed chain succeed,
  // while the self-signed chain is refused.
  Server_Process::Options certificates = encrypted;
  certificates.files["ca.pem"] = certs.ca;
  // Across the table, exit code 2 marks command lines rejected before connecting: no -w, unpaired
  // --task/--console, or level 3. Code 4 marks refusals from the server, and 0 marks success.
  const std::vector<Case> cases = {
      {"authentication", auth, {"--level", "0", "--user", "bob", "info"}, 4, ">>AUTH_FAIL"},
      {"authenticated", auth, {"--level", "0", "--user", "alice", "info"}, 0, "encryption level  0"},
      {"level too low", encrypted, {"--level", "0", "info"}, 4,
       "it takes encryption level 1 (encrypted) or higher, and this console offered level 0: use --level auto or --level 1"},
      {"level too high", encrypted, {"--level", "2", "--cert", data.file("signed.pem"), "info"}, 4,
       "it takes encryption level 1 (encrypted) at most, and this console offered level 2: use --level auto or --level 1"},
      {"level offered", encrypted, {"info"}, 0, "encryption level  1"},
      {"right away", encrypted, {"--right-away", "info"}, 0, "encryption level  1"},
      {"certificate", certificates, {"--level", "2", "--cert", data.file("signed.pem"), "info"}, 0, "encryption level  2"},
      {"bad certificate", certificates, {"--level", "2", "--cert", data.file("self.pem"), "info"}, 4, ">>ENCRYPTERR self"},
      {"version", plain_server(), {"--level", "0", "--protocol-version", "16", "info"}, 4, "protocol version 16"},
      {"no capture to mark", plain_server(), {"--level", "0", "ccap", "mark", "--task", "t", "--console", "c", "--id", "1", "--from", "-1m"}, 4,
       "t/c: no such continuous capture"},
      {"no output", plain_server(), {"--level", "0", "capture", "-c", "1"}, 2, "-w FILE"},
      {"unpaired names", plain_server(), {"--level", "0", "ccap", "stop", "--task", "a", "--task", "b", "--console", "c"},
       2, "one --console for every --task"},
      {"bad option", plain_server(), {"--level", "3", "info"}, 2, "--level"},
  };
  for (const Case& c : cases) {
    // A new server is started for each case because the options differ, and it goes away at the
    // end of each pass.
    Server_Process server(c.server);
    // The default global options are not added here, so each case controls its own --level. The
    // "level offered" and "right away" cases pass none at all.
    std::vector<std::string> argv{txtest::console_binary(), "--port", std::to_string(server.port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Console_Run r;
    r.code = txtest::run_program(argv, &r.output);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.output;
    EXPECT_TRUE(r.has(c.message)) << c.what << ": " << r.output;
  }

  // Nobody listening.
  Console_Run r;
  // A port that is free has no server behind it, so the connection fails and the console exits
  // with code 3.
  r.code = txtest::run_program({txtest::console_binary(), "--port", std::to_string(txtest::free_port()), "info"}, &r.output);
  EXPECT_EQ(r.code, 3) << r.output;
  EXPECT_TRUE(r.has("tx_console: cannot connect to 127.0.0.1:")) << r.output;
}

}  // namespace

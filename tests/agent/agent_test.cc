// agent_test.cc -- the real tx_capture driven by a test that plays the server: the
// configuration dialogue, replays of generated capture files stored cut to headers, the packet
// limit, statistics and preview answers, start-up failures, the link going away, termination
// signals and the command line's exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <map>
#include <sstream>

#include "common/capture/capture_device.h"
#include "tests/agent/agent_harness.h"

namespace {

using txtest::Agent_Run;
using txtest::Packet;
using txtest::Temp_Dir;

// Maps each sample's name to the captured length it should have once cut to headers.
const std::map<std::string, uint32_t>& kCutLength = txtest::sample_cut_lengths();

// Writes the samples captured on link to path; returns them in file order.
std::vector<txtest::Sample> write_samples(const std::string& path, const txtest::Link_Type& link) {
  // Samples are kept in the order sample_packets() yields them, so index i here matches record i
  // of the written file.
  std::vector<txtest::Sample> samples;
  std::vector<Packet> packets;
  for (const txtest::Sample& s : txtest::sample_packets()) {
    if (s.link.dlt != link.dlt) continue;
    samples.push_back(s);
    packets.push_back(s.packet);
  }
  txtest::Pcap_File_Options options;
  // The file's link type comes from file_type, which the Link_Type keeps apart from the dlt used
  // for matching samples.
  options.link_type = link.file_type;
  txtest::write_pcap_file(path, options, packets);
  return samples;
}

// Dialogue of a replay: the device is named, so no interface lookup takes place.
std::vector<std::string> replay_dialogue(std::vector<std::string> more = {}) {
  // Extra lines go between the device line and ">>CONFIG_END".
  std::vector<std::string> d{">>DEVICE lo"};
  d.insert(d.end(), more.begin(), more.end());
  d.push_back(">>CONFIG_END");
  return d;
}

// Packets of the capture file at path that the capture library's own filter accepts.
size_t count_matching(const std::string& path, const std::string& filter) {
  // Gives an independent count to compare with the agent. A file that won't open or a filter that
  // won't compile both yield 0.
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) return 0;
  bpf_program program{};
  size_t n = 0;
  // The filter is compiled with optimisation on and a netmask of 0.
  if (pcap_compile(p, &program, filter.c_str(), 1, 0) == 0) {
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    while (pcap_next_ex(p, &h, &d) == 1) n += pcap_offline_filter(&program, h, d) != 0 ? 1 : 0;
    pcap_freecode(&program);
  }
  pcap_close(p);
  return n;
}

// For example, stats_line(5, 5, 0) is "5 packets processed, 5 packets accepted, 5 packets dropped"
// with the last count 0.
std::string stats_line(uint32_t processed, uint32_t accepted, uint32_t dropped) {
  return std::to_string(processed) + " packets processed, " + std::to_string(accepted) +
         " packets accepted, " + std::to_string(dropped) + " packets dropped";
}

class Agent_Replay : public testing::Test {
 protected:
  // This also fills samples_ as a side effect, so it must be called before samples_ is read.
  std::string ethernet_file() {
    const std::string path = dir_.file("ethernet.pcap");
    samples_ = write_samples(path, txtest::kLinkEthernet);
    return path;
  }
  Temp_Dir dir_;
  std::vector<txtest::Sample> samples_;
};

// ---- Configuration dialogue ----

struct Dialogue_Case {
  const char* name;
  std::vector<std::string> dialogue;
  std::vector<std::string> log_lines;  // each must appear as a whole log line
  // The expected number of records: all the samples, or only those the case's filter accepts.
  size_t stored;                       // packets in the capture file (of the Ethernet samples)
};

TEST_F(Agent_Replay, DialogueRulesAndTheirLogLines) {
  const std::string replay = ethernet_file();
  const std::string filter = "udp or arp";
  // The filter must accept some samples but not all of them, so the stored count shows it was
  // really applied.
  const size_t matching = count_matching(replay, filter);
  ASSERT_GT(matching, 0u);
  ASSERT_LT(matching, samples_.size());
  const Dialogue_Case cases[] = {
      {"named device and defaults",
       {">>DEVICE lo", ">>CONFIG_END"},
       {"promisc = 1", "kernel_size = 0", "user_size = 0", "write_throttle_id = 0", "device = lo",
        "Log size 10240 KB", "Use the default kernel buffer size.",
        "snaplen raised from -1 to 65535"},
       samples_.size()},
      {"every rule, unknown strings ignored",
       {">>PROMISCUOUS_OFF", ">>KERNELSIZE 4096", ">>USERSIZE 77", ">>SNAP_LEN 1514",
        ">>MAXPKCAPTURE", ">>DEVICE lo", ">>DEVICE", ">>NOT_A_COMMAND", ">>Filter", filter,
        ">>CONFIG_END"},
       {"promisc = 0", "kernel_size = 4096", "user_size = 77", "device = lo",
        "Received filter string: " + filter},
       matching},
      {"a kernel buffer past the cap is lowered to it",
       {">>KERNELSIZE 2147483647", ">>DEVICE lo", ">>CONFIG_END"},
       {"Kernel buffer of 2147483647 bytes requested; lowered to 268435456 bytes (setting "
        "KernelBufferMaxMB).",
        "kernel_size = 268435456"},
       samples_.size()},
      {"the later of two strings wins",
       {">>PROMISCUOUS_OFF", ">>PROMISCUOUS_ON", ">>DEVICE eth9", ">>DEVICE lo", ">>USERSIZE 1",
        ">>USERSIZE -5", ">>CONFIG_END"},
       {"promisc = 1", "device = lo", "user_size = -5"},
       samples_.size()},
  };
  for (const Dialogue_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs its own agent. Stopping and completing it first lets the log and capture file
    // be read once they are final.
    Agent_Run agent({c.dialogue, replay, {}, {}});
    ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();
    agent.stop_and_complete();
    for (const std::string& line : c.log_lines) EXPECT_TRUE(agent.log_has_line(line)) << line;
    EXPECT_EQ(txtest::read_capture_file(agent.capture_file()).packets.size(), c.stored);
  }
}

TEST_F(Agent_Replay, ConfigEndAloneChoosesADevice) {
  std::vector<capture_device_entry> devices;
  std::string error;
  ASSERT_TRUE(capture_device_list(&devices, &error)) << error;
  // The expectation is worked out with the same listing and choosing functions the agent uses.
  const std::optional<std::string> expected = capture_device_choose(devices, &error);

  Agent_Run agent({{">>CONFIG_END"}, ethernet_file(), {}, {}});
  // With no suitable device, the agent reports an error and exits with status 0, even though a
  // replay file was given.
  if (!expected) {
    EXPECT_EQ(agent.receive(), ">>AGENTERROR no suitable device found");
    EXPECT_EQ(agent.wait_exit(20), 0);
    return;
  }
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();
  agent.stop_and_complete();
  EXPECT_TRUE(agent.log_has_line("device = "));
  EXPECT_TRUE(agent.log_has_line("performing lookup of devices using pcap_findalldevs()"));
  EXPECT_TRUE(agent.log_has_line("Capture device is " + *expected));
  // The device is looked up, yet the packets still come from the replay file.
  EXPECT_EQ(txtest::read_capture_file(agent.capture_file()).packets.size(), samples_.size());
}

// ---- Replays stored cut to headers ----

TEST_F(Agent_Replay, StoresHeadersOnlyForEachLinkType) {
  for (const txtest::Link_Type& link :
       {txtest::kLinkEthernet, txtest::kLinkRawIpv4, txtest::kLinkIpv4, txtest::kLinkLinuxCooked}) {
    SCOPED_TRACE(link.name);
    const std::string replay = dir_.file(std::string(link.name) + ".pcap");
    const std::vector<txtest::Sample> samples = write_samples(replay, link);
    ASSERT_FALSE(samples.empty());

    Agent_Run agent({replay_dialogue(), replay, {}, {}});
    ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();
    agent.stop_and_complete();

    const txtest::Stored_File stored = txtest::read_capture_file(agent.capture_file());
    ASSERT_EQ(stored.packets.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
      SCOPED_TRACE(samples[i].name);
      const Packet& sent = samples[i].packet;
      const txtest::Stored_Packet& got = stored.packets[i];
      // Every sample needs an entry in the table, because at() would throw otherwise.
      ASSERT_EQ(kCutLength.count(samples[i].name), 1u);
      EXPECT_EQ(got.caplen, kCutLength.at(samples[i].name));
      EXPECT_EQ(got.len, sent.wire_length);
      EXPECT_EQ(static_cast<uint32_t>(got.ts.tv_sec), sent.seconds);
      EXPECT_EQ(static_cast<uint32_t>(got.ts.tv_usec), sent.microseconds);
      // The stored bytes must equal the first caplen bytes that were sent.
      EXPECT_EQ(got.bytes, txtest::Bytes(sent.bytes.begin(), sent.bytes.begin() + got.caplen));
    }
  }
}

// The same capture file as other readers see it.
TEST_F(Agent_Replay, OtherReadersSeeTheCutRecords) {
  if (!txtest::file_exists("/usr/bin/tshark") || !txtest::file_exists("/usr/bin/capinfos")) {
    GTEST_SKIP() << "tshark and capinfos are not installed";
  }
  Agent_Run agent({replay_dialogue(), ethernet_file(), {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING");
  agent.stop_and_complete();

  std::string output;
  ASSERT_EQ(txtest::run_program({"/usr/bin/capinfos", "-c", "-M", agent.capture_file()}, &output),
            0)
      << output;
  EXPECT_NE(output.find("Number of packets:   " + std::to_string(samples_.size())),
            std::string::npos)
      << output;

  ASSERT_EQ(txtest::run_program({"/usr/bin/tshark", "-r", agent.capture_file(), "-T", "fields",
                                 "-e", "frame.cap_len", "-e", "frame.len"},
                                &output),
            0)
      << output;
  std::string expected;
  for (const auto& s : samples_) {
    expected +=
        std::to_string(kCutLength.at(s.name)) + "\t" + std::to_string(s.packet.wire_length) + "\n";
  }
  std::string fields;  // tshark may add warnings (running as root): keep the field lines
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with a digit are kept, which drops any warnings.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) fields += line + "\n";
  }
  EXPECT_EQ(fields, expected);
}

// ---- Packet limit, statistics and previews after the loop ended by itself ----

TEST_F(Agent_Replay, PacketLimitStatsAndPreviewsAfterTheEnd) {
  // ">>MAXPKCAPTURE 5" ends the loop by itself after five packets.
  Agent_Run agent({replay_dialogue({">>MAXPKCAPTURE 5"}), ethernet_file(), {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING");
  // The replay reports the packets read twice and no drops.
  EXPECT_EQ(agent.stats_until(stats_line(5, 5, 0)), stats_line(5, 5, 0));

  // The loop has ended: every request is answered at once, however many come.
  agent.send(">>SEND_PREVIEW_FILES");
  EXPECT_EQ(agent.receive(), "IPC>>PREVIEW_READY");
  // ">>CCAP_MARK" is sent without waiting for an answer. The next preview reply shows the agent
  // still answers after it.
  agent.send(">>CCAP_MARK");
  agent.send(">>SEND_PREVIEW_FILES");
  EXPECT_EQ(agent.receive(), "IPC>>PREVIEW_READY");
  agent.send(">>SEND_PREVIEW_FILES");
  EXPECT_EQ(agent.receive(), "IPC>>PREVIEW_READY");
  EXPECT_EQ(agent.stats_until(stats_line(5, 5, 0)), stats_line(5, 5, 0));
  agent.stop_and_complete();
  EXPECT_NE(agent.log().find("\tCapture loop: 5 packets in "), std::string::npos);

  const txtest::Stored_File stored = txtest::read_capture_file(agent.capture_file());
  ASSERT_EQ(stored.packets.size(), 5u);
  // The five stored records are the first five samples of the file.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(stored.packets[i].len, samples_[i].packet.wire_length);
}

TEST_F(Agent_Replay, ServerGoingAwayEndsTheAgent) {
  Agent_Run agent({replay_dialogue(), ethernet_file(), {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING");
  // Closing the link without ">>STOP" still ends the agent with status 0.
  agent.close_link();
  EXPECT_EQ(agent.wait_exit(20), 0);
  EXPECT_TRUE(agent.log_has_line("check_for_io: unable to receive command -- connection broken."));
  // All the samples are stored, even though the run ended through the closed link.
  EXPECT_EQ(txtest::read_capture_file(agent.capture_file()).packets.size(), samples_.size());
}

TEST_F(Agent_Replay, TerminationSignalCleansUp) {
  Agent_Run agent({replay_dialogue(), ethernet_file(), {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING");
  // SIGTERM, like SIGINT in the live test, leads to cleanup and exit status 0.
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.wait_exit(20), 0);
  EXPECT_TRUE(agent.log_has_line("Performing cleanup.")) << agent.log();
}

// A replayed file whose every record is damaged: more than 1000 read errors in a row reopen
// the source; a stop then ends the run (status 1, as when a stop ends an interface reopen).
TEST_F(Agent_Replay, DamagedReplayIsReopenedUntilStopped) {
  const std::string damaged = dir_.file("damaged.pcap");
  // 1100 records are more than enough to exceed 1000 read errors in a row.
  std::vector<Packet> records(1100);
  for (Packet& p : records) p.wire_length = 60;
  txtest::Bytes bytes = txtest::pcap_file_bytes({}, records);
  // The file header takes 24 bytes, and each record's captured-length field sits 8 bytes into its
  // 16-byte header. A stride of 16 reaches the next header only while the records carry no data
  // bytes.
  for (size_t at = 24 + 8; at < bytes.size(); at += 16) {  // captured length of each record
    bytes[at] = bytes[at + 1] = bytes[at + 2] = 0xFF;
    bytes[at + 3] = 0x7F;
  }
  txtest::write_file(damaged, std::string(bytes.begin(), bytes.end()));

  Agent_Run agent({replay_dialogue({">>MAXPKCAPTURE 0"}), damaged, {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING");
  // The log is polled every 20 ms until the read-error line appears or the deadline passes. This
  // way ">>STOP" arrives while the source is being reopened.
  const double deadline = trpc_time_now() + 20;
  while (agent.log().find("Error reading data from pacp") == std::string::npos &&
         trpc_time_now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  agent.send(">>STOP");
  EXPECT_EQ(agent.wait_exit(20), 1);
  EXPECT_NE(agent.log().find("Packet receive error (pcap_next_ex): "), std::string::npos);
  EXPECT_TRUE(txtest::read_capture_file(agent.capture_file()).packets.empty());
}

// ---- Start-up failures ----

struct Failure_Case {
  const char* name;
  std::vector<std::string> dialogue;
  bool replay;
  // For example, ">>AGENTERROR " requires a report that starts with that text and has more after
  // it.
  std::string report;  // the whole report, or (ending in a blank) how it starts
  std::vector<std::string> args = {};
};

TEST_F(Agent_Replay, StartFailuresAreReported) {
  const std::string replay = ethernet_file();
  const Failure_Case cases[] = {
      // The filter error text already starts with the report's prefix.
      {"bad filter", replay_dialogue({">>Filter", "this is not a filter"}), true,
       ">>AGENTERROR >>AGENTERROR "},
      {"unknown device", {">>DEVICE no_such_device0", ">>CONFIG_END"}, false, ">>AGENTERROR "},
      {"unknown device with the remote prefix",
       {">>DEVICE rpcap://no_such_device0", ">>CONFIG_END"},
       false,
       ">>AGENTERROR "},
  };
  for (const Failure_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent_Run agent({c.dialogue, c.replay ? replay : "", c.args, {}});
    const std::string report = agent.receive();
    if (c.report.ends_with(" ")) {
      EXPECT_TRUE(report.starts_with(c.report)) << report;
      EXPECT_GT(report.size(), c.report.size()) << report;
    } else {
      EXPECT_EQ(report, c.report);
    }
    EXPECT_EQ(agent.wait_exit(20), 0);
    // The same report must also appear as a whole line on the error output.
    EXPECT_NE(agent.error_output().find(report + "\n"), std::string::npos) << agent.error_output();
  }
}

TEST_F(Agent_Replay, MissingReplayFileIsReported) {
  Agent_Run agent({replay_dialogue(), dir_.file("missing.pcap"), {}, {}});
  const std::string report = agent.receive();
  EXPECT_TRUE(report.starts_with(">>AGENTERROR ")) << report;
  EXPECT_NE(report.find("missing.pcap"), std::string::npos) << report;
  EXPECT_EQ(agent.wait_exit(20), 0);
}

// A dialogue cut off by the server ends the agent with status 1.
TEST_F(Agent_Replay, DialogueCutOffEndsTheAgent) {
  // ">>CONFIG_END" is never sent. Closing the link in the middle of the dialogue makes the agent
  // exit with status 1.
  Agent_Run agent({{">>DEVICE lo"}, ethernet_file(), {}, {}});
  agent.close_link();
  EXPECT_EQ(agent.wait_exit(20), 1);
  EXPECT_TRUE(agent.log_has_line("Can't get config prompt")) << agent.log();
}

// ---- Command line ----

TEST(Agent_Command_Line, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // expected in the output
  };
  // An option given without its value makes the agent exit with 255. An empty expected output
  // matches any output, because find("") is 0.
  const Case cases[] = {
      {{"-server_port"}, 255, ""},
      {{"-log", "-capture_file"}, 255, ""},
      {{"-log_size_kb"}, 255, ""},
      {{"-r_buf_path"}, 255, ""},
      {{"-r_buf_max_fsize"}, 255, ""},
      {{"-r_buf_min_bsize"}, 255, ""},
      {{"-windows_write_buffer"}, 255, ""},
      {{"-throttle_id"}, 255, ""},
      {{"-v"}, 0, "TAVEX Capture Agent"},
      {{"-unknown", "-version"}, 0, "TAVEX Capture Agent"},
      {{"-h"}, 0, "Usage"},
      // Nobody listens on port 1: the agent cannot connect back.
      {{"-server_port", "1"},
       1,
       "trpc_capture_server_connect: unable to connect to the parent process."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{txtest::agent_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string output;
    // Pointing the settings variable at a path that doesn't exist keeps any settings file on the
    // host from affecting the results.
    EXPECT_EQ(txtest::run_program(argv, &output, {{"TX_CAPTURE_SETTINGS", "/nonexistent"}}),
              c.status);
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

}  // namespace

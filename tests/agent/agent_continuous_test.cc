// agent_continuous_test.cc -- the real tx_capture in a continuous capture, driven by a test that
// plays the server: generated replays rolled into rolling files by size with the oldest files
// handed over for deletion, the take-over of files an earlier run left open, the open file
// closed for a region mark, a preview request and the stop, and the start-up failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/previews/preview_reader.h"
#include "common/storage/region_lock.h"
#include "tests/agent/agent_harness.h"

namespace {

using txtest::Agent_Run;
using txtest::Packet;
using txtest::Stored_File;
using txtest::Stored_Packet;
using txtest::Temp_Dir;

// Every generated packet claims 1500 bytes on the wire; its capture holds only the headers
// that the header-only cut keeps, 134 bytes: Ethernet, IPv4 and TCP, both with 40 bytes of
// options. A stored record is then 150 bytes.
constexpr uint32_t kWireLength = 1500;
constexpr uint32_t kStoredLength = 134;
constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kMaximumFileSize = 10 * kMegabyte;  // the smallest the agent accepts
// Records of a full rolling file: the next one would take it past the maximum.
constexpr size_t kRecordsPerFile = (kMaximumFileSize - 24) / (16 + kStoredLength);

// The first packet time of the replays; every packet 100 microseconds after the one before.
constexpr uint32_t kFirstSecond = txtest::kSampleFirstSecond;

Packet header_packet(size_t index) {
  txtest::Ipv4_Fields ip;
  ip.protocol = txtest::kProtocolTcp;
  ip.option_bytes = 40;
  ip.source = 0x0A000001 + static_cast<uint32_t>(index % 4);  // four host pairs
  const txtest::Bytes frame = txtest::ethernet_frame(
      txtest::kEtherTypeIpv4, txtest::ipv4_packet(ip, txtest::tcp_segment(1024, 80, 40, {})));
  const uint64_t micros = static_cast<uint64_t>(index) * 100;
  return Packet{frame, kWireLength, kFirstSecond + static_cast<uint32_t>(micros / 1000000),
                static_cast<uint32_t>(micros % 1000000)};
}

std::vector<Packet> header_packets(size_t first, size_t count) {
  std::vector<Packet> packets;
  packets.reserve(count);
  for (size_t i = first; i < first + count; i++) packets.push_back(header_packet(i));
  return packets;
}

std::string time_text(uint32_t seconds, uint32_t microseconds) {
  return std::to_string(seconds) + "." + std::to_string(microseconds);
}
std::string time_text(const timeval& t) {
  return time_text(static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_usec));
}

// The closed name of a rolling file holding packets: "<first>@<last>.<extension>".
std::string span_name(const std::vector<Stored_Packet>& packets, const std::string& extension) {
  return time_text(packets.front().ts) + "@" + time_text(packets.back().ts) + "." + extension;
}

std::vector<std::string> arguments(const std::string& directory) {
  return {"-continuous", "-r_buf_path", directory, "-r_buf_max_fsize", "10", "-r_buf_min_bsize",
          "10"};
}

std::vector<std::string> replay_dialogue() { return {">>DEVICE lo", ">>CONFIG_END"}; }

// The start time at the front of a rolling file name ("<s>.<us>..."), for ordering.
std::pair<unsigned long, unsigned long> name_start(const std::string& name) {
  unsigned long seconds = 0, microseconds = 0;
  std::sscanf(name.c_str(), "%lu.%lu", &seconds, &microseconds);
  return {seconds, microseconds};
}

// Names of the entries of directory with the extension, oldest start first.
std::vector<std::string> names_with(const std::string& directory, const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == "." + extension) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return name_start(a) < name_start(b);
  });
  return names;
}

// The one closed rolling file of directory that is not in *known (added to it); "" (a test
// failure) when there is not exactly one.
std::string new_closed_file(const std::string& directory, std::set<std::string>* known) {
  std::vector<std::string> added;
  for (const std::string& name : names_with(directory, "rbuf")) {
    if (known->insert(name).second) added.push_back(name);
  }
  if (added.size() != 1) {
    ADD_FAILURE() << "new closed files: " << testing::PrintToString(added);
    return "";
  }
  return added.front();
}

// The continuous-capture log of the rolling directory (both files).
std::string cc_log(const std::string& directory) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with("tavex_capture_log")) {
      text += txtest::read_file(entry.path());
    }
  }
  return text;
}

// Checks that the preview at path is a finished preview of this agent (version 2, flags 0x80,
// ten-second buckets, trailer) starting at the first packet, and returns the bytes on the
// wire it counts (0 after a failure).
uint64_t preview_wire_bytes(const std::string& path, const Stored_Packet& first) {
  preview_reader reader;
  if (!reader.open(path)) {
    ADD_FAILURE() << path << ": " << reader.error();
    return 0;
  }
  EXPECT_EQ(reader.version(), 2u) << path;
  EXPECT_EQ(reader.header().flags, 0x80u) << path;
  EXPECT_EQ(reader.bucket_duration(), 10.0) << path;
  EXPECT_NEAR(reader.start_time(), first.ts.tv_sec + first.ts.tv_usec / 1e6, 1e-6) << path;
  EXPECT_TRUE(reader.trailer().has_value()) << path << " is not finished";
  preview_contents contents;
  if (!preview_read_contents(reader, &contents)) {
    ADD_FAILURE() << path << ": " << reader.error();
    return 0;
  }
  uint64_t total = 0;
  for (const auto& bucket : contents.buckets) {
    for (const preview_record& record : bucket) total += record.bytes;
  }
  return total;
}

// Reads the closed rolling file name from directory and checks it whole: its name is the span
// of its records, every record is a header packet cut as the agent stores it, and its preview
// beside it is finished and counts every record. Returns the records.
std::vector<Stored_Packet> check_rolling_file(const std::string& directory,
                                              const std::string& name) {
  SCOPED_TRACE(name);
  const Stored_File file = txtest::read_capture_file(directory + name);
  if (file.packets.empty()) {
    ADD_FAILURE() << "no records";
    return {};
  }
  EXPECT_EQ(name, span_name(file.packets, "rbuf"));
  const size_t cut = std::count_if(file.packets.begin(), file.packets.end(), [](const auto& p) {
    return p.caplen == kStoredLength && p.len == kWireLength;
  });
  EXPECT_EQ(cut, file.packets.size()) << "records not cut to their headers";
  const std::string preview = directory + span_name(file.packets, "pre");
  EXPECT_EQ(preview_wire_bytes(preview, file.packets.front()),
            uint64_t{kWireLength} * file.packets.size());
  return file.packets;
}

// The packets a replay gave, as the agent stores them, in order.
void expect_same_packets(const std::vector<Stored_Packet>& stored,
                         const std::vector<Packet>& replayed) {
  ASSERT_EQ(stored.size(), replayed.size());
  for (size_t i = 0; i < stored.size(); i++) {
    ASSERT_EQ(static_cast<uint32_t>(stored[i].ts.tv_sec), replayed[i].seconds) << i;
    ASSERT_EQ(static_cast<uint32_t>(stored[i].ts.tv_usec), replayed[i].microseconds) << i;
    ASSERT_EQ(stored[i].bytes, replayed[i].bytes) << i;
  }
}

// The delete list as the agent sends it: the paths each followed by a tab.
std::string delete_message(const std::vector<std::string>& paths) {
  std::string message = "IPC>>DELETE_FILES";
  for (const std::string& p : paths) message += p + "\t";
  return message;
}

bool tshark_reads(const std::string& path, size_t records) {
  std::string output;
  if (txtest::run_program({"/usr/bin/tshark", "-r", path, "-T", "fields", "-e", "frame.cap_len"},
                          &output) != 0) {
    ADD_FAILURE() << output;
    return false;
  }
  size_t lines = 0;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) {
    if (line == std::to_string(kStoredLength)) lines++;
  }
  EXPECT_EQ(lines, records) << path;
  return lines == records;
}

class Continuous : public testing::Test {
 protected:
  Continuous() { std::filesystem::create_directory(rolling_); }
  // A closed rolling file of an earlier run, with its preview: size bytes (sparse), from
  // start to start + 1 seconds. Returns its name.
  std::string plant_closed(uint32_t start, uint64_t size) {
    const std::string name = time_text(start, 0) + "@" + time_text(start + 1, 0);
    txtest::write_file(rolling_ + name + ".pre", "old preview");
    txtest::write_file(rolling_ + name + ".rbuf", "");
    std::filesystem::resize_file(rolling_ + name + ".rbuf", size);
    return name;
  }

  Temp_Dir dir_;
  const std::string rolling_ = dir_.file("rolling") + "/";
};

// ---- Rolling by size, and the oldest files handed over for deletion ----

// Three closed files of an earlier run (3, 3 and 6 MB, sparse) and a replay of a little more
// than two full files. A file closes at the first packet after it passed the maximum, so a
// full file holds one record more than fits the maximum. With a budget of 10 MB, the first
// close hands over all three old files (the last leaves just over 10 MB), the second the
// first file of this run (again just over 10 MB would stay without it).
TEST_F(Continuous, RollsBySizeAndHandsOverTheOldestFiles) {
  const std::string old1 = plant_closed(1000, 3 * kMegabyte);
  const std::string old2 = plant_closed(1002, 3 * kMegabyte);
  const std::string old3 = plant_closed(1004, 6 * kMegabyte);
  const size_t full = kRecordsPerFile + 1;
  const std::vector<Packet> packets = header_packets(0, 2 * kRecordsPerFile + 500);
  const std::string replay = dir_.file("replay.pcap");
  txtest::write_pcap_file(replay, {}, packets);
  const std::string first_of_run = time_text(packets[0].seconds, packets[0].microseconds) + "@" +
                                   time_text(packets[full - 1].seconds, packets[full - 1].microseconds);

  Agent_Run agent({replay_dialogue(), replay, arguments(rolling_), {}});
  ASSERT_EQ(agent.receive(), "IPC>>DISCONNECT_CLIENT") << agent.log();
  const std::vector<std::string> expected = {
      delete_message({rolling_ + old1 + ".rbuf", rolling_ + old1 + ".pre",
                      rolling_ + old2 + ".rbuf", rolling_ + old2 + ".pre",
                      rolling_ + old3 + ".rbuf", rolling_ + old3 + ".pre"}),
      "IPC>>FILE_CLOSED",
      delete_message({rolling_ + first_of_run + ".rbuf", rolling_ + first_of_run + ".pre"}),
      "IPC>>FILE_CLOSED",
  };
  for (const std::string& message : expected) {
    ASSERT_EQ(agent.receive(60), message) << cc_log(rolling_);
  }
  agent.stop_and_complete();

  // The server was told, but did not delete: the agent deleted them at its next closes. The
  // last close (at the end) hands nothing over.
  const std::vector<std::string> rolled = names_with(rolling_, "rbuf");
  ASSERT_EQ(rolled.size(), 2u) << testing::PrintToString(rolled);
  EXPECT_EQ(names_with(rolling_, "pre").size(), 2u);
  EXPECT_TRUE(names_with(rolling_, "rbuf_open").empty());
  EXPECT_TRUE(names_with(rolling_, "pre_open").empty());
  std::vector<Stored_Packet> stored;
  std::vector<size_t> counts;
  for (const std::string& name : rolled) {
    const std::vector<Stored_Packet> records = check_rolling_file(rolling_, name);
    counts.push_back(records.size());
    stored.insert(stored.end(), records.begin(), records.end());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{full, packets.size() - 2 * full}));
  // The full file passed the maximum with its last record.
  EXPECT_EQ(std::filesystem::file_size(rolling_ + rolled[0]), 24 + full * (16 + kStoredLength));
  EXPECT_GT(std::filesystem::file_size(rolling_ + rolled[0]), kMaximumFileSize);
  expect_same_packets(stored, std::vector<Packet>(packets.begin() + full, packets.end()));
  if (txtest::file_exists("/usr/bin/tshark")) {  // a file closed by its size, as others read it
    EXPECT_TRUE(tshark_reads(rolling_ + rolled[0], full));
  }

  const std::string log = cc_log(rolling_);
  EXPECT_NE(log.find("\tMax .rbuf file size:  10485760\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tUser-specified rolling buffer size:  10485760\n"), std::string::npos);
}

// ---- Files left open, region marks, previews and the stop ----

// The write end of a named pipe the agent replays from: packets reach the agent one by one,
// when the test writes them. Opened for reading and writing, so that neither side waits for
// the other to open it; end() lets the agent read the end of the file.
class Replay_Pipe {
 public:
  explicit Replay_Pipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path);
    const txtest::Bytes header = txtest::pcap_file_bytes({}, {});
    write_bytes(header);
  }
  ~Replay_Pipe() { end(); }
  Replay_Pipe(const Replay_Pipe&) = delete;
  Replay_Pipe& operator=(const Replay_Pipe&) = delete;

  void write_packet(const Packet& packet) {
    const txtest::Bytes file = txtest::pcap_file_bytes({}, {packet});
    write_bytes(txtest::Bytes(file.begin() + 24, file.end()));
  }
  void end() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  void write_bytes(const txtest::Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string path_;
  int fd_ = -1;
};

// Feeds header packets from index *next on, one at a time, until every expected message has
// come (in any order). The watch thread takes a request while the loop waits for a packet, so
// a packet may be stored before the loop sees the request: the next one then brings it.
// Returns the packets written.
std::vector<Packet> feed_until(Agent_Run& agent, Replay_Pipe& pipe, size_t* next,
                               std::multiset<std::string> expected) {
  std::vector<Packet> written;
  for (int tries = 0; tries < 100 && !expected.empty(); tries++) {
    written.push_back(header_packet((*next)++));
    pipe.write_packet(written.back());
    for (std::string m; !expected.empty() && (m = agent.receive(1)) != "<none>";) {
      const auto found = expected.find(m);
      if (found == expected.end()) {
        ADD_FAILURE() << "unexpected " << m;
        return written;
      }
      expected.erase(found);
    }
  }
  EXPECT_TRUE(expected.empty()) << "never came: " << testing::PrintToString(expected);
  return written;
}

// A replay pipe with two files left open by an agent that died: one holding three whole
// records and a cut-off fourth, one holding no record. The first is recovered (the partial
// record dropped) with a preview; the second is deleted; both open previews go. A region mark
// then closes the small open file and applies the region lock file; a preview request closes
// the next with its preview finished before "IPC>>PREVIEW_READY"; the stop closes the last.
TEST_F(Continuous, TakesOverOpenFilesAndClosesForMarksPreviewsAndTheStop) {
  txtest::write_file(rolling_ + "ccap_server_options", "MAX_SAVED_SIZE>> 0\n");  // 100 MB
  std::vector<Packet> left(3);
  for (size_t i = 0; i < left.size(); i++) {
    left[i] = header_packet(i);
    left[i].seconds -= 1000;  // an earlier run
  }
  const std::string leftover = time_text(left[0].seconds, left[0].microseconds);
  txtest::Bytes bytes = txtest::pcap_file_bytes({}, left);
  const txtest::Bytes partial = txtest::pcap_file_bytes({}, {header_packet(3)});
  bytes.insert(bytes.end(), partial.begin() + 24, partial.begin() + 24 + 16 + 50);
  txtest::write_file(rolling_ + leftover + ".rbuf_open", std::string(bytes.begin(), bytes.end()));
  txtest::write_file(rolling_ + leftover + ".pre_open", "partial preview");
  const txtest::Bytes empty = txtest::pcap_file_bytes({}, {});
  txtest::write_file(rolling_ + "1100.0.rbuf_open", std::string(empty.begin(), empty.end()));
  txtest::write_file(rolling_ + "1100.0.pre_open", "");

  Replay_Pipe pipe(dir_.file("replay.pipe"));
  Agent_Run agent({replay_dialogue(), pipe.path(), arguments(rolling_), {}});
  ASSERT_EQ(agent.receive(), "IPC>>DISCONNECT_CLIENT") << agent.log();

  // Taken over before the start was announced.
  const std::string recovered_name = leftover + "@" +
                                     time_text(left[2].seconds, left[2].microseconds) + ".rbuf";
  EXPECT_EQ(names_with(rolling_, "rbuf"), std::vector<std::string>{recovered_name});
  EXPECT_TRUE(names_with(rolling_, "rbuf_open").empty());
  EXPECT_TRUE(names_with(rolling_, "pre_open").empty());
  expect_same_packets(check_rolling_file(rolling_, recovered_name), left);
  EXPECT_TRUE(agent.log_has_line("creating recovered capture file: \"" + rolling_ +
                                 recovered_name + "\"."))
      << agent.log();

  // Five packets into a new open file.
  size_t next = 0;
  std::vector<Packet> written;
  for (; next < 5; next++) {
    written.push_back(header_packet(next));
    pipe.write_packet(written.back());
  }
  ASSERT_EQ(agent.stats_until("5 packets processed, 5 packets accepted, 0 packets dropped"),
            "5 packets processed, 5 packets accepted, 0 packets dropped");
  ASSERT_EQ(names_with(rolling_, "rbuf_open"),
            std::vector<std::string>{time_text(kFirstSecond, 0) + ".rbuf_open"});

  // The server's region records after the start: an active region over the second and third
  // packets, and a released one over the recovered file, which the mark's scan purges.
  const region_lock active{{written[1].seconds, written[1].microseconds},
                           {written[2].seconds, written[2].microseconds}, 7, 0};
  const region_lock released{{left[0].seconds, left[0].microseconds},
                             {left[2].seconds, left[2].microseconds}, 8, 1};
  ASSERT_EQ(region_lock_append(rolling_, active), 1);
  ASSERT_EQ(region_lock_append(rolling_, released), 1);

  // The mark closes the small open file; the packet that brought it to the loop opens the next.
  std::set<std::string> known{recovered_name};
  agent.send(">>CCAP_MARK");
  for (const Packet& p : feed_until(agent, pipe, &next, {"IPC>>FILE_CLOSED"})) {
    written.push_back(p);
  }
  const std::string marked = new_closed_file(rolling_, &known);
  const std::vector<Stored_Packet> marked_records = check_rolling_file(rolling_, marked);
  EXPECT_GE(marked_records.size(), 5u);
  EXPECT_LT(marked_records.size(), written.size());
  std::vector<region_lock> records;
  EXPECT_EQ(region_lock_read_all(rolling_, &records), 1);
  EXPECT_EQ(records, std::vector<region_lock>{active});
  const std::string log = cc_log(rolling_);
  EXPECT_NE(log.find("\trbuff file " + marked + ", of size "), std::string::npos) << log;

  // A preview request: the open file is closed and its preview finished before the answer.
  agent.send(">>SEND_PREVIEW_FILES");
  for (const Packet& p :
       feed_until(agent, pipe, &next, {"IPC>>PREVIEW_READY", "IPC>>FILE_CLOSED"})) {
    written.push_back(p);
  }
  const std::string previewed = new_closed_file(rolling_, &known);
  const std::vector<Stored_Packet> previewed_records = check_rolling_file(rolling_, previewed);

  // The stop, then the end of the replay: the open file is closed and renamed before
  // "STOP>>ACK".
  agent.send(">>STOP");
  pipe.end();
  EXPECT_EQ(agent.receive(), "STOP>>ACK");
  agent.send(">>COMPLETE");
  EXPECT_EQ(agent.wait_exit(20), 0) << agent.log();
  const std::string stopped = new_closed_file(rolling_, &known);
  const std::vector<Stored_Packet> stopped_records = check_rolling_file(rolling_, stopped);
  EXPECT_TRUE(names_with(rolling_, "rbuf_open").empty());
  EXPECT_TRUE(names_with(rolling_, "pre_open").empty());

  std::vector<Stored_Packet> stored = marked_records;
  stored.insert(stored.end(), previewed_records.begin(), previewed_records.end());
  stored.insert(stored.end(), stopped_records.begin(), stopped_records.end());
  expect_same_packets(stored, written);
  if (txtest::file_exists("/usr/bin/tshark")) {
    EXPECT_TRUE(tshark_reads(rolling_ + marked, marked_records.size()));
  }
}

// ---- Start-up ----

TEST_F(Continuous, BufferStartFailuresAreReported) {
  const std::string replay = dir_.file("replay.pcap");
  txtest::write_pcap_file(replay, {}, header_packets(0, 3));
  txtest::write_file(dir_.file("plain"), "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {"no directory", {"-continuous"},
       ">>AGENTERROR No rolling buffer directory was given (-r_buf_path)."},
      {"missing directory", arguments(dir_.file("missing") + "/"),
       ">>AGENTERROR Unable to use the rolling buffer directory \"" + dir_.file("missing") +
           "/\": No such file or directory"},
      {"a file", arguments(dir_.file("plain")),
       ">>AGENTERROR Unable to use the rolling buffer directory \"" + dir_.file("plain") +
           "/\": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent_Run agent({replay_dialogue(), replay, c.args, {}});
    EXPECT_EQ(agent.receive(), c.report);
    EXPECT_EQ(agent.wait_exit(20), 0);
    EXPECT_NE(agent.error_output().find(c.report + "\n"), std::string::npos)
        << agent.error_output();
  }
}

// A restarted capture whose device cannot be opened starts all the same, serves the server and
// keeps trying to open the device until a stop gives it up (status 1).
TEST_F(Continuous, RestartedCaptureStartsWithoutItsDevice) {
  std::vector<std::string> args = arguments(rolling_);
  args.push_back("-restarted_continuous");
  Agent_Run agent({{">>DEVICE no_such_device0", ">>CONFIG_END"}, "", args, {}});
  ASSERT_EQ(agent.receive(), "IPC>>DISCONNECT_CLIENT") << agent.log();
  agent.send(">>STATS");
  EXPECT_EQ(agent.receive(), "0 packets processed, 0 packets accepted, 0 packets dropped");
  agent.send(">>STOP");
  EXPECT_EQ(agent.wait_exit(20), 1);
  EXPECT_TRUE(names_with(rolling_, "rbuf").empty());
}

}  // namespace

// preview_conv_test.cc -- the previews of a continuous capture checked against an independent
// reader: a generated replay of several minutes is rolled by the real tx_capture, and for every
// closed rolling file the bytes its preview gives each host pair must be what tshark's IPv4
// conversation table (and its per-frame lengths) reports for the rolling file itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/previews/preview_reader.h"
#include "tests/agent/agent_harness.h"

namespace {

using txtest::Agent_Run;
using txtest::Bytes;
using txtest::Packet;

// A host pair as the preview keeps it: the smaller address (host order) first.
using Host_Pair = std::pair<uint32_t, uint32_t>;
using Pair_Bytes = std::map<Host_Pair, uint64_t>;

Host_Pair pair_of(uint32_t a, uint32_t b) { return {std::min(a, b), std::max(a, b)}; }

std::string dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string describe(const Pair_Bytes& pairs) {
  std::string text;
  for (const auto& [pair, bytes] : pairs) {
    text +=
        dotted(pair.first) + " <-> " + dotted(pair.second) + ": " + std::to_string(bytes) + "\n";
  }
  return text;
}

// ---- The replay ----

// Enough packets to fill one 10 MB rolling file (records of 30 to 160 bytes) and start the next.
constexpr size_t kPackets = 220000;
// 1.6 ms apart, with a 47-second silence in the middle (empty buckets): about six and a half
// minutes in all.
constexpr uint32_t kStepMicroseconds = 1600;
constexpr uint64_t kGapMicroseconds = 47000000;
constexpr uint32_t kFirstSecond = txtest::kSampleFirstSecond;
// Of every packet at most this much is in the replay file; the rest only counts on the wire.
constexpr size_t kReplaySnapLength = 200;

// Hosts from both halves of the unsigned range, so that a pair ordered as signed numbers
// would show.
constexpr uint32_t kHosts[] = {0x0A000001, 0x0A000002, 0x0A00000B, 0x0A0100FE,
                               0xAC100504, 0xC0A8010A, 0xC0A80164};

struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint32_t below(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % n;
  }
};

// A 40-byte IPv6 header (UDP inside) followed by payload.
Bytes ipv6_packet(const Bytes& payload) {
  const auto high = static_cast<uint8_t>(payload.size() >> 8);
  const auto low = static_cast<uint8_t>(payload.size());
  Bytes out = {0x60, 0, 0, 0, high, low, txtest::kProtocolUdp, 64};
  for (int i = 0; i < 32; i++) out.push_back(static_cast<uint8_t>(i < 16 ? 0xFE : 0x20 + i));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The replay: Ethernet frames of TCP (with and without IP and TCP options), UDP, ICMP, IP
// fragments after the first, IPv4 behind an 802.1Q tag and behind 802.2/SNAP, ARP and IPv6,
// with payloads of 0 to 1448 bytes of which the file holds at most kReplaySnapLength bytes.
// *expected gets every IPv4 packet's wire length under its host pair.
std::vector<Packet> conversation_packets(Pair_Bytes* expected) {
  Lcg rng;
  std::vector<Packet> packets;
  packets.reserve(kPackets);
  for (size_t i = 0; i < kPackets; i++) {
    constexpr uint32_t kHostCount = std::size(kHosts);
    const uint32_t from = rng.below(kHostCount);
    const uint32_t source = kHosts[from];
    const uint32_t destination = kHosts[(from + 1 + rng.below(kHostCount - 1)) % kHostCount];
    const Bytes payload = txtest::pattern(rng.below(1449), static_cast<uint8_t>(i));
    txtest::Ipv4_Fields ip;
    ip.source = source;
    ip.destination = destination;
    ip.id = static_cast<uint16_t>(i);
    const uint16_t port = static_cast<uint16_t>(1024 + rng.below(60000));
    const uint32_t kind = rng.below(20);
    bool ipv4 = true;
    Bytes frame;
    if (kind < 8 || kind >= 18) {
      static constexpr size_t kTcpOptions[] = {0, 12, 40};
      static constexpr size_t kIpOptions[] = {0, 0, 8};
      ip.protocol = txtest::kProtocolTcp;
      ip.option_bytes = kIpOptions[rng.below(3)];
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip,
                              txtest::tcp_segment(port, 443, kTcpOptions[rng.below(3)], payload)));
    } else if (kind < 12) {
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4, txtest::ipv4_packet(ip, txtest::udp_datagram(port, 53, payload)));
    } else if (kind == 12) {
      ip.protocol = txtest::kProtocolIcmp;
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::icmp_echo(static_cast<uint16_t>(i), payload)));
    } else if (kind == 13) {
      ip.fragment_offset = 185;
      ip.more_fragments = rng.below(2) == 0;
      frame = txtest::ethernet_frame(txtest::kEtherTypeIpv4, txtest::ipv4_packet(ip, payload));
    } else if (kind == 14) {
      frame = txtest::vlan_frame(0x2064, txtest::kEtherTypeIpv4,
                                 txtest::ipv4_packet(ip, txtest::udp_datagram(port, 53, payload)));
    } else if (kind == 15) {
      ip.protocol = txtest::kProtocolTcp;
      frame =
          txtest::snap_frame(0, txtest::kEtherTypeIpv4,
                             txtest::ipv4_packet(ip, txtest::tcp_segment(port, 80, 0, payload)));
    } else if (kind == 16) {
      ipv4 = false;
      frame =
          txtest::ethernet_frame(txtest::kEtherTypeArp, txtest::arp_request(source, destination));
    } else {
      ipv4 = false;
      frame = txtest::ethernet_frame(txtest::kEtherTypeIpv6,
                                     ipv6_packet(txtest::udp_datagram(port, 53, payload)));
    }
    uint64_t micros = uint64_t{i} * kStepMicroseconds;
    if (i >= kPackets / 2) micros += kGapMicroseconds;
    Packet packet = txtest::truncated(
        txtest::whole(std::move(frame), kFirstSecond + static_cast<uint32_t>(micros / 1000000),
                      static_cast<uint32_t>(micros % 1000000)),
        kReplaySnapLength);
    if (ipv4) (*expected)[pair_of(source, destination)] += packet.wire_length;
    packets.push_back(std::move(packet));
  }
  return packets;
}

// ---- The two readings of a closed rolling file ----

// The bytes the finished preview at path gives each tier pair, summed over all its buckets
// (a test failure when it cannot be read whole or is not finished).
Pair_Bytes preview_pair_bytes(const std::string& path) {
  Pair_Bytes out;
  preview_reader reader;
  if (!reader.open(path)) {
    ADD_FAILURE() << path << ": " << reader.error();
    return out;
  }
  EXPECT_TRUE(reader.trailer().has_value()) << path << " is not finished";
  EXPECT_EQ(reader.bucket_duration(), 10.0) << path;
  preview_contents contents;
  if (!preview_read_contents(reader, &contents)) {
    ADD_FAILURE() << path << ": " << reader.error();
    return out;
  }
  std::map<uint32_t, Host_Pair> by_index;
  for (const preview_pair_entry& entry : contents.pairs) {
    by_index[entry.index] = {entry.lower, entry.higher};
  }
  for (const auto& bucket : contents.buckets) {
    for (const preview_record& record : bucket) out[by_index.at(record.index)] += record.bytes;
  }
  return out;
}

uint32_t parse_address(const std::string& text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address), 1) << text;
  return ntohl(address.s_addr);
}

// What tshark reports for one capture file: its frames, the IPv4 frames' wire lengths
// (frame.len) summed per host pair, and its IPv4 conversation table.
struct Tshark_Reading {
  size_t frames = 0;
  size_t ipv4_frames = 0;
  Pair_Bytes frame_lengths;
  struct Conversation {
    size_t frames = 0;
    uint64_t low = 0;  // the table's total bytes: the range its rounded figure stands for
    uint64_t high = 0;
  };
  std::map<Host_Pair, Conversation> table;
};

// The conversation table prints sizes cut to whole units: "9999 bytes", then "39 kB" for
// 39000 to 39999 bytes, "104 MB" and so on (integer division, no rounding up). Returns the
// range [low, high] the figure stands for; false for a unit it does not know.
bool size_range(uint64_t value, const std::string& unit, uint64_t* low, uint64_t* high) {
  static const std::map<std::string, uint64_t> kUnits = {
      {"bytes", 1}, {"kB", 1000}, {"MB", 1000000}, {"GB", 1000000000}};
  const auto found = kUnits.find(unit);
  if (found == kUnits.end()) return false;
  *low = value * found->second;
  *high = *low + found->second - 1;
  return true;
}

// Runs tshark once over the capture file at path: one line of frame.len, ip.src and ip.dst per
// frame, then the "-z conv,ip" table.
Tshark_Reading tshark_reading(const std::string& path) {
  Tshark_Reading out;
  std::string output;
  const int status = txtest::run_program(
      {"/usr/bin/tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=/t", "-e", "frame.len",
       "-e", "ip.src", "-e", "ip.dst", "-z", "conv,ip"},
      &output);
  EXPECT_EQ(status, 0) << output.substr(0, 2000);
  std::istringstream lines(output);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("IPv4 Conversations")) in_table = true;
    if (!in_table) {
      if (line.find('\t') == std::string::npos) continue;  // tshark's own notices
      std::istringstream fields(line);
      std::string length, source, destination;
      std::getline(fields, length, '\t');
      std::getline(fields, source, '\t');
      std::getline(fields, destination, '\t');
      out.frames++;
      if (source.empty()) continue;
      out.ipv4_frames++;
      out.frame_lengths[pair_of(parse_address(source), parse_address(destination))] +=
          std::stoull(length);
      continue;
    }
    if (line.find("<->") == std::string::npos) continue;
    // "A <-> B  frames bytes unit  frames bytes unit  frames bytes unit  start  duration"
    std::istringstream fields(line);
    std::string a, arrow, b, unit[3];
    uint64_t frames[3] = {}, value[3] = {};
    fields >> a >> arrow >> b;
    for (int i = 0; i < 3; i++) fields >> frames[i] >> value[i] >> unit[i];
    Tshark_Reading::Conversation c;
    if (!fields || !size_range(value[2], unit[2], &c.low, &c.high)) {
      ADD_FAILURE() << "unreadable conversation line: " << line;
      continue;
    }
    c.frames = frames[2];
    EXPECT_EQ(frames[0] + frames[1], frames[2]) << line;
    out.table[pair_of(parse_address(a), parse_address(b))] = c;
  }
  EXPECT_TRUE(in_table) << output.substr(0, 2000);
  return out;
}

std::vector<std::string> closed_rolling_files(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".rbuf") names.push_back(entry.path().stem());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- The test ----

// The preview counts a packet's wire length (the record's len), never its captured length:
// after the header-only cut the two always differ for IPv4 frames here. tshark's conversation
// bytes are wire lengths too: a 42-byte capture of a 1500-byte frame shows as "1500 bytes"
// (frame.len), not 42 (frame.cap_len), so the two readings are directly comparable. ARP and
// IPv6 frames are cut to their 14-byte Ethernet header, which the preview does not count at
// all, and tshark's IPv4 table does not list them either: neither reading has a (0, 0) pair.
// The conversation table prints rounded sizes ("104 MB"), so it gives the pairs, their frame
// counts and a range; the exact figure comes from the same tshark run's frame.len per frame.
TEST(PreviewConversations, PairBytesOfEveryClosedFileMatchTshark) {
  if (!txtest::file_exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  txtest::Temp_Dir dir;
  const std::string rolling = dir.file("rolling") + "/";
  std::filesystem::create_directory(rolling);
  Pair_Bytes expected;
  const std::vector<Packet> packets = conversation_packets(&expected);
  const std::string replay = dir.file("replay.pcap");
  txtest::write_pcap_file(replay, {}, packets);

  {
    // Files of 10 MB (the smallest), and a budget large enough that none is deleted.
    Agent_Run agent({{">>DEVICE lo", ">>CONFIG_END"},
                     replay,
                     {"-continuous", "-r_buf_path", rolling, "-r_buf_max_fsize", "10",
                      "-r_buf_min_bsize", "1000"},
                     {}});
    ASSERT_EQ(agent.receive(), "IPC>>DISCONNECT_CLIENT") << agent.log();
    // The end of the replay ends the loop, which closes the last file and logs its timing
    // line; closes by size were announced on the way.
    const std::string loop_line = "Capture loop: " + std::to_string(kPackets) + " packets in ";
    for (int tries = 0; tries < 3000 && agent.log().find(loop_line) == std::string::npos; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(agent.log().find(loop_line), std::string::npos) << agent.log();
    for (std::string m; (m = agent.receive(0.5)) != "<none>";) EXPECT_EQ(m, "IPC>>FILE_CLOSED");
    agent.stop_and_complete();
  }

  const std::vector<std::string> stems = closed_rolling_files(rolling);
  ASSERT_GE(stems.size(), 2u) << "no file was closed by its size";
  Pair_Bytes preview_total;
  size_t frames = 0;
  for (const std::string& stem : stems) {
    SCOPED_TRACE(stem);
    const Pair_Bytes preview = preview_pair_bytes(rolling + stem + ".pre");
    const Tshark_Reading tshark = tshark_reading(rolling + stem + ".rbuf");
    EXPECT_EQ(preview.count({0, 0}), 0u) << "frames without IPv4 were counted";
    EXPECT_LT(tshark.ipv4_frames, tshark.frames) << "the file holds no frame the preview skips";
    EXPECT_TRUE(preview == tshark.frame_lengths) << "preview:\n"
                                                 << describe(preview) << "tshark:\n"
                                                 << describe(tshark.frame_lengths);
    size_t table_frames = 0;
    EXPECT_EQ(tshark.table.size(), preview.size());
    for (const auto& [pair, conversation] : tshark.table) {
      table_frames += conversation.frames;
      const auto found = preview.find(pair);
      if (found == preview.end()) {
        ADD_FAILURE() << dotted(pair.first) << " <-> " << dotted(pair.second)
                      << " is missing from the preview";
        continue;
      }
      EXPECT_GE(found->second, conversation.low)
          << dotted(pair.first) << " <-> " << dotted(pair.second);
      EXPECT_LE(found->second, conversation.high)
          << dotted(pair.first) << " <-> " << dotted(pair.second);
    }
    EXPECT_EQ(table_frames, tshark.ipv4_frames);
    for (const auto& [pair, bytes] : preview) preview_total[pair] += bytes;
    frames += tshark.frames;
  }
  // Over all files: every packet of the replay was stored, and counted once.
  EXPECT_EQ(frames, packets.size());
  EXPECT_TRUE(preview_total == expected) << "previews:\n"
                                         << describe(preview_total) << "replay:\n"
                                         << describe(expected);
}

}  // namespace

// preview_test.cc -- preview files: the writer's bytes for a small packet sequence against a
// file built field by field by the test's own encoder (buckets at their edges, gaps, hash
// order), tier-pair classification over whole and truncated frames, the 512-slot chains and
// the version-1 index limit, the reader over both byte orders and both versions, the bucket
// walk without a trailer, the time seek, and damaged files refused cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/previews/preview_reader.h"
#include "common/previews/preview_writer.h"
#include "common/services/rotating_log.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Bytes;
using txtest::Packet;
using txtest::Temp_Dir;

// The slot of a pair is the sum of the low bytes of its two addresses: (A, B) gives 1 + 2 = 3, (A,
// C) gives 1 + 3 = 4, and (C, D) gives 3 + 0 = 3.
constexpr uint32_t kA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kB = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kC = 0x0A000003;  // 10.0.0.3
constexpr uint32_t kD = 0x0A000100;  // 10.0.1.0: pair (C, D) shares slot 3 with (A, B)
// This is the seconds part of the first packet's stamp. With kFirstMicro it gives the start
// 1262304000.25 and the "1262304000.250000" prefix of the expected file names.
constexpr uint32_t kFirstSecond = 1262304000;
constexpr uint32_t kFirstMicro = 250000;

// ---- The test's own encoder of preview files ----

struct Record {
  // index points into the pair table. bytes is the summed wire length of that pair's packets in
  // one bucket; the golden (A, B) record is 100 + 60 = 160.
  uint32_t index;
  uint32_t bytes;
  bool operator==(const Record&) const = default;
};
struct Pair {
  uint32_t index;
  uint32_t lower;
  uint32_t higher;
  bool operator==(const Pair&) const = default;
};

// These are the values that encode() lays out and read_fields() fills back. The defaults are a
// version-2 file with flags 0x80 and a trailer. The trailer is only emitted for version 2,
// whatever the value of trailer.
struct File_Fields {
  uint32_t version = 2;
  uint32_t flags = 0x80;
  bool big_endian = false;
  double start = 1000.0;
  double duration = 10.0;
  std::vector<std::vector<Record>> buckets;
  std::vector<Pair> pairs;
  bool trailer = true;
  uint32_t wire_total = 0;
  uint32_t captured_total = 0;
};

// u() appends the low size bytes of v in the chosen order, and any higher bits are dropped. For
// example, u(0x438A03E9, 4) in little-endian order gives E9 03 8A 43, the prefix checked by the
// golden test.
struct Encoder {
  bool big_endian;
  Bytes out;
  void u(uint64_t v, size_t size) {
    for (size_t i = 0; i < size; i++) {
      const size_t shift = big_endian ? (size - 1 - i) * 8 : i * 8;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  void d(double v) { u(std::bit_cast<uint64_t>(v), 8); }
};

// The layout is a 28-byte header (magic, version, flags, start, duration), then one count and its
// records per bucket, then an all-ones marker, the pair count and the pairs. Counts and indices
// are 2 bytes wide in version 1 and 4 bytes in version 2, while byte sums and addresses are always
// 4 bytes.
Bytes encode(const File_Fields& f) {
  Encoder e{f.big_endian, {}};
  const size_t w = f.version == 1 ? 2 : 4;
  e.u(0x438A03E9, 4);
  e.u(f.version, 4);
  e.u(f.flags, 4);
  e.d(f.start);
  e.d(f.duration);
  for (const auto& bucket : f.buckets) {
    e.u(bucket.size(), w);
    for (const Record& r : bucket) {
      e.u(r.index, w);
      e.u(r.bytes, 4);
    }
  }
  // The marker's offset goes into the trailer, so a reader can reach the table without walking the
  // buckets.
  const size_t marker = e.out.size();
  e.u(0xFFFFFFFF, w);
  e.u(f.pairs.size(), w);
  for (const Pair& p : f.pairs) {
    e.u(p.index, w);
    e.u(p.lower, 4);
    e.u(p.higher, 4);
  }
  if (f.version == 2 && f.trailer) {
    // length spans from the marker to the end of the pair table. For sample_fields(2, ...) with 2
    // pairs it is 4 + 4 + 2 * 12 = 32.
    const size_t length = e.out.size() - marker;
    // The trailer is ten 4-byte words, 40 bytes in all. Its fields are the magic, the marker
    // offset, the table length, the two totals, the bucket count and the value 40, and it closes
    // with the magic again. The tests cut or damage it using that 40.
    for (uint64_t v :
         {uint64_t{0x438A03E9}, uint64_t{0}, uint64_t{marker}, uint64_t{length},
          uint64_t{f.wire_total}, uint64_t{f.captured_total}, uint64_t{f.buckets.size()},
          uint64_t{0}, uint64_t{40}, uint64_t{0x438A03E9}}) {
      e.u(v, 4);
    }
  }
  return e.out;
}

// ---- Helpers ----

Packet udp(uint32_t source, uint32_t destination, uint32_t wire, double offset) {
  txtest::Ipv4_Fields ip;
  ip.source = source;
  ip.destination = destination;
  Packet p = txtest::whole(txtest::ethernet_frame(
      txtest::kEtherTypeIpv4,
      txtest::ipv4_packet(ip, txtest::udp_datagram(1000, 2000, txtest::pattern(20)))));
  p.wire_length = wire;
  const uint64_t micros =
      static_cast<uint64_t>(kFirstMicro) + static_cast<uint64_t>(offset * 1e6 + 0.5);
  p.seconds = kFirstSecond + static_cast<uint32_t>(micros / 1000000);
  p.microseconds = static_cast<uint32_t>(micros % 1000000);
  return p;
}

// This takes the stamp and wire length from udp() and then replaces the frame with arbitrary
// bytes, for frames the classifier treats differently.
Packet with_bytes(Bytes bytes, uint32_t wire, double offset) {
  Packet p = udp(0, 0, wire, offset);
  p.bytes = std::move(bytes);
  return p;
}

// caplen comes from the captured bytes and len from the wire length, so a truncated frame keeps
// its full wire length.
pcap_pkthdr header_of(const Packet& p) {
  pcap_pkthdr h{};
  h.ts.tv_sec = p.seconds;
  h.ts.tv_usec = p.microseconds;
  h.caplen = static_cast<uint32_t>(p.bytes.size());
  h.len = p.wire_length;
  return h;
}

std::string file_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The bytes of the file at path are read back for byte-exact comparison with encode().
Bytes file_bytes(const std::string& path) {
  const std::string text = txtest::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Writes packets through a fresh writer into dir and finishes with last. Returns the finished
// file's path ("" when none).
std::string write_preview(const std::string& dir, const std::vector<Packet>& packets,
                          trpc_time_pair last, uint32_t version = 2) {
  // Version 2 gets flags 0x80 and version 1 gets 0, matching the fields that encode() is compared
  // with.
  trpc_preview_writer_ptr writer =
      trpc_preview_writer_create(version, 10.0, version == 2 ? 0x80 : 0, "");
  EXPECT_NE(writer, nullptr);
  trpc_preview_writer_set_directory(writer.get(), dir);
  // With no packets the writer is never opened, so finish has no open file to rename and reports
  // no path.
  if (!packets.empty()) {
    trpc_preview_writer_open(writer.get(), {packets[0].seconds, packets[0].microseconds});
  }
  for (const Packet& p : packets) {
    const pcap_pkthdr h = header_of(p);
    trpc_preview_add_packet(writer.get(), &h, p.bytes.data());
  }
  std::string path;
  writer = trpc_preview_finish(std::move(writer), last, &path);
  EXPECT_NE(writer, nullptr);
  return path;
}

// Reads a whole file through the reader into the test's fields (trailer totals included).
bool read_fields(std::span<const uint8_t> bytes, File_Fields* out, std::string* error = nullptr) {
  // The reader's error is copied even on success. *out is reset before filling, so totals from an
  // earlier read never remain.
  preview_reader reader;
  preview_contents contents;
  const bool ok = reader.open_memory(bytes) && preview_read_contents(reader, &contents);
  if (error != nullptr) *error = reader.error();
  if (!ok) return false;
  *out = File_Fields{};
  out->version = contents.header.version;
  out->flags = contents.header.flags;
  out->big_endian = contents.header.big_endian;
  out->start = contents.header.start_time;
  out->duration = contents.header.bucket_duration;
  for (const auto& bucket : contents.buckets) {
    auto& b = out->buckets.emplace_back();
    for (const preview_record& r : bucket) b.push_back({r.index, r.bytes});
  }
  for (const preview_pair_entry& p : contents.pairs)
    out->pairs.push_back({p.index, p.lower, p.higher});
  out->trailer = contents.trailer.has_value();
  if (contents.trailer) {
    out->wire_total = contents.trailer->wire_total;
    out->captured_total = contents.trailer->captured_total;
  }
  return true;
}

// flags is not compared, so a flags difference passes unnoticed.
void expect_same(const File_Fields& a, const File_Fields& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.big_endian, b.big_endian);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.buckets, b.buckets);
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.trailer, b.trailer);
  EXPECT_EQ(a.wire_total, b.wire_total);
  EXPECT_EQ(a.captured_total, b.captured_total);
}

// The sequence of the golden file. Buckets of 10 s from t = 1262304000.25:
//   b1 [t, t+10]: (C,D) 1000 at t; (A,B) 100 + 60 (both directions, the second truncated
//                 after its addresses); a 14-byte and an 802.2 frame, not counted; (A,C) 200
//                 at exactly t+10, still in b1.
//   b2: ARP 42 at t+10.000001 under (0,0); (A,B) 70.  b3, b4: empty.  b5: (A,C) 90 at t+45.
std::vector<Packet> golden_packets() {
  // Packets 3 and 4 (14 bytes, 802.2) are not counted. The truncated reply keeps only the Ethernet
  // header and a 20-byte IPv4 header, which is just enough to reach both addresses.
  std::vector<Packet> p;
  p.push_back(udp(kD, kC, 1000, 0));
  p.push_back(udp(kA, kB, 100, 1));
  Packet back = udp(kB, kA, 60, 2);
  back.bytes.resize(14 + 20);
  p.push_back(back);
  p.push_back(with_bytes(Bytes(14, 0x08), 64, 3));
  p.push_back(with_bytes(txtest::llc_frame(0x42, 0x42, 0x03, txtest::pattern(35)), 52, 4));
  p.push_back(udp(kA, kC, 200, 10.0));
  p.push_back(with_bytes(txtest::ethernet_frame(txtest::kEtherTypeArp, txtest::arp_request(kA, kB)),
                         42, 10.000001));
  p.push_back(udp(kA, kB, 70, 15));
  p.push_back(udp(kC, kA, 90, 45));
  return p;
}

// The end stamp is 45 s after the start, so the file spans five 10 s buckets and the last packet
// falls in the fifth.
constexpr trpc_time_pair kGoldenLast{kFirstSecond + 45, kFirstMicro};

File_Fields golden_fields() {
  // The start 1262304000.25 is exactly kFirstSecond plus kFirstMicro microseconds, so the double
  // compares equal to what the writer stores.
  File_Fields f;
  f.start = 1262304000.25;
  // Indices in order of first appearance in written buckets (slot order): (C,D) slot 3 first
  // in its chain, (A,B) slot 3 second, (A,C) slot 4, then (0,0) in b2.
  f.buckets = {{{0, 1000}, {1, 160}, {2, 200}}, {{3, 42}, {1, 70}}, {}, {}, {{2, 90}}};
  // The table in hash order: slot 0, slot 3 (chain order), slot 4.
  f.pairs = {{3, 0, 0}, {0, kC, kD}, {1, kA, kB}, {2, kA, kC}};
  // The wire total counts only the counted packets: 1000 + 100 + 60 + 200 + 42 + 70 + 90 = 1562.
  f.wire_total = 1000 + 100 + 60 + 200 + 42 + 70 + 90;
  return f;
}

// The captured total is computed from the frames themselves, because their sizes depend on the
// generator.
uint32_t golden_captured_total() {
  const std::vector<Packet> packets = golden_packets();
  uint32_t total = 0;
  // These are the positions of the counted packets in golden_packets(). The truncated one at 2
  // contributes its 34 bytes, and 3 and 4 are left out.
  for (size_t counted : {0, 1, 2, 5, 6, 7, 8}) {
    total += static_cast<uint32_t>(packets[counted].bytes.size());
  }
  return total;
}

// ---- Writer ----

TEST(PreviewWriter, GoldenFileForAPacketSequence) {
  Temp_Dir dir;
  const std::string path = write_preview(dir.path(), golden_packets(), kGoldenLast);
  // The finished name is start@end with six-digit microseconds. The temporary ".pre_open" name
  // must be gone after finish.
  EXPECT_EQ(path, dir.file("1262304000.250000@1262304045.250000.pre"));
  EXPECT_FALSE(txtest::file_exists(dir.file("1262304000.250000.pre_open")));

  File_Fields expected = golden_fields();
  expected.captured_total = golden_captured_total();
  const Bytes bytes = file_bytes(path);
  EXPECT_EQ(file_text(bytes), file_text(encode(expected)));
  // Written little-endian: magic, version 2, flags 0x80.
  ASSERT_GE(bytes.size(), 12u);
  // The magic E9 03 8A 43 is followed by version 2 and flags 0x80, each as little-endian 32-bit
  // words.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12),
            (Bytes{0xE9, 0x03, 0x8A, 0x43, 2, 0, 0, 0, 0x80, 0, 0, 0}));

  File_Fields read;
  std::string error;
  ASSERT_TRUE(read_fields(bytes, &read, &error)) << error;
  expect_same(read, expected);
}

// Version 1 has no trailer, so the wire total drops to 0 and the captured total stays at its
// default 0. The narrower 2-byte counts and indices come from encode().
TEST(PreviewWriter, VersionOneHoldsTheSameDataWithoutTrailer) {
  Temp_Dir dir;
  const std::string path = write_preview(dir.path(), golden_packets(), kGoldenLast, 1);
  File_Fields expected = golden_fields();
  expected.version = 1;
  expected.flags = 0;
  expected.trailer = false;
  expected.wire_total = 0;
  const Bytes bytes = file_bytes(path);
  EXPECT_EQ(file_text(bytes), file_text(encode(expected)));
  File_Fields read;
  std::string error;
  ASSERT_TRUE(read_fields(bytes, &read, &error)) << error;
  expect_same(read, expected);
}

// The three cases are: no packet at all, only packets that are not counted, and counted packets
// closed with a zero end stamp.
TEST(PreviewWriter, NoCountedPacketLeavesNoFile) {
  Temp_Dir dir;
  // Closed before any packet, and closed after packets that are not counted.
  EXPECT_EQ(write_preview(dir.path(), {}, {0, 0}), "");
  const std::vector<Packet> uncounted = {with_bytes(Bytes(14, 0), 60, 0),
                                         with_bytes(Bytes(10, 0), 60, 1)};
  EXPECT_EQ(write_preview(dir.path(), uncounted, {kFirstSecond + 1, kFirstMicro}), "");
  // Packets counted but the capture file's last stamp is zero.
  EXPECT_EQ(write_preview(dir.path(), golden_packets(), {0, 0}), "");
  // These are the temporary name and the final names the three runs could have produced.
  const std::vector<std::string> names = {"1262304000.250000.pre_open", "1262304000.250000@0.0.pre",
                                          "1262304000.250000@1262304001.250000.pre"};
  for (const std::string& name : names) EXPECT_FALSE(txtest::file_exists(dir.file(name))) << name;
}

// The duration -1 is given to show it is replaced. The writer is never opened explicitly, and a
// stale file already at the final name must be overwritten.
TEST(PreviewWriter, FinishReplacesAFileOfTheFinalNameAndStartsFresh) {
  Temp_Dir dir;
  const std::string final_name = dir.file("1262304000.250000@1262304045.250000.pre");
  txtest::write_file(final_name, "stale");
  trpc_preview_writer_ptr writer = trpc_preview_writer_create(2, -1.0, 0x80, "");
  ASSERT_NE(writer, nullptr);
  trpc_preview_writer_set_directory(writer.get(), dir.path());  // no trailing '/'
  for (const Packet& p : golden_packets()) {
    const pcap_pkthdr h = header_of(p);
    trpc_preview_add_packet(writer.get(), &h, p.bytes.data());  // opened by the first packet
  }
  // The open path is the temporary ".pre_open" name built from the first packet's stamp.
  EXPECT_EQ(trpc_preview_writer_open_path(writer.get()), dir.file("1262304000.250000.pre_open"));
  // A second open of an already open writer returns 0 and keeps the first stamp.
  EXPECT_EQ(trpc_preview_writer_open(writer.get(), {1, 1}), 0);  // already open
  std::string path;
  writer = trpc_preview_finish(std::move(writer), kGoldenLast, &path);
  EXPECT_EQ(path, final_name);
  File_Fields read;
  ASSERT_TRUE(read_fields(file_bytes(final_name), &read));
  EXPECT_EQ(read.duration, 10.0);  // -1 became 10
  EXPECT_EQ(read.buckets.size(), 5u);

  // The fresh writer keeps the directory and starts with new tables and indices.
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(trpc_preview_writer_open_path(writer.get()), "");
  // This packet is 100 s after the first. Its file starts and ends at the same stamp, giving a
  // single bucket, and index 0 shows the table was restarted.
  const Packet next = udp(kA, kB, 500, 100);
  const pcap_pkthdr h = header_of(next);
  trpc_preview_add_packet(writer.get(), &h, next.bytes.data());
  writer = trpc_preview_finish(std::move(writer), {next.seconds, next.microseconds}, &path);
  EXPECT_EQ(path, dir.file("1262304100.250000@1262304100.250000.pre"));
  ASSERT_TRUE(read_fields(file_bytes(path), &read));
  EXPECT_EQ(read.buckets, (std::vector<std::vector<Record>>{{{0, 500}}}));
  EXPECT_EQ(read.pairs, (std::vector<Pair>{{0, kA, kB}}));
}

// The target directory does not exist, so creating the temporary file fails. The writer logs it
// and reports no finished path.
TEST(PreviewWriter, OpenFailureLeavesTheCaptureWithoutPreview) {
  Temp_Dir dir;
  const std::string missing = dir.file("missing");
  txtest::Log_Capture log;
  EXPECT_EQ(write_preview(missing, golden_packets(), kGoldenLast), "");
  EXPECT_TRUE(
      log.contains("Unable to create preview file [" + missing + "/1262304000.250000.pre_open]"))
      << log.text();
}

// The hook wraps the same writer calls, open, add_packet and finish, for each rolling capture
// file. Its first file must be byte-identical to the golden encoding.
TEST(PreviewWriter, RbufHookWritesOnePreviewPerRollingFile) {
  Temp_Dir dir;
  preview_rbuf_hook hook;
  hook.set_directory(dir.path() + "/");
  const std::vector<Packet> packets = golden_packets();
  ASSERT_TRUE(hook.open({packets[0].seconds, packets[0].microseconds}));
  for (const Packet& p : packets) hook.add_packet(header_of(p), p.bytes.data());
  hook.finish(kGoldenLast);
  EXPECT_EQ(hook.last_finished(), dir.file("1262304000.250000@1262304045.250000.pre"));
  File_Fields expected = golden_fields();
  expected.captured_total = golden_captured_total();
  EXPECT_EQ(txtest::read_file(hook.last_finished()), file_text(encode(expected)));

  // The next file; finished with a zero end it leaves nothing.
  ASSERT_TRUE(hook.open({kFirstSecond + 50, 0}));
  hook.add_packet(header_of(packets[1]), packets[1].bytes.data());
  hook.finish({0, 0});
  EXPECT_EQ(hook.last_finished(), "");
  EXPECT_FALSE(txtest::file_exists(dir.file("1262304050.0.pre_open")));
}

// The forked child alone gets a 100-byte file size limit. SIGXFSZ is ignored so an oversized write
// fails instead of killing the child. There are 200 distinct pairs 11 s apart, spread over many
// buckets, so the file far exceeds 100 bytes.
TEST(PreviewWriter, WriteFailureDropsTheFile) {
  Temp_Dir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    // Exit status 100 means the limit could not be set. The parent, expecting 0, then fails.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    std::vector<Packet> packets;
    for (int i = 0; i < 200; i++) {
      packets.push_back(udp(kA + static_cast<uint32_t>(i), kB, 100, 11.0 * i));
    }
    const std::string path = write_preview(dir.path(), packets, {kFirstSecond + 3000, 0});
    // The child reports 0 only when the writer gave back no finished path.
    _exit(path.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a finished name was reported";
  EXPECT_FALSE(txtest::file_exists(dir.file("1262304000.250000.pre_open")));
  // The end stamp kFirstSecond + 3000 with 0 µs would have named this file.
  EXPECT_FALSE(txtest::file_exists(dir.file("1262304000.250000@1262307000.0.pre")));
}

// ---- Classification ----

struct Classify_Case {
  // expected is nullopt when the frame is not counted at all. A {0, 0} pair means the frame is
  // counted under the pair (0, 0).
  const char* name;
  Bytes frame;
  std::optional<preview_tier_pair> expected;
};

TEST(PreviewClassify, TierPairOfEachFrameKind) {
  txtest::Ipv4_Fields ab;
  // The classifier orders the pair lower address first, so B -> A still yields {kA, kB}.
  ab.source = kB;  // B -> A: the pair is still (A, B)
  ab.destination = kA;
  const Bytes ip_udp = txtest::ipv4_packet(ab, txtest::udp_datagram(1, 2, txtest::pattern(10)));
  ab.protocol = txtest::kProtocolTcp;
  const Bytes ip_tcp = txtest::ipv4_packet(ab, txtest::tcp_segment(1, 2, 0, txtest::pattern(10)));
  const Bytes eth_udp = txtest::ethernet_frame(txtest::kEtherTypeIpv4, ip_udp);
  const preview_tier_pair pair{kA, kB};
  const preview_tier_pair zero{0, 0};
  // This makes a truncated copy holding the first n bytes of b.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto vlan = [](uint16_t tci, uint16_t type, const Bytes& payload) {
    return txtest::vlan_frame(tci, type, payload);
  };

  // The cut cases probe each length edge. The 14-byte header alone is not counted, one IPv4 byte
  // gives (0, 0), 19 address bytes give (0, 0), and 20 give the pair. The same pattern is checked
  // behind a VLAN tag at 18 and 19 bytes, and behind a SNAP header at 22 and 23.
  const std::vector<Classify_Case> cases = {
      {"ipv4 udp", eth_udp, pair},
      {"ipv4 tcp", txtest::ethernet_frame(txtest::kEtherTypeIpv4, ip_tcp), pair},
      {"arp", txtest::ethernet_frame(txtest::kEtherTypeArp, txtest::arp_request(kA, kB)), zero},
      {"ipv6", txtest::ethernet_frame(txtest::kEtherTypeIpv6, txtest::pattern(60)), zero},
      {"empty", {}, std::nullopt},
      {"14 bytes", cut(eth_udp, 14), std::nullopt},
      {"15 bytes of ipv4", cut(eth_udp, 15), zero},
      {"ipv4 addresses cut", cut(eth_udp, 14 + 19), zero},
      {"ipv4 addresses whole", cut(eth_udp, 14 + 20), pair},
      {"vlan ipv4", vlan(0x0064, txtest::kEtherTypeIpv4, ip_udp), pair},
      {"vlan arp", vlan(0x0064, txtest::kEtherTypeArp, txtest::arp_request(kA, kB)), zero},
      {"vlan of 18 bytes", cut(vlan(0x0064, txtest::kEtherTypeIpv4, ip_udp), 18), std::nullopt},
      {"vlan of 19 bytes", cut(vlan(0x0064, txtest::kEtherTypeIpv4, ip_udp), 19), zero},
      // Canonical bit set: byte 18 is a routing field.
      {"vlan routing 01: ip at 20",
       vlan(0x1005, txtest::kEtherTypeIpv4, txtest::concat({0x42, 0x00}, ip_udp)), pair},
      {"vlan routing length 8: ip at 22",
       vlan(0x1005, txtest::kEtherTypeIpv4, txtest::concat({0x08, 0, 0, 0}, ip_udp)), pair},
      // Routing field 0: the network header starts at 14, so the addresses are read from
      // frame bytes 26 to 33.
      {"vlan routing length 0: ip at 14",
       vlan(0x1005, txtest::kEtherTypeIpv4,
            txtest::concat({0, 1, 2, 3, 4, 5, 6, 7}, {0x0A, 0, 0, 3, 0x0A, 0, 0, 1})),
       preview_tier_pair{kA, kC}},
      {"vlan routing past the capture",
       cut(vlan(0x1005, txtest::kEtherTypeIpv4, txtest::concat({0x1F}, txtest::pattern(40))), 45),
       std::nullopt},
      {"vlan routing at the last byte",
       cut(vlan(0x1005, txtest::kEtherTypeIpv4, txtest::concat({0x1F}, txtest::pattern(40))), 46),
       zero},
      {"snap ipv4", txtest::snap_frame(0, txtest::kEtherTypeIpv4, ip_udp), pair},
      {"snap arp", txtest::snap_frame(0, txtest::kEtherTypeArp, txtest::arp_request(kA, kB)), zero},
      {"snap with organisation", txtest::snap_frame(0x00000C, txtest::kEtherTypeIpv4, ip_udp),
       std::nullopt},
      {"snap header only", cut(txtest::snap_frame(0, txtest::kEtherTypeIpv4, ip_udp), 22),
       std::nullopt},
      {"snap and one byte", cut(txtest::snap_frame(0, txtest::kEtherTypeIpv4, ip_udp), 23), zero},
      {"802.2 without snap", txtest::llc_frame(0x42, 0x42, 0x03, txtest::pattern(35)),
       std::nullopt},
      {"vlan snap ipv4",
       vlan(0x0064, static_cast<uint16_t>(8 + ip_udp.size()),
            txtest::snap_header(0, txtest::kEtherTypeIpv4, ip_udp)),
       pair},
  };
  // The loop runs the classifier on each case and compares the pair it returns, if any, with the
  // expected one.
  for (const Classify_Case& c : cases) {
    // An exact-size copy: a read past the capture is caught by the address sanitizer.
    const Bytes frame = c.frame;
    EXPECT_EQ(trpc_preview_classify(packet_view(frame.data(), frame.size())), c.expected) << c.name;
  }
}

// Each Ethernet sample is classified at every prefix length from 0 to its full size. Other link
// types are skipped.
TEST(PreviewClassify, EveryTruncationOfTheSamplesStaysInsideTheCapture) {
  for (const txtest::Sample& s : txtest::sample_packets()) {
    if (s.link.dlt != txtest::kLinkEthernet.dlt) continue;
    const std::optional<preview_tier_pair> whole =
        trpc_preview_classify(packet_view(s.packet.bytes.data(), s.packet.bytes.size()));
    for (size_t n = 0; n <= s.packet.bytes.size(); n++) {
      const Bytes part(s.packet.bytes.begin(), s.packet.bytes.begin() + static_cast<long>(n));
      const std::optional<preview_tier_pair> got =
          trpc_preview_classify(packet_view(part.data(), part.size()));
      // A cut frame keeps the whole frame's pair, falls back to (0, 0) or is not counted; a
      // frame that is not counted whole is not counted cut either.
      if (!whole) {
        EXPECT_FALSE(got) << s.name << " " << n;
      } else if (got && *got != *whole) {
        EXPECT_EQ(*got, (preview_tier_pair{})) << s.name << " " << n;
      }
    }
  }
}

// ---- Tables ----

TEST(PreviewWriter, SlotChainsKeepHashAndInsertionOrder) {
  // 1501 pairs in one bucket: about three per slot, many slots with long chains, and the
  // last slot (510: both low bytes 255) filled first.
  std::vector<Packet> packets;
  // Pair 0 is the only one in slot 510. A low byte of 255 for a needs 7k ≡ 255 (mod 256), so k ≡
  // 73, and then b's low byte is 13 * 73 mod 256 = 181. The a addresses (10.x) are always below
  // the b addresses (192.168.x), so lower is a.
  std::vector<preview_tier_pair> inserted;
  for (uint32_t i = 0; i < 1501; i++) {
    const uint32_t a = i == 0 ? 0x0A0000FF : 0x0A000000 + (i - 1) * 7;
    const uint32_t b = i == 0 ? 0xC0A800FF : 0xC0A80000 + ((i - 1) * 13) % 4096;
    // Offsets stay under 1.5 s, so all packets share the first bucket. The wire length 100 + i
    // identifies packet i in the records.
    packets.push_back(udp(a, b, 100 + i, i * 0.001));
    inserted.push_back({std::min(a, b), std::max(a, b)});
  }
  Temp_Dir dir;
  const std::string path =
      write_preview(dir.path(), packets, {packets.back().seconds, packets.back().microseconds});
  File_Fields read;
  ASSERT_TRUE(read_fields(file_bytes(path), &read));
  ASSERT_EQ(read.buckets.size(), 1u);
  ASSERT_EQ(read.buckets[0].size(), inserted.size());
  ASSERT_EQ(read.pairs.size(), inserted.size());
  // Slot 510 is the highest slot, so the first inserted pair ends the table and gets the last
  // index, 1500.
  EXPECT_EQ(read.pairs.back(), (Pair{1500, 0x0A0000FF, 0xC0A800FF}));

  // Expected order: by slot, then by insertion within the slot.
  std::vector<size_t> order(inserted.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // This is the same hash as the writer's slot, ranging from 0 to 255 + 255 = 510. stable_sort
  // keeps insertion order within a slot.
  auto slot = [](const preview_tier_pair& p) { return (p.lower & 0xFF) + (p.higher & 0xFF); };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return slot(inserted[x]) < slot(inserted[y]); });
  for (size_t k = 0; k < order.size(); k++) {
    const preview_tier_pair& p = inserted[order[k]];
    EXPECT_EQ(read.buckets[0][k],
              (Record{static_cast<uint32_t>(k), 100 + static_cast<uint32_t>(order[k])}));
    EXPECT_EQ(read.pairs[k], (Pair{static_cast<uint32_t>(k), p.lower, p.higher}));
  }
}

// Pairs are indexed in the order they are written, so every index below equals its position in
// slot order.
TEST(PreviewWriter, VersionOneStopsAtItsLargestIndex) {
  // Version 1 indexes at most 65534 pairs; a new pair beyond them is not counted, known pairs
  // still are.
  trpc_preview_writer_ptr writer = trpc_preview_writer_create(1, 10.0, 0, "");
  Temp_Dir dir;
  trpc_preview_writer_set_directory(writer.get(), dir.path());
  auto add = [&](uint32_t a, uint32_t b, uint32_t wire, double at) {
    const Packet q = udp(a, b, wire, at);
    const pcap_pkthdr h = header_of(q);
    trpc_preview_add_packet(writer.get(), &h, q.bytes.data());
  };
  // There are 40000 new pairs in the first bucket, each with wire length 1.
  for (uint32_t i = 0; i < 40000; i++) add(0x0A000000 + i, 0x0B000000, 1, 0);
  // Offset 25 lands in the third bucket and leaves the second empty. 40000 + 25534 = 65534 pairs
  // fills version 1.
  for (uint32_t i = 0; i < 25534; i++) add(0x0C000000 + i, 0x0B000000, 1, 25);  // third bucket
  add(0x0D000000, 0x0B000000, 1000, 25);  // pair 65535: not counted
  add(0x0A000000, 0x0B000000, 7, 25);     // known pair: counted
  std::string path;
  writer = trpc_preview_finish(std::move(writer), {kFirstSecond + 25, kFirstMicro}, &path);
  File_Fields read;
  std::string error;
  ASSERT_TRUE(read_fields(file_bytes(path), &read, &error)) << error;
  ASSERT_EQ(read.pairs.size(), 65534u);
  ASSERT_EQ(read.buckets.size(), 3u);
  EXPECT_EQ(read.buckets[0].size(), 40000u);
  EXPECT_TRUE(read.buckets[1].empty());
  EXPECT_EQ(read.buckets[2].size(), 25535u);
  uint64_t bytes = 0;
  for (const auto& bucket : read.buckets) {
    for (const Record& r : bucket) bytes += r.bytes;
  }
  // This sums the bytes of every record in every bucket, checking that the dropped 1000-byte
  // packet added nothing and the 7-byte one was counted.
  EXPECT_EQ(bytes, 40000u + 25534u + 7u);
}

// ---- Reader ----

File_Fields sample_fields(uint32_t version, bool big_endian) {
  File_Fields f;
  f.version = version;
  f.flags = version == 2 ? 0x80 : 0;
  f.big_endian = big_endian;
  f.start = 1262304000.5;
  f.duration = 10.0;
  f.buckets = {{{1, 0x01020304}, {0, 7}}, {}, {{0, 0xFFFFFFFF}}};
  f.pairs = {{0, 0xC0A80001, 0xC0A80102}, {1, 0, 0}};
  f.wire_total = version == 2 ? 0x01020304u + 7u + 0xFFFFFFFFu : 0;
  f.captured_total = version == 2 ? 12345 : 0;
  f.trailer = version == 2;
  return f;
}

// Each of the four version and byte-order combinations must read back exactly the fields that
// encode() wrote.
TEST(PreviewReader, BothByteOrdersAndBothVersions) {
  for (uint32_t version : {1u, 2u}) {
    for (bool big_endian : {false, true}) {
      const File_Fields f = sample_fields(version, big_endian);
      const Bytes bytes = encode(f);
      File_Fields read;
      std::string error;
      ASSERT_TRUE(read_fields(bytes, &read, &error)) << version << big_endian << error;
      expect_same(read, f);
    }
  }
}

// Each bucket holds one 12-byte record plus its count, about 240000 bytes in all, so reading from
// a file must cross several 64 KiB windows.
TEST(PreviewReader, ReadsFromAFileAcrossItsWindow) {
  // More than one 64 KiB read window of buckets.
  File_Fields f = sample_fields(2, true);
  f.buckets.clear();
  for (uint32_t i = 0; i < 20000; i++) f.buckets.push_back({{i % 2, i}});
  f.wire_total = 0;
  Temp_Dir dir;
  const std::string path = dir.file("x.pre");
  txtest::write_file(path, file_text(encode(f)));
  preview_reader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  preview_contents contents;
  ASSERT_TRUE(preview_read_contents(reader, &contents)) << reader.error();
  ASSERT_EQ(contents.buckets.size(), 20000u);
  // Bucket 19999 holds index 19999 % 2 = 1 and bytes 19999.
  EXPECT_EQ(contents.buckets[19999][0].bytes, 19999u);
  EXPECT_EQ(contents.buckets[19999][0].index, 1u);
  // A missing path and a directory both fail to open.
  EXPECT_FALSE(reader.open(dir.file("missing.pre")));
  EXPECT_FALSE(reader.open(dir.path()));
}

// This covers a file with its 40-byte trailer removed and a file whose trailer ends in a wrong
// magic. In both, the reader finds the table by walking the buckets, so the result has no trailer
// and zero totals.
TEST(PreviewReader, WithoutTrailerTheBucketsAreWalked) {
  const File_Fields f = sample_fields(2, false);
  Bytes bytes = encode(f);
  File_Fields expected = f;
  expected.trailer = false;
  expected.wire_total = expected.captured_total = 0;
  File_Fields read;
  std::string error;

  Bytes no_trailer(bytes.begin(), bytes.end() - 40);
  ASSERT_TRUE(read_fields(no_trailer, &read, &error)) << error;
  expect_same(read, expected);

  Bytes damaged_magic = bytes;
  damaged_magic.back() ^= 0xFF;  // the trailer's last magic
  ASSERT_TRUE(read_fields(damaged_magic, &read, &error)) << error;
  expect_same(read, expected);
}

// There are four buckets of 10 s from 1000. A target exactly on a bucket boundary starts the later
// bucket. A target past the end of the last bucket (1040) reaches the marker, and one beyond the
// span (1050) fails and logs reaching EOF.
TEST(PreviewReader, SeekSkipsWholeBuckets) {
  File_Fields f = sample_fields(2, false);
  f.start = 1000.0;
  f.buckets = {{{0, 1}}, {}, {{1, 2}, {0, 3}}, {{1, 4}}};
  Bytes bytes = encode(f);
  preview_reader reader;
  ASSERT_TRUE(reader.open_memory(bytes));
  struct Case {
    double target;
    bool found;
    uint32_t skipped;
    double start;
  };
  const Case cases[] = {{0.0, true, 0, 1000.0},    {1009.9, true, 0, 1000.0},
                        {1010.0, true, 1, 1010.0}, {1025.0, true, 2, 1020.0},
                        {1039.0, true, 3, 1030.0}, {1040.0, true, 4, 1040.0},
                        {1050.0, false, 0, 0.0}};
  txtest::Log_Capture log;
  for (const Case& c : cases) {
    uint32_t skipped = 99;
    double start = -1;
    // The reader is reused, so each seek starts from wherever the previous case left it.
    EXPECT_EQ(reader.seek_time(c.target, &skipped, &start), c.found) << c.target;
    if (!c.found) continue;
    EXPECT_EQ(skipped, c.skipped) << c.target;
    EXPECT_EQ(start, c.start) << c.target;
    // The position is the bucket reached (or the marker after the last one).
    uint32_t n;
    ASSERT_TRUE(reader.read_bucket_count(&n));
    // After a seek the next count read is that bucket's record count, or the all-ones marker at
    // 1040.
    EXPECT_EQ(
        n, c.skipped < f.buckets.size() ? f.buckets[c.skipped].size() : preview_format::kAllOnes);
  }
  EXPECT_TRUE(log.contains("preview reader: unable to find the target time in file. reached EOF"));
}

// Cases where opening returns false are refused at open. The rest open but must fail in
// preview_read_contents and in a manual walk.
TEST(PreviewReader, DamagedFilesAreRefused) {
  const File_Fields f = sample_fields(2, false);
  const Bytes good = encode(f);
  // The marker sits at 28 (header) + 20 (bucket 0: count and two 8-byte records) + 4 (empty
  // bucket) + 12 (bucket 2) = 60.
  const size_t marker = 28 + (4 + 16) + 4 + (4 + 8);
  auto with = [&](size_t at, std::initializer_list<uint8_t> values, Bytes base) {
    std::copy(values.begin(), values.end(), base.begin() + static_cast<long>(at));
    return base;
  };
  // This writes little-endian only, which matches good because sample_fields(2, false) is
  // little-endian.
  auto put32 = [](Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto put_double = [&](Bytes b, size_t at, double v) {
    const uint64_t u = std::bit_cast<uint64_t>(v);
    b = put32(b, at, static_cast<uint32_t>(u));
    return put32(b, at + 4, static_cast<uint32_t>(u >> 32));
  };
  // The trailer is the last 40 bytes. Its third word is the marker offset and its fourth is the
  // table length.
  const size_t trailer = good.size() - 40;
  File_Fields unknown_index = f;
  // Index 9 is not in the two-entry table, and duplicate gives both pairs index 0.
  unknown_index.buckets[0][0].index = 9;
  File_Fields duplicate = f;
  duplicate.pairs[1].index = 0;
  File_Fields v1 = sample_fields(1, false);
  Bytes v1_bytes = encode(v1);

  struct Case {
    const char* name;
    Bytes bytes;
    bool opens;
  };
  // Header damage (size, magic, version, duration, start) must fail open. Counts, trailer fields,
  // the marker and table indices are only found out while reading.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"short header", Bytes(good.begin(), good.begin() + 27), false},
      {"bad magic", with(0, {0x12}, good), false},
      {"version 3", put32(good, 4, 3), false},
      {"version 0", put32(good, 4, 0), false},
      {"zero duration", put_double(good, 20, 0.0), false},
      {"negative duration", put_double(good, 20, -10.0), false},
      {"nan duration", put_double(good, 20, std::numeric_limits<double>::quiet_NaN()), false},
      {"infinite start", put_double(good, 12, std::numeric_limits<double>::infinity()), false},
      {"bucket count too large", put32(good, 28, 0xFFFFFFF0), true},
      {"bucket count one too many", put32(good, 28, 3), true},
      {"pair count too large", put32(good, marker + 4, 0x7FFFFFFF), true},
      {"pair count all ones", put32(good, marker + 4, 0xFFFFFFFF), true},
      {"trailer offset past the end", put32(good, trailer + 8, 0xFFFFFF00), true},
      {"trailer offset into the trailer",
       put32(good, trailer + 8, static_cast<uint32_t>(trailer - 2)), true},
      {"trailer offset before the buckets", put32(good, trailer + 8, 4), true},
      {"trailer offset not at the marker", put32(good, trailer + 8, 28), true},
      {"trailer length wrong", put32(good, trailer + 12, 7), true},
      {"marker missing", put32(good, marker, 5), true},
      {"record index not in table", encode(unknown_index), true},
      {"duplicate table index", encode(duplicate), true},
      {"version 1 count too large", with(28, {0xF0, 0xFF}, v1_bytes), true},
      {"version 1 without marker", Bytes(v1_bytes.begin(), v1_bytes.begin() + 28 + 2 + 12), true},
  };
  txtest::Log_Capture log;
  for (const Case& c : cases) {
    preview_reader reader;
    const bool opened = reader.open_memory(c.bytes);
    EXPECT_EQ(opened, c.opens) << c.name << ": " << reader.error();
    if (!opened) {
      EXPECT_FALSE(reader.error().empty()) << c.name;
      continue;
    }
    preview_contents contents;
    EXPECT_FALSE(preview_read_contents(reader, &contents)) << c.name;
    // Walking the buckets directly also stops cleanly.
    reader.rewind_buckets();
    uint32_t n = 0;
    while (reader.read_bucket_count(&n) && n != preview_format::kAllOnes &&
           reader.skip_records(n)) {
    }
    EXPECT_LE(reader.position(), reader.size()) << c.name;
  }
  EXPECT_TRUE(log.contains(
      "Unable to read the tier_pair table; missing end of bucket marker. File looks corrupt."));
  EXPECT_TRUE(log.contains("Unable to read end of buckets."));
}

// Every prefix shorter than the file minus its 40-byte trailer must be refused. From there on, a
// missing or partial trailer falls back to walking the buckets.
TEST(PreviewReader, EveryTruncationIsRefusedUntilTheTableIsWhole) {
  Temp_Dir dir;
  const Bytes bytes = file_bytes(write_preview(dir.path(), golden_packets(), kGoldenLast));
  ASSERT_GT(bytes.size(), 40u);
  for (size_t n = 0; n < bytes.size(); n++) {
    const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(n));
    File_Fields read;
    // Without its trailer (or with part of it) the file is still whole up to its table.
    EXPECT_EQ(read_fields(part, &read), n >= bytes.size() - 40) << n;
  }
}

}  // namespace

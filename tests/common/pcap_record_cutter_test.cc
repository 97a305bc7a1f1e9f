// pcap_record_cutter_test.cc -- a capture file arriving in pieces of every size is handed on
// only at record boundaries and whole in the end, in either byte order; a stream that is not
// a capture file, or holds an impossible record length, is refused.
#include "common/capture/pcap_record_cutter.h"

#include <gtest/gtest.h>

#include "common/capture/pcap_format.h"
#include "tests/support/pcap_gen.h"

namespace {

// Offsets at which the file's header and records end.
std::vector<size_t> boundaries(const txtest::Bytes& file, bool big_endian) {
  std::vector<size_t> ends{pcap_format::kFileHeaderSize};
  size_t at = pcap_format::kFileHeaderSize;
  while (at < file.size()) {
    at += pcap_format::kRecordHeaderSize +
          pcap_format::get32(file.data() + at + pcap_format::kRecordCapturedLengthOffset, big_endian);
    ends.push_back(at);
  }
  return ends;
}

TEST(PcapRecordCutter, PiecesOfEverySizeAreHandedOnAtRecordBoundaries) {
  const std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  ASSERT_GT(packets.size(), 3u);
  for (const bool big_endian : {false, true}) {
    txtest::Pcap_File_Options options;
    options.big_endian = big_endian;
    options.nanoseconds = big_endian;
    const txtest::Bytes file = txtest::pcap_file_bytes(options, packets);
    const std::vector<size_t> ends = boundaries(file, big_endian);
    for (size_t piece = 1; piece <= 41; piece++) {
      pcap_record_cutter cutter;
      std::vector<uint8_t> whole, out;
      for (size_t at = 0; at < file.size(); at += piece) {
        const size_t n = std::min(piece, file.size() - at);
        ASSERT_TRUE(cutter.append(file.data() + at, n)) << cutter.error();
        cutter.take_whole(&whole);
        out.insert(out.end(), whole.begin(), whole.end());
        // What was handed on ends at a boundary and is the largest one received so far.
        size_t expected = 0;
        for (size_t end : ends)
          if (end <= at + n) expected = end;
        ASSERT_EQ(out.size(), expected) << "piece " << piece << " at " << at;
        ASSERT_EQ(cutter.held(), at + n - expected);
      }
      EXPECT_TRUE(out == file) << "piece " << piece;
      EXPECT_EQ(cutter.taken(), file.size());
    }
  }
}

TEST(PcapRecordCutter, StreamsThatAreNotCaptureFilesAreRefused) {
  const txtest::Bytes good = txtest::pcap_file_bytes({}, txtest::sample_packets_on(txtest::kLinkEthernet));
  txtest::Bytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  txtest::Bytes huge_record = good;
  pcap_format::put_le32(huge_record.data() + pcap_format::kFileHeaderSize + pcap_format::kRecordCapturedLengthOffset,
                        pcap_format::kMaxSnapLength + 1);
  const struct {
    const char* name;
    txtest::Bytes bytes;
    const char* error;
  } cases[] = {{"bad magic", bad_magic, "does not start with a capture file header"},
               {"record beyond any snap length", huge_record, "damaged stream"}};
  for (const auto& c : cases) {
    pcap_record_cutter cutter;
    EXPECT_FALSE(cutter.append(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_NE(cutter.error().find(c.error), std::string::npos) << c.name << ": " << cutter.error();
    std::vector<uint8_t> whole;
    // Nothing past the fault is handed on, and nothing more is taken.
    cutter.take_whole(&whole);
    EXPECT_LE(whole.size(), pcap_format::kFileHeaderSize) << c.name;
    EXPECT_FALSE(cutter.append(good.data(), good.size())) << c.name;
  }
}

}  // namespace

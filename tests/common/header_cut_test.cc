// header_cut_test.cc -- the header-only cut: golden cut lengths for the shared sample packets,
// every shorter capture of each sample stored whole (read from exact-size buffers, so the
// sanitizer sees any read past the capture), the 802.1Q routing field and the front ends.
#include "common/capture/header_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/pcap_gen.h"

namespace {

using txtest::Bytes;
using txtest::Sample;

const std::map<std::string, uint32_t>& kGoldenCut = txtest::sample_cut_lengths();

uint32_t cut_of(const Sample& s, const Bytes& bytes) {
  return header_cut_length(header_cut_front_end_for(s.link.dlt), bytes.data(),
                           static_cast<uint32_t>(bytes.size()));
}

TEST(HeaderCut, GoldenLengthsOfTheSamples) {
  const std::vector<Sample> samples = txtest::sample_packets();
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const auto golden = kGoldenCut.find(s.name);
    ASSERT_NE(golden, kGoldenCut.end()) << "sample without a golden cut";
    EXPECT_EQ(cut_of(s, s.packet.bytes), golden->second);
    // The link type as a file stores it selects the same front end.
    EXPECT_EQ(header_cut_front_end_for(static_cast<int>(s.link.file_type)),
              header_cut_front_end_for(s.link.dlt));
  }
  for (const auto& golden : kGoldenCut) {
    const std::string& name = golden.first;
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(),
                            [&name](const Sample& s) { return s.name == name; }))
        << "golden cut without a sample: " << name;
  }
}

// A capture of the first k bytes keeps min(k, cut of the whole packet): whatever is shorter
// than its headers is stored whole. Each prefix lives in a buffer of exactly k bytes.
TEST(HeaderCut, EveryShorterCaptureIsStoredWhole) {
  for (const Sample& s : txtest::sample_packets()) {
    SCOPED_TRACE(s.name);
    const uint32_t full = cut_of(s, s.packet.bytes);
    for (size_t k = 0; k <= s.packet.bytes.size(); k++) {
      const Bytes prefix(s.packet.bytes.begin(), s.packet.bytes.begin() + static_cast<long>(k));
      ASSERT_EQ(cut_of(s, prefix), std::min<uint32_t>(static_cast<uint32_t>(k), full))
          << "captured length " << k;
    }
  }
}

// 802.1Q with bit 0x10 of byte 14 set: byte 18 starts a routing field. Its top two bits 01
// put the network header at 20; otherwise its low five bits count from the tag at 14. An
// inner ARP type makes the cut fall exactly at the network header.
TEST(HeaderCut, VlanRoutingFieldPlacesTheNetworkHeader) {
  struct Case {
    uint16_t tag_control;
    uint8_t routing;
    uint32_t cut;
  };
  const Case cases[] = {
      {0x1005, 0x40, 20}, {0x1005, 0x7F, 20}, {0x1005, 0x08, 22}, {0x1005, 0x1F, 45},
      {0x1005, 0x88, 22}, {0x1005, 0xC8, 22}, {0x1005, 0x00, 14}, {0x0005, 0x48, 18},
      {0xF005, 0x42, 20}, {0xE005, 0x42, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "tag " << c.tag_control << " routing " << int{c.routing});
    const Bytes frame = txtest::vlan_frame(c.tag_control, txtest::kEtherTypeArp,
                                           txtest::concat({c.routing}, txtest::pattern(63)));
    EXPECT_EQ(header_cut_length(header_cut_front_end::ethernet, frame.data(),
                                static_cast<uint32_t>(frame.size())),
              c.cut);
  }
  // A routing length that points past the capture keeps the whole capture.
  const Bytes frame = txtest::vlan_frame(0x1005, txtest::kEtherTypeIpv4, {0x1F, 0, 0, 0});
  EXPECT_EQ(header_cut_length(header_cut_front_end::ethernet, frame.data(),
                              static_cast<uint32_t>(frame.size())),
            frame.size());
}

// IPv4 headers that claim odd lengths: the rule's positions, never a read past the capture.
TEST(HeaderCut, OddIpv4HeaderLengths) {
  struct Case {
    const char* what;
    Bytes packet;
    uint32_t cut;
  };
  Bytes tcp_long_offset = txtest::ipv4_packet({.protocol = txtest::kProtocolTcp},
                                              txtest::tcp_segment(1, 2, 0, txtest::pattern(20)));
  tcp_long_offset[20 + 12] = 0xF0;  // TCP header of 60 bytes, 40 captured
  Bytes short_ihl = txtest::ipv4_packet({}, txtest::udp_datagram(1, 2, txtest::pattern(20)));
  short_ihl[0] = 0x42;  // 8-byte IP header: the UDP header is taken to end at 16
  Bytes ihl_inside_fragment_word = {0x41, 0, 0, 0, 0};  // 4-byte header, fragment word not captured
  const Case cases[] = {
      {"TCP data offset past the capture", tcp_long_offset, 60},
      {"IP header length 8", short_ihl, 16},
      {"fragment word past the capture", ihl_inside_fragment_word, 5},
      {"version 6", Bytes{0x60, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"version 5, header length 24", txtest::concat(Bytes{0x56}, txtest::pattern(40)), 24},
      {"empty", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(header_cut_length(header_cut_front_end::raw_ipv4, c.packet.data(),
                                static_cast<uint32_t>(c.packet.size())),
              c.cut);
  }
}

TEST(HeaderCut, FrontEndPerLinkType) {
  EXPECT_EQ(header_cut_front_end_for(DLT_EN10MB), header_cut_front_end::ethernet);
  for (int raw : {DLT_RAW, kLinkTypeRawFile, kLinkTypeIpv4}) {
    EXPECT_EQ(header_cut_front_end_for(raw), header_cut_front_end::raw_ipv4) << raw;
  }
  for (int other : {DLT_NULL, DLT_LINUX_SLL, DLT_IEEE802_11, DLT_PPP, -1, 65535}) {
    EXPECT_EQ(header_cut_front_end_for(other), header_cut_front_end::zero_length) << other;
  }
}

// The front end's record header: the captured length becomes the cut, time stamp and wire
// length stay; a zero-length front end keeps only the record.
TEST(HeaderCut, ApplyReplacesOnlyTheCapturedLength) {
  const Bytes frame = txtest::ethernet_frame(
      txtest::kEtherTypeIpv4,
      txtest::ipv4_packet({.protocol = txtest::kProtocolTcp},
                          txtest::tcp_segment(1, 2, 12, txtest::pattern(1000))));
  pcap_pkthdr header{};
  header.ts.tv_sec = 1262304000;
  header.ts.tv_usec = 999999;
  header.caplen = static_cast<uint32_t>(frame.size());
  header.len = 1514;
  const struct {
    header_cut_front_end front_end;
    const u_char* bytes;
    uint32_t caplen;
  } cases[] = {
      {header_cut_front_end::ethernet, frame.data(), 66},
      {header_cut_front_end::zero_length, frame.data(), 0},
      {header_cut_front_end::ethernet, nullptr, 0},
  };
  for (const auto& c : cases) {
    const pcap_pkthdr cut = header_cut_apply(c.front_end, header, c.bytes);
    EXPECT_EQ(cut.caplen, c.caplen);
    EXPECT_EQ(cut.len, 1514u);
    EXPECT_EQ(cut.ts.tv_sec, header.ts.tv_sec);
    EXPECT_EQ(cut.ts.tv_usec, header.ts.tv_usec);
  }
}

}  // namespace

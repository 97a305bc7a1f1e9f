// bpf_filter_text_test.cc -- the capture filter of a host selection: the exact expressions,
// the 25-term limit and the split of larger selections, the VLAN form and negation, each
// compiled by libpcap and run over built Ethernet frames to show it selects what
// ip_filter_matches selects.
#include "common/capture/bpf_filter_text.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/services/text.h"

namespace {

// Packs four octets into a host-order value, first octet highest; ip(10, 0, 0, 1) is 0x0a000001,
// the number kRangeTerm compares ip[12:4] against.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Frees the selection at scope end, so an ASSERT that leaves a test early still releases it.
struct filter_owner {
  ip_filter* filter = ip_filter_create();
  ~filter_owner() { ip_filter_free(filter); }
};

// The same scope-bound ownership for a Kro_Buffer.
struct buffer_owner {
  Kro_Buffer* buffer = Kro_Buffer_Create();
  ~buffer_owner() { Kro_Buffer_Destroy(buffer); }
};

// The text bpf_filter_text builds; the buffer holds it with its terminator.
std::string filter_text(const ip_filter* selection, bool vlan) {
  buffer_owner b;
  // A function that returns a value cannot use gtest's fatal ASSERT macros, so the return code and
  // the terminator are checked with EXPECT.
  EXPECT_EQ(bpf_filter_text(selection, vlan, b.buffer), 1);
  const uint32_t size = Kro_Buffer_Size_Get(b.buffer);
  // An empty buffer has no terminator to check: size 0 stands for no filter text at all, and
  // data[size - 1] below would otherwise read before the buffer.
  if (size == 0) return "";
  const char* data = reinterpret_cast<const char*>(Kro_Buffer_Data_Get(b.buffer));
  EXPECT_EQ(data[size - 1], '\0');
  // strlen equal to size - 1 shows the only NUL is the final one, so no embedded terminator cuts
  // the text short for libpcap.
  EXPECT_EQ(std::strlen(data), size - 1);
  return data;
}

// A filter compiled the way the packet iterator compiles it.
class compiled_filter {
 public:
  explicit compiled_filter(const std::string& text)
      : handle_(pcap_open_dead(DLT_EN10MB, 65535), &pcap_close) {
    // Compiles with optimisation on and the given netmask for an Ethernet link type, so ip[...]
    // offsets are taken after the Ethernet header and, under "vlan", after the tag.
    compiled_ = pcap_compile(handle_.get(), &program_, text.c_str(), 1, 0xFFFFFF00) == 0;
    if (!compiled_) error_ = pcap_geterr(handle_.get());
  }
  ~compiled_filter() {
    // Only a successful pcap_compile leaves a program whose instructions must be freed.
    if (compiled_) pcap_freecode(&program_);
  }
  // A copy would free the same program instructions a second time in its destructor.
  compiled_filter(const compiled_filter&) = delete;
  compiled_filter& operator=(const compiled_filter&) = delete;

  bool compiled() const { return compiled_; }
  const std::string& error() const { return error_; }
  bool matches(const std::vector<uint8_t>& frame) const {
    pcap_pkthdr header{};
    // caplen and len both equal the frame size, so the filter sees the whole frame as captured.
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    // pcap_offline_filter returns nonzero for an accepted packet and 0 for a rejected one.
    return pcap_offline_filter(&program_, &header, frame.data()) != 0;
  }

 private:
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle_;
  bpf_program program_{};
  bool compiled_ = false;
  std::string error_;
};

void put_be32(std::vector<uint8_t>& frame, size_t at, uint32_t value) {
  // Big-endian: i = 0 writes the top byte, so 0x0a000001 becomes 0a 00 00 01, the order ip[12:4]
  // reads.
  for (int i = 0; i < 4; i++) frame[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Ethernet + IPv4 + UDP from src to dst, with an 802.1Q tag when vlan is set.
std::vector<uint8_t> ipv4_frame(uint32_t src, uint32_t dst, bool vlan) {
  // Twelve bytes for the destination and source MAC addresses.
  std::vector<uint8_t> frame(12, 0x02);
  // An 802.1Q tag, type 0x8100 and two tag-control bytes, moves the IPv4 type and header four
  // bytes later.
  if (vlan) frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x07});
  frame.insert(frame.end(), {0x08, 0x00});
  // ip_at is 14 for an untagged frame and 18 for a tagged one.
  const size_t ip_at = frame.size();
  // 20 bytes of IPv4 header plus 8 of UDP header, zero unless set below, checksums included.
  frame.resize(ip_at + 28, 0);
  // Version 4 with a five-word header, so the UDP header begins at ip_at + 20.
  frame[ip_at] = 0x45;
  frame[ip_at + 3] = 28;  // total length
  frame[ip_at + 8] = 64;  // TTL
  frame[ip_at + 9] = 17;  // UDP
  // Source at header offset 12 and destination at 16: the fields the range terms read as ip[12:4]
  // and ip[16:4].
  put_be32(frame, ip_at + 12, src);
  put_be32(frame, ip_at + 16, dst);
  // Low byte of the UDP length field at UDP offset 4; 8 is a header with no payload.
  frame[ip_at + 25] = 8;  // UDP length
  return frame;
}

std::vector<uint8_t> arp_frame() {
  // Only the EtherType matters; 42 bytes is the Ethernet header plus a zero-filled ARP body.
  std::vector<uint8_t> frame(12, 0xff);
  frame.insert(frame.end(), {0x08, 0x06});
  frame.resize(42, 0);
  return frame;
}

// ---- Exact expressions ----

const char kPairTerm[] =
    "((src host 10.0.0.1 and dst host 10.0.0.2) or (dst host 10.0.0.1 and src host 10.0.0.2))";
const char kRangeTerm[] =
    "((0x0a000001 <= ip[12:4] and ip[12:4] <= 0x0a000009) or "
    "(0x0a000001 <= ip[16:4] and ip[16:4] <= 0x0a000009))";

// Each case checks the exact text and that libpcap accepts it; what a compiled text selects is
// checked in later tests.
TEST(BpfFilterText, ExactExpressionsCompile) {
  const std::string pair(kPairTerm);
  const std::string range(kRangeTerm);
  const struct {
    const char* what;
    std::function<void(ip_filter*)> fill;
    bool vlan;
    std::string expected;
  } cases[] = {
      {"one pair", [](ip_filter* f) { ip_filter_add_pair(f, ip(10, 0, 0, 1), ip(10, 0, 0, 2)); },
       false, pair},
      {"one pair, VLAN form",
       [](ip_filter* f) { ip_filter_add_pair(f, ip(10, 0, 0, 1), ip(10, 0, 0, 2)); }, true,
       "(((src host 10.0.0.1 and dst host 10.0.0.2) or (dst host 10.0.0.1 and src host "
       "10.0.0.2))) or (vlan and (((src host 10.0.0.1 and dst host 10.0.0.2) or (dst host "
       "10.0.0.1 and src host 10.0.0.2))))"},
      {"a pair of one host",
       [](ip_filter* f) { ip_filter_add_pair(f, ip(10, 0, 0, 7), ip(10, 0, 0, 7)); }, false,
       "(src host 10.0.0.7) or (dst host 10.0.0.7)"},
      {"a range", [](ip_filter* f) { ip_filter_add_range(f, ip(10, 0, 0, 1), ip(10, 0, 0, 9)); },
       false, range},
      {"a range written high end first",
       [](ip_filter* f) { ip_filter_add_range(f, ip(10, 0, 0, 9), ip(10, 0, 0, 1)); }, false,
       range},
      {"a range of one address",
       [](ip_filter* f) { ip_filter_add_range(f, ip(192, 168, 1, 1), ip(192, 168, 1, 1)); }, false,
       "(src host 192.168.1.1) or (dst host 192.168.1.1)"},
      {"the highest addresses in hex",
       [](ip_filter* f) { ip_filter_add_range(f, 0xffffffffu, ip(200, 0, 0, 0)); }, false,
       "((0xc8000000 <= ip[12:4] and ip[12:4] <= 0xffffffff) or "
       "(0xc8000000 <= ip[16:4] and ip[16:4] <= 0xffffffff))"},
      {"pair terms first, joined by or",
       [](ip_filter* f) {
         // The range is added before the pair, yet the expected text puts the pair term first.
         ip_filter_add_range(f, ip(10, 0, 0, 1), ip(10, 0, 0, 9));
         ip_filter_add_pair(f, ip(10, 0, 0, 1), ip(10, 0, 0, 2));
       },
       false, pair + " or " + range},
      {"exclude",
       [](ip_filter* f) {
         ip_filter_add_pair(f, ip(10, 0, 0, 1), ip(10, 0, 0, 2));
         // exclude_data is set straight on the selection; the whole expression is then wrapped in
         // "(! (...))".
         f->exclude_data = 1;
       },
       false, "(! (" + pair + "))"},
      {"exclude with the VLAN form",
       [](ip_filter* f) {
         ip_filter_add_range(f, ip(10, 0, 0, 1), ip(10, 0, 0, 9));
         // With negation and the VLAN form together, the negation wraps the or of the plain and
         // tagged copies, so a frame matched by either copy is dropped.
         f->exclude_data = 1;
       },
       true, "(! ((" + range + ") or (vlan and (" + range + "))))"},
  };
  for (const auto& c : cases) {
    // A fresh selection per case, so no term carries over into the next case.
    filter_owner selection;
    c.fill(selection.filter);
    const std::string text = filter_text(selection.filter, c.vlan);
    EXPECT_EQ(text, c.expected) << c.what;
    const compiled_filter compiled(text);
    EXPECT_TRUE(compiled.compiled()) << c.what << ": " << compiled.error();
  }
}

TEST(BpfFilterText, NoPairsOrRangesLeaveTheTextEmpty) {
  buffer_owner b;
  // Six bytes store "stale" with its terminator, so a size of 0 afterwards shows the call empties
  // the buffer rather than appending.
  ASSERT_EQ(Kro_Buffer_Append(b.buffer, "stale", 6), 1);
  // A null selection succeeds with no text even when the VLAN form is asked for.
  EXPECT_EQ(bpf_filter_text(nullptr, true, b.buffer), 1);
  EXPECT_EQ(Kro_Buffer_Size_Get(b.buffer), 0u);

  filter_owner empty;
  empty.filter->exclude_data = 1;  // neither negation nor VLAN form without terms
  ASSERT_EQ(Kro_Buffer_Append(b.buffer, "stale", 6), 1);
  EXPECT_EQ(bpf_filter_text(empty.filter, true, b.buffer), 1);
  EXPECT_EQ(Kro_Buffer_Size_Get(b.buffer), 0u);

  // Only a null output buffer is a failure, -1.
  EXPECT_EQ(bpf_filter_text(empty.filter, false, nullptr), -1);
}

// ---- The 25-term limit ----

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping occurrences too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Each case gives the pairs and ranges added, then how many of each reach the text: ranges take
// the 25 places first and pairs get what is left, so 10 pairs with 20 ranges keep 5 pairs, and 5
// pairs with 25 ranges keep none.
TEST(BpfFilterText, AtMost25TermsRangesFirst) {
  const struct {
    int pairs, ranges;
    int used_pairs, used_ranges;
  } cases[] = {
      {1, 0, 1, 0},   {30, 0, 25, 0}, {0, 20, 0, 20},   {10, 20, 5, 20},
      {0, 30, 0, 25}, {5, 25, 0, 25}, {12, 13, 12, 13},
  };
  for (const auto& c : cases) {
    filter_owner selection;
    // Pair i is 10.1.0.i with 10.2.0.i, so the needle "((src host 10.1.0." matches once per pair
    // term, in its first half.
    for (int i = 0; i < c.pairs; i++)
      ip_filter_add_pair(selection.filter, ip(10, 1, 0, i), ip(10, 2, 0, i));
    // Range i covers 20.i.0.0 to 20.i.0.255, 0x14ii0000 to 0x14ii00ff in hexadecimal.
    for (int i = 0; i < c.ranges; i++)
      ip_filter_add_range(selection.filter, ip(20, i, 0, 0), ip(20, i, 0, 255));
    const std::string what =
        std::to_string(c.pairs) + " pairs, " + std::to_string(c.ranges) + " ranges";
    for (bool vlan : {false, true}) {
      const std::string text = filter_text(selection.filter, vlan);
      // The VLAN form writes the whole expression twice, plain and under "vlan and", so each kept
      // term appears twice.
      const size_t copies = vlan ? 2 : 1;
      EXPECT_EQ(count(text, "((src host 10.1.0."), copies * c.used_pairs) << what;
      EXPECT_EQ(count(text, "<= ip[12:4] and"), copies * c.used_ranges) << what;
      // The first terms of each list, pairs before ranges.
      for (int i = 0; i < c.pairs; i++) {
        const std::string term = "(src host 10.1.0." + std::to_string(i) + " and";
        EXPECT_EQ(text.find(term) != std::string::npos, i < c.used_pairs) << what << " pair " << i;
      }
      for (int i = 0; i < c.ranges; i++) {
        // Range i's low end as the text writes it; for i = 3 this is "0x14030000 <=".
        const std::string hex = trpc_format("0x14%02x0000 <=", i);
        // Kept terms are the first ones added: index i is present exactly when i is below the used
        // count.
        EXPECT_EQ(text.find(hex) != std::string::npos, i < c.used_ranges) << what << " range " << i;
      }
      if (c.used_pairs > 0 && c.used_ranges > 0) {
        // Pair terms come before range terms in the text even though ranges are kept first.
        EXPECT_LT(text.find("src host"), text.find("ip[12:4]")) << what;
      }
      const compiled_filter compiled(text);
      EXPECT_TRUE(compiled.compiled()) << what << ": " << compiled.error();
    }
  }
}

// A selection past 25 terms is split into expressions of at most 10 terms that together hold
// every pair and range once; each compiles, and a frame of the last term is selected by
// exactly one of them. With exclude_data the parts stay un-negated (the reader inverts).
TEST(BpfFilterText, LargerSelectionsAreSplitWithEveryTerm) {
  // parts is the expected count: 0 while the selection fits in 25 terms, as {12, 13} does,
  // otherwise the terms divided by 10 and rounded up, so 26 terms give 3 parts and 31 give 4.
  const struct {
    int pairs, ranges;
    size_t parts;
  } cases[] = {{12, 13, 0}, {26, 0, 3}, {30, 0, 3}, {10, 20, 3}, {0, 31, 4}, {100, 0, 10}};
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.pairs) + " pairs, " + std::to_string(c.ranges) + " ranges";
    filter_owner selection;
    for (int i = 0; i < c.pairs; i++)
      ip_filter_add_pair(selection.filter, ip(10, 1, 0, i), ip(10, 2, 0, i));
    for (int i = 0; i < c.ranges; i++)
      ip_filter_add_range(selection.filter, ip(20, i, 0, 0), ip(20, i, 0, 255));
    for (int exclude : {0, 1}) {
      selection.filter->exclude_data = exclude;
      // true asks for the VLAN form, so each part holds each of its terms twice, hence the 2u
      // factors below.
      const std::vector<std::string> parts = bpf_filter_split_texts(selection.filter, true);
      ASSERT_EQ(parts.size(), c.parts) << what;
      if (parts.empty()) continue;
      std::string all;
      for (const std::string& part : parts) {
        // No part is negated whatever exclude_data holds.
        EXPECT_EQ(part.find("(! "), std::string::npos) << what;
        EXPECT_LE(count(part, "((src host 10.1.0.") + count(part, "<= ip[12:4] and"), 2u * 10)
            << what;
        all += part;
      }
      // Summed over all parts each pair and range appears exactly twice, so the split neither
      // drops nor repeats a term.
      EXPECT_EQ(count(all, "((src host 10.1.0."), 2u * c.pairs) << what;
      EXPECT_EQ(count(all, "<= ip[12:4] and"), 2u * c.ranges) << what;
      // The last term in the selection lies in the last part; a tagged frame matches it too.
      const std::vector<uint8_t> frame =
          c.ranges > 0 ? ipv4_frame(ip(20, c.ranges - 1, 0, 9), ip(1, 2, 3, 4), true)
                       : ipv4_frame(ip(10, 2, 0, c.pairs - 1), ip(10, 1, 0, c.pairs - 1), true);
      int matched = 0;
      for (const std::string& part : parts) {
        const compiled_filter compiled(part);
        ASSERT_TRUE(compiled.compiled()) << what << ": " << compiled.error();
        if (compiled.matches(frame)) matched++;
      }
      // The terms use disjoint addresses, so a single part matches.
      EXPECT_EQ(matched, 1) << what;
      // Compiled alone, the last part matches, so the one match is the last part's.
      EXPECT_EQ(compiled_filter(parts.back()).matches(frame), true) << what;
    }
  }
  // A null selection gives no parts.
  EXPECT_TRUE(bpf_filter_split_texts(nullptr, true).empty());
}

// ---- What the compiled filter selects ----

TEST(BpfFilterText, CompiledFilterSelectsWhatTheSelectionMatches) {
  filter_owner selection;
  ip_filter_add_pair(selection.filter, ip(10, 0, 0, 1), ip(10, 0, 0, 2));
  // A one-address range, which the text writes in host form rather than as comparisons.
  ip_filter_add_range(selection.filter, ip(10, 0, 0, 3), ip(10, 0, 0, 3));
  ip_filter_add_range(selection.filter, ip(192, 168, 1, 0), ip(192, 168, 1, 255));
  // A range reaching the top address, testing the unsigned comparison at 0xffffffff.
  ip_filter_add_range(selection.filter, ip(200, 0, 0, 0), 0xffffffffu);
  const uint32_t hosts[] = {ip(10, 0, 0, 1),      ip(10, 0, 0, 2),      ip(10, 0, 0, 3),
                            ip(10, 0, 0, 4),      ip(192, 168, 0, 255), ip(192, 168, 1, 0),
                            ip(192, 168, 1, 255), ip(192, 168, 2, 0),   ip(199, 255, 255, 255),
                            ip(200, 0, 0, 0),     0xffffffffu,          ip(0, 0, 0, 1)};
  for (int exclude : {0, 1}) {
    selection.filter->exclude_data = exclude;
    for (bool vlan_form : {false, true}) {
      const compiled_filter compiled(filter_text(selection.filter, vlan_form));
      ASSERT_TRUE(compiled.compiled()) << compiled.error();
      for (uint32_t a : hosts) {
        for (uint32_t b : hosts) {
          // ip_filter_matches is the reference and already applies exclude_data, so both readings
          // must agree for every ordered pair of hosts.
          const bool expected = ip_filter_matches(selection.filter, a, b);
          const std::string what = "exclude " + std::to_string(exclude) + ", VLAN form " +
                                   std::to_string(vlan_form) + ": " + trpc_address_text(a) +
                                   " -> " + trpc_address_text(b);
          EXPECT_EQ(compiled.matches(ipv4_frame(a, b, false)), expected) << what;
          // A tagged frame is seen only through the VLAN form.
          EXPECT_EQ(compiled.matches(ipv4_frame(a, b, true)), vlan_form ? expected : exclude == 1)
              << what << " (tagged)";
        }
      }
      // Frames without IPv4 match no term.
      EXPECT_EQ(compiled.matches(arp_frame()), exclude == 1);
    }
  }
}

// Where the two readings of a selection part: the packet filter orders a range's ends and
// takes a pair of one host for all of that host's traffic, while the selection match takes
// the ends as written and the pair as (host, host) only.
TEST(BpfFilterText, APairOfOneHostFiltersAllTrafficOfThatHost) {
  filter_owner selection;
  // Both ends are the same host, written as "src host or dst host" per the exact-expression cases.
  ip_filter_add_pair(selection.filter, ip(10, 0, 0, 3), ip(10, 0, 0, 3));
  const compiled_filter compiled(filter_text(selection.filter, false));
  ASSERT_TRUE(compiled.compiled()) << compiled.error();
  EXPECT_TRUE(compiled.matches(ipv4_frame(ip(10, 0, 0, 3), ip(10, 0, 0, 4), false)));
  EXPECT_TRUE(compiled.matches(ipv4_frame(ip(10, 0, 0, 4), ip(10, 0, 0, 3), false)));
  EXPECT_FALSE(compiled.matches(ipv4_frame(ip(10, 0, 0, 4), ip(10, 0, 0, 5), false)));
  EXPECT_FALSE(ip_filter_matches(selection.filter, ip(10, 0, 0, 3), ip(10, 0, 0, 4)));
  EXPECT_TRUE(ip_filter_matches(selection.filter, ip(10, 0, 0, 3), ip(10, 0, 0, 3)));
}

TEST(BpfFilterText, ARangeWrittenHighEndFirstStillFiltersItsAddresses) {
  filter_owner selection;
  // High end first: the text orders the ends, as in the exact-expression case with these
  // addresses.
  ip_filter_add_range(selection.filter, ip(10, 0, 0, 9), ip(10, 0, 0, 1));
  const compiled_filter compiled(filter_text(selection.filter, false));
  ASSERT_TRUE(compiled.compiled()) << compiled.error();
  EXPECT_TRUE(compiled.matches(ipv4_frame(ip(10, 0, 0, 5), ip(1, 1, 1, 1), false)));
  EXPECT_FALSE(compiled.matches(ipv4_frame(ip(10, 0, 0, 10), ip(1, 1, 1, 1), false)));
  EXPECT_FALSE(ip_filter_matches(selection.filter, ip(10, 0, 0, 5), ip(1, 1, 1, 1)));
}

}  // namespace

// pcap_gen.cc -- the deterministic packet builders, the shared sample catalogue and the
// generator's own pcap encoder (independent of the production format code, so that tests
// compare two encoders rather than one with itself).
#include "tests/support/pcap_gen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace txtest {

namespace {

// Writes big-endian: 0x1234 is pushed as 0x12, 0x34.
void push16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void push32(Bytes& out, uint32_t v) {
  push16(out, static_cast<uint16_t>(v >> 16));
  push16(out, static_cast<uint16_t>(v));
}

void push_bytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Overwrites two existing bytes at at, in big-endian order. The vector must already extend to at +
// 1.
void store16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// Ones' complement sum of bytes (as big-endian words) added to sum.
uint32_t sum_words(const uint8_t* bytes, size_t length, uint32_t sum) {
  // An odd last byte counts as the high half of a word: {0x01, 0x02, 0x03} adds 0x0102 and 0x0300.
  // Carries are kept above bit 15 for fold. One call's result can be passed as the starting sum of
  // the next, to chain the pseudo-header and the data.
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 == 1) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  return sum;
}

// Adds the carries back until the sum fits in 16 bits, then complements it. For example, 0x1FFFE
// becomes 0xFFFE + 1 = 0xFFFF, which complements to 0.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Every Ethernet frame built here uses these two addresses. The source address also fills the ARP
// and cooked headers.
const Bytes kDestinationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Bytes kSourceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Encoder for the file image: fields in the chosen byte order.
struct File_Encoder {
  bool big_endian;
  Bytes out;
  void u16(uint16_t v) {
    if (big_endian) {
      push16(out, v);
    } else {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  void u32(uint32_t v) {
    if (big_endian) {
      push32(out, v);
    } else {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    }
  }
};

}  // namespace

Bytes pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  // Byte i is seed + 7i + i/256, kept to its low eight bits. With seed 1 the bytes start 1, 8, 15;
  // at i = 256 the extra 1 makes 1 + 1792 + 1 = 1794, which wraps to 2 instead of 1.
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  push_bytes(out, b);
  return out;
}

Bytes ipv4_packet(const Ipv4_Fields& f, const Bytes& payload) {
  // The header length is stored in 4-byte words, so option_bytes must be a multiple of 4. For
  // example, 4 option bytes give 24 / 4 = 6 and a first byte of 0x46.
  const size_t header_length = 20 + f.option_bytes;
  Bytes out;
  out.push_back(static_cast<uint8_t>(0x40 | (header_length / 4)));
  out.push_back(0);  // type of service
  push16(out, static_cast<uint16_t>(header_length + payload.size()));
  push16(out, f.id);
  // Flag 0x2000 marks more fragments. The offset keeps its low 13 bits and counts 8-byte units.
  push16(out,
         static_cast<uint16_t>((f.more_fragments ? 0x2000 : 0) | (f.fragment_offset & 0x1FFF)));
  out.push_back(f.ttl);
  out.push_back(f.protocol);
  push16(out, 0);  // header checksum, filled in below
  push32(out, f.source);
  push32(out, f.destination);
  // Every option byte is 1 except a final 0.
  for (size_t i = 0; i < f.option_bytes; i++) out.push_back(i + 1 == f.option_bytes ? 0 : 1);
  // The header checksum is computed while its field is still 0, then stored at byte 10.
  store16(out, 10, fold(sum_words(out.data(), out.size(), 0)));

  Bytes transport = payload;
  // Transport checksums are filled only in unfragmented UDP or TCP packets whose payload reaches
  // the field, at byte 6 for UDP and 16 for TCP. Fragments and other protocols keep whatever the
  // payload holds.
  const bool whole = f.fragment_offset == 0 && !f.more_fragments;
  const size_t checksum_at = f.protocol == kProtocolUdp ? 6 : f.protocol == kProtocolTcp ? 16 : 0;
  if (whole && checksum_at != 0 && transport.size() >= checksum_at + 2) {
    // The pseudo-header holds both addresses, a zero byte, the protocol and the transport length.
    // It is summed before the transport bytes.
    uint8_t pseudo[12];
    for (int i = 0; i < 4; i++) {
      pseudo[i] = static_cast<uint8_t>(f.source >> (24 - 8 * i));
      pseudo[4 + i] = static_cast<uint8_t>(f.destination >> (24 - 8 * i));
    }
    pseudo[8] = 0;
    pseudo[9] = f.protocol;
    pseudo[10] = static_cast<uint8_t>(transport.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(transport.size());
    // The field is zeroed first, so any value the caller left in it does not enter the sum.
    store16(transport, checksum_at, 0);
    uint16_t checksum =
        fold(sum_words(transport.data(), transport.size(), sum_words(pseudo, sizeof pseudo, 0)));
    // UDP uses 0 to mean no checksum, so a computed 0 is sent as 0xFFFF.
    if (checksum == 0 && f.protocol == kProtocolUdp) checksum = 0xFFFF;
    store16(transport, checksum_at, checksum);
  }
  push_bytes(out, transport);
  return out;
}

Bytes udp_datagram(uint16_t source_port, uint16_t destination_port, const Bytes& payload) {
  Bytes out;
  push16(out, source_port);
  push16(out, destination_port);
  // The length covers the 8-byte header, so a 64-byte payload gives 72. The checksum stays 0 here
  // and is filled in by ipv4_packet.
  push16(out, static_cast<uint16_t>(8 + payload.size()));
  push16(out, 0);
  push_bytes(out, payload);
  return out;
}

Bytes tcp_segment(uint16_t source_port, uint16_t destination_port, size_t option_bytes,
                  const Bytes& payload, uint8_t flags) {
  Bytes out;
  push16(out, source_port);
  push16(out, destination_port);
  push32(out, 1000);  // sequence
  push32(out, 2000);  // acknowledgement
  // The header length goes in the top four bits, counted in 4-byte words: 12 option bytes give 32
  // / 4 = 8, stored as 0x80.
  out.push_back(static_cast<uint8_t>(((20 + option_bytes) / 4) << 4));
  out.push_back(flags);
  push16(out, 65535);  // window
  push16(out, 0);      // checksum, filled in by ipv4_packet
  push16(out, 0);      // urgent pointer
  size_t left = option_bytes;
  // Each 12-byte block is NOP, NOP and a 10-byte time stamp option. The fewer than 12 bytes left
  // over are padded with NOPs.
  while (left >= 12) {  // NOP, NOP, time stamps
    for (uint8_t b : {1, 1, 8, 10}) out.push_back(b);
    push32(out, 0x01020304);
    push32(out, 0x05060708);
    left -= 12;
  }
  for (; left > 0; left--) out.push_back(1);
  push_bytes(out, payload);
  return out;
}

Bytes icmp_echo(uint16_t sequence, const Bytes& payload) {
  // The message has type 8, code 0 and identifier 0x1234. The checksum covers the whole message
  // and is written at byte 2 once summed.
  Bytes out = {8, 0, 0, 0};
  push16(out, 0x1234);
  push16(out, sequence);
  push_bytes(out, payload);
  store16(out, 2, fold(sum_words(out.data(), out.size(), 0)));
  return out;
}

// index is ORed into the low bits, so host(3) is 0x0A000003. Pair k uses hosts 2k + 1 and 2k + 2:
// pair 0 is hosts 1 and 2, pair 1 is hosts 3 and 4, and no host is shared between pairs.
uint32_t host(int index) { return 0x0A000000u | static_cast<uint32_t>(index); }
uint32_t pair_a(int k) { return host(2 * k + 1); }
uint32_t pair_b(int k) { return host(2 * k + 2); }

Ipv4_Fields pair_ipv4_fields(int k, int i) {
  Ipv4_Fields ip;
  ip.source = pair_a(k);
  ip.destination = pair_b(k);
  // Odd packets run in the opposite direction. id keeps the low 16 bits of i.
  if (i % 2) std::swap(ip.source, ip.destination);
  ip.id = static_cast<uint16_t>(i);
  return ip;
}

Bytes arp_request(uint32_t sender, uint32_t target) {
  Bytes out;
  push16(out, 1);       // Ethernet
  push16(out, 0x0800);  // IPv4
  out.push_back(6);
  out.push_back(4);
  push16(out, 1);  // request
  push_bytes(out, kSourceMac);
  push32(out, sender);
  // The target hardware address is left as six zeros.
  push_bytes(out, Bytes(6, 0));
  push32(out, target);
  return out;
}

Bytes ethernet_frame(uint16_t ether_type, const Bytes& payload) {
  // The header is a fixed 14 bytes, so the payload starts at byte 14.
  Bytes out = kDestinationMac;
  push_bytes(out, kSourceMac);
  push16(out, ether_type);
  push_bytes(out, payload);
  return out;
}

Bytes vlan_frame(uint16_t tag_control, uint16_t inner_type, const Bytes& payload) {
  Bytes inner;
  // The tag and the inner type take four bytes after the outer header, so a network header follows
  // at byte 18.
  push16(inner, tag_control);
  push16(inner, inner_type);
  push_bytes(inner, payload);
  return ethernet_frame(kEtherTypeVlan, inner);
}

Bytes llc_frame(uint8_t dsap, uint8_t ssap, uint8_t control, const Bytes& payload) {
  Bytes llc = {dsap, ssap, control};
  push_bytes(llc, payload);
  // The type field carries the length of the LLC part, 3 + payload size, as in 802.3 framing. For
  // example, the 35-byte payload of llc_stp gives 38.
  return ethernet_frame(static_cast<uint16_t>(llc.size()), llc);
}

Bytes snap_header(uint32_t organisation, uint16_t ether_type, const Bytes& payload) {
  // There are eight bytes before the payload: AA AA 03, the three low bytes of organisation, then
  // the type.
  Bytes out = {0xAA,
               0xAA,
               0x03,
               static_cast<uint8_t>(organisation >> 16),
               static_cast<uint8_t>(organisation >> 8),
               static_cast<uint8_t>(organisation)};
  push16(out, ether_type);
  push_bytes(out, payload);
  return out;
}

Bytes snap_frame(uint32_t organisation, uint16_t ether_type, const Bytes& payload) {
  const Bytes snap = snap_header(organisation, ether_type, payload);
  return ethernet_frame(static_cast<uint16_t>(snap.size()), snap);
}

Bytes linux_cooked_frame(const Bytes& payload) {
  // The header is 16 bytes: packet type, hardware type, address length, the 6-byte address padded
  // to 8, and a protocol. The protocol is always IPv4, whatever payload holds.
  Bytes out;
  push16(out, 0);  // sent to us
  push16(out, 1);  // ARPHRD_ETHER
  push16(out, 6);
  push_bytes(out, kSourceMac);
  push16(out, 0);  // address padding
  push16(out, kEtherTypeIpv4);
  push_bytes(out, payload);
  return out;
}

Packet whole(Bytes bytes, uint32_t seconds, uint32_t microseconds) {
  Packet p;
  // For a whole packet, the wire length equals the captured length.
  p.wire_length = static_cast<uint32_t>(bytes.size());
  p.bytes = std::move(bytes);
  p.seconds = seconds;
  p.microseconds = microseconds;
  return p;
}

Packet truncated(Packet packet, size_t caplen) {
  // Only the captured bytes shrink and wire_length keeps the full length. A caplen at or above the
  // current size changes nothing.
  if (packet.bytes.size() > caplen) packet.bytes.resize(caplen);
  return packet;
}

// Builds the catalogue afresh on every call. Each name has an entry in sample_cut_lengths, and the
// order fixes the time stamps set at the end.
std::vector<Sample> sample_packets() {
  const Bytes udp = udp_datagram(5000, 53, pattern(64, 1));
  const Bytes tcp32 = tcp_segment(40000, 80, 12, pattern(100, 2));  // 32-byte TCP header
  Ipv4_Fields udp_ip;
  Ipv4_Fields tcp_ip;
  tcp_ip.protocol = kProtocolTcp;
  Ipv4_Fields icmp_ip;
  icmp_ip.protocol = kProtocolIcmp;
  Ipv4_Fields options_ip;  // 24-byte IP header
  options_ip.option_bytes = 4;
  Ipv4_Fields long_options_ip;  // 60-byte IP header
  long_options_ip.option_bytes = 40;
  // The first fragment carries a 1480-byte UDP datagram (8 + 1472), and the later one starts at
  // 185 * 8 = 1480, right after it. Both share id 7.
  Ipv4_Fields first_fragment;
  first_fragment.more_fragments = true;
  first_fragment.id = 7;
  Ipv4_Fields later_fragment;
  later_fragment.fragment_offset = 185;  // byte 1480
  later_fragment.id = 7;

  const Bytes ip_udp = ipv4_packet(udp_ip, udp);
  const Bytes ip_tcp = ipv4_packet(tcp_ip, tcp32);
  const Bytes ip_icmp = ipv4_packet(icmp_ip, icmp_echo(1, pattern(56, 3)));
  const Bytes ip_later = ipv4_packet(later_fragment, pattern(200, 4));
  const Bytes eth_tcp = ethernet_frame(kEtherTypeIpv4, ip_tcp);
  const Bytes eth_udp = ethernet_frame(kEtherTypeIpv4, ip_udp);
  // The high byte of 0x2005 has bit 0x10 clear, unlike the 0x1005 tags of the routing samples
  // below.
  const Bytes vlan_udp = vlan_frame(0x2005, kEtherTypeIpv4, ip_udp);

  std::vector<Sample> s;
  auto add = [&s](const std::string& name, const Link_Type& link, Packet packet) {
    s.push_back(Sample{name, link, std::move(packet)});
  };
  auto add_whole = [&add](const std::string& name, const Link_Type& link, const Bytes& bytes) {
    add(name, link, whole(bytes));
  };

  add_whole("eth_tcp_options", kLinkEthernet, eth_tcp);
  add_whole(
      "eth_tcp_syn", kLinkEthernet,
      ethernet_frame(kEtherTypeIpv4, ipv4_packet(tcp_ip, tcp_segment(40001, 80, 0, {}, 0x02))));
  add_whole("eth_udp", kLinkEthernet, eth_udp);
  add_whole("eth_udp_ip_options", kLinkEthernet,
            ethernet_frame(kEtherTypeIpv4, ipv4_packet(options_ip, udp)));
  add_whole("eth_icmp", kLinkEthernet, ethernet_frame(kEtherTypeIpv4, ip_icmp));
  add_whole("eth_fragment_first", kLinkEthernet,
            ethernet_frame(kEtherTypeIpv4,
                           ipv4_packet(first_fragment, udp_datagram(5000, 53, pattern(1472, 5)))));
  add_whole("eth_fragment_later", kLinkEthernet, ethernet_frame(kEtherTypeIpv4, ip_later));
  add_whole("eth_arp", kLinkEthernet,
            ethernet_frame(kEtherTypeArp, arp_request(0x0A000001, 0x0A000002)));
  add_whole("eth_ipv6", kLinkEthernet, ethernet_frame(kEtherTypeIpv6, pattern(60, 6)));
  add_whole("vlan_udp", kLinkEthernet, vlan_udp);
  add_whole("vlan_tcp_options", kLinkEthernet, vlan_frame(0x0064, kEtherTypeIpv4, ip_tcp));
  add_whole("vlan_arp", kLinkEthernet,
            vlan_frame(0x0064, kEtherTypeArp, arp_request(0x0A000001, 0x0A000003)));
  // Bit 0x10 of byte 14 set: a routing field at 18. Top bits 01: two bytes, IP at 20.
  add_whole("vlan_routing_two_bytes_udp", kLinkEthernet,
            vlan_frame(0x1005, kEtherTypeIpv4, concat({0x42, 0x00}, ip_udp)));
  // Top bits 00: low five bits 8 give the network header at 14 + 8 = 22.
  add_whole("vlan_routing_length_udp", kLinkEthernet,
            vlan_frame(0x1005, kEtherTypeIpv4, concat({0x08, 0x00, 0x00, 0x00}, ip_udp)));
  // The inner type is the length of the SNAP part, 8 + 92 = 100, so it reads as a length, and the
  // SNAP header follows the tag.
  add_whole("vlan_snap_udp", kLinkEthernet,
            vlan_frame(0x0064, static_cast<uint16_t>(8 + ip_udp.size()),
                       snap_header(0, kEtherTypeIpv4, ip_udp)));
  add_whole("llc_stp", kLinkEthernet, llc_frame(0x42, 0x42, 0x03, pattern(35, 7)));
  add_whole("snap_udp", kLinkEthernet, snap_frame(0, kEtherTypeIpv4, ip_udp));
  add_whole("snap_arp", kLinkEthernet,
            snap_frame(0, kEtherTypeArp, arp_request(0x0A000001, 0x0A000004)));
  add_whole("snap_vendor", kLinkEthernet, snap_frame(0x00000C, 0x2000, pattern(40, 8)));
  // Truncated captures (wire length stays that of the whole frame).
  add("short_ethernet_header", kLinkEthernet, truncated(whole(eth_tcp), 10));
  add("short_exact_ethernet_header", kLinkEthernet, truncated(whole(eth_tcp), 14));
  add("short_in_ip_header", kLinkEthernet, truncated(whole(eth_tcp), 30));
  add("short_before_tcp_offset", kLinkEthernet, truncated(whole(eth_tcp), 46));
  add("short_in_tcp_options", kLinkEthernet, truncated(whole(eth_tcp), 50));
  add("short_in_udp_header", kLinkEthernet, truncated(whole(eth_udp), 40));
  add("short_udp_payload", kLinkEthernet, truncated(whole(eth_udp), 60));
  add("short_in_vlan_tag", kLinkEthernet, truncated(whole(vlan_udp), 17));
  // The 60-byte header spans bytes 14 to 74, so a cut at 54 lands among its options.
  add("short_in_ip_options", kLinkEthernet,
      truncated(whole(ethernet_frame(kEtherTypeIpv4, ipv4_packet(long_options_ip, udp))), 54));
  // Packets that start with their IPv4 header.
  add_whole("raw_tcp_options", kLinkRawIpv4, ip_tcp);
  add_whole("raw_udp", kLinkRawIpv4, ip_udp);
  add_whole("raw_icmp", kLinkRawIpv4, ip_icmp);
  add_whole("raw_fragment_later", kLinkRawIpv4, ip_later);
  add("raw_short_in_tcp_header", kLinkRawIpv4, truncated(whole(ip_tcp), 30));
  // The same IPv4 packet, under a second raw link type.
  add_whole("ipv4_udp", kLinkIpv4, ip_udp);
  // Another link type.
  add_whole("cooked_udp", kLinkLinuxCooked, linux_cooked_frame(ip_udp));
  add_whole("cooked_tcp_options", kLinkLinuxCooked, linux_cooked_frame(ip_tcp));

  // Time stamps rise by one second and 1000 µs per sample. For example, the third sample gets
  // kSampleFirstSecond + 2 s and 2000 µs.
  for (size_t i = 0; i < s.size(); i++) {
    s[i].packet.seconds = kSampleFirstSecond + static_cast<uint32_t>(i);
    s[i].packet.microseconds = static_cast<uint32_t>(i * 1000);
  }
  return s;
}

std::vector<Packet> sample_packets_on(const Link_Type& link) {
  std::vector<Packet> out;
  for (const Sample& s : sample_packets()) {
    // Samples are picked by dlt alone and keep their catalogue order.
    if (s.link.dlt == link.dlt) out.push_back(s.packet);
  }
  return out;
}

Bytes pcap_file_bytes(const Pcap_File_Options& options, const std::vector<Packet>& packets) {
  File_Encoder e{options.big_endian, {}};
  // The magic is written in the chosen byte order, so a reader learns the order from it. The
  // nanosecond form differs only in the magic and in the sub-second field.
  e.u32(options.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
  e.u16(options.version_major);
  e.u16(options.version_minor);
  // These are the pcap time zone offset and accuracy fields, both 0.
  e.u32(0);
  e.u32(0);
  e.u32(options.snap_length);
  e.u32(options.link_type);
  for (const Packet& p : packets) {
    e.u32(p.seconds);
    // Sub-seconds are scaled to nanoseconds when asked: 2000 µs becomes 2000000.
    e.u32(options.nanoseconds ? p.microseconds * 1000 : p.microseconds);
    // The captured length is the size of the stored bytes, and the original length is wire_length,
    // so truncated packets keep their full size here.
    e.u32(static_cast<uint32_t>(p.bytes.size()));
    e.u32(p.wire_length);
    // Packet bytes are copied as they are and never reordered.
    push_bytes(e.out, p.bytes);
  }
  return e.out;
}

void write_pcap_file(const std::string& path, const Pcap_File_Options& options,
                     const std::vector<Packet>& packets) {
  const Bytes bytes = pcap_file_bytes(options, packets);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing before the check lets a failed flush count as a write failure. The failure is reported
  // without stopping the test.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

const std::map<std::string, uint32_t>& sample_cut_lengths() {
  // The lengths follow the builders' header sizes: 14 for Ethernet, 18 with a tag, 20 for plain
  // IPv4, 8 for UDP, and 32 for TCP with its 12 option bytes. ICMP and later fragments stop after
  // IP, and ARP and IPv6 stop after the link header. Truncated samples give their cut unless it
  // passes those headers, so the 60 of short_udp_payload becomes 42. The cooked samples give 0.
  static const std::map<std::string, uint32_t> lengths = {
      {"eth_tcp_options", 66},  // 14 + 20 + 32
      {"eth_tcp_syn", 54},
      {"eth_udp", 42},
      {"eth_udp_ip_options", 46},  // 14 + 24 + 8
      {"eth_icmp", 34},
      {"eth_fragment_first", 42},
      {"eth_fragment_later", 34},
      {"eth_arp", 14},
      {"eth_ipv6", 14},
      {"vlan_udp", 46},
      {"vlan_tcp_options", 70},
      {"vlan_arp", 18},
      {"vlan_routing_two_bytes_udp", 48},  // IP header at 20
      {"vlan_routing_length_udp", 50},     // IP header at 14 + 8
      {"vlan_snap_udp", 54},               // 18 + 8 + 20 + 8
      {"llc_stp", 17},
      {"snap_udp", 50},
      {"snap_arp", 22},
      {"snap_vendor", 22},
      {"short_ethernet_header", 10},
      {"short_exact_ethernet_header", 14},
      {"short_in_ip_header", 30},
      {"short_before_tcp_offset", 46},
      {"short_in_tcp_options", 50},
      {"short_in_udp_header", 40},
      {"short_udp_payload", 42},
      {"short_in_vlan_tag", 17},
      {"short_in_ip_options", 54},
      {"raw_tcp_options", 52},
      {"raw_udp", 28},
      {"raw_icmp", 20},
      {"raw_fragment_later", 20},
      {"raw_short_in_tcp_header", 30},
      {"ipv4_udp", 28},
      {"cooked_udp", 0},
      {"cooked_tcp_options", 0},
  };
  return lengths;
}

}  // namespace txtest

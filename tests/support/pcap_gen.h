// pcap_gen.h -- test support: a small deterministic packet generator (Ethernet, 802.1Q,
// 802.3/802.2/SNAP, ARP, IPv4 with TCP/UDP/ICMP and fragments, raw IPv4, Linux cooked) and a
// pcap file writer of its own, shared by the cut, writer and replay tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace txtest {

using Bytes = std::vector<uint8_t>;

// A link type as the capture library reports it (pcap_datalink) and as a file stores it.
struct Link_Type {
  int dlt;
  uint32_t file_type;
  const char* name;
};
inline constexpr Link_Type kLinkEthernet{1, 1, "ethernet"};
inline constexpr Link_Type kLinkRawIpv4{12, 101, "raw"};
inline constexpr Link_Type kLinkIpv4{228, 228, "ipv4"};
inline constexpr Link_Type kLinkLinuxCooked{113, 113, "linux_sll"};

inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;
inline constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

inline constexpr uint8_t kProtocolIcmp = 1;
inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;

// length bytes of a fixed pattern that depends only on seed.
Bytes pattern(size_t length, uint8_t seed = 0);
// a followed by b.
Bytes concat(const Bytes& a, const Bytes& b);

struct Ipv4_Fields {
  uint8_t protocol = kProtocolUdp;
  uint32_t source = 0x0A000001;       // 10.0.0.1
  uint32_t destination = 0x0A000002;  // 10.0.0.2
  uint16_t fragment_offset = 0;       // in units of 8 bytes
  bool more_fragments = false;
  size_t option_bytes = 0;  // IP options (NOPs ending in an end-of-list), multiple of 4, <= 40
  uint16_t id = 1;
  uint8_t ttl = 64;
};

// Hosts of the download tests: host(n) is 10.0.0.n; host pair k joins pair_a(k) =
// 10.0.0.(2k+1) and pair_b(k) = 10.0.0.(2k+2).
uint32_t host(int index);
uint32_t pair_a(int k);
uint32_t pair_b(int k);
// The IPv4 fields of packet i between host pair k: directions alternate (odd i go from
// pair_b to pair_a), the id is i and the protocol UDP.
Ipv4_Fields pair_ipv4_fields(int k, int i);

// An IPv4 packet: the header with its checksum, then payload. For an unfragmented UDP or TCP
// packet the transport checksum inside payload is filled in.
Bytes ipv4_packet(const Ipv4_Fields& fields, const Bytes& payload);
Bytes udp_datagram(uint16_t source_port, uint16_t destination_port, const Bytes& payload);
// A TCP segment whose header is 20 + option_bytes long (option_bytes a multiple of 4, <= 40).
Bytes tcp_segment(uint16_t source_port, uint16_t destination_port, size_t option_bytes,
                  const Bytes& payload, uint8_t flags = 0x18);
Bytes icmp_echo(uint16_t sequence, const Bytes& payload);
// An ARP request (28 bytes) from sender for target.
Bytes arp_request(uint32_t sender, uint32_t target);

// Ethernet II frame between two fixed addresses.
Bytes ethernet_frame(uint16_t ether_type, const Bytes& payload);
// Ethernet frame with one 802.1Q tag: tag control (priority, the bit 0x1000, VLAN id), the
// inner type, then payload from offset 18.
Bytes vlan_frame(uint16_t tag_control, uint16_t inner_type, const Bytes& payload);
// 802.3 frame (length field) carrying an 802.2 header and payload.
Bytes llc_frame(uint8_t dsap, uint8_t ssap, uint8_t control, const Bytes& payload);
// 802.2 SNAP header (AA AA 03, organisation code, type) followed by payload, without the
// Ethernet header: put it behind ethernet_frame's or vlan_frame's 802.3 length.
Bytes snap_header(uint32_t organisation, uint16_t ether_type, const Bytes& payload);
// 802.3 frame carrying snap_header(organisation, ether_type, payload).
Bytes snap_frame(uint32_t organisation, uint16_t ether_type, const Bytes& payload);
// Linux cooked-mode header (16 bytes, protocol IPv4) followed by payload.
Bytes linux_cooked_frame(const Bytes& payload);

// A packet as captured: the captured bytes, the length on the wire and its time stamp.
struct Packet {
  Bytes bytes;
  uint32_t wire_length = 0;
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
};
// A packet captured whole (wire length = its size).
Packet whole(Bytes bytes, uint32_t seconds = 0, uint32_t microseconds = 0);
// The first caplen bytes of packet (all when shorter); wire length and time stamp stay.
Packet truncated(Packet packet, size_t caplen);

// A named packet of the shared catalogue and the link type it is captured on.
struct Sample {
  std::string name;
  Link_Type link;
  Packet packet;
};
inline constexpr uint32_t kSampleFirstSecond = 1262304000;
// The catalogue, in a fixed order; time stamps start at kSampleFirstSecond and advance by
// 1.001 s per sample. Names are unique.
std::vector<Sample> sample_packets();
// Header-only cut length of every sample by name: link, network and transport headers, the
// whole capture when it is shorter than the headers it claims, nothing on other link types.
const std::map<std::string, uint32_t>& sample_cut_lengths();

// The packets of the catalogue captured on link (in catalogue order).
std::vector<Packet> sample_packets_on(const Link_Type& link);

// A pcap file image: file header and records, written by this generator's own encoder.
struct Pcap_File_Options {
  uint32_t link_type = kLinkEthernet.file_type;
  uint32_t snap_length = 65535;
  bool big_endian = false;
  bool nanoseconds = false;  // magic 0xa1b23c4d; microseconds are then written times 1000
  uint16_t version_major = 2;
  uint16_t version_minor = 4;
};
Bytes pcap_file_bytes(const Pcap_File_Options& options, const std::vector<Packet>& packets);
// Writes pcap_file_bytes to path (test failure when it cannot).
void write_pcap_file(const std::string& path, const Pcap_File_Options& options,
                     const std::vector<Packet>& packets);

}  // namespace txtest

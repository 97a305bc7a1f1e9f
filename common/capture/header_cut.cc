// header_cut.cc -- the header-only cut rule: Ethernet (with 802.1Q tags and 802.2/SNAP
// headers), IPv4 and its UDP/TCP headers, each layer read through a narrowed packet_view.
#include "common/capture/header_cut.h"

#include <algorithm>

namespace {

constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kEthernetTypeOffset = 12;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kFirstEthernetType = 0x0600;  // below: an 802.3 length

// 802.1Q tag: tag control at 14, inner type at 16, network header at 18. Bit 4 of byte 14
// announces an embedded routing field whose first byte is at 18.
constexpr size_t kVlanTagOffset = 14;
constexpr size_t kVlanTypeOffset = 16;
constexpr size_t kVlanNetworkOffset = 18;
constexpr size_t kVlanRoutingOffset = 18;
// This offset is both where the network header starts after a two-byte routing field and the
// smallest frame that still holds that field's first byte.
constexpr size_t kVlanRoutingEnd = 20;
constexpr uint8_t kVlanRoutingFlag = 0x10;

// 802.2 header (3 bytes) and its SNAP extension (organisation code 3 bytes, type 2 bytes).
constexpr size_t kLlcSize = 3;
constexpr size_t kSnapSize = 8;
constexpr size_t kSnapOrganisationOffset = 3;
constexpr size_t kSnapTypeOffset = 6;
constexpr uint32_t kLlcSnap = 0xAAAA03;  // DSAP 0xAA, SSAP 0xAA, control 3

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kUdpHeaderSize = 8;
// The high nibble of this TCP byte is the header length in 32-bit words.
constexpr size_t kTcpDataOffsetByte = 12;

}  // namespace

// Ethernet and the raw IPv4 link types get a rule of their own. Every other link type maps to
// zero_length, which header_cut_length turns into a cut of 0 bytes.
header_cut_front_end header_cut_front_end_for(int link_type) {
  if (link_type == DLT_EN10MB) return header_cut_front_end::ethernet;
  if (link_type == DLT_RAW || link_type == kLinkTypeRawFile || link_type == kLinkTypeIpv4) {
    return header_cut_front_end::raw_ipv4;
  }
  return header_cut_front_end::zero_length;
}

// Returns the byte count up to the end of the transport header, counted from the IPv4 header. Any
// read that yields nothing makes the result nothing.
std::optional<size_t> header_cut_ipv4(packet_view packet) {
  const std::optional<uint8_t> first = packet.u8(0);
  if (!first) return std::nullopt;
  // The low nibble of byte 0 is the header length in words; for example, 0x45 gives 4 * 5 = 20.
  const size_t header_end = size_t{4} * (*first & 0x0F);
  if (header_end > packet.size()) return std::nullopt;
  if ((*first >> 4) != 4) return header_end;
  const std::optional<uint16_t> fragment = packet.be16(6);
  if (!fragment) return std::nullopt;
  // A nonzero fragment offset means the fragment carries no transport header, so the cut falls at
  // the end of the IP header.
  if ((*fragment & 0x1FFF) != 0) return header_end;
  const std::optional<uint8_t> protocol = packet.u8(9);
  if (!protocol) return std::nullopt;
  // The UDP end is not checked against the packet size. With 24 captured bytes and a 20-byte IP
  // header, the result of 28 is clamped later to 24 by header_cut_length.
  if (*protocol == kProtocolUdp) return header_end + kUdpHeaderSize;
  if (*protocol == kProtocolTcp) {
    const std::optional<packet_view> tcp = packet.from(header_end);
    if (!tcp) return std::nullopt;
    const std::optional<uint8_t> data_offset = tcp->u8(kTcpDataOffsetByte);
    if (!data_offset) return std::nullopt;
    // A data-offset byte of 0x50 gives 20 TCP bytes, so a 20-byte IP header yields a cut at 40.
    return header_end + size_t{4} * (*data_offset >> 4);
  }
  return header_end;
}

std::optional<size_t> header_cut_ethernet(packet_view frame) {
  if (!frame.has(kEthernetHeaderSize)) return std::nullopt;
  std::optional<uint16_t> type = frame.be16(kEthernetTypeOffset);
  if (!type) return std::nullopt;
  size_t network = kEthernetHeaderSize;

  // Only one 802.1Q tag is examined; its inner type replaces the outer one.
  if (*type == kTypeVlan) {
    if (!frame.has(kVlanNetworkOffset)) return std::nullopt;
    type = frame.be16(kVlanTypeOffset);
    const std::optional<uint8_t> tag = frame.u8(kVlanTagOffset);
    if (!type || !tag) return std::nullopt;
    network = kVlanNetworkOffset;
    if (*tag & kVlanRoutingFlag) {
      if (!frame.has(kVlanRoutingEnd)) return std::nullopt;
      const std::optional<uint8_t> routing = frame.u8(kVlanRoutingOffset);
      if (!routing) return std::nullopt;
      // Top bits 01: a two-byte routing field, the network header follows it at 20;
      // otherwise the low five bits give its length counted from the tag.
      network = (*routing >> 6) == 1 ? kVlanRoutingEnd : kVlanTagOffset + (*routing & 0x1F);
    }
  }

  // A type below 0x0600 is an 802.3 length, so an 802.2 header follows. A non-SNAP header is cut
  // after its 3 bytes, a SNAP header with a nonzero organisation code is cut after 8 bytes, and a
  // zero code carries an Ethernet type that is then handled as usual.
  if (*type < kFirstEthernetType) {
    const std::optional<packet_view> llc = frame.from(network);
    if (!llc || !llc->has(kLlcSize)) return std::nullopt;
    const std::optional<uint32_t> llc_header = llc->be24(0);
    if (!llc_header) return std::nullopt;
    if (*llc_header != kLlcSnap) return network + kLlcSize;
    if (!llc->has(kSnapSize)) return std::nullopt;
    const std::optional<uint32_t> organisation = llc->be24(kSnapOrganisationOffset);
    if (!organisation) return std::nullopt;
    if (*organisation != 0) return network + kSnapSize;
    type = llc->be16(kSnapTypeOffset);
    if (!type) return std::nullopt;
    network += kSnapSize;
  }

  // For non-IPv4 types the cut falls at the start of the network header; an untagged ARP frame,
  // for example, is cut at 14.
  if (*type != kTypeIpv4) return network;
  const std::optional<packet_view> ip = frame.from(network);
  if (!ip) return std::nullopt;
  const std::optional<size_t> transport_end = header_cut_ipv4(*ip);
  if (!transport_end) return std::nullopt;
  // For an untagged frame carrying IPv4 and TCP with minimal headers, the cut is 14 + 20 + 20 =
  // 54.
  return network + *transport_end;
}

uint32_t header_cut_length(header_cut_front_end front_end, const uint8_t* bytes,
                           uint32_t captured_length) {
  if (bytes == nullptr || front_end == header_cut_front_end::zero_length) return 0;
  const packet_view view(bytes, captured_length);
  const std::optional<size_t> cut = front_end == header_cut_front_end::ethernet
                                        ? header_cut_ethernet(view)
                                        : header_cut_ipv4(view);
  // A frame too short or malformed to parse keeps all its captured bytes. A cut that lies beyond
  // the capture is clamped to the captured length.
  if (!cut) return captured_length;
  return static_cast<uint32_t>(std::min<size_t>(*cut, captured_length));
}

// Only caplen changes; the original wire length in len is kept.
pcap_pkthdr header_cut_apply(header_cut_front_end front_end, const pcap_pkthdr& header,
                             const u_char* bytes) {
  pcap_pkthdr cut = header;
  cut.caplen = header_cut_length(front_end, bytes, header.caplen);
  return cut;
}

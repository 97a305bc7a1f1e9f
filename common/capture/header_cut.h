// header_cut.h -- the header-only cut of a capture without payload: how many leading bytes of
// a packet are stored (link, network and transport headers), read through a bounded view that
// never looks past the captured length. Used by the agent's front ends and packet downloads.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// A read-only view of captured bytes [begin, end). Every getter fails (empty result) instead
// of reading past the end; from() narrows the view to a layer that starts inside it.
class packet_view {
 public:
  constexpr packet_view() = default;
  constexpr packet_view(const uint8_t* begin, size_t size) : begin_(begin), end_(begin + size) {}

  constexpr size_t size() const { return static_cast<size_t>(end_ - begin_); }
  // True when the byte at offset lies inside the view.
  constexpr bool has(size_t offset) const { return offset < size(); }
  // The byte at offset, or nothing past the end.
  constexpr std::optional<uint8_t> u8(size_t offset) const {
    if (!has(offset)) return std::nullopt;
    return begin_[offset];
  }
  // The big-endian 16-bit word at offset, or nothing when either byte is past the end.
  constexpr std::optional<uint16_t> be16(size_t offset) const {
    if (offset >= size() || size() - offset < 2) return std::nullopt;
    return static_cast<uint16_t>((begin_[offset] << 8) | begin_[offset + 1]);
  }
  // The big-endian 24-bit value at offset, or nothing when any byte is past the end.
  constexpr std::optional<uint32_t> be24(size_t offset) const {
    if (offset >= size() || size() - offset < 3) return std::nullopt;
    return (static_cast<uint32_t>(begin_[offset]) << 16) |
           (static_cast<uint32_t>(begin_[offset + 1]) << 8) | begin_[offset + 2];
  }
  // The view of the bytes from offset on, or nothing when offset lies past the end.
  constexpr std::optional<packet_view> from(size_t offset) const {
    if (!has(offset)) return std::nullopt;
    return packet_view(begin_ + offset, size() - offset);
  }

 private:
  const uint8_t* begin_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// The three header-only front ends.
enum class header_cut_front_end {
  ethernet,     // link, network and transport headers of an Ethernet frame
  raw_ipv4,     // network and transport headers of a packet that starts with its IP header
  zero_length,  // no bytes: only the record (time stamp and wire length) is kept
};

// Link types of packets that start with their IPv4 header, as files store them (the capture
// library reports files of type 101 as DLT_RAW).
inline constexpr int kLinkTypeRawFile = 101;
inline constexpr int kLinkTypeIpv4 = 228;

// The front end for a link type as the capture library reports it (pcap_datalink) or as a
// capture file stores it: Ethernet for DLT_EN10MB; raw IPv4 for DLT_RAW, 101 and 228 (IPv4
// only); zero-length for every other link type.
header_cut_front_end header_cut_front_end_for(int link_type);

// Where the header-only cut of an Ethernet frame falls: an offset into the frame, or nothing
// when the frame is shorter than the headers it claims (then the whole capture is kept).
// An offset at or beyond the view's end also means the whole capture.
std::optional<size_t> header_cut_ethernet(packet_view frame);

// The same for an IPv4 packet whose header starts the view: the end of its transport header
// (UDP, TCP), or of the IP header for a fragment after the first, another protocol or
// another IP version.
std::optional<size_t> header_cut_ipv4(packet_view packet);

// Number of bytes to store of a packet with captured_length bytes at bytes: the cut of the
// front end, never more than captured_length; captured_length itself when the packet is
// shorter than its headers claim; 0 for the zero-length front end and for null bytes.
uint32_t header_cut_length(header_cut_front_end front_end, const uint8_t* bytes,
                           uint32_t captured_length);

// The record header a front end hands to the writer: a copy of header with its captured
// length replaced by the cut length; time stamp and wire length unchanged.
pcap_pkthdr header_cut_apply(header_cut_front_end front_end, const pcap_pkthdr& header,
                             const u_char* bytes);

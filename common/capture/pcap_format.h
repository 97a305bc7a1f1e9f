// pcap_format.h -- the capture file format: a 24-byte file header followed by records, each a
// 16-byte record header and the captured bytes. Offsets, sizes, magic and version constants,
// and explicit little/big-endian get/put helpers on byte arrays (never struct casts).
#pragma once

#include <cstddef>
#include <cstdint>

// File header (24 bytes):
//   OFFSET SIZE  FIELD
//   0      4     magic 0xa1b2c3d4 (microsecond stamps) or 0xa1b23c4d (nanosecond stamps),
//                in the byte order of the writer; the reversed value means big-endian fields
//   4      2     major version (2)
//   6      2     minor version (4)
//   8      4     time zone correction (0)
//   12     4     significant figures of the stamps (0)
//   16     4     snap length: the largest captured length of any record
//   20     4     link type in the low 16 bits; the high bits carry frame check sequence flags
//
// Record header (16 bytes, then captured-length bytes of packet data):
//   OFFSET SIZE  FIELD
//   0      4     time stamp, seconds since 1970
//   4      4     time stamp, microseconds (nanoseconds with the nanosecond magic)
//   8      4     captured length: bytes of packet data that follow
//   12     4     length of the packet on the wire
namespace pcap_format {

inline constexpr uint32_t kMagic = 0xa1b2c3d4;
inline constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
inline constexpr uint16_t kVersionMajor = 2;
inline constexpr uint16_t kVersionMinor = 4;

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kFileMagicOffset = 0;
inline constexpr size_t kFileVersionMajorOffset = 4;
inline constexpr size_t kFileVersionMinorOffset = 6;
inline constexpr size_t kFileThisZoneOffset = 8;
inline constexpr size_t kFileSigFigsOffset = 12;
inline constexpr size_t kFileSnapLengthOffset = 16;
inline constexpr size_t kFileLinkTypeOffset = 20;

inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kRecordSecondsOffset = 0;
inline constexpr size_t kRecordFractionOffset = 4;
inline constexpr size_t kRecordCapturedLengthOffset = 8;
inline constexpr size_t kRecordWireLengthOffset = 12;

// Largest snap length a reader accepts as given; a header with 0 or more is read with this
// limit instead (the capture library does the same for such files).
inline constexpr uint32_t kMaxSnapLength = 262144;

// The link type number in the low 16 bits of the header's link type field.
constexpr uint32_t link_type_of(uint32_t link_type_field) { return link_type_field & 0xFFFFu; }

constexpr uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
constexpr void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
constexpr void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Byte-order-selected forms: big-endian when big_endian is true, else little-endian.
constexpr uint16_t get16(const uint8_t* p, bool big_endian) {
  return big_endian ? get_be16(p) : get_le16(p);
}
constexpr uint32_t get32(const uint8_t* p, bool big_endian) {
  return big_endian ? get_be32(p) : get_le32(p);
}
constexpr void put16(uint8_t* p, uint16_t v, bool big_endian) {
  big_endian ? put_be16(p, v) : put_le16(p, v);
}
constexpr void put32(uint8_t* p, uint32_t v, bool big_endian) {
  big_endian ? put_be32(p, v) : put_le32(p, v);
}

// The fields of a file header.
struct file_header {
  bool big_endian = false;   // byte order of every multi-byte field in the file
  bool nanoseconds = false;  // record fractions are nanoseconds
  uint16_t version_major = kVersionMajor;
  uint16_t version_minor = kVersionMinor;
  uint32_t snap_length = 0;
  uint32_t link_type_field = 0;  // link type (low 16 bits) and flags
};

// The fields of a record header.
struct record_header {
  uint32_t seconds = 0;
  uint32_t fraction = 0;  // microseconds, or nanoseconds in a nanosecond file
  uint32_t captured_length = 0;
  uint32_t wire_length = 0;
};

// Encodes a file header into out[0 .. kFileHeaderSize).
constexpr void put_file_header(uint8_t* out, const file_header& h) {
  const bool be = h.big_endian;
  put32(out + kFileMagicOffset, h.nanoseconds ? kMagicNanoseconds : kMagic, be);
  put16(out + kFileVersionMajorOffset, h.version_major, be);
  put16(out + kFileVersionMinorOffset, h.version_minor, be);
  put32(out + kFileThisZoneOffset, 0, be);
  put32(out + kFileSigFigsOffset, 0, be);
  put32(out + kFileSnapLengthOffset, h.snap_length, be);
  put32(out + kFileLinkTypeOffset, h.link_type_field, be);
}

// Encodes a record header into out[0 .. kRecordHeaderSize).
constexpr void put_record_header(uint8_t* out, const record_header& r, bool big_endian) {
  put32(out + kRecordSecondsOffset, r.seconds, big_endian);
  put32(out + kRecordFractionOffset, r.fraction, big_endian);
  put32(out + kRecordCapturedLengthOffset, r.captured_length, big_endian);
  put32(out + kRecordWireLengthOffset, r.wire_length, big_endian);
}

// Decodes a record header from in[0 .. kRecordHeaderSize).
constexpr record_header get_record_header(const uint8_t* in, bool big_endian) {
  return record_header{get32(in + kRecordSecondsOffset, big_endian),
                       get32(in + kRecordFractionOffset, big_endian),
                       get32(in + kRecordCapturedLengthOffset, big_endian),
                       get32(in + kRecordWireLengthOffset, big_endian)};
}

// Outcome of decoding a file header.
enum class header_status { ok, bad_magic, bad_version };

// Decodes the file header in in[0 .. kFileHeaderSize): the byte order and precision from the
// magic (either byte order), then the version, which must be 2.4. Returns bad_magic or
// bad_version without touching *out when the header is not one this system reads.
constexpr header_status get_file_header(const uint8_t* in, file_header* out) {
  file_header h;
  const uint32_t magic = get_le32(in + kFileMagicOffset);
  if (magic == kMagic || magic == kMagicNanoseconds) {
    h.big_endian = false;
  } else if (get_be32(in + kFileMagicOffset) == kMagic ||
             get_be32(in + kFileMagicOffset) == kMagicNanoseconds) {
    h.big_endian = true;
  } else {
    return header_status::bad_magic;
  }
  h.nanoseconds = get32(in + kFileMagicOffset, h.big_endian) == kMagicNanoseconds;
  h.version_major = get16(in + kFileVersionMajorOffset, h.big_endian);
  h.version_minor = get16(in + kFileVersionMinorOffset, h.big_endian);
  if (h.version_major != kVersionMajor || h.version_minor != kVersionMinor) {
    return header_status::bad_version;
  }
  h.snap_length = get32(in + kFileSnapLengthOffset, h.big_endian);
  h.link_type_field = get32(in + kFileLinkTypeOffset, h.big_endian);
  *out = h;
  return header_status::ok;
}

// The largest captured length a reader accepts for a file with this header's snap length.
constexpr uint32_t record_length_limit(uint32_t snap_length) {
  return snap_length == 0 || snap_length > kMaxSnapLength ? kMaxSnapLength : snap_length;
}

}  // namespace pcap_format

// preview_format.h -- the preview file: per capture file, the bytes on the wire between each
// pair of IPv4 hosts in each fixed time slice. Offsets, sizes, magic and version constants,
// the 512-slot hash of a tier pair, and explicit little/big-endian get/put helpers on byte
// arrays (never struct casts). Shared by the agent's writer and the server's reader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// File layout, in order: header, buckets, end-of-buckets marker, tier-pair table, trailer
// (version 2 only). Integers are unsigned in the writer's byte order (this system writes
// little-endian); a reader tells the order by the magic. Times are binary64 seconds since 1970.
// The count width W is 4 in version 2 and 2 in version 1.
//
// Header (28 bytes):
//   OFFSET SIZE  FIELD
//   0      4     magic 0x438A03E9
//   4      4     version: 1 or 2
//   8      4     flags: 0x80 in version 2, 0 in version 1 (readers ignore it)
//   12     8     start time of the first bucket
//   20     8     bucket duration in seconds
//
// Bucket (one per bucket, in time order, empty buckets included):
//   SIZE     FIELD
//   W        n, number of records (0 for an empty bucket)
//   n * R    records, R = W + 4: tier-pair index (W), bytes on the wire (4)
//
// End-of-buckets marker: one W-wide value with all bits set.
//
// Tier-pair table (directly after the marker):
//   SIZE          FIELD
//   W             m, number of entries
//   m * (W + 8)   entries: tier-pair index (W), lower address (4), higher address (4)
//
// Trailer (version 2 only, the last 40 bytes; valid when its first and last fields hold the
// magic):
//   OFFSET SIZE  FIELD
//   0      4     magic
//   4      4     0
//   8      4     file offset of the end-of-buckets marker
//   12     4     length of the marker plus the tier-pair table
//   16     4     total bytes on the wire counted (sum of record bytes in re-encoded files)
//   20     4     total captured bytes counted (0 in re-encoded files)
//   24     4     number of buckets
//   28     4     0
//   32     4     40, the trailer length
//   36     4     magic
namespace preview_format {

inline constexpr uint32_t kMagic = 0x438A03E9;
inline constexpr uint32_t kVersion1 = 1;
inline constexpr uint32_t kVersion2 = 2;
inline constexpr uint32_t kFlagsVersion1 = 0;
inline constexpr uint32_t kFlagsVersion2 = 0x80;
// Bucket duration of the agent's files, and the one used for a non-positive request.
inline constexpr double kDefaultBucketDuration = 10.0;

inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kFlagsOffset = 8;
inline constexpr size_t kStartTimeOffset = 12;
inline constexpr size_t kBucketDurationOffset = 20;
// Magic, version and flags: what the writer puts down when it opens the file.
inline constexpr size_t kHeaderOpenSize = 12;

inline constexpr size_t kTrailerSize = 40;
inline constexpr size_t kTrailerMagicOffset = 0;
inline constexpr size_t kTrailerZero1Offset = 4;
inline constexpr size_t kTrailerMarkerOffsetOffset = 8;
inline constexpr size_t kTrailerTableLengthOffset = 12;
inline constexpr size_t kTrailerWireTotalOffset = 16;
inline constexpr size_t kTrailerCapturedTotalOffset = 20;
inline constexpr size_t kTrailerBucketCountOffset = 24;
inline constexpr size_t kTrailerZero2Offset = 28;
inline constexpr size_t kTrailerLengthOffset = 32;
inline constexpr size_t kTrailerEndMagicOffset = 36;

inline constexpr size_t kByteCountSize = 4;  // bytes field of a record
inline constexpr size_t kAddressSize = 4;    // each address of a tier-pair entry

// Count width, record size and tier-pair entry size of a version (1 or 2).
constexpr size_t count_width(uint32_t version) { return version == kVersion1 ? 2 : 4; }
constexpr size_t record_size(uint32_t version) { return count_width(version) + kByteCountSize; }
constexpr size_t pair_entry_size(uint32_t version) {
  return count_width(version) + 2 * kAddressSize;
}
// Flags written with a version.
constexpr uint32_t flags_for(uint32_t version) {
  return version == kVersion1 ? kFlagsVersion1 : kFlagsVersion2;
}

// All-ones count: the end-of-buckets marker. A 2-byte 0xFFFF reads as this value.
inline constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Largest count or index a version can store without colliding with the marker.
constexpr uint32_t max_count(uint32_t version) {
  return version == kVersion1 ? 0xFFFE : 0xFFFFFFFE;
}

// Preview file extensions: being written, and finished (the only ones offered to clients).
inline constexpr const char* kOpenExtension = "pre_open";
inline constexpr const char* kFinishedExtension = "pre";

// Both hash tables of a writer or reader have 512 slots; a tier pair's slot is the low byte
// of its lower address plus the low byte of its higher address (0 ... 510).
inline constexpr size_t kTableSlots = 512;
constexpr size_t table_slot(uint32_t lower, uint32_t higher) {
  return (lower & 0xFFu) + (higher & 0xFFu);
}

// ---- Byte helpers ----

constexpr uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint64_t get_le64(const uint8_t* p) {
  return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
constexpr uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
constexpr uint64_t get_be64(const uint8_t* p) {
  return (static_cast<uint64_t>(get_be32(p)) << 32) | static_cast<uint64_t>(get_be32(p + 4));
}
constexpr void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
constexpr void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
constexpr void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}
constexpr void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, static_cast<uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<uint32_t>(v));
}

// Byte-order-selected forms: big-endian when big_endian is true, else little-endian.
constexpr uint16_t get16(const uint8_t* p, bool big_endian) {
  return big_endian ? get_be16(p) : get_le16(p);
}
constexpr uint32_t get32(const uint8_t* p, bool big_endian) {
  return big_endian ? get_be32(p) : get_le32(p);
}
constexpr uint64_t get64(const uint8_t* p, bool big_endian) {
  return big_endian ? get_be64(p) : get_le64(p);
}
constexpr void put16(uint8_t* p, uint16_t v, bool big_endian) {
  big_endian ? put_be16(p, v) : put_le16(p, v);
}
constexpr void put32(uint8_t* p, uint32_t v, bool big_endian) {
  big_endian ? put_be32(p, v) : put_le32(p, v);
}
constexpr void put64(uint8_t* p, uint64_t v, bool big_endian) {
  big_endian ? put_be64(p, v) : put_le64(p, v);
}

// A time or duration field (IEEE 754 binary64 carried as a 64-bit integer).
constexpr double get_double(const uint8_t* p, bool big_endian) {
  return std::bit_cast<double>(get64(p, big_endian));
}
constexpr void put_double(uint8_t* p, double v, bool big_endian) {
  put64(p, std::bit_cast<uint64_t>(v), big_endian);
}

// A count-width value (count, index or marker) of the given width (2 or 4); a 2-byte 0xFFFF
// reads as kAllOnes.
constexpr uint32_t get_count(const uint8_t* p, size_t width, bool big_endian) {
  if (width == 2) {
    const uint16_t v = get16(p, big_endian);
    return v == 0xFFFF ? kAllOnes : v;
  }
  return get32(p, big_endian);
}
// Writes the low width bytes of v (kAllOnes becomes 0xFFFF at width 2).
constexpr void put_count(uint8_t* p, uint32_t v, size_t width, bool big_endian) {
  if (width == 2) {
    put16(p, static_cast<uint16_t>(v), big_endian);
  } else {
    put32(p, v, big_endian);
  }
}

// ---- Header and trailer ----

// The fields of a header.
struct header {
  bool big_endian = false;  // byte order of every multi-byte field in the file
  uint32_t version = kVersion2;
  uint32_t flags = kFlagsVersion2;
  double start_time = 0.0;
  double bucket_duration = kDefaultBucketDuration;
};

// Encodes the header into out[0 .. kHeaderSize).
constexpr void put_header(uint8_t* out, const header& h) {
  put32(out + kMagicOffset, kMagic, h.big_endian);
  put32(out + kVersionOffset, h.version, h.big_endian);
  put32(out + kFlagsOffset, h.flags, h.big_endian);
  put_double(out + kStartTimeOffset, h.start_time, h.big_endian);
  put_double(out + kBucketDurationOffset, h.bucket_duration, h.big_endian);
}

// Outcome of decoding a header.
enum class header_status { ok, bad_magic, bad_version };

// Decodes the header in in[0 .. kHeaderSize): the byte order from the magic (either order),
// then the version, which must be 1 or 2. Returns bad_magic or bad_version without touching
// *out when the header is not one this system reads.
constexpr header_status get_header(const uint8_t* in, header* out) {
  header h;
  if (get_le32(in + kMagicOffset) == kMagic) {
    h.big_endian = false;
  } else if (get_be32(in + kMagicOffset) == kMagic) {
    h.big_endian = true;
  } else {
    return header_status::bad_magic;
  }
  h.version = get32(in + kVersionOffset, h.big_endian);
  if (h.version != kVersion1 && h.version != kVersion2) return header_status::bad_version;
  h.flags = get32(in + kFlagsOffset, h.big_endian);
  h.start_time = get_double(in + kStartTimeOffset, h.big_endian);
  h.bucket_duration = get_double(in + kBucketDurationOffset, h.big_endian);
  *out = h;
  return header_status::ok;
}

// The fields of a trailer that carry information.
struct trailer {
  uint32_t marker_offset = 0;
  uint32_t table_length = 0;
  uint32_t wire_total = 0;
  uint32_t captured_total = 0;
  uint32_t bucket_count = 0;
};

// Encodes the trailer into out[0 .. kTrailerSize).
constexpr void put_trailer(uint8_t* out, const trailer& t, bool big_endian) {
  put32(out + kTrailerMagicOffset, kMagic, big_endian);
  put32(out + kTrailerZero1Offset, 0, big_endian);
  put32(out + kTrailerMarkerOffsetOffset, t.marker_offset, big_endian);
  put32(out + kTrailerTableLengthOffset, t.table_length, big_endian);
  put32(out + kTrailerWireTotalOffset, t.wire_total, big_endian);
  put32(out + kTrailerCapturedTotalOffset, t.captured_total, big_endian);
  put32(out + kTrailerBucketCountOffset, t.bucket_count, big_endian);
  put32(out + kTrailerZero2Offset, 0, big_endian);
  put32(out + kTrailerLengthOffset, static_cast<uint32_t>(kTrailerSize), big_endian);
  put32(out + kTrailerEndMagicOffset, kMagic, big_endian);
}

// Decodes the trailer in in[0 .. kTrailerSize). Returns false without touching *out when it
// is not valid (its first or last field is not the magic).
constexpr bool get_trailer(const uint8_t* in, bool big_endian, trailer* out) {
  if (get32(in + kTrailerMagicOffset, big_endian) != kMagic ||
      get32(in + kTrailerEndMagicOffset, big_endian) != kMagic) {
    return false;
  }
  out->marker_offset = get32(in + kTrailerMarkerOffsetOffset, big_endian);
  out->table_length = get32(in + kTrailerTableLengthOffset, big_endian);
  out->wire_total = get32(in + kTrailerWireTotalOffset, big_endian);
  out->captured_total = get32(in + kTrailerCapturedTotalOffset, big_endian);
  out->bucket_count = get32(in + kTrailerBucketCountOffset, big_endian);
  return true;
}

}  // namespace preview_format

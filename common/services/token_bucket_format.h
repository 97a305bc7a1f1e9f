// token_bucket_format.h -- the 64-byte shared block of the write-throttle token bucket: its
// binding layout, constants and little-endian accessors. The server and every agent map the
// same bytes, so these offsets are a cross-process format and never change.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

// Offset  Size  Field
// ------  ----  ---------------------------------------------------------------
//    0      4   magic        u32  0x12344321 while valid, 0 after the server reset it
//    4      4   size         u32  56, the bytes of state that follow the header
//    8      4   chunk        u32  bytes granted per request
//   12      4   reserved     u32  0
//   16      8   sleep period f64  seconds every writer pauses after the bucket ran dry
//   24      8   wake time    f64  seconds since 1970 before which nothing is granted; 0 none
//   32      8   tokens       f64  bytes available
//   40      8   capacity     f64  maximum tokens, bytes
//   48      8   rate         f64  refill rate, bytes per second
//   56      8   last refill  f64  seconds since 1970 of the last refill; 0 at creation
// All fields little-endian; doubles are IEEE 754 binary64.
namespace token_bucket_block {

constexpr size_t kSize = 64;
constexpr size_t kHeaderSize = 8;

constexpr size_t kMagicOffset = 0;
constexpr size_t kStateSizeOffset = 4;
constexpr size_t kChunkOffset = 8;
constexpr size_t kReservedOffset = 12;
constexpr size_t kSleepPeriodOffset = 16;
constexpr size_t kWakeTimeOffset = 24;
constexpr size_t kTokensOffset = 32;
constexpr size_t kCapacityOffset = 40;
constexpr size_t kRateOffset = 48;
constexpr size_t kLastRefillOffset = 56;

constexpr uint32_t kMagic = 0x12344321;
constexpr uint32_t kStateSize = 56;

static_assert(kLastRefillOffset + 8 == kSize);
static_assert(kHeaderSize + kStateSize == kSize);

using bytes = std::span<uint8_t, kSize>;
using const_bytes = std::span<const uint8_t, kSize>;

inline uint32_t get_u32(const_bytes block, size_t offset) {
  return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
         static_cast<uint32_t>(block[offset + 2]) << 16 |
         static_cast<uint32_t>(block[offset + 3]) << 24;
}

inline void put_u32(bytes block, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; i++) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t get_u64(const_bytes block, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; i++) value |= static_cast<uint64_t>(block[offset + i]) << (8 * i);
  return value;
}

inline void put_u64(bytes block, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; i++) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline double get_f64(const_bytes block, size_t offset) {
  return std::bit_cast<double>(get_u64(block, offset));
}

inline void put_f64(bytes block, size_t offset, double value) {
  put_u64(block, offset, std::bit_cast<uint64_t>(value));
}

// True when the header holds the magic number and the state size.
inline bool header_valid(const_bytes block) {
  return get_u32(block, kMagicOffset) == kMagic && get_u32(block, kStateSizeOffset) == kStateSize;
}

}  // namespace token_bucket_block

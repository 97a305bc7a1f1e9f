// file_io.h -- whole reads and writes on a descriptor: retried after signals, finished after
// short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Writes all length bytes: true, or false with errno set (ENOSPC when the system accepted
// nothing).
[[nodiscard]] bool trpc_write_full(int fd, const void* bytes, size_t length);
[[nodiscard]] inline bool trpc_write_full(int fd, std::span<const uint8_t> bytes) {
  return trpc_write_full(fd, bytes.data(), bytes.size());
}

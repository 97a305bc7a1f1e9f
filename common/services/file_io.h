// file_io.h -- descriptors: the owner that closes one, and whole writes (retried after
// signals, finished after short transfers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

// Writes all length bytes: true, or false with errno set (ENOSPC when the system accepted
// nothing).
[[nodiscard]] bool trpc_write_full(int fd, const void* bytes, size_t length);
[[nodiscard]] inline bool trpc_write_full(int fd, std::span<const uint8_t> bytes) {
  return trpc_write_full(fd, bytes.data(), bytes.size());
}

// Owns one descriptor (or none: -1) and closes it when it goes.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held and holds fd instead: 0, or the errno value of a failed close
  // (a deferred write error shows there).
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// file_io.cc -- the descriptor owner and whole writes on a descriptor.
#include "common/services/file_io.h"

#include <unistd.h>

#include <cerrno>

// Loops on write until every byte is out, retrying on EINTR and continuing after short writes. A
// write that accepts nothing is reported as ENOSPC. unique_fd closes its descriptor on reset, on
// move-assignment and on destruction.
bool trpc_write_full(int fd, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t put = 0;
  while (put < length) {
    ssize_t n = ::write(fd, p + put, length - put);
    if (n > 0) {
      put += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = ENOSPC;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Stores fd even when closing the old descriptor failed.
int unique_fd::reset(int fd) {
  int error = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) error = errno;
  fd_ = fd;
  return error;
}

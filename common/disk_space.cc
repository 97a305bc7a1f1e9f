// disk_space.cc -- statvfs-based free-space test.
#include "common/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>

#include "common/rotating_log.h"
#include "common/sys_error.h"
#include "common/text.h"

int disk_space_free_bytes(const char* path, uint64_t* free_bytes) {
  struct statvfs info {};
  if (path == nullptr || statvfs(path, &info) != 0) return 0;
  *free_bytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_frsize);
  return 1;
}

// Returns 1 when the free space covers required bytes, else 0; error_text is cleared first, so it
// stays empty when the space is simply too small.
int disk_space_check(const char* path, double required, char* error_text, size_t error_size) {
  if (error_text != nullptr && error_size > 0) error_text[0] = '\0';
  if (path == nullptr) {
    if (error_text) trpc_snprintf(error_text, error_size, "Disk space check failed : path string null");
    return 0;
  }
  uint64_t free_bytes = 0;
  if (!disk_space_free_bytes(path, &free_bytes)) {
    // errno is saved before the text and logging calls, which may change it.
    int e = errno;
    const char* reason = e == ENOENT ? trpc_system_error_text_path(ENOTDIR, path) : trpc_system_error_text(e);
    trpc_log_verbose("disk space check failed: %s", reason);
    if (error_text) trpc_snprintf(error_text, error_size, "Disk space check failed: %s", reason);
    return 0;
  }
  double needed = required > 0 ? required : 0;
  trpc_log("Free disk space: %d KB. Required disk space: %d KB", static_cast<int>(free_bytes >> 10),
           static_cast<int>(needed * 0.0009765625));
  // A requirement at or above 2^64 can never be met, and returning here keeps the conversion below
  // from overflowing.
  if (!(needed < 18446744073709551615.0)) return 0;
  return static_cast<uint64_t>(needed) <= free_bytes ? 1 : 0;
}

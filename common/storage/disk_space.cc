// disk_space.cc -- statvfs-based free-space test.
#include "common/storage/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <string>

#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"

int disk_space_free_bytes(const char* path, uint64_t* free_bytes) {
  struct statvfs info {};
  if (path == nullptr || statvfs(path, &info) != 0) return 0;
  *free_bytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_frsize);
  return 1;
}

int disk_space_total_bytes(const char* path, uint64_t* total_bytes) {
  if (path == nullptr || total_bytes == nullptr) return 0;
  // A directory that does not exist yet lies on the volume of its nearest existing parent.
  std::string at = path[0] != '\0' ? path : ".";
  struct statvfs info {};
  // Example: a missing "/srv/cap/new" gives ENOENT, so "/srv/cap" is tried, then "/srv", then "/";
  // a relative "a/b" goes to "a", then ".", and fails when "." itself cannot be read.
  while (statvfs(at.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) {
      if (at == ".") return 0;
      at = ".";
    } else {
      // A slash at index 0 leaves the root "/".
      at.resize(slash == 0 ? 1 : slash);
    }
  }
  *total_bytes = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_frsize);
  return 1;
}

int disk_space_check(const char* path, double required, char* error_text, size_t error_size) {
  if (error_text != nullptr && error_size > 0) error_text[0] = '\0';
  if (path == nullptr) {
    if (error_text) trpc_snprintf(error_text, error_size, "Disk space check failed : path string null");
    return 0;
  }
  uint64_t free_bytes = 0;
  if (!disk_space_free_bytes(path, &free_bytes)) {
    int e = errno;
    // Uses the errno left by statvfs; a missing path is reported with the not-a-directory text for
    // that path.
    const char* reason = e == ENOENT ? trpc_system_error_text_path(ENOTDIR, path) : trpc_system_error_text(e);
    trpc_log_verbose("disk space check failed: %s", reason);
    if (error_text) trpc_snprintf(error_text, error_size, "Disk space check failed: %s", reason);
    return 0;
  }
  double needed = required > 0 ? required : 0;
  // 64-bit figures: volumes past 2 TB would wrap an int.
  trpc_log("Free disk space: %lld KB. Required disk space: %lld KB",
           static_cast<long long>(free_bytes >> 10),
           static_cast<long long>(std::min(needed * 0.0009765625, 9.2e18)));
  // At or above 2^64 (the literal rounds to 2^64 as a double) the conversion below cannot hold the
  // value, so such a requirement gives 0; a negative or NaN requirement already became 0 and
  // passes.
  if (!(needed < 18446744073709551615.0)) return 0;
  return static_cast<uint64_t>(needed) <= free_bytes ? 1 : 0;
}

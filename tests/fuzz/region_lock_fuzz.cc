// region_lock_fuzz.cc -- arbitrary bytes as a region lock file: reading it, and the scan over
// a few rolling files, never crash or read out of bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/storage/region_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/region_lock_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp") + "/";
  }();
  std::string path = region_lock_path(dir);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<region_lock> records;
  region_lock_read_all(dir, &records);
  File_Info_List files;
  uint64_t unlocked = 0;
  region_lock_scan(dir, 1000000, &files, &unlocked);
  region_lock_release_id(dir, 7);
  return 0;
}

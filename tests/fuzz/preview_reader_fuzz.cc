// preview_reader_fuzz.cc -- libFuzzer target for the preview reader: the input is a preview
// file. It is opened, its table located and read, its buckets walked, a time sought and the
// whole file read; the reader must never step past the end of the input nor trust a count
// that the rest of the input cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/previews/preview_reader.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the input is an out-of-bounds read.
  const std::vector<uint8_t> file(data, data + size);
  preview_reader reader;
  if (!reader.open_memory(std::span<const uint8_t>(file.data(), file.size()))) return 0;
  check(reader.version() == 1 || reader.version() == 2);
  check(reader.bucket_duration() > 0);

  if (reader.locate_tier_pairs()) {
    uint32_t m = 0;
    if (reader.read_tier_pair_count(&m)) {
      check(static_cast<uint64_t>(m) * preview_format::pair_entry_size(reader.version()) <=
            reader.size() - reader.position());
      preview_pair_entry entry;
      for (uint32_t i = 0; i < m; i++) check(reader.read_tier_pair(&entry));
    }
  }
  check(reader.position() <= reader.size());

  reader.rewind_buckets();
  uint32_t n = 0;
  while (reader.read_bucket_count(&n) && n != preview_format::kAllOnes) {
    preview_record record;
    for (uint32_t i = 0; i < n; i++) check(reader.read_record(&record));
    check(reader.position() <= reader.size());
  }

  // A target time taken from the input's first bytes.
  double target = 0;
  std::memcpy(&target, file.data() + 12, sizeof target);
  uint32_t skipped = 0;
  double start = 0;
  if (reader.seek_time(target + reader.bucket_duration() * (file[4] % 8), &skipped, &start)) {
    check(reader.position() <= reader.size());
  }

  preview_contents contents;
  if (preview_read_contents(reader, &contents)) {
    for (const auto& bucket : contents.buckets) {
      for (const preview_record& r : bucket) {
        bool found = false;
        for (const preview_pair_entry& p : contents.pairs) found = found || p.index == r.index;
        check(found);
      }
    }
  }
  return 0;
}

// preview_reader.cc -- preview file reading through a bounded window (pread of the file, or
// the caller's bytes): header and trailer checks, counts checked against the rest of the
// file, the table located by trailer or bucket walk, the time seek, and the whole-file read.
#include "common/previews/preview_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace pf = preview_format;

namespace {

// The GNU strerror_r returns a pointer to the message text, which may be buffer or a static
// string, so the text is copied into the std::string before buffer goes out of scope.
std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

// reset() closes the descriptor of a file-mode reader; a memory-mode reader keeps fd_ at -1 and
// holds nothing to close.
preview_reader::~preview_reader() { reset(); }

// Returns every field except name_ to the unopened state, so open() and open_memory() can be
// called again on the same object; the window keeps its capacity and open() resizes it again.
void preview_reader::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  memory_ = nullptr;
  window_.clear();
  window_start_ = 0;
  window_length_ = 0;
  size_ = 0;
  position_ = 0;
  header_ = {};
  trailer_.reset();
  error_.clear();
}

// Always returns false so callers can write "return fail(...)"; each failure replaces the previous
// text, prefixed by the path or "preview data".
bool preview_reader::fail(const std::string& text) {
  error_ = name_ + ": " + text;
  return false;
}

bool preview_reader::open(const std::string& path) {
  reset();
  name_ = path;
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return fail("cannot open: " + error_text(errno));
  struct stat st {};
  if (fstat(fd_, &st) != 0) return fail("cannot read its size: " + error_text(errno));
  // Every bound check below trusts size_ from st_size, so only regular files, whose size describes
  // their contents, are accepted.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  size_ = static_cast<uint64_t>(st.st_size);
  // Only file mode needs the window; memory mode hands out pointers straight into the caller's
  // bytes.
  window_.resize(kWindowSize);
  return start();
}

bool preview_reader::open_memory(std::span<const uint8_t> bytes) {
  reset();
  name_ = "preview data";
  memory_ = bytes.data();
  size_ = bytes.size();
  return start();
}

// Shared by both open paths: checks the header at offset 0, then for version 2 tries the trailer
// in the last kTrailerSize bytes. A trailer that get_trailer rejects is ignored, not fatal, so
// locate_tier_pairs falls back to walking the buckets.
bool preview_reader::start() {
  const uint8_t* head = fetch(pf::kHeaderSize);
  if (head == nullptr) return fail("shorter than a preview header");
  switch (pf::get_header(head, &header_)) {
    case pf::header_status::bad_magic:
      return fail("not a preview file (bad magic)");
    case pf::header_status::bad_version:
      // For the message the version is decoded in the byte order the magic matches: big-endian
      // when the first four bytes read as kMagic big-endian, little-endian otherwise.
      return fail(
          trpc_format("unsupported preview version %u",
                      pf::get32(head + pf::kVersionOffset, pf::get_be32(head) == pf::kMagic)));
    case pf::header_status::ok:
      break;
  }
  // The duration must be positive because seek_time advances each bucket's end by adding it.
  if (!std::isfinite(header_.start_time) || !std::isfinite(header_.bucket_duration) ||
      !(header_.bucket_duration > 0)) {
    return fail("damaged header (start time or bucket duration is not a usable number)");
  }
  // A version-2 file too short for both header and trailer is read without a trailer rather than
  // refused.
  if (header_.version == pf::kVersion2 && size_ >= pf::kHeaderSize + pf::kTrailerSize) {
    position_ = size_ - pf::kTrailerSize;
    const uint8_t* tail = fetch(pf::kTrailerSize);
    if (tail == nullptr) return false;
    pf::trailer t;
    if (pf::get_trailer(tail, header_.big_endian, &t)) trailer_ = t;
  }
  rewind_buckets();
  return true;
}

// The first check uses a subtraction so position_ + length cannot overflow. A file-mode pointer
// stays valid only until the next fetch that misses the window. Example: with the window at [0,
// 65536), 8 bytes at 65532 miss it and the window is refilled from 65532.
const uint8_t* preview_reader::fetch(size_t length) {
  if (position_ > size_ || size_ - position_ < length) {
    fail("unexpected end of file");
    return nullptr;
  }
  if (memory_ != nullptr) return memory_ + position_;
  if (fd_ < 0) {
    fail("not open");
    return nullptr;
  }
  if (position_ >= window_start_ && position_ + length <= window_start_ + window_length_) {
    return window_.data() + (position_ - window_start_);
  }
  // A refill always starts exactly at position_ and holds at most kWindowSize bytes, so a longer
  // request can never be met.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, size_ - position_));
  size_t got = 0;
  while (got < want) {
    const ssize_t n =
        pread(fd_, window_.data() + got, want - got, static_cast<off_t>(position_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      window_length_ = 0;
      fail("read failed: " + error_text(errno));
      return nullptr;
    }
    // A zero-byte read means the file is now shorter than the size seen at open; the check below
    // reports it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  window_start_ = position_;
  window_length_ = got;
  if (got < length) {
    fail("unexpected end of file (the file shrank while being read)");
    return nullptr;
  }
  return window_.data();
}

bool preview_reader::read_count(uint32_t* out) {
  const size_t w = count_width();
  const uint8_t* p = fetch(w);
  if (p == nullptr) return false;
  *out = pf::get_count(p, w, header_.big_endian);
  position_ += w;
  return true;
}

// The marker value skips the size check. The product is taken in 64 bits so a huge count cannot
// wrap. Example: with 10 bytes left and 6-byte records a count of 2 needs 12 and fails, and the
// position steps back over the count so a failed call leaves it unchanged.
bool preview_reader::read_bucket_count(uint32_t* out) {
  uint32_t n;
  if (!read_count(&n)) return false;
  if (n != pf::kAllOnes &&
      static_cast<uint64_t>(n) * pf::record_size(header_.version) > size_ - position_) {
    position_ -= count_width();
    return fail(trpc_format("bucket record count %u is larger than the rest of the file", n));
  }
  *out = n;
  return true;
}

// The record's index is not checked against the tier-pair table here; preview_read_contents does
// that.
bool preview_reader::read_record(preview_record* out) {
  const size_t w = count_width();
  const uint8_t* p = fetch(w + pf::kByteCountSize);
  if (p == nullptr) return false;
  out->index = pf::get_count(p, w, header_.big_endian);
  out->bytes = pf::get32(p + w, header_.big_endian);
  position_ += w + pf::kByteCountSize;
  return true;
}

bool preview_reader::skip_records(uint32_t count) {
  const uint64_t length = static_cast<uint64_t>(count) * pf::record_size(header_.version);
  if (position_ > size_ || length > size_ - position_) {
    return fail(trpc_format("%u records run past the end of the file", count));
  }
  position_ += length;
  return true;
}

// The first bucket follows the fixed-size header, so this depends on nothing read from the file.
void preview_reader::rewind_buckets() { position_ = pf::kHeaderSize; }

// With a trailer, the offset must lie after the header and leave a full count before the trailer;
// the subtraction form avoids overflow. Without one, each count is read and its records skipped
// until a count is kAllOnes. Both paths then reread the value at marker, so a trailer pointing
// into a bucket is caught.
bool preview_reader::locate_tier_pairs() {
  const size_t w = count_width();
  uint64_t marker = 0;
  if (trailer_) {
    marker = trailer_->marker_offset;
    const uint64_t limit = size_ - pf::kTrailerSize;
    if (marker < pf::kHeaderSize || marker > limit || limit - marker < w) {
      trpc_log("Unable to read end of buckets.");
      return fail(trpc_format("trailer's marker offset %llu lies outside the buckets",
                              static_cast<unsigned long long>(marker)));
    }
  } else {
    rewind_buckets();
    for (;;) {
      marker = position_;
      uint32_t n;
      if (!read_bucket_count(&n)) {
        trpc_log("Unable to read end of buckets.");
        return false;
      }
      if (n == pf::kAllOnes) break;
      if (!skip_records(n)) {
        trpc_log("Unable to read end of buckets.");
        return false;
      }
    }
  }
  position_ = marker;
  uint32_t value;
  if (!read_count(&value)) {
    trpc_log("Unable to read end of buckets.");
    return false;
  }
  if (value != pf::kAllOnes) {
    trpc_log(
        "Unable to read the tier_pair table; missing end of bucket marker. File looks corrupt.");
    return fail("missing end of bucket marker");
  }
  return true;
}

// Unlike a bucket count, the marker value is refused here; on failure the position steps back over
// the count.
bool preview_reader::read_tier_pair_count(uint32_t* out) {
  uint32_t m;
  if (!read_count(&m)) return false;
  if (m == pf::kAllOnes ||
      static_cast<uint64_t>(m) * pf::pair_entry_size(header_.version) > size_ - position_) {
    position_ -= count_width();
    return fail(trpc_format("tier-pair count %u is larger than the rest of the file", m));
  }
  *out = m;
  return true;
}

bool preview_reader::read_tier_pair(preview_pair_entry* out) {
  const size_t w = count_width();
  const uint8_t* p = fetch(pf::pair_entry_size(header_.version));
  if (p == nullptr) return false;
  out->index = pf::get_count(p, w, header_.big_endian);
  out->lower = pf::get32(p + w, header_.big_endian);
  out->higher = pf::get32(p + w + pf::kAddressSize, header_.big_endian);
  position_ += pf::pair_entry_size(header_.version);
  return true;
}

// Bucket k covers [start + k*duration, start + (k+1)*duration), summed step by step. Example:
// start 100, duration 10, target 125: buckets ending 110 and 120 are skipped, the loop stops at
// end 130, giving skipped 2 and bucket_start 120.
bool preview_reader::seek_time(double target, uint32_t* skipped, double* bucket_start) {
  rewind_buckets();
  double start = header_.start_time;
  double end = start + header_.bucket_duration;
  uint32_t count = 0;
  while (!(target < end)) {
    const uint64_t at = position_;
    uint32_t n = 0;
    if (!read_bucket_count(&n) || n == pf::kAllOnes || !skip_records(n)) {
      // The position returns to the count that could not be passed; the end-of-file cases keep the
      // error read_bucket_count or skip_records set.
      position_ = at;
      trpc_log("preview reader: unable to find the target time in file. reached EOF");
      if (n == pf::kAllOnes) fail("the target time lies after the last bucket");
      return false;
    }
    start += header_.bucket_duration;
    end += header_.bucket_duration;
    count++;
  }
  *skipped = count;
  *bucket_start = start;
  return true;
}

// Two passes. The first finds the table and checks its indices are unique; marker is position
// minus one count width because locate_tier_pairs leaves the position just past the marker. The
// second rewinds and walks the buckets.
bool preview_read_contents(preview_reader& reader, preview_contents* out) {
  *out = preview_contents{};
  out->header = reader.header();
  out->trailer = reader.trailer();
  if (!reader.locate_tier_pairs()) return false;
  const uint64_t marker = reader.position() - reader.count_width();
  uint32_t m;
  if (!reader.read_tier_pair_count(&m)) return false;
  // Reserving m is bounded by the file's size, since read_tier_pair_count checked m entries fit in
  // what remains.
  out->pairs.reserve(m);
  std::unordered_set<uint32_t> indices;
  for (uint32_t i = 0; i < m; i++) {
    preview_pair_entry entry;
    if (!reader.read_tier_pair(&entry)) return false;
    if (!indices.insert(entry.index).second) {
      return reader.fail(trpc_format("tier-pair index %u occurs twice in the table", entry.index));
    }
    out->pairs.push_back(entry);
  }
  if (out->trailer) {
    const uint64_t table_end = reader.position();
    // The table must span exactly table_length bytes from the marker, which covers marker, count
    // and entries, and end where the trailer begins.
    if (table_end - marker != out->trailer->table_length ||
        table_end + pf::kTrailerSize != reader.size()) {
      return reader.fail("the trailer does not match the tier-pair table");
    }
  }

  reader.rewind_buckets();
  for (;;) {
    const uint64_t at = reader.position();
    uint32_t n;
    if (!reader.read_bucket_count(&n)) return false;
    if (n == pf::kAllOnes) {
      // An earlier count equal to kAllOnes, or a trailer offset past the real end of the buckets,
      // makes the walk's marker disagree with the table's.
      if (at != marker) {
        return reader.fail(trpc_format("the buckets end at %llu, the marker is at %llu",
                                       static_cast<unsigned long long>(at),
                                       static_cast<unsigned long long>(marker)));
      }
      break;
    }
    // A non-marker count at or past marker means the walk has stepped over the marker.
    if (at >= marker) return reader.fail("the buckets run past the end-of-buckets marker");
    std::vector<preview_record>& bucket = out->buckets.emplace_back();
    bucket.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
      preview_record record;
      if (!reader.read_record(&record)) return false;
      if (indices.count(record.index) == 0) {
        return reader.fail(
            trpc_format("record index %u is not in the tier-pair table", record.index));
      }
      bucket.push_back(record);
    }
  }
  return true;
}

// preview_reader.h -- bounded reader of preview files (both byte orders, versions 1 and 2):
// header checks, bucket counts and records, locating the tier-pair table through the trailer
// or by walking the buckets, and seeking to a time. Every count and offset read from the file
// is checked against what remains before it is trusted. The server's preview download uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/previews/preview_format.h"

// One bucket record: a tier-pair index of this file and its bytes on the wire.
struct preview_record {
  uint32_t index = 0;
  uint32_t bytes = 0;
};

// One tier-pair table entry, addresses as stored (writers store the smaller first).
struct preview_pair_entry {
  uint32_t index = 0;
  uint32_t lower = 0;
  uint32_t higher = 0;
};

struct preview_contents;

class preview_reader {
 public:
  preview_reader() = default;
  ~preview_reader();
  preview_reader(const preview_reader&) = delete;
  preview_reader& operator=(const preview_reader&) = delete;

  // Opens the file at path and reads its header, then (version 2) its trailer when it has a
  // valid one. Returns false with error() set when the file cannot be opened or read, is
  // shorter than a header, has neither magic, another version than 1 or 2, or a start time
  // or bucket duration that is not a finite number (the duration must also be positive).
  // Leaves the position at the first bucket.
  [[nodiscard]] bool open(const std::string& path);
  // The same over bytes held by the caller, which must outlive the reader.
  [[nodiscard]] bool open_memory(std::span<const uint8_t> bytes);

  const preview_format::header& header() const { return header_; }
  uint32_t version() const { return header_.version; }
  size_t count_width() const { return preview_format::count_width(header_.version); }
  bool big_endian() const { return header_.big_endian; }
  double start_time() const { return header_.start_time; }
  double bucket_duration() const { return header_.bucket_duration; }
  // The valid trailer of a version-2 file, or nothing.
  const std::optional<preview_format::trailer>& trailer() const { return trailer_; }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  // Text of the last failure ("" when none).
  const std::string& error() const { return error_; }

  // Reads one count-width value (a 2-byte 0xFFFF reads as kAllOnes). False at the end.
  [[nodiscard]] bool read_count(uint32_t* out);
  // Reads a bucket's record count: kAllOnes for the end-of-buckets marker, else a count
  // whose records fit in what remains of the file. False (error set) otherwise.
  [[nodiscard]] bool read_bucket_count(uint32_t* out);
  // Reads one record. False at the end.
  [[nodiscard]] bool read_record(preview_record* out);
  // Skips count records. False (position unchanged) when they are not all in the file.
  [[nodiscard]] bool skip_records(uint32_t count);

  // Moves to the tier-pair table: finds the end-of-buckets marker through the trailer (version
  // 2 with a valid trailer) or by walking the buckets from the first, checks it and leaves
  // the position after it. Returns false after logging "Unable to read end of buckets." when
  // no marker position can be read, or "Unable to read the tier_pair table; missing end of
  // bucket marker. File looks corrupt." when the value there is not the marker.
  [[nodiscard]] bool locate_tier_pairs();
  // Reads the table's entry count m, checked to be below the marker value and to fit (m
  // entries) in what remains. False (error set) otherwise.
  [[nodiscard]] bool read_tier_pair_count(uint32_t* out);
  // Reads one tier-pair entry. False at the end.
  [[nodiscard]] bool read_tier_pair(preview_pair_entry* out);

  // Moves back to the first bucket.
  void rewind_buckets();
  // From the first bucket [start, start + duration), skips whole buckets while target is not
  // before the bucket's end. Returns true with the number of buckets skipped and the start
  // time of the bucket reached (the position at its count); false when the marker or the end
  // of the file comes first (logged "preview reader: unable to find the target time in
  // file. reached EOF").
  [[nodiscard]] bool seek_time(double target, uint32_t* skipped, double* bucket_start);

 private:
  friend bool preview_read_contents(preview_reader& reader, preview_contents* out);

  void reset();
  bool start();
  // Makes length bytes (at most kWindowSize) at the position readable and returns them, or
  // null when the file ends first or a read fails (error set).
  const uint8_t* fetch(size_t length);
  bool fail(const std::string& text);

  static constexpr size_t kWindowSize = 65536;

  int fd_ = -1;
  const uint8_t* memory_ = nullptr;  // the caller's bytes, in memory mode
  std::vector<uint8_t> window_;      // file mode: bytes [window_start_, + window_length_)
  uint64_t window_start_ = 0;
  size_t window_length_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  preview_format::header header_;
  std::optional<preview_format::trailer> trailer_;
  std::string name_;
  std::string error_;
};

// A whole preview file as read: header, buckets in order, tier-pair table in file order.
struct preview_contents {
  preview_format::header header;
  std::vector<std::vector<preview_record>> buckets;
  std::vector<preview_pair_entry> pairs;
  std::optional<preview_format::trailer> trailer;
};

// Reads every bucket and the tier-pair table of an opened reader, and checks that they agree:
// the bucket walk ends at the marker the table was found behind, the table's indices are
// unique and every record's index is in it. Returns false with reader.error() set otherwise.
// Memory grows with the file's size only. For tools and tests; the download streams instead.
[[nodiscard]] bool preview_read_contents(preview_reader& reader, preview_contents* out);

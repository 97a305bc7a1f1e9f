// preview_writer.cc -- tier-pair classification over a bounded packet view, the two 512-slot
// tables (current bucket, whole file), bucket cutting by time, and the file's header, buckets,
// marker, tier-pair table and trailer written in that order.
#include "common/previews/preview_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/previews/preview_format.h"
#include "common/services/rotating_log.h"
#include "common/storage/file_util.h"

namespace pf = preview_format;

namespace {

// Ethernet II offsets: the EtherType follows two 6-byte addresses at 12, the payload starts at 14.
constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kTypeOffset = 12;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kFirstEtherType = 0x0600;  // below: an 802.3 length field
// With a VLAN tag, the tag control field is at 14, the inner type at 16 and the payload at 18.
constexpr size_t kVlanTagOffset = 14;
constexpr size_t kVlanInnerTypeOffset = 16;
constexpr size_t kVlanPayloadOffset = 18;
constexpr uint8_t kVlanCanonicalBit = 0x10;
// An 802.2 SNAP header: AA AA 03, a 3-byte organisation code, then a 2-byte type at offset 6, 8
// bytes in all.
constexpr size_t kSnapHeaderSize = 8;
constexpr size_t kSnapTypeOffset = 6;
// Source and destination addresses sit at 12 and 16 within the IPv4 header, so 20 bytes must be
// present.
constexpr size_t kIpv4SourceOffset = 12;
constexpr size_t kIpv4DestinationOffset = 16;
constexpr size_t kIpv4AddressesEnd = 20;

// A big-endian 32-bit word from the view, or nothing past its end.
std::optional<uint32_t> be32(packet_view view, size_t offset) {
  // Built from two 16-bit reads, so either half lying past the end yields nothing.
  const std::optional<uint16_t> high = view.be16(offset);
  const std::optional<uint16_t> low = view.be16(offset + 2);
  if (!high || !low) return std::nullopt;
  return (static_cast<uint32_t>(*high) << 16) | *low;
}

std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// A 512-slot hash table of tier pairs: each slot a chain in insertion order. The slots are
// allocated with the first entry; clear() keeps them for the next bucket.
template <typename Entry>
class pair_table {
 public:
  // Returns null before the first add, since slots are allocated lazily. A returned pointer can be
  // invalidated by a later add to the same slot, because push_back may reallocate the chain.
  Entry* find(preview_tier_pair pair) {
    if (slots_.empty()) return nullptr;
    for (Entry& e : slots_[pf::table_slot(pair.lower, pair.higher)]) {
      if (e.pair == pair) return &e;
    }
    return nullptr;
  }
  // Appends a new entry for pair at the end of its slot's chain. May throw std::bad_alloc.
  Entry& add(preview_tier_pair pair) {
    if (slots_.empty()) slots_.resize(pf::kTableSlots);
    std::vector<Entry>& chain = slots_[pf::table_slot(pair.lower, pair.higher)];
    chain.push_back(Entry{});
    chain.back().pair = pair;
    size_++;
    return chain.back();
  }
  size_t size() const { return size_; }
  // The slot vectors and their capacities are kept, so later buckets reuse them.
  void clear() {
    for (std::vector<Entry>& chain : slots_) chain.clear();
    size_ = 0;
  }
  // Calls f for every entry in slot order 0 ... 511, each chain in insertion order.
  template <typename F>
  void for_each(F&& f) {
    for (std::vector<Entry>& chain : slots_) {
      for (Entry& e : chain) f(e);
    }
  }

 private:
  std::vector<std::vector<Entry>> slots_;
  size_t size_ = 0;
};

struct bucket_entry {
  preview_tier_pair pair;
  uint64_t bytes = 0;  // wire bytes in this bucket; written saturated to 32 bits
};

// index is given when the pair is first written in a bucket; total sums its bytes over all
// buckets, and pairs whose total is 0 are left out of the table.
struct file_entry {
  preview_tier_pair pair;
  uint32_t index = 0;
  uint64_t total = 0;
};

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

// Calls follow create, optionally open, add_packet repeatedly, then finish, which returns a new
// writer.
struct trpc_preview_writer {
  uint32_t version = pf::kVersion2;
  uint32_t flags = pf::kFlagsVersion2;
  double duration = pf::kDefaultBucketDuration;
  std::string directory = "./";

  bool has_bucket = false;  // false until the first counted packet ("bucket start -1.0")
  double bucket_start = -1.0;
  double bucket_end = 0.0;
  pair_table<bucket_entry> bucket;
  size_t bucket_new_pairs = 0;  // entries of the bucket not yet in the file's table
  pair_table<file_entry> pairs;
  // Indices run from 0 in the order pairs are first written to the file.
  uint32_t next_index = 0;

  std::unique_ptr<FILE, file_closer> file;
  std::string open_path;
  uint64_t offset = 0;        // bytes handed to the file so far
  bool write_failed = false;  // a write failed: nothing more is written, the file is dropped

  trpc_time_pair first;
  trpc_time_pair last;
  uint32_t bucket_count = 0;
  uint32_t wire_total = 0;
  uint32_t captured_total = 0;

  size_t width() const { return pf::count_width(version); }
  void write(const uint8_t* bytes, size_t length);
  void write_count(uint32_t value);
  void write_bucket();
  void close_and_delete();
};

// Returns nothing for frames ignored entirely: 14 bytes or fewer, an unreadable type, 802.2 that
// is not zero-code SNAP, or a truncated VLAN payload. Non-IPv4 frames and IPv4 too short for both
// addresses give a default pair. Otherwise the addresses are ordered smaller first, so both
// directions of a conversation share one pair.
std::optional<preview_tier_pair> trpc_preview_classify(packet_view frame) {
  if (frame.size() <= kEthernetHeaderSize) return std::nullopt;
  std::optional<uint16_t> type = frame.be16(kTypeOffset);
  size_t payload = kEthernetHeaderSize;
  if (type == kTypeVlan) {
    if (frame.size() <= kVlanPayloadOffset) return std::nullopt;
    type = frame.be16(kVlanInnerTypeOffset);
    payload = kVlanPayloadOffset;
    // The check above guarantees byte 18 exists. With the bit set, that byte picks the payload
    // start: top two bits 01 give 20, anything else 14 plus its low five bits, so 0x05 gives 19.
    if ((*frame.u8(kVlanTagOffset) & kVlanCanonicalBit) != 0) {
      const uint8_t routing = *frame.u8(kVlanPayloadOffset);
      payload = (routing >> 6) == 1 ? 20 : kEthernetHeaderSize + (routing & 0x1F);
      if (!frame.has(payload)) return std::nullopt;
    }
  }
  if (!type) return std::nullopt;
  if (*type < kFirstEtherType) {
    // 802.2: only SNAP with a zero organisation code, carrying an EtherType.
    if (frame.size() - payload <= kSnapHeaderSize) return std::nullopt;
    static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < sizeof kSnap; i++) {
      // An empty optional compares unequal to every byte, so a short frame is rejected here too.
      if (frame.u8(payload + i) != kSnap[i]) return std::nullopt;
    }
    type = frame.be16(payload + kSnapTypeOffset);
    payload += kSnapHeaderSize;
  }
  // A SNAP type that could not be read is an empty optional and gets the default pair.
  if (type != kTypeIpv4) return preview_tier_pair{};
  const std::optional<packet_view> ip = frame.from(payload);
  if (!ip || ip->size() < kIpv4AddressesEnd) return preview_tier_pair{};
  // Both reads fall within the 20 bytes checked above.
  const uint32_t source = *be32(*ip, kIpv4SourceOffset);
  const uint32_t destination = *be32(*ip, kIpv4DestinationOffset);
  return preview_tier_pair{std::min(source, destination), std::max(source, destination)};
}

// After one failure every later write is dropped and offset stops advancing; finish then deletes
// the file. offset counts only bytes fwrite accepted.
void trpc_preview_writer::write(const uint8_t* bytes, size_t length) {
  if (!file || write_failed || length == 0) return;
  if (fwrite(bytes, 1, length, file.get()) != length) {
    write_failed = true;
    trpc_log("preview file write failed [%s], errorno - %d, error string - %s", open_path.c_str(),
             errno, error_text(errno).c_str());
    return;
  }
  offset += length;
}

void trpc_preview_writer::write_count(uint32_t value) {
  uint8_t bytes[4];
  pf::put_count(bytes, value, width(), false);
  write(bytes, width());
}

// Two passes over the bucket: the first counts entries with bytes so the count and records go out
// in one write; the second gives each pair new to the file the next index, in slot order. A bucket
// with no records still counts and is written with a count of 0.
void trpc_preview_writer::write_bucket() {
  bucket_count++;
  std::vector<uint8_t> out;
  size_t records = 0;
  bucket.for_each([&](const bucket_entry& e) { records += e.bytes != 0 ? 1 : 0; });
  const size_t w = width();
  out.resize(w + records * pf::record_size(version));
  pf::put_count(out.data(), static_cast<uint32_t>(records), w, false);
  uint8_t* p = out.data() + w;
  bucket.for_each([&](const bucket_entry& e) {
    if (e.bytes == 0) return;
    file_entry* entry = pairs.find(e.pair);
    if (entry == nullptr) {
      entry = &pairs.add(e.pair);
      entry->index = next_index++;
    }
    pf::put_count(p, entry->index, w, false);
    // A byte count above UINT32_MAX is written as UINT32_MAX, while the file's total keeps the
    // full sum.
    pf::put_le32(p + w, static_cast<uint32_t>(std::min<uint64_t>(e.bytes, UINT32_MAX)));
    p += pf::record_size(version);
    entry->total += e.bytes;
  });
  write(out.data(), out.size());
  // Clearing invalidates any bucket_entry pointer the caller holds, which is why add_packet sets
  // entry to null after each write_bucket.
  bucket.clear();
  bucket_new_pairs = 0;
}

// The stream is closed before the file is deleted; open_path is cleared so a second call deletes
// nothing.
void trpc_preview_writer::close_and_delete() {
  file.reset();
  if (!open_path.empty()) trpc_file_delete(open_path.c_str());
  open_path.clear();
}

void trpc_preview_writer_deleter::operator()(trpc_preview_writer* writer) const { delete writer; }

// Accepts only versions 1 and 2. A zero, negative or NaN duration fails the comparison and falls
// back to the default. Allocation failure yields null.
trpc_preview_writer_ptr trpc_preview_writer_create(uint32_t version, double bucket_duration,
                                                   uint32_t flags, const std::string& directory) {
  if (version != pf::kVersion1 && version != pf::kVersion2) return nullptr;
  try {
    trpc_preview_writer_ptr writer(new trpc_preview_writer);
    writer->version = version;
    writer->flags = flags;
    writer->duration = bucket_duration > 0 ? bucket_duration : pf::kDefaultBucketDuration;
    trpc_preview_writer_set_directory(writer.get(), directory);
    return writer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Ensures a trailing slash: "/data" becomes "/data/", "" becomes "./". finish builds the finished
// name from the current directory, so a change while a file is open moves where it is renamed to.
void trpc_preview_writer_set_directory(trpc_preview_writer* writer, const std::string& directory) {
  if (writer == nullptr) return;
  writer->directory = directory.empty() ? "." : directory;
  if (writer->directory.back() != '/') writer->directory += '/';
}

// Returns 1 only when a new file was created; a null writer, an open file or a failed create give
// 0. The name comes from the first time and the open extension, and O_TRUNC replaces a leftover of
// that name. Only magic, version and flags are written here; add_packet appends the start time and
// duration.
int trpc_preview_writer_open(trpc_preview_writer* writer, trpc_time_pair first) {
  if (writer == nullptr || writer->file) return 0;
  writer->first = first;
  File_Info_Cell cell;
  cell.start = first;
  const std::string path = writer->directory + trpc_file_cell_name(&cell, pf::kOpenExtension);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    trpc_log("Unable to create preview file [%s], errorno - %d, error string - %s", path.c_str(),
             errno, error_text(errno).c_str());
    return 0;
  }
  // If fdopen fails, the descriptor is closed and the just-created file removed.
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    trpc_file_delete(path.c_str());
    return 0;
  }
  writer->file.reset(file);
  writer->open_path = path;
  writer->offset = 0;
  writer->write_failed = false;
  uint8_t head[pf::kHeaderOpenSize];
  pf::put_le32(head + pf::kMagicOffset, pf::kMagic);
  pf::put_le32(head + pf::kVersionOffset, writer->version);
  pf::put_le32(head + pf::kFlagsOffset, writer->flags);
  writer->write(head, sizeof head);
  return 1;
}

void trpc_preview_add_packet(trpc_preview_writer* writer, const pcap_pkthdr* header,
                             const u_char* bytes) {
  // A frame claiming captured bytes with no data pointer is ignored.
  if (writer == nullptr || header == nullptr || (bytes == nullptr && header->caplen > 0)) return;
  const std::optional<preview_tier_pair> pair =
      trpc_preview_classify(packet_view(bytes, header->caplen));
  if (!pair) return;
  try {
    // A pair new to the file needs an index the count width can hold.
    bucket_entry* entry = writer->bucket.find(*pair);
    // A pair is new when it is in neither the current bucket nor the file's table.
    const bool new_pair = entry == nullptr && writer->pairs.find(*pair) == nullptr;
    // Pairs already indexed plus those waiting in this bucket must stay below the version's
    // maximum; a packet of a pair over the limit is dropped before any totals change.
    if (new_pair &&
        writer->pairs.size() + writer->bucket_new_pairs >= pf::max_count(writer->version)) {
      return;
    }

    writer->wire_total += header->len;
    writer->captured_total += header->caplen;
    const trpc_time_pair stamp{static_cast<uint32_t>(header->ts.tv_sec),
                               static_cast<uint32_t>(header->ts.tv_usec)};
    writer->last = stamp;
    const double t = trpc_time_to_double(stamp);

    // The first counted packet opens the file if needed and starts the first bucket at its own
    // time. If the open fails, file stays null and every write is a no-op.
    if (!writer->has_bucket) {
      if (!writer->file) trpc_preview_writer_open(writer, stamp);
      writer->has_bucket = true;
      writer->bucket_start = t;
      writer->bucket_end = t + writer->duration;
      uint8_t times[pf::kHeaderSize - pf::kHeaderOpenSize];
      pf::put_double(times + pf::kStartTimeOffset - pf::kHeaderOpenSize, t, false);
      pf::put_double(times + pf::kBucketDurationOffset - pf::kHeaderOpenSize, writer->duration,
                     false);
      writer->write(times, sizeof times);
    }
    // A packet exactly at bucket_end stays in the current bucket. Example: duration 1, first
    // packet at 10.0 gives end 11; a packet at 12.5 writes the bucket ending 11 and an empty one
    // ending 12, leaving [12, 13).
    while (writer->bucket_end < t) {
      const double next_end = writer->bucket_end + writer->duration;
      if (!(next_end > writer->bucket_end)) break;  // a duration too small to advance time
      writer->write_bucket();
      entry = nullptr;
      writer->bucket_start = writer->bucket_end;
      writer->bucket_end = next_end;
    }
    // Pairs already in the file's table are not counted as new; the others get their indices at
    // the next write_bucket.
    if (entry == nullptr) entry = writer->bucket.find(*pair);
    if (entry == nullptr) {
      entry = &writer->bucket.add(*pair);
      if (writer->pairs.find(*pair) == nullptr) writer->bucket_new_pairs++;
    }
    entry->bytes += header->len;
  } catch (const std::bad_alloc&) {
    trpc_log("preview writer: out of memory; packet not counted");
  }
}

// Always consumes the writer and returns a fresh one with the same settings, or null when creation
// fails. A zero last time or no counted packet deletes both the open file and any file at the
// final name. Otherwise the last bucket, the marker, the table of pairs with nonzero totals and,
// for version 2, the trailer follow.
trpc_preview_writer_ptr trpc_preview_finish(trpc_preview_writer_ptr writer, trpc_time_pair last,
                                            std::string* final_path_out) {
  if (final_path_out != nullptr) final_path_out->clear();
  if (!writer) return nullptr;
  File_Info_Cell cell;
  cell.start = writer->first;
  cell.end = last;
  const std::string final_path =
      writer->directory + trpc_file_cell_name(&cell, pf::kFinishedExtension);

  if (trpc_time_is_zero(last) || !writer->has_bucket) {
    writer->close_and_delete();
    trpc_file_delete(final_path.c_str());
  } else if (writer->file) {
    try {
      writer->write_bucket();
      // The marker starts right after the last bucket, where the reader's locate_tier_pairs
      // expects it; table_length spans marker, count and entries.
      const uint64_t marker_offset = writer->offset;
      const size_t w = writer->width();
      size_t m = 0;
      writer->pairs.for_each([&](const file_entry& e) { m += e.total != 0 ? 1 : 0; });
      std::vector<uint8_t> table(2 * w + m * pf::pair_entry_size(writer->version));
      pf::put_count(table.data(), pf::kAllOnes, w, false);
      pf::put_count(table.data() + w, static_cast<uint32_t>(m), w, false);
      uint8_t* p = table.data() + 2 * w;
      writer->pairs.for_each([&](const file_entry& e) {
        if (e.total == 0) return;
        pf::put_count(p, e.index, w, false);
        pf::put_le32(p + w, e.pair.lower);
        pf::put_le32(p + w + pf::kAddressSize, e.pair.higher);
        p += pf::pair_entry_size(writer->version);
      });
      writer->write(table.data(), table.size());
      if (writer->version == pf::kVersion2) {
        pf::trailer t;
        t.marker_offset = static_cast<uint32_t>(marker_offset);
        t.table_length = static_cast<uint32_t>(writer->offset - marker_offset);
        t.wire_total = writer->wire_total;
        t.captured_total = writer->captured_total;
        t.bucket_count = writer->bucket_count;
        uint8_t bytes[pf::kTrailerSize];
        pf::put_trailer(bytes, t, false);
        writer->write(bytes, sizeof bytes);
      }
    } catch (const std::bad_alloc&) {
      trpc_log("preview writer: out of memory finishing [%s]", writer->open_path.c_str());
      writer->write_failed = true;
    }
    // fclose flushes the stream, so a failure here is treated as a write failure, with errno from
    // fclose.
    const int close_result = fclose(writer->file.release());
    if (close_result != 0 && !writer->write_failed) {
      writer->write_failed = true;
      trpc_log("preview file write failed [%s], errorno - %d, error string - %s",
               writer->open_path.c_str(), errno, error_text(errno).c_str());
    }
    if (writer->write_failed) {
      trpc_log("preview file [%s] is incomplete and was deleted", writer->open_path.c_str());
      writer->close_and_delete();
    } else {
      // final_path_out is set only after a successful rename; on failure the file stays under its
      // open name.
      trpc_file_delete(final_path.c_str());
      if (rename(writer->open_path.c_str(), final_path.c_str()) != 0) {
        trpc_log("Unable to rename preview file [%s] to [%s], errorno - %d, error string - %s",
                 writer->open_path.c_str(), final_path.c_str(), errno, error_text(errno).c_str());
      } else if (final_path_out != nullptr) {
        *final_path_out = final_path;
      }
      writer->open_path.clear();
    }
  }
  // The settings are read before the old writer is destroyed at return.
  trpc_preview_writer_ptr fresh = trpc_preview_writer_create(writer->version, writer->duration,
                                                             writer->flags, writer->directory);
  return fresh;
}

std::string trpc_preview_writer_open_path(const trpc_preview_writer* writer) {
  return writer != nullptr && writer->file ? writer->open_path : std::string();
}

// writer() recreates the writer lazily whenever it is null, after a failed create or a null from
// finish, and reapplies directory_.
preview_rbuf_hook::preview_rbuf_hook() { writer(); }

trpc_preview_writer* preview_rbuf_hook::writer() {
  if (!writer_) {
    writer_ = trpc_preview_writer_create(pf::kVersion2, pf::kDefaultBucketDuration,
                                         pf::kFlagsVersion2, directory_);
  }
  return writer_.get();
}

void preview_rbuf_hook::set_directory(const std::string& directory) {
  directory_ = directory;
  trpc_preview_writer_set_directory(writer(), directory);
}

// False also when a file is already open, since trpc_preview_writer_open returns 0 then.
bool preview_rbuf_hook::open(trpc_time_pair start) {
  return trpc_preview_writer_open(writer(), start) == 1;
}

void preview_rbuf_hook::add_packet(const pcap_pkthdr& header, const u_char* bytes) {
  trpc_preview_add_packet(writer(), &header, bytes);
}

// last_finished_ receives the finished path, or stays empty when nothing was renamed.
void preview_rbuf_hook::finish(trpc_time_pair end) {
  writer_ = trpc_preview_finish(std::move(writer_), end, &last_finished_);
}

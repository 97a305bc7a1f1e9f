// preview_writer.h -- the agent's preview writer: one preview file per capture file, beside
// it and with the same time span in its name. Each packet is classified into a tier pair (a
// bounded read of its Ethernet, 802.1Q, SNAP and IPv4 headers) and its wire length added to
// the pair's byte count in the current time bucket. Used from the capture thread only.
#pragma once

#include <pcap/pcap.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/capture/header_cut.h"
#include "common/storage/file_cells.h"
#include "common/storage/rolling_buffer.h"

// An unordered pair of IPv4 hosts: host-order addresses, the smaller first. Frames without an
// IPv4 packet are the pair (0, 0).
struct preview_tier_pair {
  uint32_t lower = 0;
  uint32_t higher = 0;
  auto operator<=>(const preview_tier_pair&) const = default;
};

// Classifies an Ethernet frame (the view holds its captured bytes). Returns its tier pair, or
// nothing when the frame is not counted: 14 captured bytes or fewer, an 802.1Q frame of 18
// bytes or fewer or whose routing field puts the payload past the capture, an 802.2 frame
// that is not SNAP with a zero organisation code. Never reads past the view: an IPv4 frame
// whose addresses were not captured counts as (0, 0).
std::optional<preview_tier_pair> trpc_preview_classify(packet_view frame);

struct trpc_preview_writer;
struct trpc_preview_writer_deleter {
  // Closes an unfinished file (left under its "pre_open" name) and frees the writer.
  void operator()(trpc_preview_writer* writer) const;
};
using trpc_preview_writer_ptr = std::unique_ptr<trpc_preview_writer, trpc_preview_writer_deleter>;

// A new writer for version 1 or 2 (the agent passes 2, 10.0, 0x80 and an empty directory). A
// bucket duration that is not a positive number becomes 10. Returns null when memory is
// exhausted or the version is neither 1 nor 2.
trpc_preview_writer_ptr trpc_preview_writer_create(uint32_t version, double bucket_duration,
                                                   uint32_t flags, const std::string& directory);

// Stores the capture directory, with a trailing '/' added when missing ("./" when empty).
void trpc_preview_writer_set_directory(trpc_preview_writer* writer, const std::string& directory);

// Records the first time stamp, creates "<dir><s>.<us>.pre_open" (mode 0644) and writes the
// first 12 header bytes. Returns 1, or 0 when the file could not be created (logged; the
// capture goes on without a preview) or the writer already has a file open (unchanged).
int trpc_preview_writer_open(trpc_preview_writer* writer, trpc_time_pair first);

// Classifies one captured packet (header's caplen bytes at bytes) and counts its wire length
// into the current bucket, writing finished and empty buckets as time advances; the file is
// opened with the packet's time stamp when none is. A packet that is not counted changes
// nothing. Never fails its caller: write failures are logged once and the file is later
// discarded; a pair that the version's count width can no longer index is not counted.
void trpc_preview_add_packet(trpc_preview_writer* writer, const pcap_pkthdr* header,
                             const u_char* bytes);

// Finishes the file with the capture file's last time stamp: writes the pending bucket, the
// end-of-buckets marker, the tier-pair table and (version 2) the trailer, closes the file and
// renames it to "<dir><first>@<last>.pre", replacing a file of that name. When last is (0, 0)
// or no packet was counted, the file is closed and both names are deleted; after a write
// failure the open file is deleted (logged). *final_path_out (optional) gets the finished
// file's path, or "" when none was made. Returns a fresh writer with the same version,
// duration, flags and directory (null when memory is exhausted); the old one is freed.
trpc_preview_writer_ptr trpc_preview_finish(trpc_preview_writer_ptr writer, trpc_time_pair last,
                                            std::string* final_path_out = nullptr);

// Path of the file being written, or "" when none is open.
std::string trpc_preview_writer_open_path(const trpc_preview_writer* writer);

// The rolling buffer's preview hook: one writer (version 2, 10-second buckets) driven once per
// rolling file, replaced by a fresh one at each finish.
class preview_rbuf_hook final : public rbuf_preview_hook {
 public:
  preview_rbuf_hook();
  void set_directory(const std::string& directory) override;
  bool open(trpc_time_pair start) override;
  void add_packet(const pcap_pkthdr& header, const u_char* bytes) override;
  void finish(trpc_time_pair end) override;
  // Path of the preview made by the last finish, or "" when it made none.
  const std::string& last_finished() const { return last_finished_; }

 private:
  // The writer, created again when an earlier creation ran out of memory. Null only then.
  trpc_preview_writer* writer();

  trpc_preview_writer_ptr writer_;
  std::string directory_;
  std::string last_finished_;
};

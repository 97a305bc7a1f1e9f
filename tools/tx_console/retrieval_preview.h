// retrieval_preview.h -- what tx_console makes of the previews a server streams: totals per
// host pair and per time slice over every received file, shown as a table of the top pairs,
// CSV, JSON or an SVG chart of bytes over time per top pair.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Bytes on the wire between one pair of hosts (lower address first) over the whole preview.
struct preview_pair_total {
  uint32_t lower = 0;
  uint32_t higher = 0;
  uint64_t bytes = 0;
};

using preview_pair_key = std::pair<uint32_t, uint32_t>;  // lower, higher

// The sum of every received preview.
struct preview_summary {
  size_t files = 0;
  double bucket_duration = 0;  // of the first file (every agent file uses 10 s)
  double first = 0;            // start of the earliest bucket; 0 when there is none
  double last = 0;             // end of the latest bucket
  uint64_t total_bytes = 0;
  std::vector<preview_pair_total> pairs;  // by bytes, largest first, then by addresses
  // Bucket start -> its end and the bytes per pair in it (pairs without bytes absent).
  struct bucket {
    double end = 0;
    std::map<preview_pair_key, uint64_t> bytes;
  };
  std::map<double, bucket> buckets;
};

// Gathers streamed preview files into a summary.
class preview_collector {
 public:
  // Most time slices and (slice, pair) entries held over all files: about 115 days of
  // 10-second slices, and ten million entries.
  static constexpr size_t kMaxBuckets = 1000000;
  static constexpr size_t kMaxEntries = 10000000;

  // Reads one preview file held in bytes and adds its buckets and pairs. Returns true, or
  // false with *error set when the bytes are not a sound preview or would pass the limits
  // above (the summary is then unchanged).
  bool add_file(std::span<const uint8_t> bytes, std::string* error);
  preview_summary summary() const;

 private:
  size_t files_ = 0;
  size_t entries_ = 0;
  double bucket_duration_ = 0;
  std::map<preview_pair_key, uint64_t> totals_;
  std::map<double, preview_summary::bucket> buckets_;
};

// What the outputs show.
struct preview_view {
  std::string task;
  std::string console;
  size_t top = 10;  // pairs shown; 0: all
  double from = 0;  // the range asked for (0: unbounded, the data's own end is shown)
  double to = 0;
};

// Readable table: a heading with the range asked for (the data's own ends where none was
// given), the totals, then the top pairs with their bytes and share of the total.
std::string preview_table_text(const preview_summary& summary, const preview_view& view);
// "host_a,host_b,bytes" and one line per shown pair.
std::string preview_csv_text(const preview_summary& summary, const preview_view& view);
// One JSON object: capture, span, totals, the shown pairs and the bytes per time slice.
std::string preview_json_text(const preview_summary& summary, const preview_view& view);
// A standalone SVG document: bytes per time slice of each shown pair as a line, time labels
// on the x axis, byte labels on the y axis and a legend.
std::string preview_svg_text(const preview_summary& summary, const preview_view& view);

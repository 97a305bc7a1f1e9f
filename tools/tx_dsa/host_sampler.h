// host_sampler.h -- the data-source agent's view of this host: readings of processor time
// (/proc/stat), memory (/proc/meminfo) and per-interface traffic counters (/proc/net/dev), and
// the metrics made from two readings, with the table that describes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/perf_data/perf_data.h"

// Metric ids. Interface metrics are kInterfaceBase + 16 * interface slot + one of the offsets.
inline constexpr uint32_t kMetricCpuUse = 1;           // percent of all processors, 0..100
inline constexpr uint32_t kMetricMemoryTotal = 2;      // bytes
inline constexpr uint32_t kMetricMemoryAvailable = 3;  // bytes
inline constexpr uint32_t kMetricMemoryUsed = 4;       // percent
inline constexpr uint32_t kInterfaceBase = 1000;
enum interface_metric : uint32_t {
  IF_RX_BYTES = 0,
  IF_RX_PACKETS = 1,
  IF_RX_DROPS = 2,
  IF_TX_BYTES = 3,
  IF_TX_PACKETS = 4,
  IF_TX_DROPS = 5,
  IF_METRIC_COUNT = 6,
};
// Interfaces beyond this many (over the agent's life) are not sampled.
inline constexpr size_t kMaxInterfaces = 256;

struct interface_counters {
  uint64_t values[IF_METRIC_COUNT] = {0, 0, 0, 0, 0, 0};
};

struct host_reading {
  bool cpu_ok = false;
  uint64_t cpu_total = 0;  // clock ticks of all states
  uint64_t cpu_idle = 0;   // idle + iowait
  bool memory_ok = false;
  uint64_t memory_total = 0;  // bytes
  uint64_t memory_available = 0;
  std::map<std::string, interface_counters> interfaces;
  int64_t ticks = 0;  // monotonic time of the reading (ns)
};

// Parsers of the /proc texts; each returns false when the text holds nothing usable. Lines
// that do not parse are skipped; interface names longer than 15 characters are ignored.
bool parse_proc_stat(std::string_view text, uint64_t* total, uint64_t* idle);
bool parse_proc_meminfo(std::string_view text, uint64_t* total, uint64_t* available);
bool parse_proc_net_dev(std::string_view text, std::map<std::string, interface_counters>* out);

// Reads the three files now (at most 1 MiB of each).
host_reading read_host();

class host_sampler {
 public:
  // The section for the interval from earlier to later, stamped with time: processor use and
  // traffic as rates over the interval, memory as read at the later reading.
  perf_data_section sample(const host_reading& earlier, const host_reading& later, uint32_t time);
  // The metric table of every metric sampled so far.
  perf_data_metric_table table() const;

 private:
  // The slot of an interface (kept for the agent's life), or -1 when the table is full.
  int slot_of(const std::string& name);
  std::vector<std::string> interfaces_;  // by slot
};

// host_sampler.cc -- reading /proc into host readings and turning two readings into one
// section of metric values. Every text is parsed through bounded views; nothing a file says is
// used as a size.
#include "tools/tx_dsa/host_sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/services/clock.h"

namespace {

// Cap on the bytes kept from one /proc file. read_proc checks it before each read, so one read can
// overshoot by up to 8191 bytes, and the overshoot is trimmed before returning.
constexpr size_t kMaxProcText = 1 << 20;

// The whole of a /proc file, up to kMaxProcText bytes; empty when it cannot be read.
std::string read_proc(const char* path) {
  std::string text;
  // Any open failure gives the empty text, and every parser below returns false on empty text.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  while (text.size() < kMaxProcText) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried rather than taken as the end of the file.
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file. Any other error ends the text with what was read so far.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > kMaxProcText) text.resize(kMaxProcText);
  return text;
}

// Splits off the next line (without its newline).
bool next_line(std::string_view* text, std::string_view* line) {
  if (text->empty()) return false;
  // A last line without a newline makes find return npos, so substr takes the rest and the whole
  // text is consumed.
  size_t end = text->find('\n');
  *line = text->substr(0, end);
  // Dropping end + 1 also drops the newline. A trailing newline therefore leaves the text empty,
  // and no extra empty line is produced; blank lines inside the text come back as empty lines.
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return true;
}

// The next blank-separated decimal number of line; false when there is none.
bool next_number(std::string_view* line, uint64_t* value) {
  // A line of only blanks, or an empty line, has no number and yields false.
  size_t start = line->find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line->remove_prefix(start);
  const char* first = line->data();
  const char* last = first + line->size();
  // For an unsigned target, from_chars takes plain decimal digits only: a sign fails, and a value
  // above UINT64_MAX gives out_of_range. Digits followed by letters, as in "12kB", parse as 12 and
  // leave "kB" in the line.
  auto [end, error] = std::from_chars(first, last, *value);
  if (error != std::errc() || end == first) return false;
  line->remove_prefix(static_cast<size_t>(end - first));
  return true;
}

// The word must be followed by a blank or a colon. So "cpu" matches the "cpu  …" line but not
// "cpu0 …", and "MemTotal" matches "MemTotal:". A line equal to the word alone does not match.
bool starts_with_word(std::string_view line, std::string_view word) {
  return line.size() > word.size() && line.substr(0, word.size()) == word &&
         (line[word.size()] == ' ' || line[word.size()] == '\t' || line[word.size()] == ':');
}

// Example: earlier 1000, later 3000, 2 seconds gives 1000 per second. Earlier 5000, later 300
// counts the delta as 300, so 150 per second. A zero or negative interval gives 0.
double rate(uint64_t earlier, uint64_t later, double seconds) {
  // Counters only grow; one that went back (an interface re-created) restarts at its value.
  uint64_t delta = later >= earlier ? later - earlier : later;
  return seconds > 0 ? static_cast<double>(delta) / seconds : 0;
}

}  // namespace

// Uses only the first line that starts with the word "cpu" and needs at least four numbers there.
// Example: "cpu 10 0 5 80 5 0 0 0 0 0" gives total 100 (the first eight fields summed) and idle 85
// (fields 4 and 5).
bool parse_proc_stat(std::string_view text, uint64_t* total, uint64_t* idle) {
  std::string_view line;
  while (next_line(&text, &line)) {
    if (!starts_with_word(line, "cpu")) continue;
    line.remove_prefix(3);
    uint64_t fields[10] = {};
    int count = 0;
    while (count < 10 && next_number(&line, &fields[count])) ++count;
    if (count < 4) return false;
    uint64_t sum = 0;
    // guest and guest_nice (fields 9 and 10) are already counted in user and nice.
    for (int i = 0; i < count && i < 8; ++i) sum += fields[i];
    *total = sum;
    *idle = fields[3] + (count > 4 ? fields[4] : 0);
    return true;
  }
  return false;
}

// Values are given in kB and stored in bytes. A later line with the same name overwrites an
// earlier one, and lines with other names are skipped.
bool parse_proc_meminfo(std::string_view text, uint64_t* total, uint64_t* available) {
  bool have_total = false;
  bool have_available = false;
  std::string_view line;
  while (next_line(&text, &line)) {
    uint64_t* target = nullptr;
    if (starts_with_word(line, "MemTotal"))
      target = total, have_total = true;
    else if (starts_with_word(line, "MemAvailable"))
      target = available, have_available = true;
    if (target == nullptr) continue;
    line.remove_prefix(line.find(':') + 1);
    uint64_t kb = 0;
    // A bad number on a wanted line fails the whole parse. The bound keeps kb * 1024 from wrapping
    // past UINT64_MAX.
    if (!next_number(&line, &kb) || kb > UINT64_MAX / 1024) return false;
    *target = kb * 1024;
  }
  return have_total && have_available;
}

// Each line with a colon is one interface: the name before the colon, with leading spaces removed,
// then at least 12 numbers. If a name occurs twice, the later line wins. Returns true only when at
// least one interface was kept.
bool parse_proc_net_dev(std::string_view text, std::map<std::string, interface_counters>* out) {
  out->clear();
  std::string_view line;
  while (next_line(&text, &line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two title lines
    std::string_view name = line.substr(0, colon);
    size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    name.remove_prefix(first);
    // A name with trailing or inner spaces, or longer than 15 characters, skips the line.
    if (name.empty() || name.size() > 15 || name.find(' ') != std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    // Receive: bytes packets errs drop fifo frame compressed multicast; then the same for send.
    uint64_t fields[16] = {};
    int count = 0;
    while (count < 16 && next_number(&rest, &fields[count])) ++count;
    // Twelve numbers are the least that reach the send drops at index 11.
    if (count < 12) continue;
    interface_counters c;
    // Indices follow the column order in the comment above: receive drop is column 3, send starts
    // at column 8, and send drop is column 11.
    c.values[IF_RX_BYTES] = fields[0];
    c.values[IF_RX_PACKETS] = fields[1];
    c.values[IF_RX_DROPS] = fields[3];
    c.values[IF_TX_BYTES] = fields[8];
    c.values[IF_TX_PACKETS] = fields[9];
    c.values[IF_TX_DROPS] = fields[11];
    (*out)[std::string(name)] = c;
  }
  return !out->empty();
}

host_reading read_host() {
  host_reading r;
  // The stamp is taken before the files are read, so sample measures from the start of one reading
  // to the start of the next.
  r.ticks = trpc_ticks();
  r.cpu_ok = parse_proc_stat(read_proc("/proc/stat"), &r.cpu_total, &r.cpu_idle);
  r.memory_ok =
      parse_proc_meminfo(read_proc("/proc/meminfo"), &r.memory_total, &r.memory_available);
  // Its result is ignored; an unreadable file just leaves interfaces empty, so sample emits no
  // traffic metrics.
  parse_proc_net_dev(read_proc("/proc/net/dev"), &r.interfaces);
  return r;
}

// Linear search, then append. Slots are never freed, so an interface keeps its metric ids for the
// sampler's life. Example: "eth0" first gets 0, then "lo" gets 1. Once kMaxInterfaces distinct
// names have been seen, a new name gets -1.
int host_sampler::slot_of(const std::string& name) {
  for (size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i] == name) return static_cast<int>(i);
  }
  if (interfaces_.size() >= kMaxInterfaces) return -1;
  interfaces_.push_back(name);
  return static_cast<int>(interfaces_.size() - 1);
}

perf_data_section host_sampler::sample(const host_reading& earlier, const host_reading& later,
                                       uint32_t time) {
  perf_data_section section;
  section.time = time;
  // The interval in seconds is used only for the traffic rates.
  double seconds = trpc_ticks_diff_seconds(earlier.ticks, later.ticks);
  // With no growth in total time (for example the same reading passed twice), no processor value
  // is emitted, which also avoids dividing by zero.
  if (earlier.cpu_ok && later.cpu_ok && later.cpu_total > earlier.cpu_total) {
    double total = static_cast<double>(later.cpu_total - earlier.cpu_total);
    // Idle time that went back counts as no idle time, which reads as 100% use.
    double idle = later.cpu_idle >= earlier.cpu_idle
                      ? static_cast<double>(later.cpu_idle - earlier.cpu_idle)
                      : 0;
    // Example: total delta 400, idle delta 300 gives 25%. The clamp covers an idle delta larger
    // than the total delta.
    double use = 100.0 * (1.0 - idle / total);
    section.values.push_back({kMetricCpuUse, use < 0 ? 0 : (use > 100 ? 100 : use)});
  }
  if (later.memory_ok) {
    section.values.push_back({kMetricMemoryTotal, static_cast<double>(later.memory_total)});
    section.values.push_back({kMetricMemoryAvailable, static_cast<double>(later.memory_available)});
    // Example: total 8 GiB and available 2 GiB gives 75%. A zero total gives 0.
    double used = later.memory_total > 0
                      ? 100.0 * (1.0 - static_cast<double>(later.memory_available) /
                                           static_cast<double>(later.memory_total))
                      : 0;
    section.values.push_back({kMetricMemoryUsed, used < 0 ? 0 : used});
  }
  // std::map iterates in name order, so new slots are handed out alphabetically within one sample.
  // An interface present in only one of the two readings takes no slot.
  for (const auto& [name, now] : later.interfaces) {
    auto before = earlier.interfaces.find(name);
    if (before == earlier.interfaces.end()) continue;  // appeared during the interval
    int slot = slot_of(name);
    if (slot < 0) continue;
    for (uint32_t k = 0; k < IF_METRIC_COUNT; ++k) {
      // Example: slot 2, offset 3 (tx bytes) gives 1000 + 32 + 3 = 1035. Six of each block of 16
      // ids are used.
      section.values.push_back({kInterfaceBase + 16 * static_cast<uint32_t>(slot) + k,
                                rate(before->second.values[k], now.values[k], seconds)});
    }
  }
  return section;
}

// Lists the four fixed metrics, then six per slot handed out so far. Call it after sample so that
// newly seen interfaces are described.
perf_data_metric_table host_sampler::table() const {
  perf_data_metric_table t;
  t.title = "host metrics, one section per second";
  t.metrics.push_back({kMetricCpuUse, true, "cpu.use", "percent", 1});
  t.metrics.push_back({kMetricMemoryTotal, true, "memory.total", "bytes", 0});
  t.metrics.push_back({kMetricMemoryAvailable, true, "memory.available", "bytes", 0});
  t.metrics.push_back({kMetricMemoryUsed, true, "memory.used", "percent", 0});
  // Indexed by the interface_metric offset, so both arrays must follow the enum's order.
  static constexpr const char* kNames[IF_METRIC_COUNT] = {"rx_bytes", "rx_packets", "rx_drops",
                                                          "tx_bytes", "tx_packets", "tx_drops"};
  static constexpr const char* kUnits[IF_METRIC_COUNT] = {"bytes/s", "packets/s", "packets/s",
                                                          "bytes/s", "packets/s", "packets/s"};
  for (size_t slot = 0; slot < interfaces_.size(); ++slot) {
    for (uint32_t k = 0; k < IF_METRIC_COUNT; ++k) {
      // Kind 1: a rate over the sampling interval; 0: a level.
      t.metrics.push_back({kInterfaceBase + 16 * static_cast<uint32_t>(slot) + k, true,
                           interfaces_[slot] + "." + kNames[k], kUnits[k], 1});
    }
  }
  // Set to the number of entries just listed.
  t.value = static_cast<uint32_t>(t.metrics.size());
  return t;
}

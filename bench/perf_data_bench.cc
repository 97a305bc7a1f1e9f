// perf_data_bench.cc -- cutting a stored day of performance data to a time range
// (perf_data_cut), against editcap cutting a capture file with one record per second of the
// same size to the same range, in the same run. Prints medians and the ratio (the cut runs in
// this process, as in the server; editcap's figure includes its own start).
// Usage: perf_data_bench [--runs R] [--dir D]   (--packets is the number of seconds; 86400)
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/perf_data/perf_data.h"

using namespace txbench;

namespace {

constexpr uint32_t kFirstSecond = 1700000000;
constexpr int kMetrics = 26;  // CPU, memory and six figures for each of four interfaces

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

perf_data_file make_day(long seconds) {
  perf_data_file file;
  file.header.start_time = kFirstSecond;
  file.header.end_time = kFirstSecond + static_cast<uint32_t>(seconds) - 1;
  file.header.requested_start = kFirstSecond;
  file.header.requested_end = file.header.end_time;
  file.source = {"bench", "host", "Linux", {2, 4096, 1, 4}, "synthetic"};
  file.metrics.title = "host metrics";
  for (int m = 0; m < kMetrics; m++)
    file.metrics.metrics.push_back({static_cast<uint32_t>(m + 1), true, "metric" + std::to_string(m), "unit", 0});
  Lcg rng;
  file.sections.resize(static_cast<size_t>(seconds));
  for (long s = 0; s < seconds; s++) {
    perf_data_section& section = file.sections[static_cast<size_t>(s)];
    section.time = kFirstSecond + static_cast<uint32_t>(s);
    for (int m = 0; m < kMetrics; m++) section.values.push_back({static_cast<uint32_t>(m + 1), rng.below(1000000) / 7.0});
  }
  return file;
}

// A capture file with one record per second whose records are as long as the sections.
bool write_peer_input(const std::string& path, long seconds, size_t record_bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  uint8_t header[24];
  put_pcap_header(header);
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
  std::vector<uint8_t> record(16 + record_bytes, 0x5a);
  for (long s = 0; ok && s < seconds; s++) {
    put32le(record.data(), kFirstSecond + static_cast<uint32_t>(s));
    put32le(record.data() + 4, 0);
    put32le(record.data() + 8, static_cast<uint32_t>(record_bytes));
    put32le(record.data() + 12, static_cast<uint32_t>(record_bytes));
    ok = std::fwrite(record.data(), 1, record.size(), f) == record.size();
  }
  return std::fclose(f) == 0 && ok;
}

std::string utc_text(uint32_t seconds) {
  time_t t = seconds;
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.packets = 86400;
  if (!parse(argc, argv, &o) || o.packets < 7200) {
    std::fprintf(stderr, "usage: perf_data_bench [--runs R] [--dir D] [--packets SECONDS >= 7200]\n");
    return 2;
  }
  std::string dir = make_temp_dir(o.dir, "perf_data_bench");
  if (dir.empty()) return 1;
  std::string source = dir + "/day.da";
  std::string peer_source = dir + "/day.pcap";
  perf_data_file day = make_day(o.packets);
  if (perf_data_write(source.c_str(), day) != 0 ||
      !write_peer_input(peer_source, o.packets, 4 + kMetrics * kPerfDataPairSize)) {
    std::fprintf(stderr, "cannot write the inputs in %s\n", dir.c_str());
    return 1;
  }
  std::printf("input: %ld seconds, %d metrics: %ld bytes (.da), %ld bytes (capture file)\n", o.packets,
              kMetrics, file_size(source), file_size(peer_source));

  struct Range {
    const char* name;
    uint32_t from, to;  // offsets in seconds
  };
  const Range ranges[] = {{"one hour from the middle", static_cast<uint32_t>(o.packets / 2),
                           static_cast<uint32_t>(o.packets / 2 + 3600)},
                          {"all but the first and last hour", 3600, static_cast<uint32_t>(o.packets - 3600)}};
  // editcap's -A/-B take local times.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Range& r : ranges) {
    std::vector<double> ours, peer;
    for (int run = 0; run < o.runs; run++) {
      std::string target = dir + "/cut.da_slice";
      double t0 = seconds_now();
      int rc = perf_data_cut(source.c_str(), kFirstSecond + r.from + 0.25, kFirstSecond + r.to + 0.5, 1,
                             target.c_str());
      ours.push_back(seconds_now() - t0);
      if (rc != 0) {
        std::fprintf(stderr, "perf_data_cut failed: %d\n", rc);
        return 1;
      }
      unlink(target.c_str());
      std::string peer_target = dir + "/cut.pcap";
      Process_Result p = run_tool({"/usr/bin/editcap", "-A", utc_text(kFirstSecond + r.from), "-B",
                                   utc_text(kFirstSecond + r.to + 1), peer_source, peer_target},
                                  dir + "/editcap.out");
      if (p.status != 0) {
        std::fprintf(stderr, "editcap failed (status %d): %s\n", p.status, read_all(dir + "/editcap.out").c_str());
        return 1;
      }
      peer.push_back(p.wall);
      unlink(peer_target.c_str());
    }
    double a = median(ours), b = median(peer);
    std::printf("%s: perf_data_cut %.4f s, editcap %.4f s, ratio %.2f (medians of %d)\n", r.name, a, b,
                b > 0 ? a / b : 0.0, o.runs);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

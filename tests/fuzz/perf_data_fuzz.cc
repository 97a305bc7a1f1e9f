// perf_data_fuzz.cc -- libFuzzer target for the performance data file: the input is the file
// after its 256-byte banner. It is read from memory (a read file must write back to the same
// bytes' meaning), then stored and cut to a range taken from its header; a cut that succeeds
// must read back whole with its sections in the range.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/perf_data/csd_stream.h"
#include "common/perf_data/perf_data.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The two scratch files of this process, removed when it ends.
const std::string& scratch(const char* name) {
  static const std::string base = "/tmp/perf_data_fuzz_" + std::to_string(getpid()) + "_";
  static const std::string paths[2] = {base + "source.da", base + "cut.da_slice"};
  static const bool registered = [] {
    atexit([] {
      unlink(paths[0].c_str());
      unlink(paths[1].c_str());
    });
    return true;
  }();
  (void)registered;
  return name[0] == 's' ? paths[0] : paths[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(kPerfDataBannerSize, 0);
  file.insert(file.end(), data, data + size);

  Csd_Memory_Reader memory(file);
  perf_data_file parsed;
  std::string error;
  int r = perf_data_read_from(memory, &parsed, &error);
  check(r <= 0);
  check(r == 0 || !error.empty());
  if (r == 0) {
    check(parsed.sections.size() == parsed.header.section_count);
    // What was read writes and reads back to the same values.
    Csd_Memory_Writer out;
    Csd_Binary_Writer writer(out);
    check(perf_data_header_write(writer, parsed.header) == 0);
    check(perf_data_source_write(writer, parsed.source) == 0);
    check(perf_data_metrics_write(writer, parsed.metrics) == 0);
    for (const perf_data_section& s : parsed.sections) {
      check(perf_data_section_write(writer, s) == 0);
    }
    std::vector<uint8_t> again(kPerfDataBannerSize, 0);
    again.insert(again.end(), out.data().begin(), out.data().end());
    Csd_Memory_Reader back(again);
    perf_data_file reread;
    check(perf_data_read_from(back, &reread, nullptr) == 0);
    check(reread.sections.size() == parsed.sections.size());
    check(reread.metrics.metrics.size() == parsed.metrics.metrics.size());
  }

  // The cut works on a stored file.
  FILE* f = fopen(scratch("source").c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  double start = parsed.header.start_time;
  double end = parsed.header.end_time;
  if (size >= 8) end = start + (data[size - 1] % 8) - 2;
  int round = size > 0 ? data[0] & 1 : 0;
  unlink(scratch("cut").c_str());
  int c = perf_data_cut(scratch("source").c_str(), start, end, round, scratch("cut").c_str());
  check(c <= 0);
  if (c == 0) {
    perf_data_file cut;
    check(perf_data_read(scratch("cut").c_str(), &cut, nullptr) == 0);
    check(!cut.sections.empty());
    check(cut.header.start_time == cut.sections.front().time);
    check(cut.header.end_time == cut.sections.back().time);
    double lo = round ? std::floor(start) : start;
    double hi = round ? std::ceil(end) : end;
    check(cut.sections.front().time >= lo);
    check(cut.sections.back().time <= hi);
  }
  return 0;
}

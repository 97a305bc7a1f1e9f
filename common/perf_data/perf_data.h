// perf_data.h -- the performance data file (".da", ".da_slice"): a 256-byte readable banner,
// then big-endian binary parts: header, source description, metric table and one section of
// (metric id, value) pairs per sampled second. Readers and writers of each part, whole-file
// read and write, and the cut of a stored file to a time range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/perf_data/csd_stream.h"

// Layout, in order:
//   offset 0    size 256  banner text (kPerfDataBannerFormat), character 26, zero padding
//   offset 256  size 4    version (kPerfDataVersion)
//               size 4    number of sections
//               size 4    start time, whole seconds (first section's time)
//               size 4    end time, whole seconds (last section's time)
//               size 8    requested start (double)
//               size 8    requested end (double)
//   source description: string, string, string, 4 x 4-byte value, string
//   metric table: string, 2-byte count n, 4-byte value, n x (4-byte id, boolean, string,
//                 string, 4-byte value)
//   sections: 4-byte magic kPerfDataSectionMagic, 4-byte body length, body = 4-byte time
//             then (4-byte metric id, 8-byte double) pairs filling the body
inline constexpr size_t kPerfDataBannerSize = 256;
inline constexpr int32_t kPerfDataVersion = 101;
inline constexpr uint32_t kPerfDataSectionMagic = 0xBABEEBABu;
inline constexpr char kPerfDataBannerFormat[] =
    "TAVEX: ZEP performance data file. Version %d.\nElapsed (secs)  = %d\nNum sections    = "
    "%d\nRequested start = %f\nActual start    = %d\nDelay           = %f\nFirst metric    = "
    "%s%c";
inline constexpr size_t kPerfDataPairSize = 12;  // metric id + double

// Bounds on what a file may claim; a larger value is damage, never an allocation.
inline constexpr size_t kPerfDataMaxString = 4095;          // characters before the NUL
inline constexpr uint32_t kPerfDataMaxSections = 10000000;  // about 115 days of seconds
inline constexpr uint32_t kPerfDataMaxBody = 4 + 65536 * kPerfDataPairSize;

// Results (0 is success). Writer failures of the stream classes (CSD_WRITE_*) pass through.
enum perf_data_code : int {
  PERF_DATA_BAD_RANGE = -1,       // start not before end, or the range misses the file
  PERF_DATA_NO_SECTION = -10,     // no section lies in the range
  PERF_DATA_SEEK_FAILED = -11,    // the source cannot be repositioned
  PERF_DATA_OPEN_FAILED = -80,    // the source cannot be opened
  PERF_DATA_CREATE_FAILED = -81,  // the target cannot be created or finished
  PERF_DATA_BAD_VERSION = -600,
  PERF_DATA_DAMAGED = -601,      // header, description or metric table truncated or too long
  PERF_DATA_BAD_MAGIC = -602,    // a section without the section magic
  PERF_DATA_BAD_SECTION = -603,  // a section truncated, or its body length out of bounds
};

struct perf_data_header {
  int32_t version = kPerfDataVersion;
  uint32_t section_count = 0;
  uint32_t start_time = 0;  // whole seconds since 1970
  uint32_t end_time = 0;
  double requested_start = 0;
  double requested_end = 0;
};

// The data source's own description; the server copies it unchanged.
struct perf_data_source {
  std::string name;
  std::string host;
  std::string system;
  uint32_t values[4] = {0, 0, 0, 0};
  std::string note;
};

struct perf_data_metric {
  uint32_t id = 0;
  bool enabled = true;
  std::string name;
  std::string unit;
  uint32_t kind = 0;
};

struct perf_data_metric_table {
  std::string title;
  // The 4-byte value after the count; the data source's own.
  uint32_t value = 0;
  std::vector<perf_data_metric> metrics;  // at most 65535 entries
};

struct perf_data_value {
  uint32_t id = 0;
  double value = 0;
};

struct perf_data_section {
  uint32_t time = 0;  // whole seconds since 1970
  std::vector<perf_data_value> values;
};

struct perf_data_file {
  perf_data_header header;
  perf_data_source source;
  perf_data_metric_table metrics;
  std::vector<perf_data_section> sections;  // in time order
};

// The 256 banner bytes for a header: text, character 26, zeros (the text is cut to fit).
std::vector<uint8_t> perf_data_banner(const perf_data_header& header);

// Writers: 0 or a CSD_WRITE_* code. The banner writer writes perf_data_banner(header).
int perf_data_banner_write(Csd_Binary_Writer& out, const perf_data_header& header);
int perf_data_header_write(Csd_Binary_Writer& out, const perf_data_header& header);
int perf_data_source_write(Csd_Binary_Writer& out, const perf_data_source& source);
// A table of more than 65535 metrics gives PERF_DATA_DAMAGED without writing.
int perf_data_metrics_write(Csd_Binary_Writer& out, const perf_data_metric_table& table);
// Magic, body length, time and pairs; more pairs than kPerfDataMaxBody holds give
// PERF_DATA_BAD_SECTION without writing.
int perf_data_section_write(Csd_Binary_Writer& out, const perf_data_section& section);

// Readers: 0 or a PERF_DATA_* code; the output may be partly filled on failure.
// Skips the 256 banner bytes (PERF_DATA_DAMAGED when they are not all there).
int perf_data_banner_read(Csd_Binary_Reader& in);
// PERF_DATA_BAD_VERSION for a version other than 101, PERF_DATA_DAMAGED when truncated or the
// section count is above kPerfDataMaxSections.
int perf_data_header_read(Csd_Binary_Reader& in, perf_data_header* header);
int perf_data_source_read(Csd_Binary_Reader& in, perf_data_source* source);
int perf_data_metrics_read(Csd_Binary_Reader& in, perf_data_metric_table* table);
// Section head only: magic and body length. PERF_DATA_BAD_MAGIC, or PERF_DATA_BAD_SECTION when
// truncated or the length is below 4, above kPerfDataMaxBody or not 4 + a whole number of pairs.
int perf_data_section_head_read(Csd_Binary_Reader& in, uint32_t* body_length);
// A whole section (head and body).
int perf_data_section_read(Csd_Binary_Reader& in, perf_data_section* section);

// Writes a whole file at path (created or truncated, mode 0644): banner and header from
// file.header with the section count taken from file.sections, then the rest. Returns 0,
// PERF_DATA_CREATE_FAILED, or a writer failure.
int perf_data_write(const char* path, const perf_data_file& file);
// Same, on an already open descriptor (not closed; the caller has checked what it is).
int perf_data_write_fd(int fd, const perf_data_file& file);
// Reads a whole file: 0, PERF_DATA_OPEN_FAILED, or a reader code. Sections beyond the header's
// count are not read; fewer sections than the count is PERF_DATA_BAD_SECTION. When error is
// given it receives a short readable reason on failure.
int perf_data_read(const char* path, perf_data_file* file, std::string* error);
// The same over any reader.
int perf_data_read_from(Csd_Reader& source, perf_data_file* file, std::string* error);

// Writes at target_path a copy of the file at source_path keeping only the sections in
// [start, end]; with round set, start is rounded down and end up to whole seconds first.
// Returns 0 or: -1 start after end (an instant [t, t] is a range: it keeps the section at t)
// or the range does not overlap the file's span (each must start before the other ends; an
// instant must lie within the span, ends included), -10 no section in
// the range, -11 the source cannot be repositioned, -80 the source cannot be opened, -81 the
// target cannot be created, -600 wrong version, -601 damaged header parts, -602 bad section
// magic, -603 damaged section, or a writer failure. The target is never written through a
// symbolic link at its final component; a failed target is left as far as written.
int perf_data_cut(const char* source_path, double start, double end, int round,
                  const char* target_path);

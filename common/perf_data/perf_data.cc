// perf_data.cc -- reading, writing and cutting performance data files. Every count and length
// a file gives is checked against its bound before it is trusted.
#include "common/perf_data/perf_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Opens path for reading only when it is a regular file; null otherwise.
FILE* open_regular(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  // O_NONBLOCK lets the open return at once on a FIFO or device, which would otherwise wait for a
  // writer. The fstat check below then turns it away. Non-blocking mode is cleared again before
  // the stream is used.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only regular files pass. A directory, FIFO, socket or device gives null, and the descriptor is
  // closed so it does not leak.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor stays non-blocking; a regular file reads the same either way.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  // When fdopen fails, the stream does not own the descriptor, so it is closed here. On success,
  // closing the FILE closes it.
  if (file == nullptr) close(fd);
  return file;
}

// A damaged-part code for a stream read failure.
int damaged(int stream_code) { return stream_code == 0 ? 0 : PERF_DATA_DAMAGED; }

// Writes the four fixed parts in file order and stops at the first non-zero code, which is
// returned unchanged. Callers set section_count before calling, because the banner and header both
// take it from the header passed in.
int write_header_parts(Csd_Binary_Writer& out, const perf_data_header& header,
                       const perf_data_source& source, const perf_data_metric_table& table) {
  int r = perf_data_banner_write(out, header);
  if (r == 0) r = perf_data_header_write(out, header);
  if (r == 0) r = perf_data_source_write(out, source);
  if (r == 0) r = perf_data_metrics_write(out, table);
  return r;
}

// Reads the same four parts in the order write_header_parts writes them. Each failure stops the
// read and, when error is given, stores a reason naming the part. The reader is left just past the
// metric table, where the first section head starts.
int read_header_parts(Csd_Binary_Reader& in, perf_data_header* header, perf_data_source* source,
                      perf_data_metric_table* table, std::string* error) {
  int r = perf_data_banner_read(in);
  if (r != 0) {
    if (error) *error = "the banner is incomplete";
    return r;
  }
  // On PERF_DATA_BAD_VERSION the version field has already been read, so the message can quote it.
  // For example, a file holding 100 gives "version 100 is not 101".
  r = perf_data_header_read(in, header);
  if (r != 0) {
    if (error) {
      *error = r == PERF_DATA_BAD_VERSION
                   ? "version " + std::to_string(header->version) + " is not 101"
                   : "the header is incomplete or claims too many sections";
    }
    return r;
  }
  r = perf_data_source_read(in, source);
  if (r != 0) {
    if (error) *error = "the source description is incomplete or too long";
    return r;
  }
  r = perf_data_metrics_read(in, table);
  if (r != 0 && error) *error = "the metric table is incomplete or too long";
  return r;
}

}  // namespace

// ---- banner

std::vector<uint8_t> perf_data_banner(const perf_data_header& header) {
  // start_time is whole seconds since 1970, so it converts directly to time_t for the local-time
  // text. If localtime_r fails, when stays empty and the banner shows no time.
  time_t start = static_cast<time_t>(header.start_time);
  struct tm local {};
  char when[64] = "";
  if (localtime_r(&start, &local) != nullptr) {
    strftime(when, sizeof when, "%H:%M:%S %a %b %d %Y", &local);
  }
  // delay is the actual start minus the requested start. For example, actual 1000 with requested
  // 998.5 gives 1.5.
  double delay = static_cast<double>(header.start_time) - header.requested_start;
  // %f of an extreme double is long: measure first, then cut to the banner.
  int elapsed = static_cast<int>(header.end_time - header.start_time);
  // The first snprintf, with a null buffer and size 0, only measures. n is the full length without
  // the terminator, or negative on an encoding error.
  int n = snprintf(nullptr, 0, kPerfDataBannerFormat, kPerfDataVersion, elapsed,
                   static_cast<int>(header.section_count), header.requested_start,
                   static_cast<int>(header.start_time), delay, when, 26);
  // A negative n gives an empty text, and the banner is then all zeros.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) {
    // The size of text.size() + 1 leaves room for the n characters plus snprintf's terminator. The
    // last argument 26 fills the format's final %c, so a text that fits already ends in character
    // 26.
    snprintf(text.data(), text.size() + 1, kPerfDataBannerFormat, kPerfDataVersion, elapsed,
             static_cast<int>(header.section_count), header.requested_start,
             static_cast<int>(header.start_time), delay, when, 26);
  }
  // Example: a 300-character text is cut to 255 characters and 26 is appended, giving exactly 256
  // bytes. A 200-character text is kept whole, and bytes 200 to 255 stay zero.
  if (text.size() > kPerfDataBannerSize) {
    // Keep the end-of-text character even when the values did not fit.
    text.resize(kPerfDataBannerSize - 1);
    text.push_back(static_cast<char>(26));
  }
  std::vector<uint8_t> banner(kPerfDataBannerSize, 0);
  std::copy(text.begin(), text.end(), banner.begin());
  return banner;
}

int perf_data_banner_write(Csd_Binary_Writer& out, const perf_data_header& header) {
  std::vector<uint8_t> banner = perf_data_banner(header);
  // Always writes exactly kPerfDataBannerSize bytes, whatever the text length.
  return out.write_bytes(banner.data(), banner.size());
}

int perf_data_banner_read(Csd_Binary_Reader& in) {
  uint8_t banner[kPerfDataBannerSize];
  // The banner is read and thrown away. Only its presence is checked, not its content.
  return damaged(in.read_bytes(banner, sizeof banner));
}

// ---- header

int perf_data_header_write(Csd_Binary_Writer& out, const perf_data_header& header) {
  int r = out.write_i32(header.version);
  if (r == 0) r = out.write_u32(header.section_count);
  if (r == 0) r = out.write_u32(header.start_time);
  if (r == 0) r = out.write_u32(header.end_time);
  if (r == 0) r = out.write_double(header.requested_start);
  if (r == 0) r = out.write_double(header.requested_end);
  return r;
}

int perf_data_header_read(Csd_Binary_Reader& in, perf_data_header* header) {
  int r = in.read_i32(&header->version);
  if (r != 0) return PERF_DATA_DAMAGED;
  // The version is checked before anything else is read. On a mismatch the remaining header fields
  // keep whatever the caller's struct held.
  if (header->version != kPerfDataVersion) return PERF_DATA_BAD_VERSION;
  r = in.read_u32(&header->section_count);
  if (r == 0) r = in.read_u32(&header->start_time);
  if (r == 0) r = in.read_u32(&header->end_time);
  if (r == 0) r = in.read_double(&header->requested_start);
  if (r == 0) r = in.read_double(&header->requested_end);
  if (r != 0) return PERF_DATA_DAMAGED;
  // The section count is bounded only after all fields are read. This keeps later loops from
  // trusting a huge count; a count of exactly kPerfDataMaxSections still passes.
  if (header->section_count > kPerfDataMaxSections) return PERF_DATA_DAMAGED;
  return 0;
}

// ---- source description

int perf_data_source_write(Csd_Binary_Writer& out, const perf_data_source& source) {
  int r = out.write_string(source.name);
  if (r == 0) r = out.write_string(source.host);
  if (r == 0) r = out.write_string(source.system);
  // The four fixed values are written in array order, and each only while no earlier write has
  // failed.
  for (uint32_t value : source.values) {
    if (r == 0) r = out.write_u32(value);
  }
  if (r == 0) r = out.write_string(source.note);
  return r;
}

int perf_data_source_read(Csd_Binary_Reader& in, perf_data_source* source) {
  int r = in.read_string(&source->name, kPerfDataMaxString);
  if (r == 0) r = in.read_string(&source->host, kPerfDataMaxString);
  if (r == 0) r = in.read_string(&source->system, kPerfDataMaxString);
  for (uint32_t& value : source->values) {
    if (r == 0) r = in.read_u32(&value);
  }
  if (r == 0) r = in.read_string(&source->note, kPerfDataMaxString);
  // Any stream failure, such as a truncation or a string longer than kPerfDataMaxString, is mapped
  // to PERF_DATA_DAMAGED.
  return damaged(r);
}

// ---- metric table

int perf_data_metrics_write(Csd_Binary_Writer& out, const perf_data_metric_table& table) {
  // The count is checked before any byte is written, because the count is stored in 2 bytes. 65535
  // metrics pass; 65536 fail with nothing written.
  if (table.metrics.size() > UINT16_MAX) return PERF_DATA_DAMAGED;
  int r = out.write_string(table.title);
  if (r == 0) r = out.write_u16(static_cast<uint16_t>(table.metrics.size()));
  if (r == 0) r = out.write_u32(table.value);
  for (const perf_data_metric& metric : table.metrics) {
    if (r == 0) r = out.write_u32(metric.id);
    if (r == 0) r = out.write_bool(metric.enabled);
    if (r == 0) r = out.write_string(metric.name);
    if (r == 0) r = out.write_string(metric.unit);
    if (r == 0) r = out.write_u32(metric.kind);
  }
  return r;
}

int perf_data_metrics_read(Csd_Binary_Reader& in, perf_data_metric_table* table) {
  uint16_t count = 0;
  int r = in.read_string(&table->title, kPerfDataMaxString);
  if (r == 0) r = in.read_u16(&count);
  if (r == 0) r = in.read_u32(&table->value);
  if (r != 0) return PERF_DATA_DAMAGED;
  // Existing entries are dropped, so a table read into a reused struct holds only this file's
  // metrics.
  table->metrics.clear();
  // Entries are added as they are read, so a count the data does not back allocates nothing.
  for (uint16_t i = 0; i < count; ++i) {
    perf_data_metric metric;
    r = in.read_u32(&metric.id);
    if (r == 0) r = in.read_bool(&metric.enabled);
    if (r == 0) r = in.read_string(&metric.name, kPerfDataMaxString);
    if (r == 0) r = in.read_string(&metric.unit, kPerfDataMaxString);
    if (r == 0) r = in.read_u32(&metric.kind);
    // A failure inside an entry returns before push_back, so the table keeps only the entries read
    // in full.
    if (r != 0) return PERF_DATA_DAMAGED;
    table->metrics.push_back(std::move(metric));
  }
  return 0;
}

// ---- sections

int perf_data_section_write(Csd_Binary_Writer& out, const perf_data_section& section) {
  // The bound is (786436 - 4) / 12 = 65536 pairs. The computed body length therefore never exceeds
  // kPerfDataMaxBody and fits in uint32_t.
  if (section.values.size() > (kPerfDataMaxBody - 4) / kPerfDataPairSize) {
    return PERF_DATA_BAD_SECTION;
  }
  // The section is built in memory and written in one piece.
  uint32_t body = static_cast<uint32_t>(4 + section.values.size() * kPerfDataPairSize);
  // The first 8 bytes hold the magic and the body length; the body follows. Example: 3 pairs give
  // body 4 + 36 = 40, and 48 bytes in all.
  std::vector<uint8_t> built(8 + body);
  uint8_t* p = built.data();
  csd_put_be(p, kPerfDataSectionMagic, 4);
  csd_put_be(p + 4, body, 4);
  csd_put_be(p + 8, section.time, 4);
  p += 12;
  for (const perf_data_value& pair : section.values) {
    uint64_t bits = 0;
    // The double's bit pattern is copied into an integer so it can be stored big-endian like the
    // other fields.
    std::memcpy(&bits, &pair.value, sizeof bits);
    csd_put_be(p, pair.id, 4);
    csd_put_be(p + 4, bits, 8);
    p += kPerfDataPairSize;
  }
  return out.write_bytes(built.data(), built.size());
}

int perf_data_section_head_read(Csd_Binary_Reader& in, uint32_t* body_length) {
  uint32_t magic = 0;
  if (in.read_u32(&magic) != 0) return PERF_DATA_BAD_SECTION;
  if (magic != kPerfDataSectionMagic) return PERF_DATA_BAD_MAGIC;
  uint32_t length = 0;
  if (in.read_u32(&length) != 0) return PERF_DATA_BAD_SECTION;
  // Example: 40 is accepted (4 + 3 pairs). 10 is refused, because 6 is not a whole number of
  // 12-byte pairs. Lengths below 4 are refused before the subtraction can wrap.
  if (length < 4 || length > kPerfDataMaxBody || (length - 4) % kPerfDataPairSize != 0) {
    return PERF_DATA_BAD_SECTION;
  }
  *body_length = length;
  return 0;
}

int perf_data_section_read(Csd_Binary_Reader& in, perf_data_section* section) {
  uint32_t length = 0;
  int r = perf_data_section_head_read(in, &length);
  if (r != 0) return r;
  // The body (bounded by kPerfDataMaxBody) is read in one piece and decoded from memory.
  std::vector<uint8_t> body(length);
  if (in.read_bytes(body.data(), body.size()) != 0) return PERF_DATA_BAD_SECTION;
  // The body starts with the 4-byte time. The pair count follows from the length the head already
  // checked. Example: 40 gives (40 - 4) / 12 = 3.
  section->time = static_cast<uint32_t>(csd_get_be(body.data(), 4));
  size_t pairs = (length - 4) / kPerfDataPairSize;
  section->values.resize(pairs);
  const uint8_t* p = body.data() + 4;
  // Each pair is 4 bytes of id and then 8 bytes of double bits, the reverse of
  // perf_data_section_write.
  for (perf_data_value& pair : section->values) {
    pair.id = static_cast<uint32_t>(csd_get_be(p, 4));
    uint64_t bits = csd_get_be(p + 4, 8);
    std::memcpy(&pair.value, &bits, sizeof bits);
    p += kPerfDataPairSize;
  }
  return 0;
}

// ---- whole files

int perf_data_write_fd(int fd, const perf_data_file& file) {
  // The descriptor is duplicated so that closing the stream closes only the copy. The caller's fd
  // stays open, and it keeps its close-on-exec setting.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PERF_DATA_CREATE_FAILED;
  FILE* stream = fdopen(copy, "wb");
  if (stream == nullptr) {
    close(copy);
    return PERF_DATA_CREATE_FAILED;
  }
  Csd_File_Writer sink(stream, true);
  Csd_Binary_Writer out(sink);

  perf_data_header header = file.header;
  // The version, the section count and, when sections exist, the start and end times are taken
  // from the data rather than from file.header. With no sections, the header's own times are kept.
  header.version = kPerfDataVersion;
  header.section_count = static_cast<uint32_t>(file.sections.size());
  if (!file.sections.empty()) {
    header.start_time = file.sections.front().time;
    header.end_time = file.sections.back().time;
  }
  // Too many sections is refused before anything is written to the descriptor.
  int r = file.sections.size() > kPerfDataMaxSections
              ? PERF_DATA_BAD_SECTION
              : write_header_parts(out, header, file.source, file.metrics);
  for (const perf_data_section& section : file.sections) {
    if (r != 0) break;
    r = perf_data_section_write(out, section);
  }
  // A close failure, which can include flushing buffered data, is reported only when nothing
  // failed earlier.
  if (sink.close() != 0 && r == 0) r = PERF_DATA_CREATE_FAILED;
  return r;
}

int perf_data_write(const char* path, const perf_data_file& file) {
  if (path == nullptr || path[0] == '\0') return PERF_DATA_CREATE_FAILED;
  // The file is created or truncated. A failure to open is reported as PERF_DATA_CREATE_FAILED,
  // the same as a failure during the write.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PERF_DATA_CREATE_FAILED;
  int r = perf_data_write_fd(fd, file);
  // fd is closed here after perf_data_write_fd has already closed its own duplicate.
  if (close(fd) != 0 && r == 0) r = PERF_DATA_CREATE_FAILED;
  return r;
}

int perf_data_read_from(Csd_Reader& source, perf_data_file* file, std::string* error) {
  Csd_Binary_Reader in(source);
  *file = perf_data_file{};
  // The file is reset to empty first, so on failure it holds only the parts read so far.
  int r = read_header_parts(in, &file->header, &file->source, &file->metrics, error);
  if (r != 0) return r;
  // Exactly section_count sections are read, and any bytes after them are ignored. The count is
  // already at most kPerfDataMaxSections, and sections are added only as each one is read in full.
  for (uint32_t i = 0; i < file->header.section_count; ++i) {
    perf_data_section section;
    r = perf_data_section_read(in, &section);
    if (r != 0) {
      if (error) {
        *error =
            "section " + std::to_string(i + 1) + " of " +
            std::to_string(file->header.section_count) +
            (r == PERF_DATA_BAD_MAGIC ? " lacks the section magic" : " is incomplete or too long");
      }
      return r;
    }
    file->sections.push_back(std::move(section));
  }
  return 0;
}

int perf_data_read(const char* path, perf_data_file* file, std::string* error) {
  FILE* stream = open_regular(path);
  if (stream == nullptr) {
    if (error) *error = "cannot open a regular file there";
    return PERF_DATA_OPEN_FAILED;
  }
  Csd_File_Reader source(stream, true);
  // source owns the stream, so the file is closed when it goes out of scope, on every return.
  return perf_data_read_from(source, file, error);
}

// ---- cut

int perf_data_cut(const char* source_path, double start, double end, int round,
                  const char* target_path) {
  // Example: start 10.4 and end 12.2 become 10 and 13.
  if (round) {
    start = std::floor(start);
    end = std::ceil(end);
  }
  // A reversed or an undefined range is refused; an instant [t, t] is a range.
  if (!(start <= end)) return PERF_DATA_BAD_RANGE;

  // The range is checked before the source is opened, so a bad range gives -1 even when the path
  // cannot be opened.
  FILE* stream = open_regular(source_path);
  if (stream == nullptr) return PERF_DATA_OPEN_FAILED;
  Csd_File_Reader source(stream, true);
  Csd_Binary_Reader in(source);
  perf_data_header header;
  perf_data_source description;
  perf_data_metric_table table;
  int r = read_header_parts(in, &header, &description, &table, nullptr);
  if (r != 0) return r;

  // The file and the range overlap when each starts before the other ends; an instant [t, t]
  // overlaps the file when t lies within its span, ends included.
  const double file_start = static_cast<double>(header.start_time);
  const double file_end = static_cast<double>(header.end_time);
  // Example: the file spans 100 to 200. [200, 200] overlaps because the ends are included. [200,
  // 250] does not, because 200 < 200 is false.
  const bool overlaps = start == end ? file_start <= start && start <= file_end
                                     : file_start < end && start < file_end;
  if (!overlaps) return PERF_DATA_BAD_RANGE;

  // Walk the section heads, noting where the first kept one starts.
  std::vector<uint8_t> skipped;
  // -1 means no kept section has been found yet.
  int64_t first_position = -1;
  uint32_t kept = 0;
  uint32_t first_time = 0;
  uint32_t last_time = 0;
  // Positions are taken once from tell and then advanced by arithmetic over the section heads, not
  // by asking the stream each time.
  int64_t next_position = source.tell();
  if (next_position < 0) return PERF_DATA_SEEK_FAILED;
  for (uint32_t i = 0; i < header.section_count; ++i) {
    int64_t position = next_position;
    uint32_t length = 0;
    r = perf_data_section_head_read(in, &length);
    if (r != 0) return r;
    // The 8 head bytes (magic and length) plus the body give the offset of the next head.
    next_position = position + 8 + length;
    uint32_t time = 0;
    // Only the time is read from the body here. The remaining length - 4 bytes are read past
    // below, unless the loop breaks first.
    if (in.read_u32(&time) != 0) return PERF_DATA_BAD_SECTION;
    double t = static_cast<double>(time);
    // Sections are taken to be in time order. Example: times 5, 6, 7, 8 with range [6, 7] skip 5,
    // start at 6, and stop at 7 because t == end.
    if (first_position < 0) {
      if (t >= start) {
        if (t > end) break;
        first_position = position;
        first_time = time;
      }
    } else if (t > end) {
      break;
    }
    if (first_position >= 0) {
      ++kept;
      last_time = time;
      // A break before reading past the body is harmless, because the copy below seeks back to
      // first_position.
      if (t == end) break;
    }
    // The rest of the body is read past rather than sought over: the walk stays sequential.
    skipped.resize(length - 4);
    if (in.read_bytes(skipped.data(), skipped.size()) != 0) return PERF_DATA_BAD_SECTION;
  }
  // The range can overlap the file's span yet hold no section, for example [6.2, 6.8] between
  // sections at 6 and 7.
  if (kept == 0) return PERF_DATA_NO_SECTION;

  perf_data_header cut;
  cut.section_count = kept;
  cut.start_time = first_time;
  cut.end_time = last_time;
  // The requested range is widened to cover the kept times. Example: start 5.5 with the first kept
  // section at 6 gives 5.5.
  cut.requested_start = std::min(start, static_cast<double>(first_time));
  cut.requested_end = std::max(end, static_cast<double>(last_time));

  // The reader returns to the first kept head, so the copy loop reads whole sections from there.
  if (source.seek(first_position) != 0) return PERF_DATA_SEEK_FAILED;
  if (target_path == nullptr || target_path[0] == '\0') return PERF_DATA_CREATE_FAILED;
  // O_NOFOLLOW refuses a symbolic link at the final component of target_path.
  int fd = open(target_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return PERF_DATA_CREATE_FAILED;
  FILE* target = fdopen(fd, "wb");
  if (target == nullptr) {
    close(fd);
    return PERF_DATA_CREATE_FAILED;
  }
  Csd_File_Writer sink(target, true);
  Csd_Binary_Writer out(sink);
  r = write_header_parts(out, cut, description, table);
  perf_data_section section;  // reused: its storage is kept from one section to the next
  // Exactly kept sections are copied, each decoded and re-encoded, and the loop stops at the first
  // error.
  for (uint32_t i = 0; i < kept && r == 0; ++i) {
    r = perf_data_section_read(in, &section);
    if (r == 0) r = perf_data_section_write(out, section);
  }
  // A close failure is reported only when no earlier error occurred. A target that fails part-way
  // keeps what was written.
  if (sink.close() != 0 && r == 0) r = PERF_DATA_CREATE_FAILED;
  return r;
}

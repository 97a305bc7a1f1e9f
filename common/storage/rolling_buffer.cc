// rolling_buffer.cc -- the rolling files of a continuous capture: names, listing, opening,
// writing with the size test, closing and renaming (never over an existing file), the trim and
// its delete list, and the recovery of files left open by an agent that died.
#include "common/storage/rolling_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "common/capture/pcap_format.h"
#include "common/capture/pcap_reader.h"
#include "common/services/rotating_log.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_util.h"

namespace {

constexpr uint32_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kMegabyte = 1048576;
// Tries at finding a free closed name before the file is left under its open name.
constexpr int kFreeNameTries = 1000;
constexpr const char* kMaxSavedSizeKey = "MAX_SAVED_SIZE>>";

long long as_ll(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<long long>::max())
             ? std::numeric_limits<long long>::max()
             : static_cast<long long>(v);
}

uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

uint64_t subtract_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A packet time as a name can hold it: microseconds below one second (an overflowing fraction
// is carried into the seconds), seconds within 32 bits.
trpc_time_pair packet_time(int64_t seconds, int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  seconds += microseconds / kMicrosecondsPerSecond;
  microseconds %= kMicrosecondsPerSecond;
  if (seconds < 0) return {};
  if (seconds > UINT32_MAX) return {UINT32_MAX, kMicrosecondsPerSecond - 1};
  return {static_cast<uint32_t>(seconds), static_cast<uint32_t>(microseconds)};
}

trpc_time_pair next_microsecond(trpc_time_pair t) {
  if (t.microseconds + 1 < kMicrosecondsPerSecond) return {t.seconds, t.microseconds + 1};
  if (t.seconds == UINT32_MAX) return t;
  return {t.seconds + 1, 0};
}

trpc_time_pair one_second_later(trpc_time_pair t) {
  return t.seconds == UINT32_MAX ? t : trpc_time_pair{t.seconds + 1, t.microseconds};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Renames from to to unless to exists (atomically where the file system allows). Returns 0, or
// the errno (EEXIST when to exists).
int rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
  // A file system without the flag: a hard link cannot replace an existing name.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return 0;
  }
  error = errno;
  if (error == EEXIST) return error;
  if (path_exists(to)) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves cell->end on by whole microseconds until neither the closed file nor its preview exists
// and no name waits for deletion (a file of an earlier run can carry the same times, for
// example a replayed capture). Returns false when no free name was found.
bool take_free_closed_name(const std::string& directory, File_Info_Cell* cell,
                           const std::vector<std::string>& waiting) {
  for (int i = 0; i < kFreeNameTries; i++) {
    const std::string closed = rbuf_path(directory, *cell, kRbufExtension);
    const std::string preview = rbuf_path(directory, *cell, kPreviewExtension);
    if (!path_exists(closed) && !path_exists(preview) &&
        std::find(waiting.begin(), waiting.end(), closed) == waiting.end() &&
        std::find(waiting.begin(), waiting.end(), preview) == waiting.end()) {
      return true;
    }
    const trpc_time_pair next = next_microsecond(cell->end);
    if (next == cell->end) return false;
    cell->end = next;
  }
  return false;
}

// Gives the file at open_path its closed name for cell (end moved on when that name is taken),
// finishing the preview first so that an interruption leaves an open file that the recovery
// rebuilds whole. Returns the closed name, or empty when the file keeps its open name (logged).
std::string finish_and_rename(const std::string& directory, const std::string& open_path,
                              File_Info_Cell* cell, const std::vector<std::string>& waiting,
                              rbuf_preview_hook* preview, void (*log)(const char*, ...)) {
  const bool free_name = take_free_closed_name(directory, cell, waiting);
  if (preview != nullptr) preview->finish(cell->end);
  const std::string closed = rbuf_path(directory, *cell, kRbufExtension);
  const int error = free_name ? rename_no_replace(open_path, closed) : EEXIST;
  if (error != 0) {
    log("Unable to rename \"%s\" to \"%s\", errorno - %d, error string - %s", open_path.c_str(),
        closed.c_str(), error, strerror(error));
    return {};
  }
  return closed;
}

// True when the tail belongs to a closed file (no fresh cell could be appended at its close),
// or there is no cell at all.
bool tail_taken(const rbuf_context& ctx) {
  const File_Info_Cell* tail = ctx.files.tail();
  return tail == nullptr || !trpc_time_is_zero(tail->start) || tail->size != 0;
}

// Opens the next rolling file for a first packet at time t. Returns false with *why set when
// the file could not be created (logged); no file is then open.
bool open_new_file(rbuf_context* ctx, trpc_time_pair t, std::string* why) {
  trpc_cc_log("Creating a new \".rbuf_open\" file");
  if (tail_taken(*ctx) && ctx->files.append() == nullptr) {
    *why = "out of memory";
    trpc_cc_log("Unable to create a rolling file: out of memory");
    return false;
  }
  File_Info_Cell* cell = ctx->files.tail();
  cell->start = cell->end = t;
  cell->locked = 0;
  cell->size = 0;
  const std::string path = rbuf_path(ctx->directory, *cell, kRbufOpenExtension);
  std::string error;
  std::unique_ptr<capture_file> file;
  if (path_exists(path)) {
    // A file left under this name (a failed rename, or a run that was not recovered) keeps its
    // data: it is never truncated.
    error = "the file exists";
  } else {
    file = capture_file_open(ctx->capture_handle, path, ctx->write_buffer, &error);
    if (!file && ctx->capture_handle != nullptr) trpc_file_delete(path.c_str());
  }
  if (!file) {
    trpc_cc_log("Unable to create \"%s\": %s", path.c_str(), error.c_str());
    cell->start = cell->end = {};
    *why = "unable to create \"" + path + "\": " + error;
    return false;
  }
  ctx->current_file = std::move(file);
  cell->size = static_cast<uint32_t>(pcap_format::kFileHeaderSize);
  ctx->current_size = pcap_format::kFileHeaderSize;
  ctx->current_packets = 0;
  ctx->total += pcap_format::kFileHeaderSize;
  if (ctx->preview != nullptr) {
    ctx->preview->set_directory(ctx->directory);
    ctx->preview->open(cell->start);
  }
  return true;
}

// A packet time as text: seconds.microseconds and the UTC date and time.
std::string time_text(trpc_time_pair t) {
  const time_t seconds = static_cast<time_t>(t.seconds);
  struct tm utc {};
  char date[32] = "";
  if (gmtime_r(&seconds, &utc) != nullptr) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%u.%06u (%s UTC)", t.seconds, t.microseconds, date);
  return text;
}

// Time of the last whole record of the capture file at path (at least floor), read back.
trpc_time_pair last_record_time(const std::string& path, trpc_time_pair floor) {
  pcap_reader reader;
  if (!reader.open(path)) return floor;
  trpc_time_pair last = floor;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record) {
    const uint32_t fraction =
        reader.header().nanoseconds ? record.header.fraction / 1000 : record.header.fraction;
    last = std::max(last, packet_time(record.header.seconds, fraction));
  }
  return last;
}

// Counts a packet that was not stored into the gap.
void note_gap(rbuf_context* ctx, trpc_time_pair t) {
  if (ctx->gap_packets++ == 0) ctx->gap_first = ctx->gap_last = t;
  ctx->gap_first = std::min(ctx->gap_first, t);
  ctx->gap_last = std::max(ctx->gap_last, t);
}

// Enters (or stays in) the held state after a failure at packet time t: no retry before one
// second of packet time has passed. The failure is logged and reported once.
void start_holding(rbuf_context* ctx, const std::string& why, trpc_time_pair t) {
  ctx->retry_after = one_second_later(t);
  if (ctx->write_failed) return;
  ctx->write_failed = true;
  ctx->failure_text = why;
  ctx->failure_report = "writing the rolling buffer \"" + ctx->directory + "\" failed: " + why;
  trpc_log("Capture in \"%s\": writing failed (%s); packets are not stored until writing works "
           "again",
           ctx->directory.c_str(), why.c_str());
  trpc_cc_log("Writing failed (%s); packets are not stored until writing works again",
              why.c_str());
}

std::string write_error_text(const capture_file* file) {
  const int error = capture_file_error(file);
  return error != 0 ? std::string(strerror(error)) : std::string("write failed");
}

// Leaves the held state: logs the gap with its times and sets the report.
void finish_holding(rbuf_context* ctx) {
  if (!ctx->write_failed) return;
  ctx->write_failed = false;
  std::string text;
  if (ctx->gap_packets == 0) {
    text = "writing the rolling buffer \"" + ctx->directory +
           "\" works again after a failure (" + ctx->failure_text + "); no packet was lost";
  } else {
    text = "writing the rolling buffer \"" + ctx->directory + "\" works again after a failure (" +
           ctx->failure_text + "); " + std::to_string(ctx->gap_packets) +
           " packets were not stored, from " + time_text(ctx->gap_first) + " to " +
           time_text(ctx->gap_last);
  }
  trpc_log("Capture: %s", text.c_str());
  trpc_cc_log("%s", text.c_str());
  ctx->resumed_report = std::move(text);
  ctx->failure_text.clear();
  ctx->gap_packets = 0;
  ctx->gap_first = ctx->gap_last = {};
}

// Writes out the records the open file holds since a failure and closes it, so that the next
// packet starts a new file. True when that worked (or no file is open).
bool retry_held(rbuf_context* ctx) {
  if (!ctx->current_file) return true;
  if (!capture_file_retry(ctx->current_file.get())) return false;
  rbuf_close_current(ctx);
  return true;
}

void delete_pending(rbuf_context* ctx) {
  for (const std::string& name : ctx->pending_deletions) {
    if (!path_exists(name)) continue;
    unlink(name.c_str());
    if (path_exists(name)) trpc_cc_log("Could not delete rbuff file %s.", name.c_str());
  }
  ctx->pending_deletions.clear();
}

// Hands the oldest unlocked files to the delete list while the total stays above the budget
// without them. Stops at the tail, at a file that must stay, or once the list is full.
void trim(rbuf_context* ctx) {
  File_Info_Cell* previous = nullptr;
  File_Info_Cell* cell = ctx->files.head();
  while (cell != nullptr && cell != ctx->files.tail() && ctx->total > ctx->budget &&
         ctx->delete_list.size() <= kRbufDeleteListLimit) {
    if (cell->locked != 0) {
      previous = cell;
      cell = cell->next;
      continue;
    }
    if (ctx->total <= cell->size || ctx->total - cell->size <= ctx->budget) break;
    ctx->delete_flag = true;
    ctx->total -= cell->size;
    const std::string name = rbuf_path(ctx->directory, *cell, kRbufExtension);
    const std::string preview = rbuf_path(ctx->directory, *cell, kPreviewExtension);
    ctx->delete_list += name;
    ctx->delete_list += '\t';
    trpc_cc_log("Issuing delete command for: \"%s\" (%lu bytes)", name.c_str(),
                static_cast<unsigned long>(cell->size));
    ctx->pending_deletions.push_back(name);
    ctx->delete_list += preview;
    ctx->delete_list += '\t';
    ctx->pending_deletions.push_back(preview);
    File_Info_Cell* next = cell->next;
    ctx->files.remove(previous, cell);
    cell = next;
  }
}

// Reads the first word and the decimal number after it from text.
void first_key_and_number(std::string_view text, std::string* key,
                          std::optional<uint64_t>* number) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) i++;
  const size_t key_start = i;
  while (i < text.size() && !blank(text[i])) i++;
  *key = std::string(text.substr(key_start, i - key_start));
  while (i < text.size() && blank(text[i])) i++;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  *number = v;
}

}  // namespace

// ---- Names ----

std::string rbuf_path(const std::string& directory, const File_Info_Cell& cell,
                      const char* extension) {
  return directory + trpc_file_cell_name(&cell, extension);
}

bool rbuf_parse_name(std::string_view name, const char* extension, File_Info_Cell* cell) {
  if (name.find('\0') != std::string_view::npos || name.size() > 255) return false;
  const std::string text(name);
  return trpc_file_cell_parse_name(text.c_str(), extension, cell);
}

std::string rbuf_directory_prefix(const std::string& directory) {
  if (directory.empty()) return "./";
  if (directory.back() == '/') return directory;
  return directory + '/';
}

// ---- Start of a capture ----

int rbuf_list_existing(const std::string& directory, File_Info_List* out) {
  if (out == nullptr) return -1;
  out->clear();
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(rbuf_directory_prefix(directory).c_str(), &walk) != 0) return -1;
  File_Info_List list;
  int rc;
  while ((rc = Trpc_Iterate_Dir_Next(&walk)) == TRPC_ITERATE_DIR_RUNNING) {
    if (!walk.is_file || std::strcmp(walk.extension(), kRbufExtension) != 0) continue;
    File_Info_Cell cell;
    if (!rbuf_parse_name(walk.name(), kRbufExtension, &cell)) continue;
    cell.size = saturate32(walk.full_size);
    if (list.append(cell) == nullptr) return -1;
  }
  if (rc != TRPC_ITERATE_DIR_END) return -1;
  list.sort();  // a failure is logged and leaves the directory order
  *out = std::move(list);
  return 1;
}

namespace {

// Deletes a leftover open file that holds no packet (logged).
void delete_unrecoverable(const std::string& path) {
  trpc_log_verbose("Unable to recover data from the open rbuf file \"%s\".", path.c_str());
  trpc_log_verbose("Deleting the rbuf_open and pre_open files");
  trpc_file_delete(path.c_str());
}

// Recovers one leftover open file. Returns true when it got its closed name.
bool recover_one(const std::string& directory, File_Info_Cell cell, rbuf_preview_hook* preview) {
  const std::string path = rbuf_path(directory, cell, kRbufOpenExtension);
  const int64_t size = trpc_file_size(path.c_str());
  pcap_reader reader;
  if (!reader.open(path)) {
    trpc_log_verbose("Unable to open rbuf file to create preview data. %s", reader.error().c_str());
    if (size >= 0 && size < static_cast<int64_t>(pcap_format::kFileHeaderSize)) {
      // Created but not even its header was written: nothing to keep.
      delete_unrecoverable(path);
    } else {
      // Not a capture file this system wrote: not ours to delete.
      trpc_log_verbose("Unable to recover data from the open rbuf file \"%s\".", path.c_str());
    }
    return false;
  }
  if (preview != nullptr) {
    preview->set_directory(directory);
    preview->open(cell.start);
  }
  const bool nanoseconds = reader.header().nanoseconds;
  uint64_t records = 0;
  uint64_t whole_end = pcap_format::kFileHeaderSize;  // end of the last whole record
  cell.end = cell.start;
  pcap_record record;
  pcap_read_status status;
  while ((status = reader.next(&record)) == pcap_read_status::record) {
    const uint32_t fraction = nanoseconds ? record.header.fraction / 1000 : record.header.fraction;
    cell.end = std::max(cell.end, packet_time(record.header.seconds, fraction));
    if (preview != nullptr) {
      const pcap_pkthdr header = pcap_reader::packet_header(record);
      preview->add_packet(header, record.bytes.data());
    }
    whole_end += pcap_format::kRecordHeaderSize + record.bytes.size();
    records++;
  }
  if (status == pcap_read_status::damaged) trpc_log_verbose("%s", reader.error().c_str());
  trpc_log("creating preview file from the recovered capture file [%s].", path.c_str());
  if (records == 0) {
    if (preview != nullptr) preview->finish({});
    delete_unrecoverable(path);
    return false;
  }
  // Keep the whole records only, so the closed file reads cleanly to its end.
  if (size > static_cast<int64_t>(whole_end) &&
      truncate(path.c_str(), static_cast<off_t>(whole_end)) != 0) {
    trpc_log_verbose("Unable to cut \"%s\" to its last whole record: %s", path.c_str(),
                     strerror(errno));
  }
  const std::string closed =
      finish_and_rename(directory, path, &cell, {}, preview, &trpc_log_verbose);
  if (closed.empty()) return false;
  trpc_log("creating recovered capture file: \"%s\".", closed.c_str());
  return true;
}

}  // namespace

int rbuf_recover_open_files(const std::string& directory, rbuf_preview_hook* preview) {
  const std::string dir = rbuf_directory_prefix(directory);
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(dir.c_str(), &walk) != 0) return -1;
  std::vector<File_Info_Cell> found;
  int rc;
  while ((rc = Trpc_Iterate_Dir_Next(&walk)) == TRPC_ITERATE_DIR_RUNNING) {
    if (!walk.is_file || std::strcmp(walk.extension(), kRbufOpenExtension) != 0) continue;
    File_Info_Cell cell;
    if (rbuf_parse_name(walk.name(), kRbufOpenExtension, &cell)) found.push_back(cell);
  }
  Trpc_Iterate_Dir_Close(&walk);
  if (rc != TRPC_ITERATE_DIR_END) return -1;

  int recovered = 0;
  for (const File_Info_Cell& cell : found) {
    trpc_log("Open rbuf file found: \"%s\".", rbuf_path(dir, cell, kRbufOpenExtension).c_str());
    trpc_log("Capture agent will try to recover preview data from this file.");
    if (recover_one(dir, cell, preview)) recovered++;
    trpc_file_delete(rbuf_path(dir, cell, kPreviewOpenExtension).c_str());
  }
  return recovered;
}

uint64_t rbuf_read_maximum_locked_mb(const std::string& directory) {
  const std::string path = rbuf_directory_prefix(directory) + kRbufOptionsFile;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return 0;
  std::string key;
  std::optional<uint64_t> number;
  first_key_and_number(std::string_view(buffer, static_cast<size_t>(got)), &key, &number);
  if (key == kMaxSavedSizeKey && number.value_or(0) == 0) return kRbufDefaultLockedMb;
  return number.value_or(0);
}

int rbuf_prepare(rbuf_context* ctx, File_Info_List existing, const rbuf_lock_scan& scan) {
  if (ctx == nullptr) return 0;
  ctx->directory = rbuf_directory_prefix(ctx->directory);
  trpc_cc_log("Capture path:  %s", ctx->directory.c_str());
  trpc_cc_log("User-specified rolling buffer size:  %lld", as_ll(ctx->budget));
  trpc_cc_log("Max .rbuf file size:  %lld", as_ll(ctx->maximum_file_size));
  const uint64_t locked_mb = rbuf_read_maximum_locked_mb(ctx->directory);
  trpc_cc_log("Maximum locked buffer size %lld.", as_ll(locked_mb));
  ctx->maximum_locked_size =
      locked_mb > UINT64_MAX / kMegabyte ? UINT64_MAX : locked_mb * kMegabyte;
  ctx->budget = std::max(ctx->budget, kRbufMinimumBudget);

  ctx->files = std::move(existing);
  ctx->total = 0;
  if (!ctx->files.empty()) {
    if (scan) {
      ctx->total = scan(ctx->directory, ctx->maximum_locked_size, &ctx->files);
    } else {
      for (File_Info_Cell* c = ctx->files.head(); c != nullptr; c = c->next) {
        c->locked = 0;
        ctx->total += c->size;
      }
    }
  }
  return ctx->files.append() != nullptr ? 1 : 0;
}

void rbuf_rescan_locks(rbuf_context* ctx, const rbuf_lock_scan& scan) {
  if (ctx == nullptr || !scan || ctx->files.empty()) return;
  ctx->total = scan(ctx->directory, ctx->maximum_locked_size, &ctx->files);
}

// ---- Capturing ----

uint32_t rbuf_write_packet(rbuf_context* ctx, const pcap_pkthdr* header, const u_char* bytes) {
  if (ctx == nullptr || header == nullptr) return 0;
  const trpc_time_pair t = packet_time(header->ts.tv_sec, header->ts.tv_usec);
  if (ctx->write_failed) {
    if (t < ctx->retry_after || !retry_held(ctx)) {
      if (!(t < ctx->retry_after)) ctx->retry_after = one_second_later(t);
      note_gap(ctx, t);
      return 0;
    }
  }
  std::string why;
  if (!ctx->current_file) {
    if (!open_new_file(ctx, t, &why)) {
      start_holding(ctx, why, t);
      note_gap(ctx, t);
      return 0;
    }
  } else {
    // The test uses the size before this packet: a file ends with the first packet written
    // after it passed the maximum, and a file of exactly the maximum stays open. A file that
    // holds no packet yet is never closed for its size.
    if (ctx->current_packets > 0 && ctx->current_size > ctx->maximum_file_size) {
      trpc_cc_log(
          "Current file size exceeds the maximum rolling buffer file size. Close the current "
          "file.");
      rbuf_close_current(ctx);
      if (!open_new_file(ctx, t, &why)) {
        start_holding(ctx, why, t);
        note_gap(ctx, t);
        return 0;
      }
    }
  }
  const uint32_t written = capture_file_write(ctx->current_file.get(), header, bytes);
  if (written == 0) {
    // The file keeps what it has written and holds its buffered records until a retry.
    start_holding(ctx, write_error_text(ctx->current_file.get()), t);
    note_gap(ctx, t);
    return 0;
  }
  File_Info_Cell* cell = ctx->files.tail();
  cell->size = saturate32(static_cast<uint64_t>(cell->size) + written);
  ctx->current_size += written;
  ctx->current_packets++;
  ctx->total += written;
  cell->end = std::max(cell->end, t);
  if (ctx->preview != nullptr) ctx->preview->add_packet(*header, bytes);
  finish_holding(ctx);
  return written;
}

bool rbuf_tick(rbuf_context* ctx, int64_t now_ms) {
  if (ctx == nullptr || !ctx->current_file) return true;
  if (ctx->write_failed) {
    if (now_ms < ctx->next_retry_ms) return true;
    ctx->next_retry_ms = now_ms + 1000;
    if (!retry_held(ctx)) return false;
    finish_holding(ctx);
    return true;
  }
  if (ctx->flush_interval_ms == 0 || now_ms < ctx->next_flush_ms) return true;
  ctx->next_flush_ms = now_ms + static_cast<int64_t>(ctx->flush_interval_ms);
  return rbuf_flush_current(ctx);
}

bool rbuf_close_current(rbuf_context* ctx) {
  if (ctx == nullptr || !ctx->current_file) return true;
  const std::string open_path = ctx->current_file->path();
  const uint64_t pending = capture_file_pending_records(ctx->current_file.get());
  const std::string why = write_error_text(ctx->current_file.get());
  const bool lost = !capture_file_close(std::move(ctx->current_file)) && pending > 0;
  if (lost) {
    trpc_log("Capture in \"%s\": %llu captured packets could not be written to \"%s\" (%s)",
             ctx->directory.c_str(), static_cast<unsigned long long>(pending), open_path.c_str(),
             why.c_str());
  }
  File_Info_Cell* cell = ctx->files.tail();
  // The name carries the time of the last record that reached the file.
  if (lost) cell->end = last_record_time(open_path, cell->start);
  // Count what reached the disk (buffered records are lost when a write failed).
  const int64_t on_disk = trpc_file_size(open_path.c_str());
  const uint64_t actual = on_disk >= 0 ? static_cast<uint64_t>(on_disk) : ctx->current_size;
  if (cell->locked == 0) ctx->total = subtract_floor0(ctx->total, ctx->current_size);
  ctx->current_size = 0;
  ctx->current_packets = 0;

  if (actual <= pcap_format::kFileHeaderSize) {
    // No record reached the file: it is not part of the buffer.
    if (ctx->preview != nullptr) ctx->preview->finish({});
    trpc_file_delete(open_path.c_str());
    *cell = File_Info_Cell{cell->next};
    return !lost;
  }
  cell->size = saturate32(actual);
  if (cell->locked == 0) ctx->total += cell->size;

  const std::string closed = finish_and_rename(ctx->directory, open_path, cell,
                                               ctx->pending_deletions, ctx->preview, &trpc_cc_log);
  if (!closed.empty()) {
    trpc_cc_log("Closed \"%s\" and renamed to \"%s\" with size %llu", open_path.c_str(),
                closed.c_str(), static_cast<unsigned long long>(actual));
  }
  // When no cell can be had, the next open appends one (tail_taken).
  ctx->files.append();
  ctx->file_closed = true;
  trpc_cc_log("Current number of bytes on disk (sum of .rbuf files): %lld", as_ll(ctx->total));
  delete_pending(ctx);
  trim(ctx);
  return !lost;
}

bool rbuf_flush_current(rbuf_context* ctx) {
  if (ctx == nullptr || !ctx->current_file) return true;
  if (ctx->write_failed) return false;
  if (capture_file_flush(ctx->current_file.get())) return true;
  const File_Info_Cell* cell = ctx->files.tail();
  start_holding(ctx, write_error_text(ctx->current_file.get()), cell != nullptr ? cell->end : trpc_time_pair{});
  return false;
}

bool rbuf_take_failure_report(rbuf_context* ctx, std::string* text) {
  if (ctx == nullptr || ctx->failure_report.empty()) return false;
  if (text != nullptr) *text = std::move(ctx->failure_report);
  ctx->failure_report.clear();
  return true;
}

bool rbuf_take_resumed_report(rbuf_context* ctx, std::string* text) {
  if (ctx == nullptr || ctx->resumed_report.empty()) return false;
  if (text != nullptr) *text = std::move(ctx->resumed_report);
  ctx->resumed_report.clear();
  return true;
}

size_t rbuf_delete_trimmed_now(rbuf_context* ctx) {
  if (ctx == nullptr) return 0;
  size_t deleted = 0;
  for (const std::string& name : ctx->pending_deletions) {
    if (unlink(name.c_str()) == 0) {
      deleted++;
      trpc_cc_log("Deleted \"%s\" at the end of the capture", name.c_str());
    } else if (errno != ENOENT) {
      trpc_log("Could not delete \"%s\" at the end of the capture: %s", name.c_str(),
               strerror(errno));
    }
  }
  ctx->pending_deletions.clear();
  ctx->delete_flag = false;
  ctx->delete_list.clear();
  return deleted;
}

bool rbuf_take_file_closed(rbuf_context* ctx) {
  if (ctx == nullptr || !ctx->file_closed) return false;
  ctx->file_closed = false;
  return true;
}

bool rbuf_take_delete_list(rbuf_context* ctx, std::string* list) {
  if (ctx == nullptr || !ctx->delete_flag) return false;
  ctx->delete_flag = false;
  if (list != nullptr) *list = std::move(ctx->delete_list);
  ctx->delete_list.clear();
  return true;
}

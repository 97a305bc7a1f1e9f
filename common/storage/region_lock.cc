// region_lock.cc -- the region lock file: bounded parsing of its count and record lines,
// whole-file rewrites through a temporary name and rename, the directory lock around
// read-modify-write changes, the region test, the agent's lock scan and the server's
// byte counts, room-making and marking.
#include "common/services/file_io.h"
#include "common/storage/region_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/file_util.h"

namespace {

// Rolling buffer extensions: closed files and the file still being written. Both are searched when
// a region's bytes are counted.
constexpr const char* kRollingExtension = "rbuf";
constexpr const char* kRollingOpenExtension = "rbuf_open";

std::string error_text(int error) {
  char buffer[256];
  // The text strerror_r points to is copied into the returned string before the local buffer goes
  // away.
  return strerror_r(error, buffer, sizeof buffer);
}

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

// Holds an exclusive flock on the directory while it lives, serialising the read-modify-write
// changes of the server and the agents (the lock goes with the descriptor, also when a
// process dies). Without the directory the change goes ahead and fails on its own.
class directory_lock {
 public:
  explicit directory_lock(const std::string& directory) {
    // With an empty directory no descriptor is opened and fd_ stays -1, so the change runs
    // unlocked.
    if (directory.empty()) return;
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // A signal that interrupts the wait makes it retry. Any other failure is logged and the change
    // goes on without the lock.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      trpc_log("Unable to lock directory [%s] for the region lock file, errorno - %d",
               directory.c_str(), errno);
      break;
    }
  }
  ~directory_lock() {
    // Closing the only descriptor of this open releases the flock, so the lock ends with the
    // object.
    if (fd_ >= 0) ::close(fd_);
  }
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;

 private:
  int fd_ = -1;
};

// The directory part that temporary files go in: directory with a trailing separator.
std::string directory_prefix(const std::string& directory) {
  // back() needs a non-empty string. Callers reach here only after region_lock_path returned a
  // non-empty path, and it never does so for an empty directory.
  const char last = directory.back();
  return last == '/' || last == '\\' ? directory : directory + "/";
}

std::string file_text(const std::vector<region_lock>& records) {
  // The count is padded to eight columns: two records give "       2\n", followed by lines such as
  // "100 0 200 500000 7 0".
  std::string text = trpc_format("%8d\n", static_cast<int>(records.size()));
  for (const region_lock& r : records) {
    text += trpc_format("%ld %ld %ld %ld %ld %d\n", static_cast<long>(r.start.seconds),
                        static_cast<long>(r.start.microseconds), static_cast<long>(r.end.seconds),
                        static_cast<long>(r.end.microseconds), static_cast<long>(r.id),
                        static_cast<int>(r.released));
  }
  return text;
}

// Writes text to a new hidden file in directory and moves it to path: by rename (replacing)
// or, with no_replace, by link (an existing file wins). Returns false (logged) on failure,
// leaving path as it was.
bool install_file(const std::string& directory, const std::string& path, const std::string& text,
                  bool no_replace) {
  // The temporary file sits in the target directory, so the rename or link stays within one file
  // system. The leading dot hides it from listings.
  std::string temp = directory_prefix(directory) + ".regionlock.XXXXXX";
  const int raw = mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    trpc_log("Unable to create a temporary file for [%s], errorno - %d, error string - %s",
             path.c_str(), errno, error_text(errno).c_str());
    return false;
  }
  unique_fd fd(raw);
  // mkostemp creates the file with mode 0600, so 0644 is set explicitly. fdatasync puts the data
  // on disk before the name can point at it. The && chain stops at the first failing step, whose
  // errno is saved next.
  bool ok = fchmod(fd.get(), 0644) == 0 && trpc_write_full(fd.get(), text.data(), text.size()) &&
            fdatasync(fd.get()) == 0;
  int error = errno;
  if (ok) {
    if (no_replace) {
      // link refuses an existing target with EEXIST, which is taken as success. A file created
      // meanwhile by another process is kept.
      ok = link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    } else {
      ok = rename(temp.c_str(), path.c_str()) == 0;
    }
    error = errno;
  }
  // After link the temporary is a second name for the file, and after a failure it is an orphan.
  // Either way, removing it leaves only path.
  unlink(temp.c_str());  // after a rename there is nothing left to remove
  if (!ok) {
    trpc_log("Unable to write the region lock file [%s], errorno - %d, error string - %s",
             path.c_str(), error, error_text(error).c_str());
  }
  return ok;
}

// Reads one decimal field (optional '-' or '+') from text at *i, skipping blanks first.
bool take_field(std::string_view text, size_t* i, long long* value) {
  while (*i < text.size() && (text[*i] == ' ' || text[*i] == '\t' || text[*i] == '\r')) (*i)++;
  size_t j = *i;
  bool negative = false;
  if (j < text.size() && (text[j] == '-' || text[j] == '+')) negative = text[j++] == '-';
  const size_t digits = j;
  long long v = 0;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
    // The check runs before each multiply, so v never exceeds about 10^12 and cannot overflow long
    // long.
    if (v > 100000000000LL) return false;  // far beyond any field's range
    v = v * 10 + (text[j] - '0');
    j++;
  }
  if (j == digits) return false;
  *value = negative ? -v : v;
  *i = j;
  return true;
}

bool in_u32(long long v) { return v >= 0 && v <= UINT32_MAX; }

// Parses one record line; false when it does not hold the six fields within range.
bool parse_record(std::string_view line, region_lock* out) {
  long long f[6];
  size_t i = 0;
  for (long long& field : f) {
    if (!take_field(line, &i, &field)) return false;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
  // Any text after the sixth field rejects the whole line.
  if (i != line.size()) return false;
  // The four time parts and the id must fit 32 bits unsigned. The released field is not range
  // checked.
  for (int k = 0; k < 5; k++) {
    if (!in_u32(f[k])) return false;
  }
  out->start = {static_cast<uint32_t>(f[0]), static_cast<uint32_t>(f[1])};
  out->end = {static_cast<uint32_t>(f[2]), static_cast<uint32_t>(f[3])};
  out->id = static_cast<uint32_t>(f[4]);
  // Only the value 1 means released; 0, 2 or -1 all read as active.
  out->released = f[5] == 1 ? 1 : 0;
  return true;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Result of read_all_unlocked when the file could not be created, opened or read (as opposed
// to -1, a file whose count line is unreadable): a change must not replace such a file.
constexpr int kReadFailed = -2;

int read_all_unlocked(const std::string& directory, std::vector<region_lock>* records) {
  records->clear();
  const std::string path = region_lock_path(directory);
  // Creating the file first means a missing file reads as a count of 0 instead of an error.
  if (path.empty() || region_lock_create(directory) != 1) return kReadFailed;
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    trpc_log("Unable to open the region lock file [%s], errorno - %d, error string - %s",
             path.c_str(), errno, error_text(errno).c_str());
    return kReadFailed;
  }
  unique_fd fd(raw);
  // One byte more than the limit is read, so a file over the limit can be told apart from one
  // exactly at it.
  std::string text(kRegionLockMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      trpc_log("Unable to read the region lock file [%s], errorno - %d", path.c_str(), errno);
      return kReadFailed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kRegionLockMaxBytes) {
    trpc_log("region lock file [%s] is larger than %zu bytes; the rest is ignored", path.c_str(),
             kRegionLockMaxBytes);
    got = kRegionLockMaxBytes;
  }
  text.resize(got);

  std::string_view rest(text);
  const size_t first_end = rest.find('\n');
  const std::string_view count_line = rest.substr(0, first_end);
  size_t i = 0;
  long long count = -1;
  while (i < count_line.size() && count_line[i] == ' ') i++;
  // The count must fit an int so that the return value below is exact.
  if (!take_field(count_line, &i, &count) || count < 0 || count > INT32_MAX) {
    trpc_log("region lock file [%s] has no readable record count", path.c_str());
    // This result is kept apart from kReadFailed. Append and mark go on after -1 and replace the
    // unreadable file, while release and room-making stop on any negative result.
    return -1;
  }
  rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end + 1);
  long long taken = 0;
  int line_number = 1;
  // Blank lines do not count toward the count, but malformed lines do. Example: with count 2 and
  // lines "x y", "", "1 0 2 0 5 0", the loop skips "x y" (taken 1), passes over the blank line,
  // and reads the record (taken 2).
  while (taken < count && !rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line_number++;
    if (is_blank(line)) continue;
    taken++;
    region_lock record;
    if (!parse_record(line, &record)) {
      trpc_log("region lock file [%s]: line %d does not hold a region record; skipped",
               path.c_str(), line_number);
      continue;
    }
    records->push_back(record);
  }
  // The count line's value is returned, not the number of records kept. In the example above that
  // is 2 with one record.
  return static_cast<int>(count);
}

int rewrite_unlocked(const std::string& directory, const std::vector<region_lock>& records) {
  const std::string path = region_lock_path(directory);
  if (path.empty()) return -1;
  return install_file(directory, path, file_text(records), false) ? 1 : -1;
}

bool overlaps(const region_lock& r, trpc_time_pair file_start, trpc_time_pair file_end) {
  // Both ends are inclusive: a file ending exactly when the region starts overlaps it.
  return file_start <= r.end && file_end >= r.start;
}

// The rolling files of directory that overlap region, appended to files unless already
// there (same start, end and size). A directory that cannot be listed adds nothing.
void collect_files(const std::string& directory, const region_lock& region,
                   std::vector<File_Info_Cell>* files) {
  // Closed files are listed before open ones. A cell already in files, for example one met through
  // an earlier region, is not added again.
  for (const char* extension : {kRollingExtension, kRollingOpenExtension}) {
    File_Info_List list;
    // A directory or extension that cannot be listed contributes nothing instead of failing the
    // count.
    if (trpc_file_list_time_range(directory.c_str(), extension, region.start, region.end, &list) !=
        1) {
      continue;
    }
    for (const File_Info_Cell* c = list.head(); c != nullptr; c = c->next) {
      bool known = false;
      for (const File_Info_Cell& f : *files) {
        known = known || (f.start == c->start && f.end == c->end && f.size == c->size);
      }
      if (!known) {
        File_Info_Cell copy = *c;
        copy.next = nullptr;
        files->push_back(copy);
      }
    }
  }
}

uint64_t region_bytes_unlocked(const std::string& directory, const region_lock& region,
                               uint64_t* unlocked_out) {
  std::vector<File_Info_Cell> files;
  collect_files(directory, region, &files);
  uint64_t total = 0;
  for (const File_Info_Cell& f : files) total += f.size;
  if (unlocked_out != nullptr) {
    std::vector<region_lock> records;
    // The records are a local copy, so purges made by region_lock_test are not written back. A
    // failed read leaves them empty, and every file then counts as unlocked.
    read_all_unlocked(directory, &records);
    uint64_t unlocked = 0;
    bool changed = false;
    for (const File_Info_Cell& f : files) {
      if (region_lock_test(&records, f.start, f.end, &changed) == 0) unlocked += f.size;
    }
    *unlocked_out = unlocked;
  }
  return total;
}

uint64_t locked_bytes_unlocked(const std::string& directory) {
  std::vector<region_lock> records;
  read_all_unlocked(directory, &records);
  std::vector<File_Info_Cell> files;
  for (const region_lock& r : records) {
    // Files are gathered across all active regions into one deduplicated set, so a file under two
    // regions is counted once.
    if (r.released == 0) collect_files(directory, r, &files);
  }
  uint64_t total = 0;
  for (const File_Info_Cell& f : files) total += f.size;
  return total;
}

int make_room_unlocked(const std::string& directory, const region_lock& region,
                       uint64_t max_locked_bytes) {
  uint64_t locked = locked_bytes_unlocked(directory);
  uint64_t needed = 0;
  // needed is the new region's bytes that no active region holds yet. The returned total is not
  // used.
  region_bytes_unlocked(directory, region, &needed);
  if (needed == 0) return 1;
  while (locked + needed > max_locked_bytes) {
    std::vector<region_lock> records;
    if (read_all_unlocked(directory, &records) < 0) return 1;
    bool released = false;
    // Records are in file order and marks are appended at the end, so the first active record is
    // the oldest.
    for (region_lock& r : records) {
      const uint64_t b = region_bytes_unlocked(directory, r, nullptr);
      // Stop when releasing it would take the locked bytes below the maximum.
      if (locked + needed < max_locked_bytes + b) return 1;
      if (r.released == 0) {
        r.released = 1;
        released = true;
        break;
      }
    }
    // No active record remains to release, so 1 is returned although the limit is still exceeded.
    if (!released) return 1;
    if (rewrite_unlocked(directory, records) != 1) {
      trpc_log_verbose("Unable to write to file: %s", region_lock_path(directory).c_str());
      return -1;
    }
    // Both totals are recomputed from the files, because a released region's files may still be
    // held by another active region and drop by less than its size.
    locked = locked_bytes_unlocked(directory);
    region_bytes_unlocked(directory, region, &needed);
  }
  return 1;
}

}  // namespace

std::string region_lock_path(const std::string& directory) {
  if (directory.empty()) return std::string();
  return directory_prefix(directory) + kRegionLockFileName;
}

int region_lock_create(const std::string& directory) {
  const std::string path = region_lock_path(directory);
  if (path.empty()) return -1;
  if (access(path.c_str(), F_OK) == 0) return 1;
  // No directory lock is taken here; the no-replace link settles a race between two creators.
  return install_file(directory, path, file_text({}), true) ? 1 : -1;
}

int region_lock_append(const std::string& directory, const region_lock& record) {
  directory_lock lock(directory);
  std::vector<region_lock> records;
  // Only a file that cannot be read stops the append. An unreadable count gives no records, so the
  // file is rewritten with this record alone.
  if (read_all_unlocked(directory, &records) == kReadFailed) return -1;
  records.push_back(record);
  return rewrite_unlocked(directory, records);
}

int region_lock_read_all(const std::string& directory, std::vector<region_lock>* records) {
  const int count = read_all_unlocked(directory, records);
  return count < 0 ? -1 : count;
}

int region_lock_rewrite_all(const std::string& directory, const std::vector<region_lock>& records) {
  directory_lock lock(directory);
  return rewrite_unlocked(directory, records);
}

int region_lock_release_id(const std::string& directory, uint32_t id) {
  directory_lock lock(directory);
  std::vector<region_lock> records;
  // Any failure, an unreadable count included, leaves the file untouched.
  if (read_all_unlocked(directory, &records) < 0) return -1;
  for (region_lock& r : records) {
    if (r.id == id) r.released = 1;
  }
  return rewrite_unlocked(directory, records);
}

int region_lock_test(std::vector<region_lock>* records, trpc_time_pair file_start,
                     trpc_time_pair file_end, bool* changed_out) {
  int locked = 0;
  // i is not advanced after an erase, because the next record moves into slot i. Scanning
  // continues after a lock is found, so every overlapping released record is purged.
  for (size_t i = 0; i < records->size();) {
    const region_lock& r = (*records)[i];
    if (!overlaps(r, file_start, file_end)) {
      i++;
    } else if (r.released != 0) {
      records->erase(records->begin() + static_cast<std::ptrdiff_t>(i));
      if (changed_out != nullptr) *changed_out = true;
    } else {
      locked = 1;
      i++;
    }
  }
  return locked;
}

int region_lock_scan(const std::string& directory, uint64_t max_locked_bytes, File_Info_List* files,
                     uint64_t* unlocked_total_out) {
  directory_lock lock(directory);
  std::vector<region_lock> records;
  // When the read fails, records is empty, so every file below comes out unlocked.
  int result = read_all_unlocked(directory, &records) < 0 ? -1 : 1;
  uint64_t unlocked = 0;
  uint64_t locked = 0;
  bool changed = false;
  for (File_Info_Cell* c = files != nullptr ? files->head() : nullptr; c != nullptr; c = c->next) {
    if (region_lock_test(&records, c->start, c->end, &changed) == 1) {
      c->locked = 1;
      locked += c->size;
      trpc_cc_log("rbuff file %lu.%lu@%lu.%lu.%s, of size %lu, is locked.", ul(c->start.seconds),
                  ul(c->start.microseconds), ul(c->end.seconds), ul(c->end.microseconds),
                  kRollingExtension, ul(c->size));
    } else {
      c->locked = 0;
      unlocked += c->size;
      trpc_cc_log("File lock released, %lu.%lu@%lu.%lu.%s, of size %lu, is marked for deletion.",
                  ul(c->start.seconds), ul(c->start.microseconds), ul(c->end.seconds),
                  ul(c->end.microseconds), kRollingExtension, ul(c->size));
    }
  }
  // The file is rewritten only when a released record was purged.
  if (changed && rewrite_unlocked(directory, records) != 1) result = -1;
  // Unlocking walks the list in its order. With max 100 and locked files of 60 then 50 bytes (110
  // in all), the 60-byte file is unlocked and 50 bytes stay locked.
  for (File_Info_Cell* c = files != nullptr ? files->head() : nullptr;
       c != nullptr && locked > max_locked_bytes; c = c->next) {
    if (c->locked == 0) continue;
    c->locked = 0;
    locked -= c->size;
    unlocked += c->size;
    trpc_cc_log(
        "Locked buffer size exceeds the maximum locked buffer size. Locked file "
        "%lu.%lu@%lu.%lu.%s, of size %lu, is marked for deletion.",
        ul(c->start.seconds), ul(c->start.microseconds), ul(c->end.seconds),
        ul(c->end.microseconds), kRollingExtension, ul(c->size));
  }
  if (unlocked_total_out != nullptr) *unlocked_total_out = unlocked;
  return result;
}

uint64_t region_lock_scan_unlocked(const std::string& directory, uint64_t max_locked_bytes,
                                   File_Info_List* files) {
  uint64_t unlocked = 0;
  // The result code is dropped; a failed read still yields the scan's unlocked total.
  region_lock_scan(directory, max_locked_bytes, files, &unlocked);
  return unlocked;
}

uint64_t region_bytes(const std::string& directory, const region_lock& region,
                      uint64_t* unlocked_out) {
  return region_bytes_unlocked(directory, region, unlocked_out);
}

uint64_t locked_bytes(const std::string& directory) { return locked_bytes_unlocked(directory); }

int region_make_room(const std::string& directory, const region_lock& region,
                     uint64_t max_locked_bytes) {
  directory_lock lock(directory);
  return make_room_unlocked(directory, region, max_locked_bytes);
}

int region_lock_mark(const std::string& directory, const region_lock& region,
                     uint64_t max_locked_bytes, uint64_t* newly_locked_out) {
  // The output is cleared first, so every return, failures included, leaves a defined value.
  if (newly_locked_out != nullptr) *newly_locked_out = 0;
  directory_lock lock(directory);
  if (make_room_unlocked(directory, region, max_locked_bytes) != 1) return -1;
  uint64_t unlocked = 0;
  // The bytes are measured after room is made and before the record is added, so unlocked is the
  // part the new mark newly locks.
  if (region_bytes_unlocked(directory, region, &unlocked) == 0) {
    trpc_log_verbose(
        "Unable to mark region. There is no available capture with the requested region (from "
        "%lu to %lu)",
        ul(region.start.seconds), ul(region.end.seconds));
    return 0;
  }
  std::vector<region_lock> records;
  // The records are read again, because making room may have rewritten the file with released
  // records.
  if (read_all_unlocked(directory, &records) == kReadFailed) return -1;
  region_lock record = region;
  // Whatever released value the caller passed, the new record is stored as active.
  record.released = 0;
  records.push_back(record);
  if (rewrite_unlocked(directory, records) != 1) {
    trpc_log_verbose("Unable to write to file: %s", region_lock_path(directory).c_str());
    return -1;
  }
  if (newly_locked_out != nullptr) *newly_locked_out = unlocked;
  return 1;
}

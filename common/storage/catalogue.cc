// catalogue.cc -- the capture directory's catalogue of kept captures (store, trim, list,
// send, delete, with every client-given name confined to the tree), the task/console pair
// list and its exchange, and "agent_config", read with bounds and replaced whole.
#include "common/services/file_io.h"
#include "common/storage/catalogue.h"

#include <fcntl.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/program_dir.h"
#include "common/services/protected_file.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_util.h"

namespace {

// More than a well-formed "agent_config" ever holds; a longer file counts as damaged.
constexpr size_t kAgentConfigReadMax = 4096;

// Owns one POSIX descriptor, where a negative value means none, and closes it on scope exit.
// Copying is deleted, so one object alone closes a given descriptor.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() { reset(); }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor: 0, or the errno value of a failed close.
  int reset() {
    // The object is marked empty even when close fails, so the destructor never closes the same
    // number twice. trpc_file_agent_config_write calls this itself to see a close error that the
    // destructor would drop.
    int error = 0;
    if (fd_ >= 0 && close(fd_) != 0) error = errno;
    fd_ = -1;
    return error;
  }

 private:
  // -1 once reset has run.
  int fd_;
};

// Reads until length bytes or the end of the file: bytes read, or -1 with errno set.
ssize_t read_full(int fd, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    // An interrupted read is retried instead of reported, so a signal cannot shorten the result.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Zero means end of file, and the caller then gets fewer than length bytes.
    // trpc_file_agent_config_read relies on this to tell a file that fits from one that is too
    // long.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}


// Blank as the C locale's isspace counts it: space, tab, newline, vertical tab, form feed and
// carriage return. split_words, both number parsers and read_word all use this rule.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Matches "<key> : <int>" at the start of line as the scan format "<key> : %d" does (blanks
// around the colon optional, a sign allowed, text after the number ignored). Returns true
// with the value, false when the line does not match or the number does not fit an int.
bool scan_key_value(std::string_view line, std::string_view key, int* value) {
  // The key must be the first characters of the line. "max2 : 3" starts with key "max", but then
  // fails because '2' is not a blank or ':'.
  if (line.substr(0, key.size()) != key) return false;
  size_t i = key.size();
  while (i < line.size() && is_space(line[i])) i++;
  if (i >= line.size() || line[i] != ':') return false;
  i++;
  while (i < line.size() && is_space(line[i])) i++;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const size_t digits = i;
  long long number = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    number = number * 10 + (line[i] - '0');
    // The running value may reach INT_MAX + 1 so that "-2147483648" still parses. Anything larger
    // stops at once, before a long run of digits could overflow the long long.
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
    i++;
  }
  // A sign with no digits after it, or no digits at all, is no match.
  if (i == digits) return false;
  if (negative) number = -number;
  // After the sign is applied, "+2147483648" is refused here while "-2147483648" becomes INT_MIN.
  if (number > INT_MAX || number < INT_MIN) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

// Reads the two-line agent_config of capture_directory into *max_files and *min_free_space and
// returns 1, or returns -1 after logging. Both results are written only after both lines parse, so
// any failure leaves them untouched.
int trpc_file_agent_config_read(const char* capture_directory, int* max_files,
                                int* min_free_space) {
  if (capture_directory == nullptr || capture_directory[0] == '\0' || max_files == nullptr ||
      min_free_space == nullptr) {
    trpc_log_verbose("trpc_file_agent_config_read: missing capture directory or result.");
    return -1;
  }
  const std::string path = trpc_path_join(capture_directory, kAgentConfigFileName);
  // The joined path must fit a catalogue path buffer with its terminator.
  if (path.size() >= TRPC_CATALOGUE_PATH_SIZE) {
    trpc_log_verbose("trpc_file_agent_config_read: target file name too long (%.80s...).",
                     path.c_str());
    return -1;
  }

  // O_NONBLOCK keeps open from hanging on a FIFO at the file's name. The S_ISREG check below then
  // refuses it, as it refuses directories and devices.
  file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    trpc_log_verbose("trpc_file_agent_config_read: unable to open target file (%s) to read.",
                     path.c_str());
    return -1;
  }
  // One byte more than allowed tells a file that is too long from one that just fits.
  std::string data(kAgentConfigReadMax + 1, '\0');
  // Example: a 4096-byte file reads 4096 bytes and passes. A file of 4097 bytes or more reads 4097
  // and is refused as damaged.
  const ssize_t n = read_full(fd.get(), data.data(), data.size());
  if (n < 0 || static_cast<size_t>(n) > kAgentConfigReadMax) {
    trpc_log_verbose("trpc_file_agent_config_read: error reading configuration file (%s).",
                     path.c_str());
    return -1;
  }
  data.resize(static_cast<size_t>(n));

  const std::string_view text(data);
  // The first line is everything before the first newline. The second is what follows, cut at its
  // own newline below, so any third line is ignored. A file with no newline, or with nothing after
  // it, is refused.
  const size_t first_end = text.find('\n');
  const std::string_view first = text.substr(0, first_end);
  const std::string_view second =
      first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  if (first_end == std::string_view::npos || second.empty()) {
    trpc_log_verbose("trpc_file_agent_config_read: error reading configuration file (%s).",
                     path.c_str());
    return -1;
  }
  int max_value = 0;
  int min_value = 0;
  // Line order is fixed: the file-limit key must be on the first line and the free-space key on
  // the second.
  if (!scan_key_value(first, kAgentConfigMaxFilesKey, &max_value) ||
      !scan_key_value(second.substr(0, second.find('\n')), kAgentConfigMinFreeKey, &min_value)) {
    trpc_log_verbose("trpc_file_agent_config_read: error reading configuration file (%s).",
                     path.c_str());
    return -1;
  }
  *max_files = max_value;
  *min_free_space = min_value;
  return 1;
}

// Parses a set request "<max files> <min free MB>" against the volume size in megabytes. On
// success it writes both results and returns true. Otherwise it leaves them unchanged, stores a
// short reason when reason is non-null, and returns false.
bool agent_config_parse_set(std::string_view arguments, uint64_t volume_megabytes,
                            int* max_files, int* min_free_space, std::string* reason) {
  const auto fail = [reason](const char* text) {
    if (reason != nullptr) *reason = text;
    return false;
  };
  // Two decimal integers, each with an optional sign, separated by blanks; nothing else.
  long long values[2] = {0, 0};
  size_t i = 0;
  for (long long& value : values) {
    while (i < arguments.size() && is_space(arguments[i])) i++;
    bool negative = false;
    if (i < arguments.size() && (arguments[i] == '+' || arguments[i] == '-'))
      negative = arguments[i++] == '-';
    const size_t digits = i;
    while (i < arguments.size() && arguments[i] >= '0' && arguments[i] <= '9') {
      value = value * 10 + (arguments[i] - '0');
      // Same bound as scan_key_value: INT_MAX + 1 is let through so that INT_MIN can still be
      // given.
      if (value > static_cast<long long>(INT_MAX) + 1) return fail("a value does not fit an int");
      i++;
    }
    if (i == digits) return fail("two whole numbers expected");
    // Each number must end at a blank or at the end of the text, so "10x 5" or "10,5" fails
    // instead of reading 10.
    if (i < arguments.size() && !is_space(arguments[i])) return fail("two whole numbers expected");
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return fail("a value does not fit an int");
  }
  while (i < arguments.size() && is_space(arguments[i])) i++;
  // A third value, or any other text after the second number, is refused.
  if (i != arguments.size()) return fail("two whole numbers expected");
  // Examples with a 5000 MB volume: "20 -1" stores 20 files and a minimum of 0. "20 6000" fails
  // because 6000 > 5000. "-3 100" fails on the file limit.
  if (values[0] < 0) return fail("the file limit is negative");
  // A negative minimum asks for no minimum.
  const long long minimum = std::max(values[1], 0LL);
  if (static_cast<unsigned long long>(minimum) > volume_megabytes)
    return fail("the free-space minimum is larger than the volume");
  *max_files = static_cast<int>(values[0]);
  *min_free_space = static_cast<int>(minimum);
  return true;
}

// Replaces capture_directory/agent_config with the two "key : value" lines that
// trpc_file_agent_config_read expects, with no newline after the second. The directory is created
// first. Returns 1, or -1 after logging; on failure the old file stays in place.
int trpc_file_agent_config_write(const char* capture_directory, int max_files, int min_free_space) {
  if (capture_directory == nullptr || capture_directory[0] == '\0') {
    trpc_log_verbose("trpc_file_agent_config_write: missing capture directory.");
    return -1;
  }
  const std::string path = trpc_path_join(capture_directory, kAgentConfigFileName);
  if (path.size() >= TRPC_CATALOGUE_PATH_SIZE) {
    trpc_log_verbose("trpc_file_agent_config_write: target directory name is too long (%s).",
                     capture_directory);
    return -1;
  }

  std::error_code ec;
  // Creates missing parents as well; a directory that already exists is not an error.
  std::filesystem::create_directories(capture_directory, ec);
  if (ec) {
    trpc_log_verbose("trpc_file_agent_config_write: unable to create directory (%s). %s",
                     capture_directory, trpc_system_error_text(ec.value()));
    return -1;
  }

  // Written beside the target and renamed over it, so a reader sees the old or the new file.
  std::string temporary = path + ".XXXXXX";
  // mkostemp replaces the six X's with a fresh name and creates that file exclusively. O_CLOEXEC
  // keeps the descriptor out of child processes.
  file_descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    trpc_log_verbose("trpc_file_agent_config_write: unable to open target file (%s) to write.",
                     path.c_str());
    return -1;
  }
  const std::string contents = trpc_format("%s : %d\n%s : %d", kAgentConfigMaxFilesKey, max_files,
                                           kAgentConfigMinFreeKey, min_free_space);
  int error = 0;
  // mkostemp creates the file with mode 0600, so it is set to 0644 here. fsync puts the bytes on
  // disk before the rename can show them under the real name. errno is read at once, before close
  // can change it.
  if (fchmod(fd.get(), 0644) != 0 || !trpc_write_full(fd.get(), contents.data(), contents.size()) ||
      fsync(fd.get()) != 0) {
    error = errno;
  }
  // A failing close can report a lost write, so its error counts when nothing failed earlier.
  const int close_error = fd.reset();
  if (error == 0) error = close_error;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // On any failure the temporary file is removed, so failed writes leave no leftovers beside the
    // configuration.
    unlink(temporary.c_str());
    trpc_log_verbose("trpc_file_agent_config_write: unable to write target file (%s). %s",
                     path.c_str(), trpc_system_error_text(error));
    return -1;
  }
  return 1;
}

// ---- The catalogue tree ----

namespace {

constexpr size_t kPathMax = TRPC_CATALOGUE_PATH_SIZE - 1;  // longest catalogue path: 259
// Longest given file-name word a store command may carry.
constexpr size_t kRenameNameMax = 4093;
// The task word is cut to this many characters before catalogue_plan_store shortens it further to
// fit the path limit.
constexpr size_t kRenameTaskKeep = 259;
// Longest console word accepted; a longer one is refused, not cut.
constexpr size_t kRenameConsoleMax = 259;
// Longest extension unique_name will put a number in front of. A longer extension, or none, leaves
// a taken name without an alternative.
constexpr size_t kUniqueExtensionMax = 31;
// Optional prefix of a store command, stripped before the words are split.
constexpr std::string_view kRenamePrefix = "RENAMEFILE>>";

// Closes a FILE on scope exit. Functions that must see fclose's result release the pointer and
// call fclose themselves.
struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Frees malloc'd memory; here, the buffers returned by realpath.
struct c_free {
  void operator()(char* pointer) const { std::free(pointer); }
};

// The first max_words whitespace-separated words of text (scanf's "%s" rule).
std::vector<std::string_view> split_words(std::string_view text, size_t max_words) {
  // Stops after max_words, so later words are never examined. Fewer come back when the text runs
  // out: "a  b" with max 3 gives two words.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < max_words) {
    while (i < text.size() && is_space(text[i])) i++;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) i++;
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Every task directory is a child of this root inside the capture directory.
std::string catalogue_root(const char* capture_directory) {
  return trpc_path_join(capture_directory, kCatalogueRootName);
}

// True when the name holds a character that would break a line of a list file.
bool breaks_list_line(const char* name) { return std::strpbrk(name, "\t\n\r") != nullptr; }

// True when something (also a dangling link) is at path, or it cannot be told that nothing is.
bool name_taken(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still blocks the name. Any error other than
  // ENOENT, such as a permission error, also counts as taken, so a name is used only when it is
  // known to be free.
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool is_regular_file(const char* path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes. A null or empty path is refused before
  // stat is called.
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the directory (mode 0755) unless it is one already: true, or false (logged by
// the protected creation under purpose).
bool ensure_directory(const std::string& path, const char* purpose) {
  // An existing directory passes without the protected creation being run.
  if (trpc_file_is_directory(path.c_str())) return true;
  return trpc_protected_create(path.c_str(), trpc_object_type::directory, true, purpose) == 1;
}

// Pairs with "%.30s" in the too-long log message: a part longer than 30 characters gets "..."
// after its shown prefix.
const char* ellipsis(const std::string& part) { return part.size() > 30 ? "..." : ""; }

// trpc_file_unique_name, where a candidate is free only when candidate + companion_suffix
// is free too.
int unique_name(char* path, size_t size, std::string_view companion_suffix) {
  // size is the buffer size; a path with no terminator within it is refused.
  if (path == nullptr || size == 0) return -1;
  const size_t length = trpc_strnlen(path, size);
  if (length >= size) return -1;
  const std::string original(path, length);
  auto is_free = [&](const std::string& candidate) {
    return !name_taken(candidate) &&
           (companion_suffix.empty() || !name_taken(candidate + std::string(companion_suffix)));
  };
  // A free name is kept unchanged.
  if (is_free(original)) return 1;

  const size_t slash = original.rfind('/');
  const size_t dot = original.rfind('.');
  // digits is how many decimal digits fit: a candidate adds '_' and the number, and it still needs
  // its terminator. Example: size 260 and a 255-character path give min(6, 3) = 3, so the
  // candidates run from base_0.ext to base_999.ext.
  const long digits = std::min(6L, static_cast<long>(size) - static_cast<long>(length) - 2);
  // The dot must come after the last slash, so a dot in a directory name is not taken for an
  // extension. Without such a dot, with an extension over 31 characters, or with no room for a
  // digit, nothing is numbered.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
      original.size() - dot - 1 <= kUniqueExtensionMax && digits > 0) {
    const std::string base = original.substr(0, dot);
    const std::string extension = original.substr(dot + 1);
    long limit = 1;
    for (long d = 0; d < digits; d++) limit *= 10;
    // Candidates are tried in rising order and the first free one wins, so a low number is used
    // again once its file is gone.
    for (long i = 0; i < limit; i++) {
      const std::string candidate = trpc_format("%s_%ld.%s", base.c_str(), i, extension.c_str());
      if (is_free(candidate)) {
        // The candidate is at most length + 1 + digits characters, which the digits bound keeps
        // below size, so the copy and its terminator fit.
        std::memcpy(path, candidate.c_str(), candidate.size() + 1);
        return 1;
      }
    }
  }
  trpc_log_verbose("Unable to create a unique file name. File %s cannot be written out",
                   original.c_str());
  return -1;
}

// Trims the console directory so the new capture fits under max_files: repeatedly deletes
// the capture file with the oldest modification time (and its companion) while the count
// reaches the maximum; after a failed deletion only newer files are candidates.
void trim_console_directory(const std::string& console_directory, int max_files) {
  // Records the modification time of a file that could not be deleted. Later passes pick only
  // files strictly newer, so the loop cannot retry the same file forever; files with the same time
  // are skipped with it.
  bool have_floor = false;
  int64_t floor_time = 0;
  // Each pass walks the directory again, so the count includes the deletions of earlier passes.
  for (;;) {
    Trpc_Iterate_Dir_Ctx walk;
    if (Trpc_Iterate_Dir_Init(console_directory.c_str(), &walk) != 0) return;
    long count = 0;
    std::string oldest;
    int64_t oldest_time = 0;
    while (Trpc_Iterate_Dir_Next(&walk) == TRPC_ITERATE_DIR_RUNNING) {
      // Only files with the capture extension count. Companions and other files are neither
      // counted nor picked.
      if (!walk.is_file || std::strcmp(walk.extension(), kCatalogueFileExtension) != 0) continue;
      count++;
      // A file at or below the floor still counts toward the total; it just cannot be picked
      // again.
      if (have_floor && walk.mtime <= floor_time) continue;
      if (oldest.empty() || walk.mtime < oldest_time) {
        oldest = walk.path;
        oldest_time = walk.mtime;
      }
    }
    // Room is made for one more file. With max_files 5, four captures leave the directory as it
    // is, and five or more trim it down to four. A max_files of zero or less empties the
    // directory, one file per pass.
    if (count == 0 || count < max_files) return;
    // Every remaining capture is at or below the floor, so nothing more can be deleted.
    if (oldest.empty()) {
      trpc_log_verbose("trpc_file_rename: Unable to delete any files");
      return;
    }
    // A file that is already gone (ENOENT) counts as deleted.
    if (unlink(oldest.c_str()) != 0 && errno != ENOENT) {
      trpc_log_verbose("trpc_file_rename: Unable to delete file '%s'", oldest.c_str());
      have_floor = true;
      floor_time = oldest_time;
    } else {
      // The companion is removed only after its capture file is gone; one that is missing is not
      // an error.
      const std::string companion = oldest + kCatalogueCompanionSuffix;
      if (unlink(companion.c_str()) != 0 && errno != ENOENT)
        trpc_log_verbose("trpc_file_rename: Unable to delete file '%s'", companion.c_str());
    }
    // The count was taken before this deletion, so count <= max_files means max_files - 1 or fewer
    // captures remain now.
    if (count <= max_files) return;
  }
}

// Moves from to to (which must not exist); across file systems the file is copied and the
// source removed. Returns true when the file is at to; false after logging.
bool move_file(const char* from, const std::string& to) {
  // Within one file system rename is atomic and keeps the inode. It would also replace an existing
  // target, which is why the caller picks a free name first.
  if (rename(from, to.c_str()) == 0) return true;
  int error = errno;
  // EXDEV means the two paths are on different file systems. Only then is a copy tried; any other
  // error fails at once.
  if (error == EXDEV) {
    std::error_code ec;
    // copy_options::none makes copy_file fail with file_exists when the target is there, so an
    // existing file is never overwritten.
    if (std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec)) {
      // A source that cannot be removed is logged, but the move still counts as done because the
      // target is complete.
      if (unlink(from) != 0) trpc_log_verbose("trpc_file_rename: Unable to delete file '%s'", from);
      return true;
    }
    error = ec.value();
    // copy_file made a partial target unless it refused because the target existed.
    if (ec != std::errc::file_exists) {
      std::error_code ignored;
      std::filesystem::remove(to, ignored);
    }
  }
  trpc_log_verbose("trpc_file_rename: Unable to move file '%s' to '%s'. %s", from, to.c_str(),
                   trpc_system_error_text(error));
  return false;
}

// Lines of one console directory. False when its walk fails.
bool list_console(FILE* out, const std::string& directory, const std::string& task,
                  const std::string& console) {
  // Each capture becomes one line "task<TAB>console<TAB>name<TAB>size in bytes". Names with a tab,
  // newline or carriage return are left out, since they would split the line.
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) != 0) return false;
  int rc;
  while ((rc = Trpc_Iterate_Dir_Next(&walk)) == TRPC_ITERATE_DIR_RUNNING) {
    if (!walk.is_file || std::strcmp(walk.extension(), kCatalogueFileExtension) != 0 ||
        breaks_list_line(walk.name()))
      continue;
    std::fprintf(out, "%s\t%s\t%s\t%lu\n", task.c_str(), console.c_str(), walk.name(),
                 static_cast<unsigned long>(walk.size));
  }
  // True only when the walk ran to its end. An error partway through leaves the lines already
  // written but returns false.
  return rc == TRPC_ITERATE_DIR_END;
}

// Lines of the selected consoles of one task directory. False when a walk fails or a path
// does not fit.
bool list_task(FILE* out, const std::string& task_directory, const std::string& task,
               const std::string& console) {
  // A named console is listed alone; kCatalogueAllConsoles lists every subdirectory of the task.
  if (console != kCatalogueAllConsoles) {
    const std::string console_directory = task_directory + "/" + console;
    if (console_directory.size() > kPathMax) {
      trpc_log_verbose("trpc_file_capfile_list_write: Directory name for console '%s' is too long.",
                       console.c_str());
      return false;
    }
    // A console with no directory has no captures: nothing is written, and this is not a failure.
    if (!trpc_file_is_directory(console_directory.c_str())) return true;
    return list_console(out, console_directory, task, console);
  }
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(task_directory.c_str(), &walk) != 0) return false;
  bool ok = true;
  int rc;
  while ((rc = Trpc_Iterate_Dir_Next(&walk)) == TRPC_ITERATE_DIR_RUNNING) {
    if (!walk.is_directory || breaks_list_line(walk.name())) continue;
    // ok is on the right of && so every console is still listed after one fails, and the failure
    // is kept for the result.
    ok = list_console(out, walk.path, task, walk.name()) && ok;
  }
  return ok && rc == TRPC_ITERATE_DIR_END;
}

}  // namespace

// Replaces each character that is not a name character with '_'. The length stays the same, so
// length checks made before sanitizing still hold.
std::string trpc_catalogue_sanitize_name(std::string_view name) {
  std::string clean(name);
  for (char& c : clean)
    if (!trpc_is_name_char(static_cast<unsigned char>(c))) c = '_';
  return clean;
}

// Like trpc_catalogue_sanitize_name, but also keeps '@', '-', and '.' when it is not the first
// character. A dot followed by another dot becomes '_', so no ".." remains: "a...b" gives "a__.b".
std::string trpc_catalogue_sanitize_file_name(std::string_view name) {
  std::string clean(name);
  for (size_t i = 0; i < clean.size(); i++) {
    const auto c = static_cast<unsigned char>(clean[i]);
    const bool allowed = trpc_is_name_char(c) || c == '@' || c == '-' || (i > 0 && c == '.');
    if (!allowed) {
      clean[i] = '_';
    } else if (c == '.' && i + 1 < clean.size() && clean[i + 1] == '.') {
      clean[i] = '_';
    }
  }
  return clean;
}

// Compares the text after the last dot with kCatalogueFileExtension exactly; a name with no dot
// has no extension.
bool trpc_catalogue_has_capture_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == kCatalogueFileExtension;
}

// Rewrites the list file under the catalogue root with one line per capture of the chosen task and
// console, where kCatalogueAllTasks and kCatalogueAllConsoles select all. Returns 1, or -1 after
// logging. A failed walk leaves the lines written so far in the file and still returns -1.
int trpc_file_capfile_list_write(const char* capture_directory, const char* task,
                                 const char* console) {
  if (!trpc_file_is_directory(capture_directory)) {
    trpc_log_verbose("trpc_file_capfile_list_write: Invalid agent capture directory");
    return -1;
  }
  if (task == nullptr || console == nullptr || task[0] == '\0' || console[0] == '\0') {
    trpc_log_verbose("trpc_file_capfile_list_write: Null task or console");
    return -1;
  }
  const std::string root = catalogue_root(capture_directory);
  if (root.size() > kPathMax) {
    trpc_log_verbose("trpc_file_capfile_list_write: Capture directory name is too long.");
    return -1;
  }
  if (!ensure_directory(root, "Create capture directory")) return -1;
  const std::string list_path = root + "/" + kCatalogueListFileName;
  if (list_path.size() > kPathMax) {
    trpc_log_verbose("trpc_file_capfile_list_write: Capture listfile filename is too long.");
    return -1;
  }
  // trpc_file_replace_empty must report 1 before the file is opened. O_NOFOLLOW then makes open
  // fail when the name is a symbolic link, and O_TRUNC drops any old contents.
  if (trpc_file_replace_empty(list_path.c_str(), true, "Create capture listfile") != 1) return -1;
  const int fd = open(list_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  // fdopen takes over the descriptor only when it succeeds; otherwise the descriptor is closed by
  // hand below.
  unique_file out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!out) {
    if (fd >= 0) close(fd);
    trpc_log_verbose("Unable to open capture listfile (%s) for writing.", list_path.c_str());
    return -1;
  }

  // Both names are sanitized before they are compared with the all-tasks name or joined into
  // paths.
  const std::string task_name = trpc_catalogue_sanitize_name(task);
  const std::string console_name = trpc_catalogue_sanitize_name(console);
  bool ok = true;
  if (task_name == kCatalogueAllTasks) {
    Trpc_Iterate_Dir_Ctx walk;
    ok = Trpc_Iterate_Dir_Init(root.c_str(), &walk) == 0;
    int rc = TRPC_ITERATE_DIR_END;
    while (ok && (rc = Trpc_Iterate_Dir_Next(&walk)) == TRPC_ITERATE_DIR_RUNNING) {
      if (!walk.is_directory || breaks_list_line(walk.name())) continue;
      ok = list_task(out.get(), walk.path, walk.name(), console_name) && ok;
    }
    ok = ok && rc == TRPC_ITERATE_DIR_END;
  } else {
    const std::string task_directory = root + "/" + task_name;
    if (task_directory.size() > kPathMax) {
      trpc_log_verbose("trpc_file_capfile_list_write: Directory name for task '%s' is too long.",
                       task_name.c_str());
      ok = false;
    } else if (trpc_file_is_directory(task_directory.c_str())) {
      ok = list_task(out.get(), task_directory, task_name, console_name);
    }
  }
  // release hands the FILE to fclose, so the closer does not close it a second time. A buffered
  // write error shows up in either ferror or fclose.
  const bool written = std::ferror(out.get()) == 0 && std::fclose(out.release()) == 0;
  if (!written) {
    trpc_log_verbose("trpc_file_capfile_list_write: Unable to write capture listfile (%s).",
                     list_path.c_str());
    return -1;
  }
  return ok ? 1 : -1;
}

// Works out where a stored capture goes from a command "[RENAMEFILE>>]<given name> <task>
// <console>". The part of the given name after its first '@' is kept and prefixed with the task
// and '@'. Fills names and returns 1, or logs and returns 0 without touching names.
int catalogue_plan_store(const char* capture_directory, const char* command_text,
                         bool with_companion, catalogue_store_names* names) {
  if (capture_directory == nullptr || capture_directory[0] == '\0' || command_text == nullptr ||
      names == nullptr) {
    trpc_log_verbose("trpc_file_rename: missing capture directory or command.");
    return 0;
  }
  std::string_view text(command_text);
  if (text.starts_with(kRenamePrefix)) text.remove_prefix(kRenamePrefix.size());
  const std::vector<std::string_view> words = split_words(text, 3);
  // Words after the third are ignored. The given name and the console must fit their limits, while
  // the task is cut instead of refused.
  if (words.size() < 3 || words[0].size() > kRenameNameMax || words[2].size() > kRenameConsoleMax) {
    trpc_log_verbose("Ill-formed command received %.80s...", command_text);
    return 0;
  }
  const std::string_view given = words[0];
  std::string task(words[1].substr(0, kRenameTaskKeep));
  const std::string console(words[2]);
  // Everything up to and including the first '@' of the given name is dropped, and the task takes
  // its place.
  const size_t at = given.find('@');
  if (at == std::string_view::npos) {
    trpc_log_verbose("Invalid filename received from client.");
    return 0;
  }
  const std::string_view rest = given.substr(at + 1);

  // The task appears twice: as the directory and at the start of the file name.
  const std::string root = catalogue_root(capture_directory);
  // fixed counts everything except the two copies of the task: root, three slashes, '@', console,
  // the rest of the name, and the companion suffix when one will move. Each task character costs
  // two, so the task keeps (limit - fixed) / 2 characters, rounded down. With fixed 154 and a
  // limit of 200, 23 characters are kept.
  const size_t fixed = root.size() + 1 + 1 + console.size() + 1 + 1 + rest.size() +
                       (with_companion ? std::strlen(kCatalogueCompanionSuffix) : 0);
  auto path_length = [&](size_t task_length) { return fixed + 2 * task_length; };
  size_t task_length = task.size();
  while (task_length > 0 && path_length(task_length) > TRPC_CATALOGUE_MOVE_LIMIT) task_length--;
  // Even a one-character task does not fit. The path is logged with each part cut to 30 characters
  // and refused.
  if (task_length == 0) {
    const std::string directory(capture_directory);
    const std::string root_name(kCatalogueRootName);
    const std::string name = task + "@" + std::string(rest);
    trpc_log_verbose(
        "New file name <%.30s%s%c%.30s%s%c%.30s%s%c%.30s%s%c%.30s%s> exceeds limit of %d char",
        directory.c_str(), ellipsis(directory), '/', root_name.c_str(), ellipsis(root_name), '/',
        task.c_str(), ellipsis(task), '/', console.c_str(), ellipsis(console), '/', name.c_str(),
        ellipsis(name), static_cast<int>(TRPC_CATALOGUE_MOVE_LIMIT));
    return 0;
  }
  task.resize(task_length);

  // Sanitizing after the cut keeps the length, so the length just computed still holds. The
  // extension check runs on the sanitized name.
  std::string file_name = trpc_catalogue_sanitize_file_name(task + "@" + std::string(rest));
  if (!trpc_catalogue_has_capture_extension(file_name)) {
    trpc_log_verbose("Invalid filename received from client.");
    return 0;
  }
  // Task and console get the stricter name rule before they become directory names.
  names->task = trpc_catalogue_sanitize_name(task);
  names->console = trpc_catalogue_sanitize_name(console);
  names->file_name = std::move(file_name);
  return 1;
}

// Stores a finished capture, and its companion data file when data_file is non-empty, in the
// catalogue. It plans the names, trims the console directory, creates the directories, picks a
// free name and moves the files. Returns 1, or 0 after logging; if only the companion move fails,
// the capture has already moved.
int trpc_file_rename([[maybe_unused]] trpc_port* port, const char* capture_file,
                     const char* data_file, const char* capture_directory, const char* command_text,
                     int max_files) {
  const bool with_companion = data_file != nullptr && data_file[0] != '\0';
  catalogue_store_names names;
  if (catalogue_plan_store(capture_directory, command_text, with_companion, &names) != 1) return 0;
  if (!is_regular_file(capture_file) || (with_companion && !is_regular_file(data_file))) {
    trpc_log_verbose("trpc_file_rename: capture file (%s) or data file (%s) not found.",
                     capture_file ? capture_file : "", data_file ? data_file : "");
    return 0;
  }
  const std::string root = catalogue_root(capture_directory);
  const std::string task_directory = root + "/" + names.task;
  const std::string console_directory = task_directory + "/" + names.console;

  // Trimming runs before the directories are created. On the first store to a console the
  // directory is missing, the walk fails, and nothing is trimmed.
  trim_console_directory(console_directory, max_files);
  if (!ensure_directory(root, "Create capture downloads directory") ||
      !ensure_directory(task_directory, "Create capture task directory") ||
      !ensure_directory(console_directory, "Create capture console directory"))
    return 0;
  std::fflush(nullptr);

  char target[TRPC_CATALOGUE_PATH_SIZE];
  trpc_snprintf(target, sizeof target, "%s/%s", console_directory.c_str(), names.file_name.c_str());
  const std::string_view suffix = with_companion ? kCatalogueCompanionSuffix : "";
  // Shrinking the size by the suffix length keeps room in target for the companion name. Passing
  // the suffix makes a name count as free only when the companion name is free too.
  if (unique_name(target, sizeof target - suffix.size(), suffix) != 1) return 0;
  if (!move_file(capture_file, target)) return 0;
  // The companion takes the capture's final name plus the suffix, which is how trimming and
  // deletion find it later.
  if (with_companion && !move_file(data_file, std::string(target) + kCatalogueCompanionSuffix))
    return 0;
  return 1;
}

// With no companion suffix, a name is free when nothing is at it. Returns 1 with path possibly
// rewritten, or -1.
int trpc_file_unique_name(char* path, size_t size) { return unique_name(path, size, {}); }

// ---- Client commands ----

int catalogue_send_filelist(trpc_port* port, const char* capture_directory, const char* arguments) {
  // Arguments are "<task> <console>"; more words are ignored and fewer fail. Returns 1 when the
  // list went out, 0 when the failure was reported to the peer, and -1 when sending failed.
  const std::vector<std::string_view> words = split_words(arguments ? arguments : "", 2);
  int result = -1;
  if (words.size() == 2) {
    const std::string task(words[0]);
    const std::string console(words[1]);
    result = trpc_file_capfile_list_write(capture_directory, task.c_str(), console.c_str());
  }
  if (result != 1) {
    trpc_log_verbose("unable to create a file list");
    return trpc_string_send(port, "FILELIST>>FAILED") == 1 ? 0 : -1;
  }
  if (trpc_string_send(port, "FILELIST>>OK") != 1) return -1;
  // Same path that trpc_file_capfile_list_write has just rewritten.
  const std::string list_path = catalogue_root(capture_directory) + "/" + kCatalogueListFileName;
  if (trpc_file_send(port, list_path.c_str()) != 1) {
    trpc_log_verbose("unable to send the file list (%s)", list_path.c_str());
    return -1;
  }
  return 1;
}

bool catalogue_parse_manage(const char* arguments, catalogue_manage_request* request) {
  if (arguments == nullptr || request == nullptr) return false;
  std::string_view text(arguments);
  if (text.size() < 3 || text[0] < '1' || text[0] > '3') return false;
  const int operation = text[0] - '0';
  text.remove_prefix(2);

  std::string_view parts[3];
  for (int i = 0; i < 3; i++) {
    const size_t tab = text.find('\t');
    // The first two parts must end at a tab and the last must contain none, so two or four parts
    // fail.
    if ((tab == std::string_view::npos) != (i == 2)) return false;  // exactly three parts
    parts[i] = text.substr(0, tab);
    if (parts[i].empty() || parts[i].size() > kPathMax) return false;
    if (tab != std::string_view::npos) text.remove_prefix(tab + 1);
  }
  // Unlike storing, nothing is replaced here: task and console must already consist of name
  // characters only, or the request is refused.
  for (int i = 0; i < 2; i++)
    for (char c : parts[i])
      if (!trpc_is_name_char(static_cast<unsigned char>(c))) return false;
  // A stored name passes through the file-name rule unchanged.
  if (trpc_catalogue_sanitize_file_name(parts[2]) != parts[2]) return false;

  request->operation = operation;
  request->task = parts[0];
  request->console = parts[1];
  request->file_name = parts[2];
  return true;
}

// Serves a manage request on one stored capture: operation 1 sends it, 2 sends it and then deletes
// it, 3 deletes it. A refused request is answered "MANAGE>>FAILED" and returns 0. A send or delete
// failure returns -1, and success returns 1.
int catalogue_manage_file(trpc_port* port, const char* capture_directory, const char* arguments) {
  auto refuse = [port](const char* reason) {
    trpc_log_verbose("%s", reason);
    trpc_string_send(port, "MANAGE>>FAILED");
    return 0;
  };
  catalogue_manage_request request;
  if (capture_directory == nullptr || capture_directory[0] == '\0' ||
      !catalogue_parse_manage(arguments, &request))
    return refuse("invalid file path");
  const std::string root = catalogue_root(capture_directory);
  const std::string task_directory = root + "/" + request.task;
  const std::string path = task_directory + "/" + request.console + "/" + request.file_name;
  if (path.size() > kPathMax) return refuse("invalid file path");

  struct stat st {};
  // lstat does not follow a final link, so a link at the path fails the regular-file test below.
  if (lstat(path.c_str(), &st) != 0) {
    return refuse(errno == ENOENT || errno == ENOTDIR ? "requested file does not exist"
                                                      : "invalid file path");
  }
  // Only a regular file that is inside the tree once every link on the way is resolved.
  const std::unique_ptr<char, c_free> real_root(realpath(root.c_str(), nullptr));
  const std::unique_ptr<char, c_free> real_path(realpath(path.c_str(), nullptr));
  // The resolved path must start with the resolved root plus '/'. A link in a directory on the way
  // that leads out of the tree is refused this way, as is the root itself.
  if (!S_ISREG(st.st_mode) || !real_root || !real_path ||
      !std::string_view(real_path.get()).starts_with(std::string(real_root.get()) + "/"))
    return refuse("invalid file path");

  // The OK reply goes out before any file content; after it, failures are no longer reported to
  // the peer.
  if (trpc_string_send(port, "MANAGE>>OK") != 1) return -1;
  if (request.operation != 3 && trpc_file_send(port, path.c_str()) != 1) {
    trpc_log_verbose("unable to send the requested file (%s)", path.c_str());
    return -1;
  }
  if (request.operation == 1) return 1;
  if (unlink(path.c_str()) != 0) {
    const int error = errno;
    trpc_log_verbose("Unable to delete file [%s], errorno : %d, error string: %s", path.c_str(),
                     error, strerror(error));
    return -1;
  }
  // A companion is deleted only when it is a regular file, so a link or directory at that name
  // stays.
  const std::string companion = path + kCatalogueCompanionSuffix;
  if (lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    trpc_file_delete(companion.c_str());
  trpc_file_remove_tree(task_directory.c_str(), false);
  return 1;
}

// ---- The task/console pair list ----

namespace {

// Request and the three replies of the pair-list exchange: the requester sends kPairListRequest
// and the server answers with one of the others.
constexpr const char* kPairListRequest = ">>SEND_TASK_CONSOLE_PAIR_LIST";
constexpr const char* kPairListOk = "TASK_CONSOLE_PAIR_LIST>>OK";
constexpr const char* kPairListEmpty = "TASK_CONSOLE_PAIR_LIST>>EMPTY";
constexpr const char* kPairListFail = "TASK_CONSOLE_PAIR_LIST>>FAIL";
// Buffer size for one received request or reply.
constexpr size_t kPairMessageCapacity = 512;
// Longest task or console word read from a pair list, which leaves room for the terminator in a
// TRPC_TASK_CONSOLE_NAME_SIZE buffer.
constexpr size_t kPairWordMax = TRPC_TASK_CONSOLE_NAME_SIZE - 1;

// Every pair-list function clears the caller's error text at the start and overwrites it on
// failure. A null buffer or a zero size turns messages off.
void put_error(char* error_text, size_t error_size, const std::string& text) {
  if (error_text != nullptr && error_size > 0)
    trpc_snprintf(error_text, error_size, "%s", text.c_str());
}

// The next whitespace-separated word: 1 with *word, 0 at the end of the file, -1 on a read
// error or a word longer than kPairWordMax.
int read_word(FILE* file, std::string* word) {
  // Leading blanks are skipped. Reaching end of file there is a clean end, unless the stream
  // reports a read error.
  word->clear();
  int c;
  while ((c = std::getc(file)) != EOF && is_space(static_cast<char>(c))) {
  }
  if (c == EOF) return std::ferror(file) ? -1 : 0;
  do {
    // The length is checked before each append, so a word of exactly kPairWordMax characters
    // passes and one character more fails.
    if (word->size() == kPairWordMax) return -1;
    word->push_back(static_cast<char>(c));
  } while ((c = std::getc(file)) != EOF && !is_space(static_cast<char>(c)));
  // A word ended by end of file still counts, unless that end came from a read error.
  return c == EOF && std::ferror(file) ? -1 : 1;
}

}  // namespace

namespace {

// Stops a pair-list upload that grows past its cap: the announced size, or for a streamed
// list what has reached the target so far (so at most one chunk lands past the cap).
struct upload_cap {
  // Target file of the transfer; its size on disk is checked during the upload.
  const char* path;
  // Largest accepted size in bytes.
  uint64_t max_bytes;
  // Set when the callback stopped the transfer, so the caller can report the cap and remove the
  // file.
  bool exceeded = false;
};

// Progress callback for trpc_receive_file. It acts only when state is 2, and returns 1 to stop the
// transfer or 0 to let it continue.
int stop_past_cap(const char*, uint32_t total, int, int state, void* argument) {
  auto* cap = static_cast<upload_cap*>(argument);
  if (state != 2) return 0;
  struct stat st {};
  // kTrpcStreamTotal marks a transfer of unknown size. It has no announced size to check, so only
  // the bytes already on disk count.
  const uint64_t announced = total == kTrpcStreamTotal ? 0 : total;
  // A failed stat counts as nothing written.
  const uint64_t written =
      stat(cap->path, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (announced > cap->max_bytes || written > cap->max_bytes) {
    cap->exceeded = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Asks the peer for its pair list and stores it at target_path. Returns 1 with the file, -2 when
// the peer's list is empty, and -1 otherwise, each with a message in error_text. A max_bytes of 0
// passes no callback, so the size is then not capped.
int trpc_task_console_list_request(trpc_port* port, const char* target_path, size_t error_size,
                                   char* error_text, uint64_t max_bytes) {
  put_error(error_text, error_size, "");
  if (port == nullptr || target_path == nullptr || target_path[0] == '\0' ||
      trpc_string_send(port, kPairListRequest) != 1) {
    put_error(error_text, error_size,
              "Error requesting the list of task name/console location pairs.");
    return -1;
  }
  char reply[kPairMessageCapacity];
  if (!trpc_string_receive_ok(port, reply, sizeof reply)) {
    put_error(error_text, error_size, "Error receiving task name/console location pairs response.");
    return -1;
  }
  if (std::strcmp(reply, kPairListOk) == 0) {
    upload_cap cap{target_path, max_bytes};
    // Only a positive max_bytes passes stop_past_cap, so only then can the transfer be stopped for
    // its size.
    if (trpc_receive_file(port, target_path, kTrpcNoRateLimit, max_bytes > 0 ? stop_past_cap : nullptr,
                          &cap) < 0) {
      put_error(error_text, error_size,
                cap.exceeded
                    ? trpc_format("The list of task name/console location pairs is larger than "
                                  "%llu bytes; refused.",
                                  static_cast<unsigned long long>(max_bytes))
                    : std::string("Error receiving the list of task name/console location pairs."));
      // The receiver deletes what it wrote; a cap may also stop it before it could.
      if (cap.exceeded) unlink(target_path);
      return -1;
    }
    return 1;
  }
  // An empty list is its own result (-2), so callers can tell it from a failure.
  if (std::strcmp(reply, kPairListEmpty) == 0) {
    put_error(error_text, error_size, "The task name/console location pairs list is empty.");
    return -2;
  }
  if (std::strcmp(reply, kPairListFail) == 0) {
    put_error(error_text, error_size,
              "The peer failed to send the task name/console location pairs list.");
    return -1;
  }
  // Any reply other than the three known ones is an error.
  put_error(error_text, error_size,
            "Unexpected response from peer, expecting response for task/console");
  return -1;
}

// Answers one pair-list request. It replies FAIL when list_path is not a regular file, EMPTY
// (returning -2) when the file has no bytes, or OK followed by the file (returning 1). Other
// errors return -1. FAIL and EMPTY are sent without checking the send.
int trpc_task_console_list_serve(trpc_port* port, const char* list_path, size_t error_size,
                                 char* error_text) {
  put_error(error_text, error_size, "");
  char request[kPairMessageCapacity];
  if (port == nullptr || !trpc_string_receive_ok(port, request, sizeof request)) {
    put_error(error_text, error_size, "Error receiving the task name/console location request.");
    return -1;
  }
  // An unexpected request gets no reply at all.
  if (std::strcmp(request, kPairListRequest) != 0) {
    put_error(error_text, error_size,
              "Unexpected request from peer, expecting request for task/console");
    return -1;
  }
  if (!is_regular_file(list_path)) {
    trpc_string_send(port, kPairListFail);
    put_error(error_text, error_size, "Cannot find task/console file.");
    return -1;
  }
  if (trpc_file_size(list_path) == 0) {
    trpc_string_send(port, kPairListEmpty);
    put_error(error_text, error_size, "Zero length task/console file.");
    return -2;
  }
  if (trpc_string_send(port, kPairListOk) != 1 || trpc_file_send(port, list_path) != 1) {
    put_error(error_text, error_size,
              "Error sending the list of task name/console location pairs.");
    return -1;
  }
  return 1;
}

// Reads task/console pairs, taken as whitespace-separated words two at a time, and hands each to
// handler with both names sanitized. Returns the number of pairs. It returns -1 on an open or read
// error, an odd word count or an overlong word, and kPairListTooManyPairs past the limit.
int trpc_task_console_list_read(const char* path, trpc_task_console_handler handler, void* argument,
                                size_t error_size, char* error_text, int max_pairs) {
  put_error(error_text, error_size, "");
  if (handler == nullptr) {
    put_error(error_text, error_size, "Uninitialized task/console proc");
    return -1;
  }
  unique_file file(path != nullptr && path[0] != '\0' ? std::fopen(path, "rbe") : nullptr);
  if (!file) {
    put_error(error_text, error_size,
              trpc_format("Unable to open task/console pair list file (%s) for reading",
                          path ? path : ""));
    return -1;
  }
  int pairs = 0;
  std::string task;
  std::string console;
  for (;;) {
    const int got_task = read_word(file.get(), &task);
    // End of file before a task word ends the list cleanly; end of file after a task word with no
    // console is an error.
    if (got_task == 0) return pairs;
    if (got_task < 0 || read_word(file.get(), &console) != 1 || pairs == INT_MAX) {
      put_error(error_text, error_size,
                trpc_format("Error reading from task/console pair list file: %s", path));
      return -1;
    }
    // The check comes after a pair is read. With max_pairs 3, the fourth pair triggers the refusal
    // after three handler calls. A max_pairs of 0 or less means no limit.
    if (max_pairs > 0 && pairs >= max_pairs) {
      put_error(error_text, error_size,
                trpc_format("The task/console pair list file %s holds more than %d pairs; refused.",
                            path, max_pairs));
      return kPairListTooManyPairs;
    }
    // The c_str pointers live only until the end of this statement, so a handler must copy any
    // name it keeps.
    handler(argument, trpc_catalogue_sanitize_name(task).c_str(),
            trpc_catalogue_sanitize_name(console).c_str());
    pairs++;
  }
}

// Writes the pairs handed out by producer to path, one "task<TAB>console" per line with no newline
// after the last. The producer fills two TRPC_TASK_CONSOLE_NAME_SIZE buffers and returns 0 to end.
// Returns 1, or 0 with error_text set; on failure the file keeps what was already written.
int trpc_task_console_list_write(const char* path, trpc_task_console_producer producer,
                                 void* argument, size_t error_size, char* error_text) {
  put_error(error_text, error_size, "");
  if (producer == nullptr) {
    put_error(error_text, error_size, "Uninitialized task/console proc");
    return 0;
  }
  unique_file file(path != nullptr && path[0] != '\0' ? std::fopen(path, "wbe") : nullptr);
  if (!file) {
    put_error(error_text, error_size,
              trpc_format("Unable to open task/console pair list file (%s) for writing",
                          path ? path : ""));
    return 0;
  }
  const std::string write_error =
      trpc_format("Error writing to task/console pair list file: %s", path);
  char task[TRPC_TASK_CONSOLE_NAME_SIZE];
  char console[TRPC_TASK_CONSOLE_NAME_SIZE];
  bool first = true;
  for (;;) {
    // The buffers are cleared each round and their last byte is forced to NUL after the call, so a
    // producer that leaves a buffer unterminated still yields a bounded string.
    task[0] = console[0] = '\0';
    if (producer(argument, sizeof task, task, sizeof console, console) == 0) break;
    task[sizeof task - 1] = console[sizeof console - 1] = '\0';
    const std::string task_name = trpc_catalogue_sanitize_name(task);
    const std::string console_name = trpc_catalogue_sanitize_name(console);
    // A pair whose sanitized task or console is empty fails the whole write, since an empty word
    // could not be read back as part of a pair. Each pair after the first is preceded by a
    // newline.
    if (task_name.empty() || console_name.empty() ||
        std::fprintf(file.get(), first ? "%s\t%s" : "\n%s\t%s", task_name.c_str(),
                     console_name.c_str()) < 0) {
      put_error(error_text, error_size, write_error);
      return 0;
    }
    first = false;
  }
  // release hands the FILE to fclose so it is closed once; a buffered write error shows up in
  // either ferror or fclose.
  if (std::ferror(file.get()) != 0 || std::fclose(file.release()) != 0) {
    put_error(error_text, error_size, write_error);
    return 0;
  }
  return 1;
}

// Returns kTaskConsoleListFileName followed by "." and a counter that starts at 1 and is shared by
// all threads of the process, so names differ only within one process.
std::string trpc_task_console_list_unique_name() {
  static std::atomic<uint64_t> next{0};
  return std::string(kTaskConsoleListFileName) + "." + std::to_string(++next);
}

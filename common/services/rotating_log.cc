// rotating_log.cc -- the main log and the continuous-capture log: each a pair of files
// ("_1", "_2") written one stamped line at a time (open, append, close), switching to the
// other file, after deleting it, when the current one would pass its size limit.
#include "common/services/file_io.h"
#include "common/services/rotating_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/services/program_dir.h"
#include "common/services/protected_file.h"
#include "common/services/settings.h"

namespace {

// A file name must fit a 260-byte buffer with its terminator.
constexpr size_t kMaxFileNameChars = 259;
// Messages are formatted into a 65535-byte buffer: at most 65534 characters are kept.
constexpr size_t kMaxMessageChars = 65534;
constexpr const char* kLogFilePurpose = "Rotating log file";

struct log_slot {
  std::unique_ptr<trpc_rotating_log> log;
  // Mirror of log->level for the quick test before taking the lock.
  std::atomic<int> level{0};
  std::atomic<int> size_kb{0};
};

// One lock for both slots: every message write, open, disable and clear holds it, so the
// agent's two threads never see a half-replaced log or interleave within a line.
std::mutex g_lock;
log_slot g_main;
log_slot g_cc;
std::atomic<int> g_console_echo{0};
// Set while this thread writes a message: a log line caused by the write itself (a failed
// file creation) is dropped instead of recursing or deadlocking.
thread_local bool t_writing = false;

std::string pair_file_name(const char* base, const char* suffix) {
  std::string name = std::string(base) + suffix;
  if (name.size() > kMaxFileNameChars) return {};
  return name;
}

// 1 when the first file is to be current: always, unless both files can be examined and the
// first one's modification time is older than the second one's.
int choose_current_first(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  if (first.empty() || second.empty() || stat(first.c_str(), &a) != 0 ||
      stat(second.c_str(), &b) != 0) {
    return 1;
  }
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec ? 1 : 0;
  return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec ? 1 : 0;
}

int clamp_to_int(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}


class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() { reset(-1); }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// "%04d %02d %02d %02d:%02d:%02d\t" of the local time; its length.
size_t format_stamp(char* stamp, size_t size) {
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) local = tm{};
  const int n =
      std::snprintf(stamp, size, "%04d %02d %02d %02d:%02d:%02d\t", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Appends one stamped line to the log's current file, switching files when it would pass
// the limit. Called with g_lock held; any failure drops the message.
void write_line(trpc_rotating_log& log, std::string_view message) {
  const std::string& current = log.current_first ? log.first_name : log.second_name;
  if (current.empty()) return;
  file_descriptor fd(trpc_protected_open_append(current.c_str(), true, kLogFilePurpose));
  if (fd.get() < 0) return;

  char stamp[64];
  const size_t stamp_length = format_stamp(stamp, sizeof stamp);
  const int64_t needed = static_cast<int64_t>(stamp_length + message.size() + 1);
  const off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size >= 0 && static_cast<int64_t>(size) + needed > log.size_limit) {
    fd.reset(-1);
    const std::string& other = log.current_first ? log.second_name : log.first_name;
    unlink(other.c_str());
    log.current_first = log.current_first ? 0 : 1;
    fd.reset(trpc_protected_open_append(other.c_str(), true, kLogFilePurpose));
    if (fd.get() < 0) return;
  }

  std::string line;
  line.reserve(stamp_length + message.size() + 1);
  line.append(stamp, stamp_length).append(message).push_back('\n');
  (void)trpc_write_full(fd.get(), line.data(), line.size());

  if (log.console_echo) {
    std::fputs("DBG: ", stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// Formats and writes a message to the slot when its level is between min_level and 2.
void log_message(log_slot& slot, int min_level, const char* format, va_list args) {
  if (format == nullptr) return;
  const int quick_level = slot.level.load(std::memory_order_relaxed);
  if (quick_level < min_level || quick_level > 2 || t_writing) return;
  t_writing = true;
  struct writing_guard {
    ~writing_guard() { t_writing = false; }
  } guard;

  char small[1024];
  std::string large;
  std::string_view message;
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    message = std::string_view(small, std::strlen(small));
  } else {
    const size_t kept =
        static_cast<size_t>(n) < kMaxMessageChars ? static_cast<size_t>(n) : kMaxMessageChars;
    large.resize(kept + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    large.resize(std::strlen(large.c_str()));
    message = large;
  }

  std::lock_guard<std::mutex> lock(g_lock);
  if (!slot.log || slot.log->level < min_level || slot.log->level > 2) return;
  write_line(*slot.log, message);
}

// Replaces the slot's log by a new one on base at level. Returns the new size limit.
int64_t open_slot(log_slot& slot, const char* base, int level) {
  auto log = std::make_unique<trpc_rotating_log>();
  log->first_name = pair_file_name(base, "_1");
  log->second_name = pair_file_name(base, "_2");
  if (log->first_name.empty() || log->second_name.empty()) {
    log->first_name.clear();
    log->second_name.clear();
  }
  log->level = level;
  log->current_first = choose_current_first(log->first_name, log->second_name);
  log->console_echo = g_console_echo.load();
  log->size_limit = trpc_log_limit_for_kb(slot.size_kb.load());
  const int64_t limit = log->size_limit;
  std::lock_guard<std::mutex> lock(g_lock);
  slot.log = std::move(log);
  slot.level.store(level);
  return limit;
}

void disable_slot(log_slot& slot) {
  std::lock_guard<std::mutex> lock(g_lock);
  slot.level.store(0);
  if (slot.log) slot.log->level = 0;
}

}  // namespace

int64_t trpc_log_limit_for_kb(int size_kb) {
  if (size_kb <= 0) return 5242880;
  if (size_kb < 500) return 256000;
  if (size_kb <= 51200) return static_cast<int64_t>(size_kb) * 1024 / 2;
  return 26214400;
}

void trpc_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(g_main, 1, format, args);
  va_end(args);
}

void trpc_log_verbose(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(g_main, 2, format, args);
  va_end(args);
}

void trpc_cc_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(g_cc, 2, format, args);
  va_end(args);
}

void trpc_log_open(const char* base_path, int level) {
  if (base_path == nullptr) return;
  const int64_t limit = open_slot(g_main, base_path, level);
  trpc_log("Log file size of each log file in rotating log : %d (bytes).", static_cast<int>(limit));
}

void trpc_cc_log_open(const char* base_path) {
  if (base_path == nullptr) return;
  const int64_t limit = open_slot(g_cc, base_path, 2);
  trpc_cc_log("Log file size of each log file in rotating log : %d (bytes).",
              static_cast<int>(limit));
}

void trpc_cc_log_enable(const char* directory, int enable) {
  if (enable == 1) enable = clamp_to_int(trpc_settings_read_long("ContinuousCaptureLog", 1));
  if (enable != 1 || directory == nullptr) return;
  const std::string base = trpc_path_join(directory, "tavex_capture_log");
  if (base.size() > kMaxFileNameChars) return;
  trpc_cc_log_open(base.c_str());
}

void trpc_log_set_size_kb(int size_kb) {
  if (size_kb == 0) size_kb = clamp_to_int(trpc_settings_read_long("AgentLogSizeInKB", 0));
  g_main.size_kb.store(size_kb);
}

int trpc_log_size_kb() { return g_main.size_kb.load(); }

void trpc_cc_log_set_size_kb(int size_kb) {
  if (size_kb == 0) size_kb = clamp_to_int(trpc_settings_read_long("AgentLogSizeInKB", 0));
  g_cc.size_kb.store(size_kb);
}

int trpc_cc_log_size_kb() { return g_cc.size_kb.load(); }

void trpc_log_set_console_echo(int flag) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_console_echo.store(flag);
  if (g_main.log) g_main.log->console_echo = flag;
  if (g_cc.log) g_cc.log->console_echo = flag;
}

void trpc_log_disable() { disable_slot(g_main); }

void trpc_cc_log_disable() { disable_slot(g_cc); }

void trpc_log_clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_main.level.store(0);
  if (!g_main.log) return;
  trpc_rotating_log& log = *g_main.log;
  log.level = 0;
  if (!log.first_name.empty()) unlink(log.first_name.c_str());
  if (!log.second_name.empty()) unlink(log.second_name.c_str());
  log.first_name.clear();
  log.second_name.clear();
  log.size_limit = 0;
}

void trpc_log_configure(const char* default_directory, const char* level_name,
                        const char* path_name, const char* file_name, int level) {
  if (level == 0 && level_name != nullptr) {
    level = clamp_to_int(trpc_settings_read_long(level_name, 0));
  }
  if (level == 0) return;
  std::string directory;
  if (path_name != nullptr) {
    if (std::optional<std::string> value = trpc_settings_read(path_name)) directory = *value;
  }
  // An empty value names no directory: the default one is used, not the root.
  if (directory.empty()) {
    directory = default_directory != nullptr ? default_directory : trpc_program_directory();
  }
  const std::string base = trpc_path_join(directory, file_name != nullptr ? file_name : "");
  trpc_log_open(base.c_str(), level);
}

const trpc_rotating_log* trpc_log_main() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_main.log.get();
}

const trpc_rotating_log* trpc_log_cc() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_cc.log.get();
}

// catalogue.cc -- files kept in the server's capture directory: "agent_config" with the
// per-task/console file limit and the minimum free disk space, read with bounds and replaced
// whole when written.
#include "common/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/program_dir.h"
#include "common/rotating_log.h"
#include "common/sys_error.h"
#include "common/text.h"

namespace {

// More than a well-formed "agent_config" ever holds; a longer file counts as damaged.
constexpr size_t kAgentConfigReadMax = 4096;

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() { reset(); }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor: 0, or the errno value of a failed close.
  int reset() {
    int error = 0;
    if (fd_ >= 0 && close(fd_) != 0) error = errno;
    fd_ = -1;
    return error;
  }

 private:
  int fd_;
};

// Reads until length bytes or the end of the file: bytes read, or -1 with errno set.
ssize_t read_full(int fd, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all bytes: true, or false with errno set.
bool write_full(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Matches "<key> : <int>" at the start of line as the scan format "<key> : %d" does (blanks
// around the colon optional, a sign allowed, text after the number ignored). Returns true
// with the value, false when the line does not match or the number does not fit an int.
bool scan_key_value(std::string_view line, std::string_view key, int* value) {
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
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
    i++;
  }
  if (i == digits) return false;
  if (negative) number = -number;
  if (number > INT_MAX || number < INT_MIN) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

int trpc_file_agent_config_read(const char* capture_directory, int* max_files,
                                int* min_free_space) {
  if (capture_directory == nullptr || capture_directory[0] == '\0' || max_files == nullptr ||
      min_free_space == nullptr) {
    trpc_log_verbose("trpc_file_agent_config_read: missing capture directory or result.");
    return -1;
  }
  const std::string path = trpc_path_join(capture_directory, kAgentConfigFileName);
  if (path.size() >= TRPC_CATALOGUE_PATH_SIZE) {
    trpc_log_verbose("trpc_file_agent_config_read: target file name too long (%.80s...).",
                     path.c_str());
    return -1;
  }

  file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    trpc_log_verbose("trpc_file_agent_config_read: unable to open target file (%s) to read.",
                     path.c_str());
    return -1;
  }
  // One byte more than allowed tells a file that is too long from one that just fits.
  std::string data(kAgentConfigReadMax + 1, '\0');
  const ssize_t n = read_full(fd.get(), data.data(), data.size());
  if (n < 0 || static_cast<size_t>(n) > kAgentConfigReadMax) {
    trpc_log_verbose("trpc_file_agent_config_read: error reading configuration file (%s).",
                     path.c_str());
    return -1;
  }
  data.resize(static_cast<size_t>(n));

  const std::string_view text(data);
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
  std::filesystem::create_directories(capture_directory, ec);
  if (ec) {
    trpc_log_verbose("trpc_file_agent_config_write: unable to create directory (%s). %s",
                     capture_directory, trpc_system_error_text(ec.value()));
    return -1;
  }

  // Written beside the target and renamed over it, so a reader sees the old or the new file.
  std::string temporary = path + ".XXXXXX";
  file_descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    trpc_log_verbose("trpc_file_agent_config_write: unable to open target file (%s) to write.",
                     path.c_str());
    return -1;
  }
  const std::string contents = trpc_format("%s : %d\n%s : %d", kAgentConfigMaxFilesKey, max_files,
                                           kAgentConfigMinFreeKey, min_free_space);
  int error = 0;
  if (fchmod(fd.get(), 0644) != 0 || !write_full(fd.get(), contents.data(), contents.size()) ||
      fsync(fd.get()) != 0) {
    error = errno;
  }
  const int close_error = fd.reset();
  if (error == 0) error = close_error;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    trpc_log_verbose("trpc_file_agent_config_write: unable to write target file (%s). %s",
                     path.c_str(), trpc_system_error_text(error));
    return -1;
  }
  return 1;
}

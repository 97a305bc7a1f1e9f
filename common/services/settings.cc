// settings.cc -- the settings store: a text file of Name=Value lines that stands for the
// configuration key. Values are looked up by exact name; the file is read whole but never
// beyond a fixed cap, and every value is bounded by the 512-byte value buffer.
#include "common/services/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"

namespace {

constexpr const char* kDefaultSettingsPath = "/etc/tx_capture/settings.conf";
// A settings file holds a few dozen lines; anything larger is refused, not read.
constexpr size_t kMaxSettingsFileBytes = 1u << 20;

enum class lookup_result { found, missing, too_long };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Finds name in the text. The first matching line wins; its value is cut at an embedded
// NUL, as a text value ends there.
lookup_result lookup(std::string_view text, std::string_view name, std::string* value) {
  if (name.empty()) return lookup_result::missing;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comments, blank lines and lines without '=' (the optional "[key name]" line at the
    // top) hold no value.
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) != name) continue;
    std::string_view data = trim(line.substr(equals + 1));
    const size_t nul = data.find('\0');
    if (nul != std::string_view::npos) data = data.substr(0, nul);
    if (data.size() > kSettingsValueCapacity - 1) return lookup_result::too_long;
    value->assign(data);
    return lookup_result::found;
  }
  return lookup_result::missing;
}

void log_open_error(int error) {
  trpc_log_verbose("Error opening registry key: %s; error = %s", kSettingsKeyName,
                   trpc_system_error_text(error));
}

// Reads the whole settings file into text. Returns 0 or an errno value (EFBIG when the
// file is larger than the cap).
int read_settings_file(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int error = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    // The size is not trusted (pipes, files growing meanwhile): read at most cap + 1 bytes.
    text->clear();
    char chunk[8192];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      if (text->size() + static_cast<size_t>(n) > kMaxSettingsFileBytes) {
        error = EFBIG;
        break;
      }
      text->append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return error;
}

}  // namespace

std::string trpc_settings_path() {
  const char* path = std::getenv("TX_CAPTURE_SETTINGS");
  if (path != nullptr && path[0] != '\0') return path;
  return kDefaultSettingsPath;
}

std::optional<std::string> trpc_settings_parse(const char* text, size_t length, const char* name) {
  if (text == nullptr || name == nullptr) return std::nullopt;
  std::string value;
  if (lookup(std::string_view(text, length), name, &value) != lookup_result::found) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> trpc_settings_read(const char* name, bool quiet_if_missing) {
  std::string text;
  const int error = read_settings_file(trpc_settings_path(), &text);
  if (error != 0) {
    log_open_error(error);
    return std::nullopt;
  }
  std::string value;
  const lookup_result result = lookup(text, name ? name : "", &value);
  if (result == lookup_result::found) return value;
  if (!quiet_if_missing) {
    // A value that does not fit the value buffer is reported like the buffer overflow it is.
    trpc_log_verbose(
        "Error enumerating registry key: %s (value %s); error = %s", kSettingsKeyName,
        name ? name : "",
        trpc_system_error_text(result == lookup_result::too_long ? EOVERFLOW : ENODATA));
  }
  return std::nullopt;
}

long trpc_settings_read_long(const char* name, long fallback, bool quiet_if_missing) {
  const std::optional<std::string> value = trpc_settings_read(name, quiet_if_missing);
  if (!value) return fallback;
  return trpc_atol(value->c_str());
}

// operator_log.cc -- the operator's one-line events on standard error with syslog priorities.
#include "common/services/operator_log.h"


#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kTextMax = 1000;

}  // namespace

void operator_log(operator_priority priority, const char* format, ...) {
  const int saved_errno = errno;
  char line[kTextMax + 16];
  int prefix = std::snprintf(line, sizeof line, "<%d>", static_cast<int>(priority));
  va_list arguments;
  va_start(arguments, format);
  int n = std::vsnprintf(line + prefix, kTextMax + 1, format, arguments);
  va_end(arguments);
  size_t length = prefix + (n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kTextMax));
  for (size_t i = prefix; i < length; i++) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) line[i] = ' ';
  }
  line[length++] = '\n';
  // One write keeps lines of concurrent threads and processes whole.
  size_t written = 0;
  while (written < length) {
    ssize_t r = write(STDERR_FILENO, line + written, length - written);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    written += static_cast<size_t>(r);
  }
  errno = saved_errno;
}

std::string operator_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, in buffer or in static storage.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : "error " + std::to_string(code);
}

// text.cc -- bounded text helpers over fixed-size buffers.
#include "common/services/text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/services/rotating_log.h"

// A formatting error empties the buffer and returns 0. When the text is cut, the result is size
// rather than the full length. For example, size 8 and a 12-character text keep 7 characters and
// return 8.
int trpc_snprintf(char* buffer, size_t size, const char* format, ...) {
  if (size == 0 || buffer == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(n) >= size) return static_cast<int>(size);
  return n;
}

char* trpc_strncpy(char* destination, const char* source, size_t size) {
  if (destination == nullptr || size == 0) return destination;
  if (source == nullptr) source = "";
  // Measures at most size-1 characters. Afterwards source[n] is non-terminating only when the
  // source had more than n characters, and that is how a cut is detected and logged.
  size_t n = trpc_strnlen(source, size - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  if (source[n] != '\0')
    trpc_log_verbose("trpc_strncpy: truncated chars. Max chars %d. Truncated string (%s)",
                     static_cast<int>(size), destination);
  return destination;
}

size_t trpc_strnlen(const char* string, size_t limit) {
  if (string == nullptr) return 0;
  return strnlen(string, limit);
}

bool trpc_is_name_char(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void trpc_replace_char(char* string, size_t n, char from, char to) {
  if (string == nullptr) return;
  // Stops at whichever comes first, n bytes or the terminator, so bytes past the string's end are
  // never touched.
  for (size_t i = 0; i < n && string[i] != '\0'; i++)
    if (string[i] == from) string[i] = to;
}

long trpc_atol(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
         *text == '\f')
    text++;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    int digit = *text - '0';
    // This tests whether value*10 + digit would pass LONG_MAX. On overflow the rest of the digits
    // are skipped, giving LONG_MAX, or -LONG_MAX with a minus sign. For example, "  -42x" gives
    // -42.
    if (value > (LONG_MAX - digit) / 10) {
      value = LONG_MAX;
      while (*text >= '0' && *text <= '9') text++;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string trpc_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. The va_list copy is needed because that pass consumes its
  // arguments. The second pass writes n characters plus the terminator, and then the terminator is
  // cut off. A zero or failed length gives an empty string.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// clock.cc -- wall-clock seconds since 1970, the monotonic tick counter and capture time stamps.
#include "common/services/clock.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "common/services/text.h"

// Reads the realtime and monotonic clocks, sleeps, and converts capture time stamps between
// doubles, pairs and "seconds.microseconds" text. Conversions clamp values out of range:
// non-positive or NaN gives zero, too large gives the largest pair. Parsing accepts only the text
// form that trpc_time_text writes.
double trpc_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Nanoseconds as one 64-bit count: 3 s and 5 ns is 3000000005.
int64_t trpc_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double trpc_ticks_diff_seconds(int64_t earlier, int64_t later) {
  return static_cast<double>(later - earlier) / 1e9;
}

void trpc_sleep_seconds(double seconds) {
  // Written as !(seconds > 0) so that NaN also returns without sleeping.
  if (!(seconds > 0)) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep writes the remaining time back into ts, so a signal resumes the rest of the sleep
  // instead of restarting it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- Capture times ----

trpc_time_pair trpc_time_from_double(double seconds) {
  if (!(seconds > 0)) return {};
  // 2^32 seconds no longer fits the 32-bit field.
  if (seconds >= 4294967296.0) return {UINT32_MAX, 999999};
  double whole = std::floor(seconds);
  long long micro = std::llround((seconds - whole) * 1e6);
  // Rounding can reach a full second: 1.9999999 gives whole 1 and micro 1000000, carried to 2 s
  // and 0 us.
  if (micro >= 1000000) {
    micro -= 1000000;
    whole += 1;
    if (whole > UINT32_MAX) return {UINT32_MAX, 999999};
  }
  return {static_cast<uint32_t>(whole), static_cast<uint32_t>(micro)};
}

double trpc_time_to_double(trpc_time_pair time) {
  return static_cast<double>(time.seconds) + static_cast<double>(time.microseconds) / 1e6;
}

bool trpc_time_is_zero(trpc_time_pair time) { return time.seconds == 0 && time.microseconds == 0; }

int trpc_time_compare(trpc_time_pair a, trpc_time_pair b) {
  const auto order = a <=> b;
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string trpc_time_text(trpc_time_pair time) {
  return trpc_format("%lu.%lu", static_cast<unsigned long>(time.seconds),
                     static_cast<unsigned long>(time.microseconds));
}

std::string trpc_time_text(double seconds) {
  return trpc_time_text(trpc_time_from_double(seconds));
}

std::optional<trpc_time_pair> trpc_time_parse(std::string_view text) {
  uint64_t parts[2] = {0, 0};
  size_t i = 0;
  for (int part = 0; part < 2; part++) {
    const size_t begin = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint64_t>(text[i] - '0');
      // Checked after each digit, so the 64-bit accumulator cannot overflow.
      if (parts[part] > UINT32_MAX) return std::nullopt;
      i++;
    }
    // Each part needs at least one digit: ".5" and "5." both fail.
    if (i == begin) return std::nullopt;
    if (part == 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != text.size() || parts[1] >= 1000000) return std::nullopt;
  return trpc_time_pair{static_cast<uint32_t>(parts[0]), static_cast<uint32_t>(parts[1])};
}

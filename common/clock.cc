// clock.cc -- wall-clock seconds since 1970 and the monotonic tick counter.
#include "common/clock.h"

#include <cerrno>
#include <ctime>

double trpc_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t trpc_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds scaled to nanoseconds plus the nanosecond part, so two readings subtract
  // directly in trpc_ticks_diff_seconds.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double trpc_ticks_diff_seconds(int64_t earlier, int64_t later) {
  return static_cast<double>(later - earlier) / 1e9;
}

void trpc_sleep_seconds(double seconds) {
  // Written as !(seconds > 0) so that zero, negatives and NaN all return at once.
  if (!(seconds > 0)) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // After a signal interruption nanosleep leaves the unslept remainder in ts, so the loop sleeps
  // only what is left; 1.25 s becomes 1 s and 250000000 ns.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

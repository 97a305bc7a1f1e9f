// clock.h -- time helpers: UTC seconds since 1970 as a double, a monotonic tick counter,
// and the local-time stamp of log lines.
#pragma once

#include <cstdint>
#include <string>

// Current UTC time in seconds since 1970-01-01 (sub-microsecond resolution).
double trpc_time_now();

// High-resolution monotonic tick counter in nanoseconds, and the difference of two
// readings in seconds.
int64_t trpc_ticks();
double trpc_ticks_diff_seconds(int64_t earlier, int64_t later);

// Sleeps for the given number of seconds (fractions allowed).
void trpc_sleep_seconds(double seconds);

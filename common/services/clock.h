// clock.h -- time helpers: UTC seconds since 1970 as a double, a monotonic tick counter,
// and capture time stamps (seconds and microseconds) with their text form.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Current UTC time in seconds since 1970-01-01 (sub-microsecond resolution).
double trpc_time_now();

// High-resolution monotonic tick counter in nanoseconds, and the difference of two
// readings in seconds.
int64_t trpc_ticks();
double trpc_ticks_diff_seconds(int64_t earlier, int64_t later);

// Sleeps for the given number of seconds (fractions allowed).
void trpc_sleep_seconds(double seconds);

// A capture time stamp: seconds since 1970 and microseconds, as pcap records carry them.
// Ordered by seconds, then microseconds.
struct trpc_time_pair {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  auto operator<=>(const trpc_time_pair&) const = default;
};

// ---- Capture times ----

// Whole seconds by floor and the fraction rounded to the nearest microsecond (a double
// rarely holds a microsecond count exactly: 1.000001 is 1.00000099999...). Negative or NaN
// gives zero; values past the 32-bit range give the largest time.
trpc_time_pair trpc_time_from_double(double seconds);
double trpc_time_to_double(trpc_time_pair time);
bool trpc_time_is_zero(trpc_time_pair time);
// -1, 0 or 1 by seconds, then microseconds.
int trpc_time_compare(trpc_time_pair a, trpc_time_pair b);

// "%lu.%lu" with the microseconds unpadded: 1 s and 1 us is "1.1", 1.5 s is "1.500000".
std::string trpc_time_text(trpc_time_pair time);
std::string trpc_time_text(double seconds);

// Reads that text back: decimal seconds, '.', decimal microseconds (so "5.25" is 5 s and
// 25 us). Nothing when the text is not exactly that form, a number does not fit 32 bits or
// the microseconds reach 1000000.
std::optional<trpc_time_pair> trpc_time_parse(std::string_view text);

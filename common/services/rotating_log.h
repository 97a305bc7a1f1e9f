// rotating_log.h -- the pair of rotating log files every process writes ("_1" and "_2"):
// levels, local-time stamps, console echo, and the per-file size limit.
#pragma once

#include <cstdint>
#include <string>

// Limit per file in bytes for a size setting of S kilobytes for the pair.
int64_t trpc_log_limit_for_kb(int size_kb);

struct trpc_rotating_log {
  std::string first_name;   // base + "_1"; empty when it would not fit 260 bytes
  std::string second_name;  // base + "_2"
  int level = 0;            // 0 off, 1 normal, 2 verbose
  int current_first = 1;    // 1: the first file is current, 0: the second
  int console_echo = 0;
  int64_t size_limit = 0;
};

// Main log: written at levels 1 and 2 (trpc_log) or only at level 2 (trpc_log_verbose).
// Writing never fails its caller: a message that cannot be written is dropped. All entry
// points may be called from several threads; one message is one whole line.
void trpc_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trpc_log_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Continuous-capture log, written only at level 2.
void trpc_cc_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the main log with a new one at base_path + "_1"/"_2" and the given level.
void trpc_log_open(const char* base_path, int level);
void trpc_cc_log_open(const char* base_path);
// Opens the continuous-capture log in directory when enabled (1 is first replaced by the
// "ContinuousCaptureLog" setting).
void trpc_cc_log_enable(const char* directory, int enable);

// Size settings in KB for the next open; 0 takes the "AgentLogSizeInKB" setting.
void trpc_log_set_size_kb(int size_kb);
int trpc_log_size_kb();
void trpc_cc_log_set_size_kb(int size_kb);
int trpc_cc_log_size_kb();

void trpc_log_set_console_echo(int flag);
void trpc_log_disable();
void trpc_cc_log_disable();
// Level 0, both files deleted, names emptied, limit 0.
void trpc_log_clear();
// Reads the level from level_name when level is 0, then the base path from path_name
// (a directory setting; default_directory when absent) with file_name appended, and opens.
void trpc_log_configure(const char* default_directory, const char* level_name,
                        const char* path_name, const char* file_name, int level);

// Current state of the two slots, for the session commands and tests (null when unopened).
// The record stays valid until the slot is opened again.
const trpc_rotating_log* trpc_log_main();
const trpc_rotating_log* trpc_log_cc();

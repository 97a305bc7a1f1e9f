// catalogue.h -- the server's store of kept captures under its capture directory, and the
// small files kept beside it: "agent_config" holds the per-task/console file limit and the
// free disk space below which captures are refused.
#pragma once

#include <cstddef>

// Longest path of a catalogue file, in bytes with the terminator (259 characters).
constexpr size_t TRPC_CATALOGUE_PATH_SIZE = 260;

// Name of the configuration file in the capture directory, its two keys, and the values the
// server uses while the file is absent.
inline constexpr const char* kAgentConfigFileName = "agent_config";
inline constexpr const char* kAgentConfigMaxFilesKey = "max_num_files_per_task_per_console";
inline constexpr const char* kAgentConfigMinFreeKey = "min_free_disk_space";
constexpr int TRPC_DEFAULT_MAX_FILES_PER_TASK_PER_CONSOLE = 100;
constexpr int TRPC_DEFAULT_MIN_FREE_DISK_SPACE_MB = 25;

// Reads "<capture_directory>/agent_config": the first line must hold
// "max_num_files_per_task_per_console : <n>", the second "min_free_disk_space : <n>" (an int
// each; whatever follows the number is ignored). Returns 1 with both values stored, or -1
// with neither stored: a missing argument, a path that does not fit, a file that cannot be
// opened, a missing line or a value that does not parse (each logged).
int trpc_file_agent_config_read(const char* capture_directory, int* max_files, int* min_free_space);

// Writes "<capture_directory>/agent_config" as "<key> : <n>\n<key> : <n>", creating the
// directory (and its missing parents) first. The file is replaced whole, never left half
// written. Returns 1, or -1 after logging a missing argument, a path that does not fit, or a
// directory or file that cannot be created or written.
int trpc_file_agent_config_write(const char* capture_directory, int max_files, int min_free_space);

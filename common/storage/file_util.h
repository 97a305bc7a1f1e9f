// file_util.h -- file and directory operations shared by the storage code (existence, size,
// creation with the protected mode, deletion, tree removal) and the listing of time-stamped capture files that meet a time range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/services/protected_file.h"
#include "common/storage/file_cells.h"

// Longest path the normalising copy keeps, with its terminator.
constexpr size_t TRPC_FILE_PATH_SIZE = 260;

// ---- Paths ----

// Copy of path with every '\\' turned into '/'. Empty when path is null or has more than
// 259 characters (a cut path would name another file).
std::string trpc_file_normalize_path(const char* path);

// The directory part of path: everything up to and including its last '/' ("" when there
// is none), so it can be used as a prefix.
std::string trpc_file_directory_part(const char* path);

// ---- Tests ----

// True when something exists at path (a final symbolic link is followed).
bool trpc_file_exists(const char* path);
bool trpc_file_is_directory(const char* path);
// Size in bytes of the file at path, or -1 when it cannot be read.
int64_t trpc_file_size(const char* path);

// ---- Changes ----

// Creates the directory (one level, mode 0755) at the normalised path. Returns 1, also when
// it already exists as a directory; 0 after logging "Unable to create directory; invalid
// filename. File '...'" for an empty or over-long path, or the system error.
int trpc_file_create_directory(const char* path);

// Deletes the file. Returns 1, also when it did not exist; 0 after logging "Unable to delete
// file [%s], errorno : %d, error string: %s".
int trpc_file_delete(const char* path);

// Replaces the file by an empty new one with the protected mode (see protected_file.h).
// Returns 1, or 0 after logging "<purpose>: Unable to delete existing file (<path>) error
// <errno> <text>" or the creation failure.
int trpc_file_replace_empty(const char* path, bool everyone_read, const char* purpose);

// Makes sure the file or directory exists with the protected mode: creates it when missing
// (a file empty), else applies the mode. Returns 1, or 0 on failure (logged).
int trpc_file_ensure(const char* path, trpc_object_type type, bool everyone_read,
                     const char* purpose);

// Removes the directory tree at path. With delete_files every file in it goes (hidden ones
// too); without, only directories that hold no file at any depth are removed, and a
// directory with a file stays together with its ancestors. Symbolic links are never
// followed (a link is a file here). Returns 1 when path no longer exists afterwards, 0 when
// something stayed or could not be removed (deletion failures logged), or path is a link.
int trpc_file_remove_tree(const char* path, bool delete_files);

// ---- Listing ----

// Lists the regular files of directory with exactly this extension whose names parse as
// "<start>@<end>.<ext>" (or "<start>.<ext>" for "rbuf_open"/"pre_open") and whose spans meet
// [range_start, range_end], both bounds included and a zero bound open-ended; an open file
// meets the range when it starts no later than its end. Each becomes a cell with its start,
// end and size (low 32 bits), sorted by start time. Returns 1 with *out replaced (possibly
// empty), or -1 when the directory cannot be walked or memory ran out (*out emptied).
int trpc_file_list_time_range(const char* directory, const char* extension,
                              trpc_time_pair range_start, trpc_time_pair range_end,
                              File_Info_List* out);

// region_lock.h -- region locks of a continuous capture: the "regionlock" text file in the
// rolling buffer directory that records the time regions a client marked as worth keeping,
// the operations on it, the agent's lock scan over its rolling files and the server's release
// of old regions to make room for a new mark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/storage/file_cells.h"

// File name inside the rolling buffer directory.
inline constexpr const char* kRegionLockFileName = "regionlock";
// Most bytes read from a region lock file; the rest of a larger file is ignored (logged).
inline constexpr size_t kRegionLockMaxBytes = 4 * 1024 * 1024;

// One marked region: capture time stamps, the client's mark id, and whether it was released.
struct region_lock {
  trpc_time_pair start;
  trpc_time_pair end;
  uint32_t id = 0;
  uint32_t released = 0;  // 1 released, 0 active
  bool operator==(const region_lock&) const = default;
};

// The lock file of directory: directory + "/" + "regionlock", without the '/' when directory
// already ends in '/' or '\\'. "" for an empty directory (every operation then fails).
std::string region_lock_path(const std::string& directory);

// The file holds a count line ("%8d\n") and one line per record ("%ld %ld %ld %ld %ld %d\n":
// start s, start us, end s, end us, id, released). Every change writes a whole new file under
// a hidden temporary name and renames it into place, so a reader never sees half a file; the
// read-modify-write operations below hold an exclusive lock on the directory (flock) so that
// the server's changes and an agent's purge do not undo each other. Readers take no lock.

// Creates the file holding the count 0 when it does not exist (an existing file is left as it
// is). Returns 1, or -1 when it cannot be created (logged).
int region_lock_create(const std::string& directory);

// Adds record at the end (creating the file first when missing). Returns 1 or -1 (logged).
int region_lock_append(const std::string& directory, const region_lock& record);

// Reads the records (creating the file when missing): the count line, then up to that many
// record lines, at most kRegionLockMaxBytes of the file. A line that does not hold six decimal
// fields within range is logged and skipped; a count larger than the lines present reads the
// lines there are. *records gets the records read. Returns the count line's value (0 or more),
// or -1 with no records when the file cannot be created or read or its count is unreadable.
int region_lock_read_all(const std::string& directory, std::vector<region_lock>* records);

// Replaces the file by one holding records in order. Returns 1, or -1 with the old file left
// in place (logged).
int region_lock_rewrite_all(const std::string& directory, const std::vector<region_lock>& records);

// Sets released on every record with id and rewrites the file (unchanged when none has it).
// Returns 1, or -1 when the file cannot be read or written.
int region_lock_release_id(const std::string& directory, uint32_t id);

// Tests a rolling file [file_start, file_end] against the records in order: an overlapping
// released record is removed (*changed_out set), an overlapping active one locks the file.
// Every record is examined. A file overlaps a region when it starts no later than the region
// ends and ends no earlier than the region starts. Returns 1 when the file is locked, else 0.
int region_lock_test(std::vector<region_lock>* records, trpc_time_pair file_start,
                     trpc_time_pair file_end, bool* changed_out);

// The agent's lock scan over its rolling files, oldest first: sets or clears each cell's
// locked flag, purges released records that overlap a file (rewriting the file), then unlocks
// the oldest locked files while the locked total exceeds max_locked_bytes. Logs each decision
// to the continuous-capture log. *unlocked_total_out gets the bytes of the unlocked files.
// Returns 1, or -1 when the lock file could not be read (nothing is then locked) or the purge
// could not be written.
int region_lock_scan(const std::string& directory, uint64_t max_locked_bytes, File_Info_List* files,
                     uint64_t* unlocked_total_out);

// region_lock_scan in the form the rolling buffer takes (rbuf_lock_scan): returns the
// unlocked total.
uint64_t region_lock_scan_unlocked(const std::string& directory, uint64_t max_locked_bytes,
                                   File_Info_List* files);

// Bytes in the rolling files ("rbuf", then "rbuf_open") of directory that overlap region (a
// zero bound is open-ended; an open file overlaps when it starts no later than the region's
// end), each file once. *unlocked_out (optional) gets the part in files that overlap no active
// region. 0 when the directory cannot be listed.
uint64_t region_bytes(const std::string& directory, const region_lock& region,
                      uint64_t* unlocked_out);

// Bytes in the rolling files of directory that overlap any active region, each file once.
uint64_t locked_bytes(const std::string& directory);

// The server's release of old regions before marking region: while the locked bytes plus the
// new region's unlocked bytes exceed max_locked_bytes, releases the oldest active record, but
// only while the locked bytes would stay at or above the maximum without it. Returns 1, or -1
// when the file could not be written (logged "Unable to write to file: %s").
int region_make_room(const std::string& directory, const region_lock& region,
                     uint64_t max_locked_bytes);

// The server's mark: makes room, then appends region as active when it covers any bytes.
// *newly_locked_out (optional) gets the region's bytes that no active region held before.
// Returns 1 when marked, 0 when no rolling file overlaps it (logged "Unable to mark region.
// There is no available capture with the requested region (from %lu to %lu)"), -1 when the
// file could not be written.
int region_lock_mark(const std::string& directory, const region_lock& region,
                     uint64_t max_locked_bytes, uint64_t* newly_locked_out);

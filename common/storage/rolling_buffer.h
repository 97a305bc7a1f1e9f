// rolling_buffer.h -- the rolling buffer of a continuous capture: a directory of capture files
// named after their first and last packet times, the newest one open for writing. Opens, closes
// and renames the files, trims the oldest unlocked ones past the size budget (as a delete list
// for the server), and recovers files left open by an agent that died.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/capture/pcap_writer.h"
#include "common/storage/file_cells.h"

// File name extensions of the rolling files and of the preview file beside each of them.
inline constexpr const char* kRbufExtension = "rbuf";             // closed: start@end.rbuf
inline constexpr const char* kRbufOpenExtension = "rbuf_open";    // being written: start.rbuf_open
inline constexpr const char* kPreviewExtension = "pre";           // start@end.pre
inline constexpr const char* kPreviewOpenExtension = "pre_open";  // start.pre_open
// The capture options file the server writes into the rolling directory.
inline constexpr const char* kRbufOptionsFile = "ccap_server_options";

// Smallest budget: a smaller rolling buffer size is raised to this.
inline constexpr uint64_t kRbufMinimumBudget = 10485760;
// Maximum locked size used when the options file holds "MAX_SAVED_SIZE>>" with 0 (100 MB).
inline constexpr uint64_t kRbufDefaultLockedMb = 100;
// The trim stops once its delete list has grown past this many characters, so the list fits
// one framed message.
inline constexpr size_t kRbufDeleteListLimit = 3500;

// What the rolling buffer needs from the preview writer: one preview per rolling file, named
// like it ("<start>.pre_open" while open, "<start>@<end>.pre" when finished), opened, fed and
// finished together with it.
class rbuf_preview_hook {
 public:
  virtual ~rbuf_preview_hook() = default;
  // The directory of the preview files (the rolling directory, ending in '/').
  virtual void set_directory(const std::string& directory) = 0;
  // Creates "<start>.pre_open". Returns false when it could not be created; the rolling file is
  // then written without a preview.
  virtual bool open(trpc_time_pair start) = 0;
  // Counts one packet as the capture file stores it (header after any header-only cut).
  virtual void add_packet(const pcap_pkthdr& header, const u_char* bytes) = 0;
  // Finishes the open preview: renamed to "<start>@<end>.pre", or deleted when end is zero (no
  // packet). The writer is then ready for the next file.
  virtual void finish(trpc_time_pair end) = 0;
};

// The region-lock scan over the rolling files (oldest first): sets or clears each cell's locked
// flag, releasing locks while the locked bytes exceed maximum_locked_bytes, and returns the
// bytes of the unlocked files.
using rbuf_lock_scan = std::function<uint64_t(
    const std::string& directory, uint64_t maximum_locked_bytes, File_Info_List* files)>;

// The state of one rolling capture, owned by the capture run and used on its thread only.
struct rbuf_context {
  // Set by the owner before rbuf_prepare.
  pcap_t* capture_handle = nullptr;  // the open capture source; replaced after a reopen
  capture_write_buffer write_buffer;
  std::string directory;                 // rolling directory; rbuf_prepare makes it end in '/'
  uint64_t maximum_file_size = 0;        // bytes
  uint64_t budget = 0;                   // rolling buffer size in bytes; raised to the minimum
  rbuf_preview_hook* preview = nullptr;  // not owned; none: no previews

  // Set by rbuf_prepare.
  uint64_t maximum_locked_size = 0;  // bytes, from the capture options file

  // The files, oldest first. The tail is the cell of the file being written, or of the next
  // file to be written when none is open.
  File_Info_List files;
  uint64_t total = 0;  // bytes in unlocked files, the open file included
  std::unique_ptr<capture_file> current_file;
  uint64_t current_size = 0;     // bytes in the open file (the cell holds 32 bits)
  uint64_t current_packets = 0;  // records in the open file
  trpc_time_pair retry_after;    // after a failed open or write, no new file before this time

  // Names (full paths) handed to the server at the last trim; deleted here at the next close
  // when they still exist.
  std::vector<std::string> pending_deletions;

  // Periodic flush of the open file, so that an agent that dies loses at most about this
  // much of its write buffer: milliseconds (0: only when the buffer fills), and the monotonic
  // millisecond at which the next flush is due.
  uint64_t flush_interval_ms = 0;
  int64_t next_flush_ms = 0;

  // A failed write (or a file that could not be created) holds the buffer: the open file
  // keeps its unwritten records in memory, packets that arrive meanwhile are not stored (the
  // gap), and writing is tried again once a second (packet time, or the flush tick).
  bool write_failed = false;
  std::string failure_text;       // the system's error text of the failure
  uint64_t gap_packets = 0;       // packets not stored since the failure
  trpc_time_pair gap_first;       // their first and last time stamps
  trpc_time_pair gap_last;
  int64_t next_retry_ms = 0;      // monotonic; the flush tick's next retry

  // Outputs read and cleared by the capture loop.
  bool file_closed = false;  // send "IPC>>FILE_CLOSED"
  bool delete_flag = false;  // send "IPC>>DELETE_FILES" with delete_list
  std::string delete_list;   // full paths, each followed by a tab
  std::string failure_report;  // send "IPC>>WRITE_FAILED <text>" (set once per failure)
  std::string resumed_report;  // send "IPC>>WRITE_RESUMED <text>" (the gap, once writing works)
};

// ---- Names ----

// Full path of the cell's file in directory (a prefix ending in '/'): "<dir><s>.<us>@<s>.<us>.
// <ext>", or "<dir><s>.<us>.<ext>" for the open extensions.
std::string rbuf_path(const std::string& directory, const File_Info_Cell& cell,
                      const char* extension);

// Reads a file name (no directory) of that form for extension into cell's start and end (end
// zero for an open extension). Only the exact form rbuf_path writes is accepted: four (or two)
// canonical decimal numbers, microseconds below 1000000, nothing after the extension.
bool rbuf_parse_name(std::string_view name, const char* extension, File_Info_Cell* cell);

// The directory as a file name prefix: '/' appended when missing, "./" for an empty one.
std::string rbuf_directory_prefix(const std::string& directory);

// ---- Start of a capture ----

// Lists the closed rolling files of directory: regular files named "<start>@<end>.rbuf" (other
// names are not part of the buffer), each a cell with its times and size (saturated at 32
// bits), sorted by start time, oldest first (left in directory order when the sort cannot get
// memory, logged). Returns 1 with *out replaced, or -1 (with *out empty) when the directory
// cannot be walked or memory ran out.
int rbuf_list_existing(const std::string& directory, File_Info_List* out);

// Recovers the "<start>.rbuf_open" files of directory left by an agent that died: each file's
// whole records are kept (a partial last record is cut off), its preview is rebuilt through
// preview (when given), and it is renamed to its closed name with the time of its last record.
// A file holding no whole record is deleted; a file that is not a readable capture file is left
// as it is. The open previews ("<start>.pre_open") of the files are deleted. Run it before
// rbuf_list_existing. Returns the number of files recovered, or -1 when the directory cannot
// be walked.
int rbuf_recover_open_files(const std::string& directory, rbuf_preview_hook* preview);

// Maximum locked size in megabytes from the capture options file of directory: its first word
// and number; "MAX_SAVED_SIZE>>" with 0 (or no number) gives 100. 0 when the file is missing
// or unreadable.
uint64_t rbuf_read_maximum_locked_mb(const std::string& directory);

// Prepares ctx for capturing with the closed files already in its directory (existing, oldest
// first): logs the settings, reads the maximum locked size, raises the budget to the minimum,
// runs scan over the existing files (without a scan none is locked and all count) to set the
// locked flags and the total, and appends the cell of the first file. Returns 1, or 0 when
// memory ran out.
int rbuf_prepare(rbuf_context* ctx, File_Info_List existing, const rbuf_lock_scan& scan);

// Runs the lock scan again (a region mark) and takes its unlocked total as ctx->total.
void rbuf_rescan_locks(rbuf_context* ctx, const rbuf_lock_scan& scan);

// ---- Capturing ----

// Stores one packet: opens a rolling file when none is open; when the open file holds packets
// and its size before this packet is strictly greater than the maximum file size, closes it
// (rbuf_close_current, which trims) and opens the next; writes the record and hands the packet
// to the preview. So a file ends with the first packet written after it passed the maximum,
// and a file of exactly the maximum stays open. Returns the bytes added to the file (16 +
// stored captured length), or 0 when the packet was not stored: the file could not be created
// or a write failed. A failure is logged and reported once (failure_report); the open file
// keeps the records it has and holds its unwritten ones, and packets are counted into the gap
// until a retry (at most once a second of packet time) succeeds: the held file is then written
// out and closed, the packet goes into a new file, and the gap is logged and reported
// (resumed_report) with its times.
uint32_t rbuf_write_packet(rbuf_context* ctx, const pcap_pkthdr* header, const u_char* bytes);

// The flush tick, called on every turn of the capture loop with a monotonic clock in
// milliseconds: writes out the open file's buffer once flush_interval_ms has passed since the
// last flush (a failure is handled as a failed write), and while writing fails retries the
// held file once a second. Returns false when a flush or retry failed now.
bool rbuf_tick(rbuf_context* ctx, int64_t now_ms);

// Closes the open file, finishes its preview and gives it its closed name (a file holding no
// record is deleted instead); sets file_closed; deletes what remains of the last trim's names;
// then trims: the oldest unlocked files go to the delete list (with their previews) while the
// total minus the file stays above the budget. Locked files and the tail are never trimmed.
// Does nothing when no file is open. Returns false when buffered records could not be written
// (logged), true otherwise.
bool rbuf_close_current(rbuf_context* ctx);

// Writes out the open file's buffered records (the loop does this on every turn once the
// server link is gone). Returns true, also when no file is open; false when data could not be
// written (logged by the writer).
bool rbuf_flush_current(rbuf_context* ctx);

// True once after a file was closed (the loop then sends "IPC>>FILE_CLOSED").
bool rbuf_take_file_closed(rbuf_context* ctx);
// True once after a write failure, with its report text moved to *text.
bool rbuf_take_failure_report(rbuf_context* ctx, std::string* text);
// True once after writing works again, with the gap's report text moved to *text.
bool rbuf_take_resumed_report(rbuf_context* ctx, std::string* text);
// At the end of a capture (no server to send the list to): deletes the files of the last
// trim's delete list here, so the buffer keeps its budget. Returns how many were deleted.
size_t rbuf_delete_trimmed_now(rbuf_context* ctx);
// True once after a trim, with the delete list moved to *list (then emptied in ctx).
bool rbuf_take_delete_list(rbuf_context* ctx, std::string* list);

// preview_download.h -- previews of a capture sent to a client: "get_preview" (the matching
// previews, re-encoded with the host selection and time range of the request), "peek_preview"
// (only whether matching data exists) and ">>CCAP_SEND_PREVIEW" (the stored files whole).
// A running capture is first asked to finish its preview; the request waits with it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/messaging/download_request.h"
#include "common/messaging/port.h"
#include "common/messaging/transfer.h"
#include "common/previews/preview_reader.h"
#include "common/services/record_codec.h"

// ---- Commands (server main thread) ----

// "get_preview" (peek false) or "peek_preview" (peek true), after the acknowledgement went
// out: receives the download request headers and the request line, then answers from the
// stored capture, or asks the running agent of the request's task and console to finish its
// preview and parks the request with that capture. Returns true when the connection was
// handed off (parked: the capture's session now owns it and closes it after the answer),
// false when the caller should close it (answered, refused, or the request was malformed).
// A capture holds at most one parked request: while it does (or while its starting client is
// still attached) further requests get the refusal string and change nothing. A parked link
// that becomes readable (the client left or broke the exchange) is closed and its request
// dropped, while the capture goes on.
bool preview_download_command(trpc_port* port, bool peek);

// ">>CCAP_SEND_PREVIEW": receives the task/console pair list into "task_console.lst" of the
// capture path (the last pair names the capture), then serves the request without headers.
// Returns true when the connection was handed off (parked with the running agent), false
// when the caller should close it.
bool ccap_send_preview_command(trpc_port* port);

// The request without headers for the capture of task and console (names as stored): expects
// ">>SEND_PREVIEW_FILES", then parks the connection with the running agent, or sends the
// stored files whole followed by "PREVIEW_FILE>>DONE" (or "PREVIEW_FILE>>NONE"). Returns true
// when the connection was parked (handed off), false when the caller should close it.
bool preview_request_without_headers(trpc_port* port, const std::string& task,
                                     const std::string& console);

// The agent link handler's "IPC>>PREVIEW_READY" for the capture session at session_index:
// sends the preview on the request parked with it, then closes that link and clears the
// session's client link. Does nothing when no request is parked there. While the worker that
// parked the request is still asking the agent, the request is only marked ready: that worker
// sends the preview when it is back.
void preview_download_agent_ready(int session_index);
// True when a preview request is parked with the capture session at session_index and still
// waits for its agent's answer (its agent's next "IPC>>PREVIEW_READY" is for it).
bool preview_download_parked(int session_index);

// ---- The sending procedure and the re-encoder ----

enum class preview_kind { get, peek };

// Sends the previews of directory (which ends in '/') that meet the request's range: without
// a request the files whole ("get" only), with one each re-encoded through the selection and
// range ("get") or only tested for data ("peek"), then the closing string ("PREVIEW_FILE>>DONE"
// / "PREVIEW_FILE>>NONE", "HAVE_PREVIEW>>YES" / "HAVE_PREVIEW>>NO"). A preview that cannot be
// read is skipped (logged with its name and why; a "get" names it in a
// "PREVIEW_FILE_SKIPPED>><name>\t<why>" line before the closing string). Other failures are
// logged and end the file loop; the closing string still follows.
void preview_send_files(trpc_port* port, const std::string& directory,
                        const download_request* request, preview_kind kind);

// Where a re-encoded preview goes. begin is called once, before the first bytes: true when
// the sink is ready. write takes a block and returns how many bytes it accepted (all of them,
// or fewer when it failed).
class preview_byte_sink {
 public:
  virtual ~preview_byte_sink() = default;
  virtual bool begin() = 0;
  virtual size_t write(std::span<const uint8_t> bytes) = 0;
};

// Results of preview_stream_file and preview_has_data.
enum : int {
  PREVIEW_OK = 0,
  PREVIEW_READ_FAILED = -101,   // the file cannot be opened, or its tier-pair table found or read
  PREVIEW_SETUP_FAILED = -102,  // the sink could not start (its stream could not be opened)
  PREVIEW_WRITE_FAILED = -103,  // the sink took fewer bytes than offered, or the output too large
};

// One request's iteration over its preview files: the selection and range of the request,
// the output pair table (it lives for the whole request, so output indices continue across
// the request's files and each streamed table lists every pair that carried bytes so far),
// the tallies and the progress tracker. The reader and the file map are replaced per file.
class preview_iterator {
 public:
  // request may be null: every pair passes and the range is unbounded. The request must
  // outlive the iterator.
  explicit preview_iterator(const download_request* request);
  ~preview_iterator();
  preview_iterator(const preview_iterator&) = delete;
  preview_iterator& operator=(const preview_iterator&) = delete;

  // Buckets passed over when seeking, buckets read that gave no record, buckets read.
  uint32_t skipped() const { return skipped_; }
  uint32_t empty() const { return empty_; }
  uint32_t total() const { return total_; }
  // Why the last file could not be read (after PREVIEW_READ_FAILED), else "".
  const std::string& error() const { return error_; }
  // The tracker the data streams report: begin and end of the range, latest bucket start.
  trpc_progress* progress() const { return progress_.get(); }

  // See preview_stream_file and preview_has_data.
  int stream_file(const std::string& path, preview_byte_sink& sink);
  int has_data(const std::string& path, bool wholly_inside, bool* has_data);

 private:
  struct output_pair {
    uint32_t lower = 0;
    uint32_t higher = 0;
    uint64_t total = 0;         // bytes carried in the request
    uint32_t output_index = 0;  // valid once indexed
    bool indexed = false;       // has carried a record (even one of 0 bytes)
    uint64_t bucket = 0;        // serial of the last bucket it gave a record in (0: none)
    uint32_t record = 0;        // its record's position in records_ in that bucket
  };

  // Steps 1-3 of both operations: opens the file, builds the file map, seeks to the start
  // time. PREVIEW_OK or PREVIEW_READ_FAILED.
  int open_file(const std::string& path);
  // Finds or adds the output pair (lower, higher): true with its position in pairs_, false
  // when the table is full.
  bool output_pair_for(uint32_t lower, uint32_t higher, uint32_t* position);
  // Reads the next bucket in range into records_: true with its start time, false when the
  // bucket loop ends (stop time passed, end-of-buckets marker, or damage, logged).
  bool next_bucket(double* bucket_start);

  const ip_filter* selection_ = nullptr;
  std::string error_;
  double start_time_ = 0;
  double stop_time_ = 0;
  uint32_t skipped_ = 0;
  uint32_t empty_ = 0;
  uint32_t total_ = 0;
  std::unique_ptr<trpc_progress, void (*)(trpc_progress*)> progress_;

  std::vector<output_pair> pairs_;                      // in insertion order
  std::unordered_map<uint64_t, uint32_t> pair_lookup_;  // (lower, higher) -> position
  uint32_t next_output_index_ = 0;
  uint64_t bucket_serial_ = 0;  // numbers every bucket read in the request

  std::unique_ptr<preview_reader> reader_;
  std::unordered_map<uint32_t, uint32_t> file_map_;  // file index -> position in pairs_
  double current_time_ = 0;     // start of the next bucket to read
  bool buckets_ended_ = false;  // the seek ran into the marker or damage
  std::vector<preview_record> records_;  // one bucket's output records (output index, bytes)
};

// Re-encodes the preview file at path into sink: only the selected tier pairs, renumbered in
// the order in which they first carry bytes in the request, and only the buckets in the
// range (from the first one that carries a selected pair); the output is a version-2 preview
// with its tier-pair table and trailer. Returns PREVIEW_OK, also when the file yields no bytes
// (no selected pair, or no selected traffic in the range: the sink is then never called), or
// PREVIEW_READ_FAILED before any output, PREVIEW_SETUP_FAILED or PREVIEW_WRITE_FAILED (each
// logged). Damage in the buckets ends the file's buckets early; the output stays well formed.
int preview_stream_file(const std::string& path, preview_iterator& iterator,
                        preview_byte_sink& sink);

// Whether the preview file at path holds selected traffic in the range: yes at once when a
// selected pair exists and the file lies wholly inside the range, else at the first bucket in
// range that carries a selected pair. Returns PREVIEW_OK with *has_data set, or
// PREVIEW_READ_FAILED (logged; *has_data false).
int preview_has_data(const std::string& path, preview_iterator& iterator, bool wholly_inside,
                     bool* has_data);

// transfer.h -- chunked, acknowledged transfer of files and byte streams over a port: a
// 4-byte total size, then size-prefixed chunks each acknowledged with the stored count, then
// a zero size. Field width and chunk capacity follow the peer version.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/messaging/port.h"

inline constexpr uint32_t kTrpcStreamTotal = 0xFFFFFFFFu;  // total size of streamed data
inline constexpr int32_t kTrpcNoRateLimit = 0x7FFFFFFF;
inline constexpr uint32_t kTrpcLargeChunk = 65536;  // field width 4 (peer version >= 9)
inline constexpr uint32_t kTrpcSmallChunk = 4096;   // field width 2
// Bytes a sender keeps in flight before it waits for an acknowledgement: enough to fill a
// 100 Mbit/s link with a 100 ms round trip. Each acknowledgement is still checked, in order.
inline constexpr uint64_t kTrpcSendWindow = 4u << 20;

enum trpc_sender_error : int {
  TRPC_SEND_SIZE_FAILED = -1,
  TRPC_SEND_DATA_FAILED = -2,
  TRPC_SEND_NO_ACK = -3,
  TRPC_SEND_ABORTED = -4,
  TRPC_SEND_BAD_ACK = -5,
  TRPC_SEND_AFTER_FINISH = -10,
  TRPC_SEND_AFTER_FAILURE = -11,
  TRPC_SEND_TOTAL_FAILED = -20,
  // The file could not be read to its announced length (read error, or it shrank while
  // being sent); no end marker goes out, so the receiver never takes the data as complete.
  TRPC_SEND_READ_FAILED = -30,
  TRPC_SEND_END_FAILED = -40,
};

struct trpc_progress {
  double start = 0;
  double current = 0;
  double range = 0;  // end - start, never negative
};

// Returns a new progress object (free with trpc_progress_destroy); never fails.
trpc_progress* trpc_progress_create(double start, double end);
void trpc_progress_destroy(trpc_progress* progress);
void trpc_progress_set(trpc_progress* progress, double current);
// (current - start) * 100 / range, truncated and clamped to 0..100; a range of 0 (or a null
// progress) gives 0.
int trpc_progress_percent(const trpc_progress* progress);

// Field width (4 for peer version >= 9, else 2) and chunk capacity (65536 or 4096).
int trpc_transfer_field_width(const trpc_port* port);
uint32_t trpc_transfer_chunk_capacity(const trpc_port* port);

struct trpc_sender {
  trpc_port* port = nullptr;
  std::string name;
  std::vector<uint8_t> chunk;  // chunk_capacity bytes, reused for every chunk
  uint32_t chunk_capacity = 0;
  int field_width = 0;
  bool aborted = false;
  int error = 0;  // the first failure, a trpc_sender_error
  bool complete = false;
  trpc_progress* progress = nullptr;  // not owned; null: no progress fields
  std::deque<uint32_t> in_flight;     // sizes of the chunks sent and not yet acknowledged
  uint64_t in_flight_bytes = 0;
  uint64_t window = kTrpcSendWindow;
};

struct trpc_stream_sender {
  std::unique_ptr<trpc_sender> sender;  // always owned by the stream
  uint32_t buffered = 0;
  bool total_sent = false;
  bool finished = false;
};

// Sends a whole file: 1 when the file and the end marker went out, else 0. A file that
// cannot be opened (or is not a regular file) is announced as empty (four zero bytes) and
// gives 0. Files of 0xFFFFFFFF bytes or more are announced with the streamed total.
int trpc_file_send(trpc_port* port, const char* path);

// Returns a stream sender (free with trpc_stream_close), or null for a null port.
trpc_stream_sender* trpc_stream_open(trpc_port* port, const char* label, trpc_progress* progress);
// Returns count, or a negative sender error; a count of 0 finishes the stream (0 or an
// error). Counts above INT32_MAX (or a null buffer with a count) give TRPC_SEND_DATA_FAILED
// without touching the stream.
int trpc_stream_write(trpc_stream_sender* stream, const void* bytes, uint32_t count);
// Sends the buffered bytes now as a chunk of their own (after the total, when it has not gone
// out yet), for a stream whose receiver should not wait for a full chunk: 0, or a sender
// error code. Nothing buffered sends nothing.
int trpc_stream_flush(trpc_stream_sender* stream);
// Sends what is still due (total size, last partial chunk, end marker): 0, or a sender error
// code (TRPC_SEND_AFTER_FAILURE when the sender had already failed). Finishing twice gives 0.
int trpc_stream_finish(trpc_stream_sender* stream);
// Finishes unless the sender failed, then frees the stream. Null is ignored.
void trpc_stream_close(trpc_stream_sender* stream);

// Callback(status text, total size, flag, state) -> 1 to cancel. States: 1 start (flag 0),
// 2 data and rate pauses (flag 1), 4 end or failure (flag 0); only state 2 can cancel.
using trpc_receive_callback = int (*)(const char* status, uint32_t total, int flag, int state,
                                      void* argument);

// Receives a transfer into target_path: the announced total (0 for an empty transfer),
// -1 read failure or protocol error (chunk larger than the capacity for the field width,
// a data count that does not match an announced total), -2 target cannot be opened or
// written, -3 cancelled by the callback. Every failure after the total was read deletes the
// target (when it is a regular file, still the one opened). max_rate_bps of 0, kTrpcNoRateLimit or
// below 0 means no limit.
int64_t trpc_receive_file(trpc_port* port, const char* target_path, int32_t max_rate_bps,
                          trpc_receive_callback callback, void* argument);

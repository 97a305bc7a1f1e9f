// stream_receive.h -- the receiving side of a chunked transfer: a file sent whole (announced
// total) or a stream of unknown length, with or without the sender's progress fields after
// each chunk. Every chunk goes to a sink of the caller's choice (a file, memory, standard
// output) and is acknowledged only once the sink stored it; the console's downloads use it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/messaging/port.h"

// How the sender frames its chunks: plain (size, data) or with progress (size, data, a zero
// field and the sender's percentage). The exchange that announces the transfer decides it.
enum class trpc_stream_mode { plain, progress };

// Where the transfer stands after a chunk.
struct trpc_receive_status {
  uint32_t total = 0;     // announced total; kTrpcStreamTotal for streamed data
  uint64_t received = 0;  // bytes stored so far
  int percent = -1;       // the sender's percentage after the last chunk; -1 in plain mode
};

// Stores one chunk: true when all of it was stored. False aborts the transfer (the sender is
// told with the abort acknowledgement).
using trpc_chunk_sink = std::function<bool(std::span<const uint8_t> bytes)>;
// Called after each stored chunk, before its acknowledgement: true to go on, false to cancel.
using trpc_receive_observer = std::function<bool(const trpc_receive_status& status)>;

enum trpc_stream_receive_code : int {
  TRPC_STREAM_OK = 0,
  TRPC_STREAM_READ_FAILED = -1,  // the connection closed, timed out or failed mid-transfer
  TRPC_STREAM_PROTOCOL = -2,     // a chunk above the capacity, a non-zero progress filler, a
                                 // percentage above 100, or more/fewer bytes than announced
  TRPC_STREAM_SINK_FAILED = -3,  // the sink refused a chunk (abort sent)
  TRPC_STREAM_CANCELLED = -4,    // the observer cancelled (abort sent)
  TRPC_STREAM_TOO_LARGE = -5,    // more than max_bytes arrived (abort sent)
  TRPC_STREAM_ACK_FAILED = -6,   // an acknowledgement could not be sent
};

struct trpc_stream_receive_options {
  trpc_stream_mode mode = trpc_stream_mode::plain;
  uint64_t max_bytes = UINT64_MAX;  // larger transfers are aborted
  trpc_receive_observer observer;   // may be empty
};

struct trpc_stream_receive_result {
  int code = TRPC_STREAM_OK;  // a trpc_stream_receive_code
  uint32_t total = 0;         // the announced total (0 for an empty transfer or none arrived)
  uint64_t received = 0;      // bytes handed to the sink and acknowledged or aborted
  int percent = -1;           // the sender's last percentage, -1 when none came
  std::string error;          // readable reason when code is not TRPC_STREAM_OK
  bool ok() const { return code == TRPC_STREAM_OK; }
};

// Receives one transfer on port (field width from the port's peer version) into sink: the
// 4-byte total (0 ends an empty transfer at once), then chunks up to the zero size. On a
// sink refusal, a cancel or a transfer above max_bytes the sender gets the abort
// acknowledgement. After any failure the connection is out of step and should be closed.
trpc_stream_receive_result trpc_stream_receive(trpc_port* port, const trpc_chunk_sink& sink,
                                               const trpc_stream_receive_options& options = {});

// Readable name of a trpc_stream_receive_code.
const char* trpc_stream_receive_code_text(int code);

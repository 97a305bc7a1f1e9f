// stream_receive.cc -- receiver of chunked transfers in plain or progress framing, handing
// each chunk to the caller's sink and pacing the sender with one acknowledgement per chunk.
#include "common/messaging/stream_receive.h"

#include <new>
#include <vector>

#include "common/messaging/transfer.h"
#include "common/services/text.h"

namespace {

// Holds the state of one transfer: the port, references to the caller's sink and options, the
// field width and chunk capacity taken from the port, a reusable chunk buffer and the result that
// grows as chunks arrive.
class stream_receiver {
 public:
  stream_receiver(trpc_port* port, const trpc_chunk_sink& sink,
                  const trpc_stream_receive_options& options)
      : port_(port),
        sink_(sink),
        options_(options),
        width_(trpc_transfer_field_width(port)),
        capacity_(trpc_transfer_chunk_capacity(port)) {}

  trpc_stream_receive_result run() {
    uint8_t field[4];
    if (trpc_recv_exact(port_, field, 4, 0) != 4)
      return fail(TRPC_STREAM_READ_FAILED, "the total size did not arrive");
    // The total is always a 4-byte field, whatever the port's field width; chunk sizes and
    // acknowledgements use width_.
    result_.total = static_cast<uint32_t>(trpc_get_le(field, 4));
    // Nothing is acknowledged and no end marker is read, so a zero total returns code
    // TRPC_STREAM_OK with received 0.
    if (result_.total == 0) return result_;  // an empty transfer has neither chunks nor end marker
    for (;;) {
      if (!receive_field(field)) return fail(TRPC_STREAM_READ_FAILED, "a chunk size did not arrive");
      const auto n = static_cast<uint32_t>(trpc_get_le(field, width_));
      if (n == 0) return finish();
      if (n > capacity_)
        return abort(TRPC_STREAM_PROTOCOL,
                     trpc_format("chunk of %u bytes exceeds the limit of %u", n, capacity_));
      // For example, with a total of 100 and 90 received, a 20-byte chunk is refused here before
      // its data is read.
      if (announced() && result_.received + n > result_.total)
        return abort(TRPC_STREAM_PROTOCOL,
                     trpc_format("more bytes than the announced %u", result_.total));
      // This is checked before the data is read and stored, so the sink never sees bytes beyond
      // max_bytes.
      if (result_.received + n > options_.max_bytes)
        return abort(TRPC_STREAM_TOO_LARGE,
                     trpc_format("more than %llu bytes",
                                 static_cast<unsigned long long>(options_.max_bytes)));
      // The buffer only grows and is reused, so its size is the largest chunk seen, at most
      // capacity_.
      if (buffer_.size() < n) {
        try {
          buffer_.resize(n);
        } catch (const std::bad_alloc&) {
          return abort(TRPC_STREAM_SINK_FAILED, "out of memory");
        }
      }
      if (trpc_recv_exact(port_, buffer_.data(), n, 0) != n)
        return fail(TRPC_STREAM_READ_FAILED, "chunk data did not arrive");
      // In progress mode the two fields follow the data and are checked before the chunk reaches
      // the sink, so a malformed chunk is never stored.
      if (options_.mode == trpc_stream_mode::progress) {
        uint8_t filler[4], percent[4];
        if (!receive_field(filler) || !receive_field(percent))
          return fail(TRPC_STREAM_READ_FAILED, "the progress fields did not arrive");
        const uint64_t zero = trpc_get_le(filler, width_);
        const uint64_t value = trpc_get_le(percent, width_);
        if (zero != 0 || value > 100)
          return abort(TRPC_STREAM_PROTOCOL, "malformed progress fields after a chunk");
        result_.percent = static_cast<int>(value);
      }
      // received is raised only after the sink accepted the chunk, so it counts stored bytes only.
      if (!sink_(std::span<const uint8_t>(buffer_.data(), n)))
        return abort(TRPC_STREAM_SINK_FAILED, "the received data could not be stored");
      result_.received += n;
      // The observer sees the status including this chunk, and runs before the acknowledgement, so
      // a cancel reaches the sender as the abort acknowledgement instead.
      if (options_.observer &&
          !options_.observer({result_.total, result_.received, result_.percent}))
        return abort(TRPC_STREAM_CANCELLED, "cancelled");
      // The acknowledgement echoes the chunk size, which the sender compares with what it sent.
      trpc_put_le(field, n, width_);
      if (trpc_send_all(port_, field, width_, 0) != width_)
        return fail(TRPC_STREAM_ACK_FAILED, "an acknowledgement could not be sent");
    }
  }

 private:
  // The streamed total has no length to check, so finish and the overrun check skip it.
  bool announced() const { return result_.total != kTrpcStreamTotal; }

  bool receive_field(uint8_t* field) { return trpc_recv_exact(port_, field, width_, 0) == width_; }

  // The end marker: an announced total (modulo 2^32, as senders wrap larger files) must
  // have arrived in full.
  trpc_stream_receive_result finish() {
    // Example: a total of 100 is met by 100 received bytes.
    if (announced() && static_cast<uint32_t>(result_.received) != result_.total)
      return fail(TRPC_STREAM_PROTOCOL,
                  trpc_format("the transfer ended after %llu of the announced %u bytes",
                              static_cast<unsigned long long>(result_.received), result_.total));
    return result_;
  }

  // Sends nothing to the sender; used where the connection itself failed or is out of step.
  trpc_stream_receive_result fail(int code, std::string error) {
    result_.code = code;
    result_.error = std::move(error);
    return result_;
  }

  // Tells the sender to stop (all-ones acknowledgement), then fails.
  trpc_stream_receive_result abort(int code, std::string error) {
    const uint8_t all_ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The send result is ignored, as the transfer fails either way.
    trpc_send_all(port_, all_ones, width_, 0);
    return fail(code, std::move(error));
  }

  trpc_port* port_;
  const trpc_chunk_sink& sink_;
  const trpc_stream_receive_options& options_;
  int width_;
  uint32_t capacity_;
  std::vector<uint8_t> buffer_;
  trpc_stream_receive_result result_;
};

}  // namespace

trpc_stream_receive_result trpc_stream_receive(trpc_port* port, const trpc_chunk_sink& sink,
                                               const trpc_stream_receive_options& options) {
  // An empty std::function counts as no sink.
  if (port == nullptr || !sink) {
    trpc_stream_receive_result result;
    result.code = TRPC_STREAM_READ_FAILED;
    result.error = "no connection or no sink";
    return result;
  }
  // The receiver holds references to sink and options only while run executes within this call.
  return stream_receiver(port, sink, options).run();
}

const char* trpc_stream_receive_code_text(int code) {
  switch (code) {
    case TRPC_STREAM_OK:
      return "complete";
    case TRPC_STREAM_READ_FAILED:
      return "connection lost";
    case TRPC_STREAM_PROTOCOL:
      return "protocol error";
    case TRPC_STREAM_SINK_FAILED:
      return "data could not be stored";
    case TRPC_STREAM_CANCELLED:
      return "cancelled";
    case TRPC_STREAM_TOO_LARGE:
      return "too large";
    case TRPC_STREAM_ACK_FAILED:
      return "acknowledgement failed";
    // Codes outside the enumeration get a generic text, never null.
    default:
      return "unknown failure";
  }
}

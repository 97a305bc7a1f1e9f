// transfer.cc -- the chunked, acknowledged file and stream transfer: senders (whole files and
// buffered streams, with optional progress fields) and the receiver that stores a transfer in
// a file, paces it to a maximum bit rate and removes what it stored when anything fails.
#include "common/messaging/transfer.h"
#include "common/services/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <new>
#include <span>
#include <utility>

#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"

namespace {

constexpr size_t kStatusSize = 128;
constexpr double kPauseStep = 0.1;  // seconds per rate-limit sleep

// Reads until want bytes are in or the file ends: the byte count (less than want only at the
// end of the file), or -1 on a read error.
[[nodiscard]] long read_full(int fd, uint8_t* buffer, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buffer + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<long>(got);
}


// Field width for a peer version: 4 from version 9 on, else 2 (the agent link is 0).
int width_for(const trpc_port* port) { return port != nullptr && port->peer_version >= 9 ? 4 : 2; }

uint32_t capacity_for_width(int width) { return width == 4 ? kTrpcLargeChunk : kTrpcSmallChunk; }

// Records the first failure of the sender and returns code.
int record(trpc_sender* sender, int code) {
  if (sender->error == 0) sender->error = code;
  return code;
}

std::unique_ptr<trpc_sender> make_sender(trpc_port* port, const char* name,
                                         trpc_progress* progress) {
  auto sender = std::make_unique<trpc_sender>();
  sender->port = port;
  sender->name = name != nullptr ? name : "";
  sender->field_width = width_for(port);
  sender->chunk_capacity = capacity_for_width(sender->field_width);
  sender->chunk.resize(sender->chunk_capacity);
  sender->progress = progress;
  return sender;
}

// Sends the 4-byte total size: 0, or TRPC_SEND_TOTAL_FAILED (recorded).
int send_total(trpc_sender* sender, uint32_t total) {
  uint8_t field[4];
  trpc_put_le(field, total, 4);
  long sent = trpc_send_all(sender->port, field, 4, 0);
  if (sent != 4) {
    trpc_log_verbose(
        "trpc_file_send: error writing total size for file send of (%s) (retval = %ld)",
        sender->name.c_str(), sent);
    return record(sender, TRPC_SEND_TOTAL_FAILED);
  }
  return 0;
}

// Sends the size field, the first n bytes of the chunk buffer and, in progress mode, the zero
// field and the percentage: 0, or TRPC_SEND_SIZE_FAILED / TRPC_SEND_DATA_FAILED (recorded).
// The chunk buffer is free for the next chunk as soon as this returns.
int send_chunk_data(trpc_sender* sender, uint32_t n) {
  const int w = sender->field_width;
  const bool progress = sender->progress != nullptr;
  uint8_t size_field[4];
  trpc_put_le(size_field, n, w);
  // MSG_MORE lets the kernel put the size field and the data into the same segments.
  if (trpc_send_all(sender->port, size_field, w, MSG_MORE) != w) {
    trpc_log_verbose("trpc_file_send: error writing data size for file send of (%s)",
                     sender->name.c_str());
    return record(sender, TRPC_SEND_SIZE_FAILED);
  }
  if (trpc_send_all(sender->port, sender->chunk.data(), n, progress ? MSG_MORE : 0) != n) {
    trpc_log_verbose("trpc_sender: unable to send buffer");
    return record(sender, TRPC_SEND_DATA_FAILED);
  }
  if (progress) {
    uint8_t fields[8] = {};
    trpc_put_le(fields + w, static_cast<uint64_t>(trpc_progress_percent(sender->progress)), w);
    if (trpc_send_all(sender->port, fields, 2 * w, 0) != 2 * w) {
      trpc_log_verbose("trpc_sender: unable to send buffer");
      return record(sender, TRPC_SEND_DATA_FAILED);
    }
  }
  return 0;
}

// Receives and checks the acknowledgement of the oldest chunk in flight: 0, or
// TRPC_SEND_NO_ACK, TRPC_SEND_ABORTED (sets aborted) or TRPC_SEND_BAD_ACK (recorded).
int receive_ack(trpc_sender* sender) {
  const int w = sender->field_width;
  const uint32_t n = sender->in_flight.front();
  sender->in_flight.pop_front();
  sender->in_flight_bytes -= n;
  uint8_t ack[4];
  if (trpc_recv_exact(sender->port, ack, w, 0) != w) {
    trpc_log_verbose("trpc_sender: no acknowledgement received for (%s)", sender->name.c_str());
    return record(sender, TRPC_SEND_NO_ACK);
  }
  if (std::all_of(ack, ack + w, [](uint8_t b) { return b == 0xFF; })) {
    sender->aborted = true;
    trpc_log_verbose("receiver has aborted receive, did not receive ack...");
    return record(sender, TRPC_SEND_ABORTED);
  }
  uint32_t count = static_cast<uint32_t>(trpc_get_le(ack, w));
  if (count != n) {
    trpc_log_verbose("got ack with unexpected number of received bytes: %d",
                     static_cast<int>(count));
    return record(sender, TRPC_SEND_BAD_ACK);
  }
  return 0;
}

// True when acknowledgement bytes have already arrived (reading them cannot wait long).
bool ack_waiting(trpc_port* port) {
  if (!port->read_ahead.empty()) return true;
  if (port->ssl && port->encryption_level >= 1 && port->ssl->pending() > 0) return true;
  pollfd p{port->socket, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// After a failed acknowledgement, chunks still in flight cannot be taken back: the receiver
// would read them as new messages, so the connection is ended (its owner closes it).
int end_out_of_step(trpc_sender* sender, int code) {
  if (!sender->in_flight.empty()) {
    trpc_log_verbose("trpc_sender: %zu chunks of (%s) were in flight after a failed acknowledgement; ending the connection",
                     sender->in_flight.size(), sender->name.c_str());
    ::shutdown(sender->port->socket, SHUT_RDWR);
    sender->in_flight.clear();
    sender->in_flight_bytes = 0;
  }
  return code;
}

// Reads acknowledgements while the window has no room for another chunk (or all of them
// when drain is set), and those that have already arrived: 0 or the recorded error.
int collect_acks(trpc_sender* sender, bool drain) {
  while (!sender->in_flight.empty()) {
    bool full = sender->in_flight_bytes + sender->chunk_capacity > sender->window;
    if (!drain && !full && !ack_waiting(sender->port)) break;
    if (int r = receive_ack(sender); r != 0) return end_out_of_step(sender, r);
  }
  return 0;
}

// One whole chunk of the first n bytes of the chunk buffer, acknowledged within the window:
// 0 or the recorded error.
int send_chunk(trpc_sender* sender, uint32_t n) {
  if (int result = send_chunk_data(sender, n); result != 0) return result;
  sender->in_flight.push_back(n);
  sender->in_flight_bytes += n;
  return collect_acks(sender, false);
}

// Waits for every acknowledgement still due, then sends the zero chunk size that ends the
// transfer: 0, or the recorded error (TRPC_SEND_END_FAILED when the marker cannot go out).
int send_end(trpc_sender* sender) {
  if (int r = collect_acks(sender, true); r != 0) return r;
  const uint8_t zero[4] = {};
  if (trpc_send_all(sender->port, zero, sender->field_width, 0) != sender->field_width) {
    trpc_log_verbose("trpc_sender: unable to send end of transfer for (%s)", sender->name.c_str());
    return record(sender, TRPC_SEND_END_FAILED);
  }
  sender->complete = true;
  return 0;
}

// Sends the chunks of an open file after its total went out. known_length is the number of
// bytes announced, or -1 for the streamed total (then the file is read to its end).
// Returns true when the end marker went out.
bool send_file_chunks(trpc_sender* sender, int fd, int64_t known_length) {
  const uint32_t capacity = sender->chunk_capacity;
  uint64_t remaining = known_length >= 0 ? static_cast<uint64_t>(known_length) : UINT64_MAX;
  auto next_want = [&] { return static_cast<size_t>(std::min<uint64_t>(capacity, remaining)); };
  auto read_failed = [&](long got, size_t want) {
    if (got < 0) {
      trpc_log_verbose("trpc_file_send: error reading file (%s): %s", sender->name.c_str(),
                       trpc_system_error_text(errno));
      return true;
    }
    if (known_length >= 0 && static_cast<size_t>(got) < want) {
      trpc_log_verbose("trpc_file_send: file (%s) ended %llu bytes before its announced size",
                       sender->name.c_str(), static_cast<unsigned long long>(remaining - got));
      return true;
    }
    return false;
  };

  size_t want = next_want();
  long got = want > 0 ? read_full(fd, sender->chunk.data(), want) : 0;
  if (read_failed(got, want)) {
    record(sender, TRPC_SEND_READ_FAILED);
    return false;
  }
  while (got > 0) {
    const auto n = static_cast<uint32_t>(got);
    if (send_chunk(sender, n) != 0) return false;
    remaining -= n;
    want = next_want();
    long next = want > 0 ? read_full(fd, sender->chunk.data(), want) : 0;
    if (read_failed(next, want)) {
      // Chunks already out stay acknowledged in order; the missing end marker tells the
      // receiver the data is incomplete.
      if (collect_acks(sender, true) == 0) record(sender, TRPC_SEND_READ_FAILED);
      return false;
    }
    got = next;
  }
  return send_end(sender) == 0;
}

// Sends the announced empty total for a file that cannot be sent; always returns 0.
int announce_missing(trpc_port* port, const char* path) {
  trpc_log_verbose("trpc_file_send: unable to open file (%s) for send.", path);
  const uint8_t zero[4] = {};
  long sent = trpc_send_all(port, zero, 4, 0);
  if (sent != 4)
    trpc_log_verbose(
        "trpc_file_send: error writing total size for file send of (%s) (retval = %ld)", path,
        sent);
  return 0;
}

// Receiver's rate: bits per second over elapsed seconds, truncated; 0 when no time passed.
uint64_t bit_rate(uint64_t bytes, double elapsed) {
  if (!(elapsed > 0)) return 0;
  double rate = static_cast<double>(bytes) * 8.0 / elapsed;
  return rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

// Seconds to hold back the acknowledgement so that bytes over elapsed stay within max_bps:
// 0 when within the limit or without one, else at least one pause step.
double rate_delay(uint64_t bytes, double elapsed, int32_t max_bps) {
  if (max_bps <= 0 || max_bps == kTrpcNoRateLimit || !(elapsed > 0)) return 0;
  if (bit_rate(bytes, elapsed) <= static_cast<uint64_t>(max_bps)) return 0;
  double delay = static_cast<double>(bytes) * 8.0 / max_bps - elapsed;
  return std::max(delay, kPauseStep);
}

// The receiving side of one transfer: the target file, the callback and the pacing clock.
class File_Receiver {
 public:
  File_Receiver(trpc_port* port, const char* target, int32_t max_rate_bps,
                trpc_receive_callback callback, void* argument)
      : port_(port),
        target_(target),
        max_rate_(max_rate_bps),
        callback_(callback),
        argument_(argument),
        width_(width_for(port)),
        capacity_(capacity_for_width(width_)) {}

  int64_t run() {
    if (!open_target()) {
      trpc_log_verbose("trpc_receive_file: unable to open target capture file (%s) for receive.",
                       target_);
      return -2;
    }
    uint8_t field[4];
    if (trpc_recv_exact(port_, field, 4, 0) != 4) {
      trpc_log_verbose("trpc_receive_file: Problem reading total size");
      return -1;  // the empty target stays, as nothing of the transfer arrived
    }
    total_ = static_cast<uint32_t>(trpc_get_le(field, 4));
    if (total_ == 0) return file_.reset() == 0 ? 0 : fail(-2, "unable to close target capture file");
    start_ticks_ = trpc_ticks();

    if (no_limit())
      trpc_snprintf(status_, sizeof status_, "Receiving capture file of size %.1f Kbytes...",
                    total_ / 1000.0);
    else
      trpc_snprintf(
          status_, sizeof status_,
          "Receiving capture file of size %.1f Kbytes at maximum rate of %.1f Kbits/sec...",
          total_ / 1000.0, max_rate_ / 1000.0);
    notify(0, 1);

    int64_t result = receive_chunks();
    if (result < 0) return result;
    notify(0, 4);
    return total_;
  }

 private:
  // Opens (creating or truncating) the target and notes its identity: true, or false with
  // nothing open. A FIFO without a reader fails instead of blocking.
  bool open_target() {
    file_ = unique_fd(::open(target_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    struct stat info {};
    if (!file_.valid() || ::fstat(file_.get(), &info) != 0) {
      file_.reset();
      return false;
    }
    int flags = ::fcntl(file_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK);
    regular_ = S_ISREG(info.st_mode);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return true;
  }

  // Deletes the target when it is still the regular file this transfer created or truncated
  // (never a device or a file put in its place meanwhile).
  void remove_target() const {
    struct stat info {};
    if (regular_ && ::lstat(target_, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_dev == device_ && info.st_ino == inode_)
      ::unlink(target_);
  }

  bool no_limit() const { return max_rate_ <= 0 || max_rate_ == kTrpcNoRateLimit; }
  double elapsed() const { return trpc_ticks_diff_seconds(start_ticks_, trpc_ticks()); }

  int notify(int flag, int state) {
    return callback_ != nullptr ? callback_(status_, total_, flag, state, argument_) : 0;
  }

  // Updates the status text with the current rate and asks the callback: true to go on.
  bool report_rate() {
    trpc_snprintf(status_, sizeof status_, "Receiving capture file at %.1f Kbits/sec...",
                  static_cast<double>(bit_rate(received_, elapsed())) / 1000.0);
    return notify(1, 2) != 1;
  }

  // Failure after the total size was read: logs what, tells the callback, removes the
  // target and returns code.
  int64_t fail(int64_t code, const char* what) {
    if (what != nullptr) trpc_log_verbose("trpc_receive_file: %s (%s)", what, target_);
    notify(0, 4);
    file_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    remove_target();
    return code;
  }

  // Steps through chunks until the zero size: 0, or the (already handled) failure code.
  int64_t receive_chunks() {
    uint8_t field[4];
    for (;;) {
      if (trpc_recv_exact(port_, field, width_, 0) != width_) {
        trpc_log_verbose("trpc_receive_file: Problem reading chunk data size");
        return fail(-1, nullptr);
      }
      const auto n = static_cast<uint32_t>(trpc_get_le(field, width_));
      if (n == 0) return finish();
      if (n > capacity_) {
        trpc_log_verbose("trpc_receive_file: chunk size %u exceeds the limit of %u bytes", n,
                         capacity_);
        return fail(-1, nullptr);
      }
      if (buffer_.size() < n) {
        try {
          buffer_.resize(n);
        } catch (const std::bad_alloc&) {
          trpc_log_verbose("trpc_receive_file: Out of memory");
          return fail(-1, nullptr);
        }
      }
      if (trpc_recv_exact(port_, buffer_.data(), n, 0) != n)
        return fail(-1, "Problem reading chunk data");
      received_ += n;
      if (!report_rate()) return fail(-3, "receive cancelled");
      if (!trpc_write_full(file_.get(), std::span(buffer_.data(), n))) {
        trpc_log_verbose("trpc_receive_file: unable to write target capture file (%s): %s", target_,
                         trpc_system_error_text(errno));
        const uint8_t abort_ack[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        trpc_send_all(port_, abort_ack, width_, 0);
        return fail(-2, nullptr);
      }
      for (double delay = rate_delay(received_, elapsed(), max_rate_); delay > 1e-9;
           delay -= kPauseStep) {
        trpc_sleep_seconds(kPauseStep);
        if (!report_rate()) return fail(-3, "receive cancelled");
      }
      trpc_put_le(field, n, width_);
      if (trpc_send_all(port_, field, width_, 0) != width_)
        return fail(-1, "Problem sending chunk acknowledgement");
    }
  }

  // The end marker arrived: checks the count against an announced total and closes the
  // target. 0, or the handled failure code.
  int64_t finish() {
    // A total announces the size modulo 2^32 (older senders wrap larger files).
    if (total_ != kTrpcStreamTotal && static_cast<uint32_t>(received_) != total_) {
      trpc_log_verbose("trpc_receive_file: received %llu bytes of the announced %u",
                       static_cast<unsigned long long>(received_), total_);
      return fail(-1, nullptr);
    }
    if (file_.reset() != 0) {
      trpc_log_verbose("trpc_receive_file: unable to write target capture file (%s): %s", target_,
                       trpc_system_error_text(errno));
      return fail(-2, nullptr);
    }
    return 0;
  }

  trpc_port* port_;
  const char* target_;
  int32_t max_rate_;
  trpc_receive_callback callback_;
  void* argument_;
  int width_;
  uint32_t capacity_;
  unique_fd file_;
  bool regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<uint8_t> buffer_;
  uint32_t total_ = 0;
  uint64_t received_ = 0;
  int64_t start_ticks_ = 0;
  char status_[kStatusSize] = {};
};

}  // namespace

trpc_progress* trpc_progress_create(double start, double end) {
  auto* progress = new trpc_progress;
  progress->start = start;
  progress->current = start;
  progress->range = end - start > 0 ? end - start : 0;
  return progress;
}

void trpc_progress_destroy(trpc_progress* progress) { delete progress; }

void trpc_progress_set(trpc_progress* progress, double current) {
  if (progress != nullptr) progress->current = current;
}

int trpc_progress_percent(const trpc_progress* progress) {
  if (progress == nullptr || !(progress->range > 0)) return 0;
  double percent = (progress->current - progress->start) * 100.0 / progress->range;
  if (std::isnan(percent) || percent <= 0) return 0;
  if (percent >= 100) return 100;
  return static_cast<int>(percent);
}

int trpc_transfer_field_width(const trpc_port* port) { return width_for(port); }

uint32_t trpc_transfer_chunk_capacity(const trpc_port* port) {
  return capacity_for_width(width_for(port));
}

int trpc_file_send(trpc_port* port, const char* path) {
  if (port == nullptr) return 0;
  if (path == nullptr) return announce_missing(port, "");
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
  unique_fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return announce_missing(port, path);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const auto length = static_cast<int64_t>(info.st_size);
  auto sender = make_sender(port, path, nullptr);
  // A length the 4-byte field cannot carry (or that would read as the streamed total) goes
  // out as streamed data; the receiver then takes everything up to the end marker.
  const bool fits = length < static_cast<int64_t>(kTrpcStreamTotal);
  if (!fits)
    trpc_log_verbose("trpc_file_send: file (%s) of %lld bytes is sent without a total size", path,
                     static_cast<long long>(length));
  if (send_total(sender.get(), fits ? static_cast<uint32_t>(length) : kTrpcStreamTotal) != 0)
    return 0;
  if (length == 0) return 1;
  send_file_chunks(sender.get(), file.get(), fits ? length : -1);
  return sender->complete ? 1 : 0;
}

trpc_stream_sender* trpc_stream_open(trpc_port* port, const char* label, trpc_progress* progress) {
  if (port == nullptr) return nullptr;
  auto* stream = new trpc_stream_sender;
  stream->sender = make_sender(port, label, progress);
  return stream;
}

int trpc_stream_write(trpc_stream_sender* stream, const void* bytes, uint32_t count) {
  if (stream == nullptr) return TRPC_SEND_AFTER_FAILURE;
  trpc_sender* sender = stream->sender.get();
  if (sender->error != 0 || sender->aborted) return TRPC_SEND_AFTER_FAILURE;
  if (stream->finished) return TRPC_SEND_AFTER_FINISH;
  if (count > static_cast<uint32_t>(INT_MAX) || (bytes == nullptr && count > 0)) {
    trpc_log_verbose("trpc_sender: refused write of %u bytes to (%s)", count, sender->name.c_str());
    return TRPC_SEND_DATA_FAILED;
  }
  if (!stream->total_sent) {
    if (send_total(sender, kTrpcStreamTotal) != 0) return sender->error;
    stream->total_sent = true;
  }
  if (count == 0) return trpc_stream_finish(stream);

  const auto* in = static_cast<const uint8_t*>(bytes);
  uint32_t left = count;
  while (left > 0) {
    uint32_t take = std::min(left, sender->chunk_capacity - stream->buffered);
    std::copy_n(in, take, sender->chunk.data() + stream->buffered);
    stream->buffered += take;
    in += take;
    left -= take;
    if (stream->buffered == sender->chunk_capacity) {
      stream->buffered = 0;
      if (send_chunk(sender, sender->chunk_capacity) != 0) return sender->error;
    }
  }
  return static_cast<int>(count);
}

int trpc_stream_flush(trpc_stream_sender* stream) {
  if (stream == nullptr) return TRPC_SEND_AFTER_FAILURE;
  trpc_sender* sender = stream->sender.get();
  if (sender->error != 0 || sender->aborted) return TRPC_SEND_AFTER_FAILURE;
  if (stream->finished) return TRPC_SEND_AFTER_FINISH;
  if (!stream->total_sent) {
    if (send_total(sender, kTrpcStreamTotal) != 0) return sender->error;
    stream->total_sent = true;
  }
  if (stream->buffered == 0) return 0;
  const uint32_t n = stream->buffered;
  stream->buffered = 0;
  return send_chunk(sender, n) != 0 ? sender->error : 0;
}

int trpc_stream_finish(trpc_stream_sender* stream) {
  if (stream == nullptr) return TRPC_SEND_AFTER_FAILURE;
  trpc_sender* sender = stream->sender.get();
  // A stream whose sender failed never reports success, not even when finished again.
  if (sender->error != 0 || sender->aborted) return TRPC_SEND_AFTER_FAILURE;
  if (stream->finished) return 0;
  stream->finished = true;
  if (!stream->total_sent) {
    if (send_total(sender, kTrpcStreamTotal) != 0) return sender->error;
    stream->total_sent = true;
  }
  if (stream->buffered > 0) {
    uint32_t n = stream->buffered;
    stream->buffered = 0;
    if (send_chunk(sender, n) != 0) return sender->error;
  }
  return send_end(sender);
}

void trpc_stream_close(trpc_stream_sender* stream) {
  if (stream == nullptr) return;
  if (stream->sender->error == 0 && !stream->sender->aborted) trpc_stream_finish(stream);
  delete stream;
}

int64_t trpc_receive_file(trpc_port* port, const char* target_path, int32_t max_rate_bps,
                          trpc_receive_callback callback, void* argument) {
  if (target_path == nullptr) {
    trpc_log_verbose("trpc_receive_file: unable to open target capture file ((null)) for receive.");
    return -2;
  }
  if (port == nullptr) return -1;
  trpc_port_deadline_guard upload_deadline(port, trpc_thread_limits().receive_file_seconds);
  File_Receiver receiver(port, target_path, max_rate_bps, callback, argument);
  return receiver.run();
}

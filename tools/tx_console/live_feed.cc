// live_feed.cc -- receives a live capture's feed (a streamed transfer of the capture file,
// then "LIVE_FEED>>END <bytes>") and writes whole records to the output as they arrive.
#include "tools/tx_console/live_feed.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/capture/pcap_record_cutter.h"
#include "common/messaging/stream_receive.h"
#include "common/services/file_io.h"
#include "tools/tx_console/exchange.h"

console_live_feed::~console_live_feed() { abandon(); }

bool console_live_feed::start(const console_globals& globals, const std::string& token, int out_fd,
                              std::string* error) {
  int code = 0;
  client_ = console_connect(globals, &code);
  if (!client_) {
    *error = "the live feed connection could not be made (see above)";
    return false;
  }
  std::string reply;
  if (!client_->send(">>LIVE_FEED " + token) || !client_->receive(&reply)) {
    *error = "the server closed the live feed connection";
    client_.reset();
    return false;
  }
  if (reply != "LIVE_FEED>>OK") {
    *error = "the server refused the live feed (" + reply + ")";
    client_.reset();
    return false;
  }
  // A quiet interface sends nothing for as long as it is quiet: the feed waits without limit,
  // and the session connection (which keeps the time-out) ends it when the session fails.
  trpc_port_set_timeout(client_->port(), -1);
  out_fd_ = out_fd;
  receiving_ = true;
  thread_ = std::thread([this] {
    receive();
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = false;
    ended_.notify_all();
  });
  return true;
}

void console_live_feed::receive() {
  pcap_record_cutter cutter;
  std::vector<uint8_t> whole;
  std::string local_error;
  const trpc_chunk_sink sink = [&](std::span<const uint8_t> bytes) {
    if (!cutter.append(bytes.data(), bytes.size())) {
      local_error = "the live feed is not a capture file: " + cutter.error();
      return false;
    }
    if (cutter.take_whole(&whole) == 0) return true;
    if (!trpc_write_full(out_fd_, whole.data(), whole.size())) {
      reader_gone_ = errno == EPIPE;
      local_error = reader_gone_ ? "the reader of standard output went away" : "the output could not be written";
      return false;
    }
    written_ += whole.size();
    return true;
  };
  const trpc_stream_receive_result r = trpc_stream_receive(client_->port(), sink);
  if (!r.ok()) {
    error_ = local_error.empty() ? "the live feed broke: " + r.error : local_error;
    return;
  }
  std::string closing;
  if (!client_->receive(&closing)) {
    error_ = "the live feed ended without its closing answer";
    return;
  }
  const std::string end = "LIVE_FEED>>END ";
  if (closing.rfind(end, 0) != 0) {
    error_ = "the server ended the live feed: " + closing;
    return;
  }
  if (cutter.held() != 0 || closing.substr(end.size()) != std::to_string(written_.load())) {
    error_ = "the live feed ended short of the capture file (" + closing + ", " + std::to_string(written_.load()) +
             " bytes received)";
    return;
  }
  ok_ = true;
}

bool console_live_feed::finish(int timeout_seconds, std::string* error) {
  // The rest of the file may still be on its way: only a feed that stops moving for the
  // answer time-out is given up.
  const auto limit = std::chrono::seconds(std::max(timeout_seconds, 1));
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = written_.load();
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      ended = ended_.wait_for(lock, std::chrono::seconds(1), [this] { return !receiving_; });
      if (ended) break;
      const auto now = std::chrono::steady_clock::now();
      if (written_.load() != seen) {
        seen = written_.load();
        moved = now;
      } else if (now - moved >= limit) {
        break;
      }
    }
  }
  if (!ended) {
    abandon();
    *error = "the live feed stopped moving for " + std::to_string(timeout_seconds) + " s after the capture stopped";
    return false;
  }
  if (thread_.joinable()) thread_.join();
  client_.reset();
  if (!ok_) *error = error_.empty() ? "the live feed did not run" : error_;
  return ok_;
}

void console_live_feed::abandon() {
  if (!thread_.joinable()) return;
  if (client_ && client_->port() != nullptr) ::shutdown(client_->port()->socket, SHUT_RDWR);
  thread_.join();
  client_.reset();
}

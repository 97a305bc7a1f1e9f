// live_feed.h -- the console's side of a live capture: the feed connection that receives the
// capture file while it is written and passes on each whole record to the output at once, so
// the output is a valid capture file at every moment.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/tls/handshake_client.h"
#include "tools/tx_console/console.h"

class console_live_feed {
 public:
  console_live_feed() = default;
  ~console_live_feed();
  console_live_feed(const console_live_feed&) = delete;
  console_live_feed& operator=(const console_live_feed&) = delete;

  // Opens the feed connection for token and starts receiving into out_fd on a thread of its
  // own: true, or false with *error (nothing was written then).
  bool start(const console_globals& globals, const std::string& token, int out_fd, std::string* error);
  // Waits for the feed to end (after the agent acknowledged the stop): true when the server
  // closed it with the whole file; false with *error otherwise. A feed that brings nothing
  // for timeout_seconds is ended. written() says what reached the output either way (a prefix
  // of the capture file that ends on a record boundary).
  bool finish(int timeout_seconds, std::string* error);
  // Ends the feed now (the session failed); what was received stays written.
  void abandon();
  uint64_t written() const { return written_.load(); }
  // The reader of standard output went away while the feed wrote to it.
  bool reader_gone() const { return reader_gone_.load(); }

 private:
  void receive();

  std::unique_ptr<trpc_client> client_;
  std::thread thread_;
  int out_fd_ = -1;
  std::atomic<uint64_t> written_{0};
  bool ok_ = false;
  std::atomic<bool> reader_gone_{false};
  std::string error_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool receiving_ = false;  // guarded by mutex_
};

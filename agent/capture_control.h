// capture_control.h -- what the capture loop (main thread), the watch thread and the cleanup
// handler share: the request flags, the two auto-reset events, the packet count, and the slot
// that owns the open capture handle.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/capture/capture_device.h"

// An auto-reset event: a signal releases one wait (or the next one when nobody waits).
class agent_event {
 public:
  void signal();
  // Signalled for good: every wait, now and later, returns at once.
  void signal_for_good();
  // Waits without limit; consumes an ordinary signal.
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool for_good_ = false;
};

// The open capture handle, shared by the main thread (which opens, reads and closes it), the
// watch thread (statistics) and the cleanup handler (statistics and close at a termination
// signal). Only the main thread reads packets; every other use holds the slot's lock. The main
// thread marks each read with enter_read/leave_read, so that the cleanup handler closes the
// handle only between reads.
class capture_handle_slot {
 public:
  // Whether the source is a live interface (statistics exist) or a replayed file.
  void set_live(bool live) { live_.store(live, std::memory_order_relaxed); }
  bool live() const { return live_.load(std::memory_order_relaxed); }

  // Main thread: takes handle (closing the one held); reset closes it.
  void set(capture_handle handle);
  void reset() { set(capture_handle()); }
  // Main thread: the handle held, null when none. Valid until the main thread changes it.
  pcap_t* get() const { return handle_.get(); }
  // Runs use(handle) under the lock (handle may be null) and returns its result.
  template <typename Use>
  auto with(Use use) {
    std::lock_guard<std::mutex> hold(lock_);
    return use(handle_.get());
  }

  // Main thread, around every read and the handling of the packet read. enter_read never
  // returns once a termination has begun: the thread waits for the process to end.
  void enter_read() {
    reading_.store(true, std::memory_order_seq_cst);
    if (terminating_.load(std::memory_order_seq_cst)) park();
  }
  void leave_read() { reading_.store(false, std::memory_order_release); }

  // Watch thread: the library's statistics of a live interface. Returns false when there is
  // no live handle or the library gives none.
  bool stats(pcap_stat* out);

  // Cleanup handler: waits (a bounded time) until the main thread is between reads, prints
  // the statistics of a live interface to standard error, closes the handle and keeps the
  // lock (and so the handle) from the main thread for good: the caller ends the process.
  void close_for_termination();

 private:
  [[noreturn]] void park();

  std::mutex lock_;
  capture_handle handle_;
  std::atomic<bool> live_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> terminating_{false};
};

// Flags and counters between the capture loop and the watch thread. Each flag is set by one
// thread and cleared by the other.
struct capture_control {
  std::atomic<bool> link_lost{false};            // watch thread: the connection broke
  std::atomic<bool> stop{false};                 // watch thread: stop requested (or link lost)
  std::atomic<bool> region_scan_request{false};  // watch thread (">>CCAP_MARK"); loop clears
  std::atomic<bool> preview_request{false};      // watch thread; loop or reopen clears
  std::atomic<uint32_t> packets_accepted{0};     // loop: packets read successfully
  agent_event closed_files;  // loop: a request was served; for good once the files are closed
  agent_event done;          // watch thread: it stopped watching
  capture_handle_slot handle;

  // Releases a pending preview request without touching files (a single capture file, or an
  // interface being reopened): clears the flag and signals closed_files. Returns true when a
  // request was pending.
  bool serve_preview_request();
};

// The program's one capture_control. It is never destroyed, so that the cleanup handler's
// thread can use it until the process ends.
capture_control& capture_control_get();

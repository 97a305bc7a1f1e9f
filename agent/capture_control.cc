// capture_control.cc -- the auto-reset events, the capture handle slot with its hand-over to
// the cleanup handler, and the preview release shared by the loop and the interface reopen.
#include "agent/capture_control.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// How long the cleanup handler waits for the main thread to finish a read (one read time-out
// and the handling of the packet, with room to spare).
constexpr auto kTerminationReadWait = std::chrono::seconds(5);
constexpr auto kTerminationPoll = std::chrono::milliseconds(1);

}  // namespace

void agent_event::signal() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void agent_event::signal_for_good() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for_good_ = true;
  }
  changed_.notify_all();
}

void agent_event::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return signalled_ || for_good_; });
  signalled_ = false;
}

void capture_handle_slot::set(capture_handle handle) {
  std::lock_guard<std::mutex> hold(lock_);
  handle_ = std::move(handle);  // the old handle is closed under the lock, never mid-statistics
}

bool capture_handle_slot::stats(pcap_stat* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!handle_ || !live()) return false;
  return pcap_stats(handle_.get(), out) == 0;
}

void capture_handle_slot::park() {
  reading_.store(false, std::memory_order_seq_cst);
  for (;;) pause();  // termination signals are blocked here; the process ends around us
}

void capture_handle_slot::close_for_termination() {
  terminating_.store(true, std::memory_order_seq_cst);
  lock_.lock();  // kept: the main thread must not touch the handle again
  const auto deadline = std::chrono::steady_clock::now() + kTerminationReadWait;
  while (reading_.load(std::memory_order_seq_cst)) {
    if (std::chrono::steady_clock::now() > deadline) return;  // still reading: leave it open
    std::this_thread::sleep_for(kTerminationPoll);
  }
  pcap_t* handle = handle_.get();
  if (handle == nullptr) return;
  if (live()) {
    pcap_stat stats{};
    if (pcap_stats(handle, &stats) == 0) {
      std::fprintf(stderr, "\n%u packets received by filter\n", stats.ps_recv);
      std::fprintf(stderr, "%u packets dropped by kernel\n", stats.ps_drop);
    } else {
      std::fprintf(stderr, "pcap_stats: %s\n", pcap_geterr(handle));
    }
  }
  // Closed without clearing the slot: the main thread may hold the pointer, but it will not
  // get past enter_read or the lock again before the process ends.
  pcap_close(handle);
}

bool capture_control::serve_preview_request() {
  if (!preview_request.exchange(false)) return false;
  closed_files.signal();
  return true;
}

capture_control& capture_control_get() {
  static capture_control* const control = new capture_control();
  return *control;
}

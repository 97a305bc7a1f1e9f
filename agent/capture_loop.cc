// capture_loop.cc -- the capture run: header-only front ends, the inner loop (write throttle,
// packet limit, the drain after a stop, read errors), the outer loop that reopens a failed
// interface, and the stop acknowledgement.
#include "agent/capture_loop.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "agent/watch_thread.h"
#include "common/capture/header_cut.h"
#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/token_bucket.h"

namespace {

// Consecutive read errors after which the interface counts as broken.
constexpr int kMaxReadErrors = 1000;
// Longest string accepted after the stop acknowledgement, including its NUL.
constexpr size_t kPostStopCommandMax = 128;
// Slices of the pause between interface reopen attempts, so that a stop is seen quickly.
constexpr auto kReopenSleepSlice = std::chrono::milliseconds(100);

uint32_t store_whole(capture_target& target, const pcap_pkthdr& header, const u_char* bytes) {
  return target.write_packet(header, bytes);
}

template <header_cut_front_end front_end>
uint32_t store_headers(capture_target& target, const pcap_pkthdr& header, const u_char* bytes) {
  const pcap_pkthdr cut = header_cut_apply(front_end, header, bytes);
  return target.write_packet(cut, bytes);
}

// The remaining packet limit, kept across interface reopens (-1 or 0: none).
struct loop_progress {
  int64_t limit = -1;
  uint32_t accepted = 0;
};

// Sends the delete list as one message: "IPC>>DELETE_FILES" directly followed by the full
// paths, each followed by a tab (the server reads the paths from the same message).
void send_delete_list(trpc_port* port, const std::string& list) {
  const std::string message = "IPC>>DELETE_FILES" + list;
  if (!trpc_string_send_locked(port, message.c_str())) {
    trpc_log_verbose("could not send the delete list");
  }
}

// Tells the server of a write failure ("IPC>>WRITE_FAILED <text>") and of writing working
// again ("IPC>>WRITE_RESUMED <text>", the text naming the gap), each once.
void send_write_reports(trpc_port* port, capture_target& target) {
  std::string text;
  if (target.take_failure_report(&text)) {
    const std::string message = "IPC>>WRITE_FAILED " + text;
    if (!trpc_string_send_locked(port, message.c_str())) trpc_log_verbose("could not report the write failure");
  }
  if (target.take_resumed_report(&text)) {
    const std::string message = "IPC>>WRITE_RESUMED " + text;
    if (!trpc_string_send_locked(port, message.c_str())) trpc_log_verbose("could not report the resumed writing");
  }
}

bool at_or_after(const timeval& moment, const timeval& stamp) {
  return moment.tv_sec < stamp.tv_sec ||
         (moment.tv_sec == stamp.tv_sec && moment.tv_usec <= stamp.tv_usec);
}

// Marks the main thread's use of the capture handle for one turn (see capture_handle_slot).
class read_window {
 public:
  explicit read_window(capture_handle_slot& slot) : slot_(slot) { slot_.enter_read(); }
  ~read_window() { slot_.leave_read(); }
  read_window(const read_window&) = delete;
  read_window& operator=(const read_window&) = delete;

 private:
  capture_handle_slot& slot_;
};

// The inner loop over one capture handle. Returns 1 when the capture is over (stop drained,
// packet limit, end of a replayed file) and -1 after more than 1000 consecutive read errors.
int inner_loop(const capture_loop_params& p, pcap_t* handle, packet_handler handler,
               write_throttle* throttle, loop_progress* progress) {
  capture_control& c = *p.control;
  capture_target& target = *p.target;
  int result = 0;
  int errors = 0;
  bool stop_taken = false;
  timeval stop_moment{};
  std::string deleted;
  for (;;) {
    bool throttled = false;
    if (throttle != nullptr) {
      int asked = 0;
      throttled = write_throttle_must_wait(throttle, &asked);
      if (throttled && asked) trpc_log_verbose("%s", write_throttle_message(throttle).c_str());
    }
    const read_window window(c.handle);
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    if (!throttled)
      result = capture_device_next(handle, &header, &bytes,
                                   p.config.immediate ? kCaptureLiveWaitMs : TRPC_CAPTURE_READ_TIMEOUT_MS);

    if (c.link_lost.load(std::memory_order_relaxed)) target.flush_after_link_loss();
    const bool stopping = c.stop.load(std::memory_order_acquire);
    if (stopping) {
      if (result == 0 || throttled) return 1;
      if (!stop_taken) {
        gettimeofday(&stop_moment, nullptr);
        stop_taken = true;
      }
    } else {
      if (c.region_scan_request.load(std::memory_order_relaxed)) {
        target.scan_regions();
        c.region_scan_request.store(false);
      }
      if (c.preview_request.load(std::memory_order_relaxed)) {
        trpc_log("Received a preview request");
        target.close_current();
        c.serve_preview_request();
      }
      target.tick();
      if (target.take_file_closed()) trpc_string_send_locked(p.connection, "IPC>>FILE_CLOSED");
      send_write_reports(p.connection, target);
      if (result == 0) continue;
    }
    if (result == -2) return 1;

    if (!throttled) {
      if (result == 1) {
        errors = 0;
        c.packets_accepted.store(++progress->accepted, std::memory_order_relaxed);
        const uint32_t added = handler(target, *header, bytes);
        if (throttle != nullptr) write_throttle_consume(throttle, added);
      } else if (result == -1) {
        trpc_log_verbose("Packet receive error (pcap_next_ex): %s", pcap_geterr(handle));
        if (++errors > kMaxReadErrors) return -1;
      }
    }

    if (target.take_delete_list(&deleted)) send_delete_list(p.connection, deleted);

    if (throttled) continue;
    if (progress->limit > 0 && --progress->limit == 0) return 1;
    // After a stop, the loop ends with the first packet stamped at or after the stop moment.
    if (stopping && result == 1 && at_or_after(stop_moment, header->ts)) return 1;
  }
}

// Pause between reopen attempts: milliseconds, or until a stop is requested.
void reopen_sleep(const capture_control& c, int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!c.stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kReopenSleepSlice);
  }
}

// Ends the watch thread's part of the run: files are closed for good, so every waiting and
// later request is released; then waits for the thread to stop watching and joins it.
void finish_watch(capture_control& c, std::thread& watch) {
  c.closed_files.signal_for_good();
  c.done.wait();
  watch.join();
}

}  // namespace

packet_handler packet_handler_choose(bool no_payload, int link_type) {
  if (!no_payload) return store_whole;
  switch (header_cut_front_end_for(link_type)) {
    case header_cut_front_end::ethernet:
      return store_headers<header_cut_front_end::ethernet>;
    case header_cut_front_end::raw_ipv4:
      return store_headers<header_cut_front_end::raw_ipv4>;
    case header_cut_front_end::zero_length:
      break;
  }
  return store_headers<header_cut_front_end::zero_length>;
}

int trpc_capture_packets_loop(capture_loop_params& p) {
  capture_control& c = *p.control;
  const std::string location = !p.rolling_directory.empty() ? p.rolling_directory
                               : !p.capture_file.empty()     ? p.capture_file
                                                             : "unknown_location";

  // The throttle comes before the watch thread, so that a failure ends the run before any
  // command is taken.
  int throttle_error = 0;
  std::unique_ptr<write_throttle> throttle =
      write_throttle_create_client(p.config.write_throttle_id, location.c_str(), &throttle_error);
  if (throttle_error != 0) {
    trpc_log_verbose("unable to create client write throttle. exiting");
    return 1;
  }

  std::thread watch;
  try {
    watch = std::thread(check_for_io, std::cref(p));
  } catch (const std::system_error&) {
    trpc_log_verbose("trpc_capture_packets_loop: unable to create watch thread.");
    return 1;
  }

  loop_progress progress;
  progress.limit = p.packet_limit;
  int status = 0;
  for (;;) {
    if (c.handle.get() == nullptr) {
      // A stop gives the reopen up, also for a replayed file, which opens without waiting
      // (and would otherwise fail its reads again with nothing to end the loop).
      if (c.stop.load()) {
        status = 1;
        break;
      }
      capture_handle reopened;
      std::string error;
      const capture_reopen_watch reopen_watch{
          [&c] { return c.stop.load(); }, [&c] { c.serve_preview_request(); },
          [&c](int milliseconds) { reopen_sleep(c, milliseconds); }};
      if (capture_device_open(&reopened, &p.config, &error, 1, &reopen_watch) != 0) {
        // Given up: after a stop, or because the source cannot be opened any more. In the
        // latter case the link is shut down, so that the watch thread stops waiting for the
        // server and the run ends now.
        if (!c.stop.load()) {
          trpc_log_verbose("unable to reopen the capture source: %s", error.c_str());
          ::shutdown(p.connection->socket, SHUT_RDWR);
        }
        status = 1;
        break;
      }
      c.handle.set(std::move(reopened));
      c.handle.with([&p](pcap_t* handle) { p.target->use_handle(handle); });
    }
    // Outside a read window the handle is used under the slot's lock only.
    const int link_type = c.handle.with([](pcap_t* handle) { return pcap_datalink(handle); });
    const packet_handler handler = packet_handler_choose(p.no_payload, link_type);
    if (inner_loop(p, c.handle.get(), handler, throttle.get(), &progress) == 1) break;
    trpc_log_verbose(
        "trpc_capture_packets_loop: Error reading data from pacp. It could be that the interface "
        "went down. Lets reinitialize the interface and try capturing again.");
    c.handle.reset();
  }

  write_throttle_destroy(std::move(throttle));
  c.handle.reset();
  if (!p.target->close()) trpc_log_verbose("The capture file could not be written in full.");
  trpc_log_verbose("Capture loop: %u packets in %.3f seconds", progress.accepted,
                   trpc_ticks_diff_seconds(p.configured_ticks, trpc_ticks()));
  finish_watch(c, watch);
  return status;
}

int capture_run(trpc_port* connection, const agent_options& options, const capture_config& config,
                capture_control& control, capture_target& target, int64_t configured_ticks) {
  capture_loop_params params;
  params.connection = connection;
  params.control = &control;
  params.target = &target;
  if (options.continuous) {
    params.packet_limit = -1;
    params.rolling_directory = options.rolling_directory;
  } else {
    params.packet_limit = config.max_packets;
    params.capture_file = options.capture_file;
  }
  params.no_payload = options.no_payload;
  params.config = config;
  params.configured_ticks = configured_ticks;

  if (trpc_capture_packets_loop(params) != 0) {
    agent_shutdown(connection, 0, 1);
    return 1;
  }

  if (!trpc_string_send_locked(connection, "STOP>>ACK")) {
    trpc_log_verbose("could not send stop ack");
    agent_shutdown(connection, 0, 0);
    return 0;
  }
  char command[kPostStopCommandMax + 1];
  if (!trpc_string_receive_ok(connection, command, sizeof command)) {
    trpc_log_verbose("Could not receive post-stop command.");
  } else if (std::strcmp(command, ">>COMPLETE") != 0) {
    trpc_log_verbose("Did not receive the complete request.");
  }
  agent_shutdown(connection, 0, 0);
  return 0;
}

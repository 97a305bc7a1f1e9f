// watch_thread.cc -- the watch thread: reads the server's commands during a capture, answers
// statistics, hands preview and region-mark requests to the loop, and turns a stop or a broken
// connection into the stop flag.
#include "agent/watch_thread.h"

#include <cstring>

#include "common/messaging/framing.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

// Answers ">>STATS": the driver's counts of a live interface (the previous ones when the
// library gives none), or the packets read twice and 0 for a replayed file.
void send_stats(const capture_loop_params& p, uint32_t* received, uint32_t* dropped) {
  capture_control& c = *p.control;
  const uint32_t accepted = c.packets_accepted.load(std::memory_order_relaxed);
  std::string line;
  if (c.handle.live()) {
    pcap_stat stats{};
    if (c.handle.stats(&stats)) {
      *received = stats.ps_recv;
      *dropped = stats.ps_drop;
    }
    line = trpc_format("%u packets processed, %u packets accepted, %u packets dropped", *received,
                       accepted, *dropped);
  } else {
    line = trpc_format("%u packets processed, %u packets accepted, %u packets dropped", accepted,
                       accepted, 0u);
  }
  trpc_string_send_locked(p.connection, line.c_str());
}

}  // namespace

void check_for_io(const capture_loop_params& p) {
  capture_control& c = *p.control;
  trpc_log("check_for_io: watching on port %p", static_cast<void*>(p.connection));
  uint32_t received = 0;
  uint32_t dropped = 0;
  char command[kWatchCommandMax + 1];
  for (;;) {
    if (!trpc_string_receive_ok(p.connection, command, sizeof command)) {
      c.link_lost.store(true);
      trpc_log("check_for_io: unable to receive command -- connection broken.");
      break;
    }
    if (std::strcmp(command, ">>STOP") == 0) {
      trpc_log("check_for_io: got STOP command.");
      break;
    }
    if (std::strcmp(command, ">>STATS") == 0) {
      send_stats(p, &received, &dropped);
    } else if (std::strcmp(command, ">>SEND_PREVIEW_FILES") == 0) {
      c.preview_request.store(true);
      c.closed_files.wait();
      trpc_string_send_locked(p.connection, "IPC>>PREVIEW_READY");
    } else if (std::strcmp(command, ">>CCAP_MARK") == 0) {
      c.region_scan_request.store(true);
      c.preview_request.store(true);
      c.closed_files.wait();
    }
  }
  c.stop.store(true);
  c.done.signal();
  c.closed_files.wait();
  trpc_log("check_for_io: calling _endthread ()");
}

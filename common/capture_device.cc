// capture_device.cc -- the packet-capture library as the programs use it: the one-time start
// around pcap_init, retried with growing pauses, and its program-wide started flag.
#include "common/capture_device.h"

#include <pcap/pcap.h>

#include <mutex>
#include <utility>

#include "common/clock.h"
#include "common/rotating_log.h"

namespace {

static_assert(PCAP_ERRBUF_SIZE <= TRPC_CAPTURE_ERROR_TEXT_SIZE);

std::mutex g_start_lock;    // one start at a time; guards the flag and the hooks
int g_library_started = 0;  // 1 once a start succeeded
capture_library_start_call g_start_hook;
capture_library_sleep_call g_sleep_hook;

// The library's own start: -1 on failure with the reason in error_text.
int library_init(char* error_text) {
  return pcap_init(PCAP_CHAR_ENC_LOCAL, error_text) == 0 ? 0 : -1;
}

}  // namespace

int capture_library_start() {
  std::lock_guard<std::mutex> lock(g_start_lock);
  if (g_library_started) return 1;

  int sleep_ms = TRPC_CAPTURE_START_FIRST_SLEEP_MS;
  int tries = 0;
  bool started = false;
  while (tries < TRPC_CAPTURE_START_TRIES) {
    char error_text[TRPC_CAPTURE_ERROR_TEXT_SIZE] = {};
    const int64_t before = trpc_ticks();
    const int result = g_start_hook ? g_start_hook(error_text) : library_init(error_text);
    const double seconds = trpc_ticks_diff_seconds(before, trpc_ticks());
    error_text[sizeof error_text - 1] = '\0';
    if (result != -1) {
      trpc_log_verbose("WinPcap Professional initialization succeeded at try %d", tries + 1);
      trpc_log_verbose("Time to initialize WinPcap professional %lf seconds.", seconds);
      started = true;
      break;
    }
    trpc_log_verbose("Error initializing WinPcap Professional: %s\n", error_text);
    trpc_log_verbose("Failed to initialize WinPcap professional in %lf seconds.", seconds);
    tries++;
    if (g_sleep_hook) {
      g_sleep_hook(sleep_ms);
    } else {
      trpc_sleep_seconds(sleep_ms / 1000.0);
    }
    sleep_ms += TRPC_CAPTURE_START_SLEEP_STEP_MS;
  }
  g_library_started = started ? 1 : 0;
  if (!started) {
    trpc_log_verbose("WinPcap Professional initialization failed after %d tries", tries);
    return -1;
  }
  return 1;
}

void capture_library_set_test_hooks(capture_library_start_call start,
                                    capture_library_sleep_call sleep) {
  std::lock_guard<std::mutex> lock(g_start_lock);
  g_start_hook = std::move(start);
  g_sleep_hook = std::move(sleep);
  g_library_started = 0;
}

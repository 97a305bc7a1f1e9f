// capture_device.cc -- the packet-capture library as the programs use it: the one-time start
// around pcap_init, retried with growing pauses, and its program-wide started flag; the device
// choice and the opening of a live interface or a replayed file with its buffer, snap length
// and filter.
#include "common/capture/capture_device.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "common/services/clock.h"
#include "common/services/rotating_log.h"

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

namespace {

constexpr std::string_view kRemotePrefix = "rpcap://";
constexpr std::string_view kDialupAdapter = "GenericDialupAdapter";
constexpr const char* kNoSuitableDevice = "no suitable device found";
constexpr const char* kKernelBufferFailed = ">>AGENTERROR Setting kernel buffer failed.";

// The library's text for a failed call on handle: its error buffer, else the status text.
std::string library_error(pcap_t* handle, int status) {
  const char* text = pcap_geterr(handle);
  if (text != nullptr && text[0] != '\0') return text;
  return pcap_statustostr(status);
}

// Outcome of one attempt to open a live interface.
struct live_open {
  capture_handle handle;      // empty on failure
  bool buffer_failed = false;  // the kernel buffer could not be set
};

// Creates the live interface name with the snap length, promiscuous flag, read time-out and
// (kernel_size >= 0) kernel buffer, then activates it. On failure the handle is empty and
// *error holds the library's text (not for a kernel-buffer failure).
live_open open_live(const std::string& name, int snap_len, int promisc, int kernel_size, bool immediate,
                    std::string* error) {
  trpc_log_verbose("device_win32 = %s", name.c_str());
  live_open result;
  char error_buffer[PCAP_ERRBUF_SIZE] = {};
  capture_handle handle(pcap_create(name.c_str(), error_buffer));
  if (!handle) {
    *error = error_buffer;
    return result;
  }
  pcap_set_snaplen(handle.get(), snap_len);
  pcap_set_promisc(handle.get(), promisc);
  pcap_set_timeout(handle.get(), immediate ? kCaptureLiveWaitMs : TRPC_CAPTURE_READ_TIMEOUT_MS);
  if (immediate) pcap_set_immediate_mode(handle.get(), 1);
  if (kernel_size >= 0 && pcap_set_buffer_size(handle.get(), kernel_size) != 0) {
    result.buffer_failed = true;
    return result;
  }
  const int status = pcap_activate(handle.get());
  if (status < 0) {
    *error = library_error(handle.get(), status);
    return result;
  }
  if (pcap_setnonblock(handle.get(), 1, error_buffer) != 0) {
    *error = error_buffer;
    return result;
  }
  result.handle = std::move(handle);
  return result;
}

// Netmask argument of filter compilation: the interface's IPv4 netmask (network byte order),
// 0 when it has none or cannot be looked up (logged).
bpf_u_int32 interface_netmask(const std::string& name) {
  bpf_u_int32 network = 0;
  bpf_u_int32 netmask = 0;
  char error_buffer[PCAP_ERRBUF_SIZE] = {};
  if (pcap_lookupnet(name.c_str(), &network, &netmask, error_buffer) != 0) {
    trpc_log_verbose("warning: %s", error_buffer);
    return 0;
  }
  return netmask;
}

// Compiles filter for handle and installs it. Returns false with *error set to ">>AGENTERROR "
// and the library's text.
bool install_filter(pcap_t* handle, const std::string& filter, bpf_u_int32 netmask,
                    std::string* error) {
  bpf_program program{};
  if (pcap_compile(handle, &program, filter.c_str(), TRPC_CAPTURE_FILTER_OPTIMISE, netmask) < 0) {
    *error = std::string(">>AGENTERROR ") + pcap_geterr(handle);
    return false;
  }
  const int installed = pcap_setfilter(handle, &program);
  pcap_freecode(&program);
  if (installed < 0) {
    *error = std::string(">>AGENTERROR ") + pcap_geterr(handle);
    return false;
  }
  return true;
}

}  // namespace

bool capture_device_list(std::vector<capture_device_entry>* devices, std::string* error) {
  devices->clear();
  char error_buffer[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, error_buffer) == -1) {
    *error = error_buffer;
    return false;
  }
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    devices->push_back({d->name != nullptr ? d->name : "", (d->flags & PCAP_IF_LOOPBACK) != 0});
  }
  pcap_freealldevs(all);
  return true;
}

std::optional<std::string> capture_device_choose(const std::vector<capture_device_entry>& devices,
                                                 std::string* error) {
  std::optional<std::string> fallback;
  for (const capture_device_entry& d : devices) {
    if (d.loopback) continue;
    if (d.name.find(kDialupAdapter) == std::string::npos) return d.name;
    fallback = d.name;
  }
  if (!fallback) *error = kNoSuitableDevice;
  return fallback;
}

std::string capture_device_interface_name(const std::string& device) {
  if (device.starts_with(kRemotePrefix)) return device.substr(kRemotePrefix.size());
  return device;
}

int capture_device_open(capture_handle* handle_out, capture_source_config* source,
                        std::string* error_text, int reopen, const capture_reopen_watch* watch) {
  if (handle_out == nullptr || source == nullptr || error_text == nullptr) return -1;
  std::string& error = *error_text;

  if (source->device.empty()) {
    trpc_log("performing lookup of devices using pcap_findalldevs()");
    std::vector<capture_device_entry> devices;
    if (!capture_device_list(&devices, &error)) return -1;
    std::optional<std::string> chosen = capture_device_choose(devices, &error);
    if (!chosen) return -1;
    source->device = chosen->substr(0, TRPC_CAPTURE_DEVICE_NAME_MAX);
    trpc_log("Capture device is %s", source->device.c_str());
  }
  const std::string interface = capture_device_interface_name(source->device);

  bool buffer_failed = false;
  if (!source->test_file.empty()) {
    source->snap_len = -1;
    source->kernel_size = -1;
    char error_buffer[PCAP_ERRBUF_SIZE] = {};
    handle_out->reset(pcap_open_offline(source->test_file.c_str(), error_buffer));
    if (!*handle_out) error = error_buffer;
  } else if (reopen == 1) {
    for (;;) {
      live_open opened =
          open_live(interface, source->snap_len, source->promisc, source->kernel_size, source->immediate, &error);
      *handle_out = std::move(opened.handle);
      buffer_failed = opened.buffer_failed;
      if (watch != nullptr && watch->stop_requested && watch->stop_requested()) return -1;
      if (watch != nullptr && watch->serve_preview) watch->serve_preview();
      if (*handle_out || buffer_failed) break;
      if (watch != nullptr && watch->sleep) {
        watch->sleep(TRPC_CAPTURE_REOPEN_SLEEP_MS);
      } else {
        trpc_sleep_seconds(TRPC_CAPTURE_REOPEN_SLEEP_MS / 1000.0);
      }
    }
  } else {
    live_open opened =
        open_live(interface, source->snap_len, source->promisc, source->kernel_size, source->immediate, &error);
    *handle_out = std::move(opened.handle);
    buffer_failed = opened.buffer_failed;
  }
  if (buffer_failed) {
    error = kKernelBufferFailed;
    return -1;
  }
  if (!*handle_out) return -1;
  pcap_t* handle = handle_out->get();

  if (source->kernel_size < 0) {
    trpc_log_verbose("Use the default kernel buffer size.");
  } else {
    trpc_log_verbose("Set kernel buffer to %d bytes.", source->kernel_size);
  }

  const int in_force = pcap_snapshot(handle);
  if (source->snap_len < in_force) {
    trpc_log_verbose("snaplen raised from %d to %d", source->snap_len, in_force);
    source->snap_len = in_force;
  }

  if (!install_filter(handle, source->filter, interface_netmask(interface), &error)) return -1;
  return 0;
}

int capture_device_next(pcap_t* handle, pcap_pkthdr** header, const u_char** bytes, int wait_ms) {
  const int result = pcap_next_ex(handle, header, bytes);
  if (result != 0) return result;
  // A live interface in non-blocking mode with nothing to deliver: wait for its descriptor.
  pollfd ready{pcap_get_selectable_fd(handle), POLLIN, 0};
  if (ready.fd < 0 || poll(&ready, 1, wait_ms) <= 0) return 0;
  return pcap_next_ex(handle, header, bytes);
}

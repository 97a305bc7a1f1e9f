// capture_device.h -- the packet-capture library as the programs use it: its one-time start
// (with retries) for the agent and for the server's live interface listing, and the opening of
// a capture source (device choice, live interface or replayed file, kernel buffer, snap length,
// filter) with the owner of the open handle.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Size of every error text buffer handed to the capture library.
constexpr size_t TRPC_CAPTURE_ERROR_TEXT_SIZE = 256;

// Attempts of the library start, the first pause after a failed attempt and its growth.
constexpr int TRPC_CAPTURE_START_TRIES = 10;
constexpr int TRPC_CAPTURE_START_FIRST_SLEEP_MS = 3000;
constexpr int TRPC_CAPTURE_START_SLEEP_STEP_MS = 500;

// Starts the capture library once per process (later calls after a success return at once).
// Up to TRPC_CAPTURE_START_TRIES attempts, each failure logged and followed by a pause of 3000,
// 3500, 4000 ... ms (also after the last one). Returns 1 when started (or already started),
// -1 when every attempt failed (logged); a later call tries again.
int capture_library_start();

// Test seam: replaces the library's start call (returns -1 on failure and fills the error
// text buffer of TRPC_CAPTURE_ERROR_TEXT_SIZE bytes) and the pause between attempts
// (milliseconds). An empty function restores the real one. Either call also clears the
// library-started flag, so the next capture_library_start runs its attempts again.
using capture_library_start_call = std::function<int(char* error_text)>;
using capture_library_sleep_call = std::function<void(int milliseconds)>;
void capture_library_set_test_hooks(capture_library_start_call start,
                                    capture_library_sleep_call sleep);

// ---- Capture sources ----

// Read time-out of a live interface, and the pause between attempts to reopen one.
constexpr int TRPC_CAPTURE_READ_TIMEOUT_MS = 1000;
constexpr int TRPC_CAPTURE_REOPEN_SLEEP_MS = 10000;
// Longest device name kept.
constexpr size_t TRPC_CAPTURE_DEVICE_NAME_MAX = 255;
// Optimisation flag of every filter compilation.
constexpr int TRPC_CAPTURE_FILTER_OPTIMISE = 1;

// Owner of an open capture handle: closes it (pcap_close) when dropped. Move-only.
class capture_handle {
 public:
  capture_handle() = default;
  explicit capture_handle(pcap_t* handle) : handle_(handle) {}
  ~capture_handle() { reset(); }
  capture_handle(capture_handle&& other) noexcept : handle_(other.release()) {}
  capture_handle& operator=(capture_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  capture_handle(const capture_handle&) = delete;
  capture_handle& operator=(const capture_handle&) = delete;

  pcap_t* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Gives up ownership without closing.
  pcap_t* release() { return std::exchange(handle_, nullptr); }
  // Closes the handle held (if any) and takes handle.
  void reset(pcap_t* handle = nullptr) {
    pcap_t* old = std::exchange(handle_, handle);
    if (old != nullptr) pcap_close(old);
  }

 private:
  pcap_t* handle_ = nullptr;
};

// What a capture source is opened with. The open updates device (a chosen interface),
// snap_len (-1 for a replayed file, then raised to the snap length in force) and kernel_size
// (-1 for a replayed file).
struct capture_source_config {
  std::string filter;     // filter expression; empty accepts every packet
  int promisc = 1;        // 1 promiscuous, 0 not
  int kernel_size = 0;    // kernel buffer in bytes; below 0 the default buffer is kept
  int snap_len = 68;      // requested snap length; -1 for the source's default
  std::string device;     // interface name; empty chooses one
  std::string test_file;  // when set, this capture file is replayed instead of an interface
  // Live delivery: packets are handed over as they arrive (immediate mode) and a read waits
  // at most kCaptureLiveWaitMs, so a live capture's file can be written out promptly.
  bool immediate = false;
};

// The longest wait of one read while a capture is live (see capture_source_config::immediate).
constexpr int kCaptureLiveWaitMs = 20;

// One device as the capture library lists it.
struct capture_device_entry {
  std::string name;
  bool loopback = false;
};

// The devices the capture library lists, in its order. Returns false with *error set to the
// library's error text when it cannot list them.
bool capture_device_list(std::vector<capture_device_entry>* devices, std::string* error);

// Chooses an interface for a capture that names none: the first device that is neither a
// loopback device nor a "GenericDialupAdapter" one; failing that, the last such dial-up device
// seen. Returns the name, or nothing with *error = "no suitable device found".
std::optional<std::string> capture_device_choose(const std::vector<capture_device_entry>& devices,
                                                 std::string* error);

// The interface name a client's device name stands for: a leading "rpcap://" is removed.
std::string capture_device_interface_name(const std::string& device);

// What a reopen of a failed interface watches between its attempts. Every member may be empty.
struct capture_reopen_watch {
  std::function<bool()> stop_requested;  // true when the capture has been asked to stop
  std::function<void()> serve_preview;   // releases a preview request waiting for the loop
  std::function<void(int milliseconds)> sleep;  // the pause between attempts
};

// Opens the capture source of source into *handle_out: the replayed file when test_file is set
// (snap_len and kernel_size become -1), else the live interface (read time-out 1000 ms, the
// kernel buffer applied before activation, non-blocking reads: see capture_device_next), then
// settles the snap length and compiles and installs the filter with the interface's netmask.
// An empty device is first replaced by a chosen interface. With reopen = 1 a live interface is
// tried again every 10 seconds (through watch) until it opens or a stop is requested. Returns 0
// on success; -1 with *error_text set on failure: the library's open or listing error, "no
// suitable device found", ">>AGENTERROR Setting kernel buffer failed.", or ">>AGENTERROR "
// followed by the library's filter error. A handle obtained before a later step failed stays
// in *handle_out.
int capture_device_open(capture_handle* handle_out, capture_source_config* source,
                        std::string* error_text, int reopen,
                        const capture_reopen_watch* watch = nullptr);

// Reads the next packet of a handle opened by capture_device_open, waiting at most the read
// time-out on a live interface, also when no packet arrives at all (the library's own time-out
// only runs once packets flow). Returns what pcap_next_ex returns: 1 packet, 0 time-out, -1
// error (pcap_geterr), -2 end of a replayed file.
int capture_device_next(pcap_t* handle, pcap_pkthdr** header, const u_char** bytes,
                        int wait_ms = TRPC_CAPTURE_READ_TIMEOUT_MS);

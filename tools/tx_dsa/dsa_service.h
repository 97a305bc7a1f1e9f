// dsa_service.h -- the data-source agent's work: its options, the ring of per-second samples
// filled by a sampling thread while collecting, the requests of the server's client (one per
// connection), and the guarded writing of performance data files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/port.h"
#include "common/perf_data/perf_data.h"
#include "tools/tx_dsa/host_sampler.h"

inline constexpr int kDsaVersion = 1;
inline constexpr uint16_t kDsaDefaultPort = 37401;
inline constexpr uint32_t kDsaDefaultHistory = 86400;
inline constexpr uint32_t kDsaMaxHistory = 30 * 86400;
// Seconds a peer may take to send its request or acknowledgement.
inline constexpr int kDsaReceiveTimeout = 10;

struct dsa_options {
  uint16_t tcp_port = kDsaDefaultPort;
  std::string capture_path;
  std::string da_root_path;
  std::string bind_address = "127.0.0.1";
  uint32_t history = kDsaDefaultHistory;
};

// The usage text.
std::string dsa_usage();
// Parses the command line. Returns nothing when the agent should run; otherwise the exit status
// after printing (0 after -h with the usage on stdout, 2 after a bad argument with the reason
// and the usage on stderr).
std::optional<int> dsa_options_parse(int argc, char** argv, dsa_options* options);

// An owned descriptor, closed on destruction.
class dsa_fd {
 public:
  dsa_fd() = default;
  explicit dsa_fd(int fd) : fd_(fd) {}
  ~dsa_fd();
  dsa_fd(dsa_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  dsa_fd& operator=(dsa_fd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A data file opened for writing, with the directory that holds it.
struct dsa_data_file {
  dsa_fd directory;
  dsa_fd file;
  std::string name;  // final component, within directory
};

// Opens path for writing a data file: true, or false with the reason in why. The path must be
// absolute; the real directory holding it must lie within one of roots (real paths compared);
// the final component must not be a symbolic link and an existing entry must be a regular file
// with one link. The file is truncated only after these checks.
bool dsa_open_data_file(const std::string& path, const std::vector<std::string>& roots,
                        dsa_data_file* out, std::string* why);

class dsa_service {
 public:
  explicit dsa_service(const dsa_options& options);
  ~dsa_service();
  dsa_service(const dsa_service&) = delete;
  dsa_service& operator=(const dsa_service&) = delete;

  // Serves one connection: one request, its reply and, where the exchange has one, the
  // acknowledgement. Returns true when the request asked the agent to end.
  bool serve(trpc_port* link);

  // The reply to one request text, and the acknowledgement expected after it ("" for none).
  struct answer {
    std::string reply;
    std::string ack;
    bool shutdown = false;
  };
  answer handle(const std::string& request);

  // Writes the held samples within [start, stop] to path: true, or false with the reason.
  bool write_file(const std::string& path, double start, double stop, std::string* why);
  std::string status_text();

 private:
  void sampling_loop();
  std::vector<std::string> allowed_roots() const;

  dsa_options options_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool collecting_ = false;
  bool baseline_due_ = false;
  bool stopping_ = false;
  std::deque<perf_data_section> samples_;  // time order, at most options_.history
  host_sampler sampler_;
  std::thread thread_;
};

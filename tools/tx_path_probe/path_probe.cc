// path_probe.cc -- argument parsing, the timed non-blocking TCP connects, and the event wait
// that keeps the probe responsive to the server link and to SIGTERM/SIGINT between and during
// attempts.
#include "tools/tx_path_probe/path_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/text.h"

// The ranges stated here must match kRanges in probe_options_parse and the checks in parse_target.
const char* const kProbeUsage =
    "Usage: tx_path_probe -target HOST:PORT [options]\n"
    "Times TCP connection set-up to HOST:PORT.\n"
    "  -target HOST:PORT  the target (an IPv6 address in brackets: [::1]:80); required\n"
    "  -count N           attempts, 1 to 1000000 (default 4)\n"
    "  -interval MS       pause between attempts, 0 to 3600000 ms (default 1000)\n"
    "  -timeout MS        time allowed for one connection, 1 to 600000 ms (default 2000)\n"
    "  -raw_dump FILE     write one line per attempt and a summary line to FILE\n"
    "  -ipc_port PORT     report to the server listening on 127.0.0.1:PORT\n"
    "  -help              show this text\n";

namespace {

constexpr size_t kHostMax = 253;
constexpr size_t kMessageMax = 511;  // the server relays messages of up to 512 characters
using steady = std::chrono::steady_clock;

// ---- arguments --------------------------------------------------------------------------

bool parse_int(const char* text, long low, long high, long* out) {
  // The whole text must be one decimal long within [low, high]. Empty text, blanks, a '+',
  // trailing characters such as "80x", or overflow all fail.
  const char* end = text + std::strlen(text);
  long value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || text == end || value < low || value > high) return false;
  *out = value;
  return true;
}

// Splits "HOST:PORT" or "[HOST]:PORT". Returns false with a reason.
bool parse_target(const std::string& text, probe_options* o, std::string* error) {
  // Splitting at the last colon makes "[::1]:80" split before "80". A colon first means an empty
  // host, and a colon last means an empty port.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "-target needs HOST:PORT, got \"" + text + "\"";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // "[]" is rejected by the size test. An unbracketed host with a colon is refused because, for
    // example, "::1:80" cannot be split safely.
    if (host.size() < 3 || host.back() != ']') {
      *error = "-target has an unclosed '[' in \"" + text + "\"";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    *error = "-target: write an IPv6 address in brackets, as [::1]:80";
    return false;
  }
  // The length is checked after the brackets are stripped.
  if (host.size() > kHostMax) {
    *error = "-target host name is longer than 253 characters";
    return false;
  }
  long port = 0;
  if (!parse_int(text.c_str() + colon + 1, 1, 65535, &port)) {
    *error = "-target port must be a number from 1 to 65535, got \"" + text.substr(colon + 1) + "\"";
    return false;
  }
  // target is kept as typed for report lines, while service is rebuilt from the number, so "0080"
  // becomes "80".
  o->target = text;
  o->host = host;
  o->service = std::to_string(port);
  return true;
}

// ---- descriptors and the stop signal ----------------------------------------------------

struct fd_owner {
  // -1 means no descriptor. The destructor closes only a non-negative one, and deleted copies keep
  // one descriptor from being closed twice.
  int fd = -1;
  explicit fd_owner(int f) : fd(f) {}
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
};

// Deleter that lets a unique_ptr fclose the raw dump file on every return path.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(stop_pipe[1], &byte, 1);
  errno = saved;
}

bool install_stop_signals() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // sigaction results are not checked; success depends only on the pipe.
  for (int s : {SIGTERM, SIGINT}) sigaction(s, &action, nullptr);
  return true;
}

// ---- one run ----------------------------------------------------------------------------

enum class wake { target_ready, timed_out, stop };

// Holds a reference to the options, which must outlive it. The link pointer becomes null once it
// fails, and the counters feed the summary.
class probe_run_state {
 public:
  probe_run_state(const probe_options& o, trpc_port* link, std::FILE* out) : o_(o), link_(link), out_(out) {}

  // Waits until the deadline, the target socket (when >= 0) is writable, or a stop arrives
  // (signal, ">>PROBE_COMPLETE", the link closing). Other server messages are ignored.
  wake wait(steady::time_point deadline, int target_fd) {
    for (;;) {
      pollfd fds[3];
      nfds_t n = 0;
      // The stop pipe is always entry 0, which is what the fds[0] test below relies on.
      fds[n++] = {stop_pipe[0], POLLIN, 0};
      int link_slot = -1, target_slot = -1;
      if (link_ != nullptr) {
        link_slot = static_cast<int>(n);
        fds[n++] = {link_->socket, POLLIN, 0};
      }
      if (target_fd >= 0) {
        target_slot = static_cast<int>(n);
        fds[n++] = {target_fd, POLLOUT, 0};
      }
      // The remaining time is clamped to 0..3600000 ms so it fits poll's int. A passed deadline
      // polls with 0. Example: 1500 ms left polls for 1500, and after a server message the loop
      // recomputes what is left.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      int r = poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, 3600000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return wake::stop;
      }
      // Order of priority: stop, then the server link, then the target. A signal during an attempt
      // therefore ends it before the result is read.
      if (fds[0].revents != 0) return wake::stop;
      // A server message other than ">>PROBE_COMPLETE" falls through; unless the target is ready
      // or time is up, the loop waits again.
      if (link_slot >= 0 && fds[link_slot].revents != 0 && !serve_link()) return wake::stop;
      if (target_slot >= 0 && fds[target_slot].revents != 0) return wake::target_ready;
      if (r == 0 || steady::now() >= deadline) return wake::timed_out;
    }
  }

  // Times one connection set-up. Returns false when a stop arrived during the attempt.
  bool attempt(int seq, const addrinfo& address) {
    // The clock starts before socket creation, so the reported time includes it, even for errors
    // that occur at once.
    auto start = steady::now();
    // Non-blocking, so connect returns EINPROGRESS and wait can enforce the timeout while still
    // watching for a stop.
    fd_owner sock(socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int error = 0;
    if (sock.fd < 0) {
      error = errno;
    } else if (connect(sock.fd, address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno;
      } else {
        wake w = wait(start + std::chrono::milliseconds(o_.timeout_ms), sock.fd);
        // An attempt cut off by a stop is neither counted in sent_ nor reported.
        if (w == wake::stop) return false;
        if (w == wake::timed_out) {
          error = ETIMEDOUT;
        } else {
          socklen_t len = sizeof error;
          // Once writable, SO_ERROR holds the outcome: 0 for connected, otherwise the errno (for
          // example ECONNREFUSED).
          if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        }
      }
    }
    double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    sent_++;
    std::string line = "seq=" + std::to_string(seq) + " target=" + o_.target;
    if (error == 0) {
      received_++;
      // min_ starts at 0, so the first success sets it directly. Example: times 3.2 then 1.8 give
      // min 1.8 and max 3.2.
      min_ = received_ == 1 ? ms : std::min(min_, ms);
      max_ = std::max(max_, ms);
      sum_ += ms;
      line += trpc_format(" rtt_ms=%.3f", ms);
    } else {
      line += std::string(" error=") + std::strerror(error);
    }
    report("PROBE_RESULT>>", line);
    return true;
  }

  void summary() {
    std::string line = "summary target=" + o_.target + " sent=" + std::to_string(sent_) +
                       " received=" + std::to_string(received_) + " lost=" + std::to_string(sent_ - received_);
    // The average is sum_ / received_. With no success, dashes stand in for the three figures.
    if (received_ > 0)
      line += trpc_format(" min_ms=%.3f avg_ms=%.3f max_ms=%.3f", min_, sum_ / received_, max_);
    else
      line += " min_ms=- avg_ms=- max_ms=-";
    report("PROBE_SUMMARY>>", line);
  }

  int received() const { return received_; }
  bool linked() const { return link_ != nullptr; }

 private:
  // Reads one server message. Returns false when the run must stop (">>PROBE_COMPLETE", or
  // the link failed, after which it is no longer used).
  bool serve_link() {
    char message[1025];
    // Any failed receive drops the link for good. Later reports then go to standard output, and
    // wait stops watching the link.
    if (!trpc_string_receive_ok(link_, message, sizeof message)) {
      link_ = nullptr;
      return false;
    }
    // Only an exact ">>PROBE_COMPLETE" ends the run; any other text returns true and is ignored.
    return std::strcmp(message, ">>PROBE_COMPLETE") != 0;
  }

  void report(const char* prefix, std::string line) {
    // Truncates so that prefix plus line fit in kMessageMax. Example: "PROBE_RESULT>>" is 14
    // characters, so the line keeps at most 497. The file gets the same truncated line.
    if (line.size() > kMessageMax - std::strlen(prefix)) line.resize(kMessageMax - std::strlen(prefix));
    if (out_ != nullptr) {
      std::fprintf(out_, "%s\n", line.c_str());
      std::fflush(out_);
    }
    if (link_ != nullptr) {
      // If the send fails, the link is dropped; this line then reaches only the file, and later
      // lines go to standard output.
      if (!trpc_string_send(link_, (prefix + line).c_str())) link_ = nullptr;
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }

  const probe_options& o_;
  trpc_port* link_;
  std::FILE* out_;
  int sent_ = 0;
  int received_ = 0;
  double min_ = 0, max_ = 0, sum_ = 0;
};

void report_failure(trpc_port* link, const std::string& text) {
  std::fprintf(stderr, "tx_path_probe: %s\n", text.c_str());
  // "PROBE_ERROR>>" is 13 characters, so cutting the text to kMessageMax - 13 keeps the message
  // within 511.
  if (link != nullptr) trpc_string_send(link, ("PROBE_ERROR>>" + text.substr(0, kMessageMax - 13)).c_str());
}

}  // namespace

std::optional<probe_options> probe_options_parse(int argc, char** argv, std::string* error) {
  probe_options o;
  bool have_target = false;
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    // Help is returned as soon as it is seen, even if later arguments are bad; an error in an
    // earlier argument is reported first.
    if (name == "-help" || name == "-h" || name == "--help") {
      o.help = true;
      return o;
    }
    static const char* const kValueOptions[] = {"-target", "-count", "-interval", "-timeout", "-raw_dump",
                                                "-ipc_port"};
    if (std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                     [&](const char* v) { return name == v; }) == std::end(kValueOptions)) {
      *error = "unknown argument \"" + name + "\"";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return std::nullopt;
    }
    const char* value = argv[++i];
    long n = 0;
    if (name == "-target") {
      if (!parse_target(value, &o, error)) return std::nullopt;
      have_target = true;
    } else if (name == "-raw_dump") {
      if (*value == '\0') {
        *error = "-raw_dump needs a file name";
        return std::nullopt;
      }
      o.raw_dump = value;
    } else {
      struct range {
        const char* name;
        long low, high;
      };
      static const range kRanges[] = {
          {"-count", 1, 1000000}, {"-interval", 0, 3600000}, {"-timeout", 1, 600000}, {"-ipc_port", 1, 65535}};
      // Never the end iterator: the only names left here are the four in kRanges.
      const range* r = std::find_if(std::begin(kRanges), std::end(kRanges), [&](const range& x) { return name == x.name; });
      if (!parse_int(value, r->low, r->high, &n)) {
        *error = trpc_format("%s must be a number from %ld to %ld, got \"%s\"", r->name, r->low, r->high, value);
        return std::nullopt;
      }
      if (name == "-count") o.count = static_cast<int>(n);
      else if (name == "-interval") o.interval_ms = static_cast<int>(n);
      else if (name == "-timeout") o.timeout_ms = static_cast<int>(n);
      else o.ipc_port = static_cast<uint16_t>(n);
    }
  }
  if (!have_target) {
    *error = "-target HOST:PORT is required";
    return std::nullopt;
  }
  return o;
}

// Scans every pair and ignores invalid values, so the last valid "-ipc_port" wins.
uint16_t probe_find_ipc_port(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i++) {
    long n = 0;
    if (std::strcmp(argv[i], "-ipc_port") == 0 && parse_int(argv[i + 1], 1, 65535, &n)) port = static_cast<uint16_t>(n);
  }
  return port;
}

bool probe_report_error(uint16_t ipc_port, const std::string& text) {
  trpc_port_owner link(trpc_port_open("127.0.0.1", ipc_port, nullptr, 0));
  // True only when the link opened and the send returned 1.
  return link && trpc_string_send(link.get(), ("PROBE_ERROR>>" + text.substr(0, kMessageMax - 13)).c_str()) == 1;
}

int probe_run(const probe_options& o) {
  if (trpc_init() != 0 || !install_stop_signals()) {
    std::fprintf(stderr, "tx_path_probe: cannot set up signal handling\n");
    return 1;
  }
  trpc_port_owner link;
  if (o.ipc_port != 0) {
    char reason[256] = "";
    link.reset(trpc_port_open("127.0.0.1", o.ipc_port, reason, sizeof reason));
    if (!link) {
      std::fprintf(stderr, "tx_path_probe: cannot reach the server on 127.0.0.1:%u: %s\n", o.ipc_port, reason);
      return 1;
    }
  }
  std::unique_ptr<std::FILE, file_closer> out;
  if (!o.raw_dump.empty()) {
    out.reset(std::fopen(o.raw_dump.c_str(), "w"));
    if (!out) {
      report_failure(link.get(), "cannot open output file " + o.raw_dump + ": " + std::strerror(errno));
      return 1;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(o.host.c_str(), o.service.c_str(), &hints, &found);
  // Frees the address list on every return. Only the first address found is used, for every
  // attempt.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  if (rc != 0 || found == nullptr) {
    report_failure(link.get(), "cannot resolve " + o.host + ": " + gai_strerror(rc));
    return 1;
  }

  probe_run_state run(o, link.get(), out.get());
  bool stopped = false;
  // The pause is taken only between attempts. A stop ends the loop, but the summary below is still
  // reported.
  for (int seq = 1; seq <= o.count && !stopped; seq++) {
    if (!run.attempt(seq, *found)) stopped = true;
    else if (seq < o.count)
      stopped = run.wait(steady::now() + std::chrono::milliseconds(o.interval_ms), -1) == wake::stop;
  }
  run.summary();
  // With a server link the output stays until the server is done with it: the probe ends on
  // ">>PROBE_COMPLETE", when the link closes, or on a stop signal.
  if (!stopped && run.linked()) {
    // Waits in one-hour steps and keeps going while they only time out.
    while (run.wait(steady::now() + std::chrono::hours(1), -1) != wake::stop) {
    }
    return 0;
  }
  // A stopped run exits 0. Otherwise the status is 0 only when at least one attempt connected.
  return stopped || run.received() > 0 ? 0 : 1;
}

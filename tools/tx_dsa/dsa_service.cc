// dsa_service.cc -- the data-source agent's options, sampling thread, request handling and
// guarded data-file writing. The agent may run as root while anyone on the host can connect,
// so a file is written only inside the configured directories and never through a link.
#include "tools/tx_dsa/dsa_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/program_dir.h"

namespace {

// Largest framed string on a port without a version exchange (framing's large limit).
constexpr size_t kRequestCapacity = 65536;
// Longest time one framed string may take to arrive whole, however slowly it drips in.
constexpr int kMessageDeadline = 30;

// Formats one log line on stderr as "tx_dsa <local time>: <text>". The stamp stays empty when the
// local time cannot be had, and a message longer than 1023 characters is cut to fit the buffer.
void dsa_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dsa_log(const char* format, ...) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%F %T", &local);
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "tx_dsa %s: %s\n", stamp, text);
}

// The request text cut and made printable for a log line or a refusal.
std::string printable(const std::string& text, size_t limit = 200) {
  std::string out;
  // Only the first limit characters are kept, and each byte outside printable ASCII becomes '?',
  // so "a\nb" prints as "a?b". The "..." added below shows that the text was cut.
  for (char c : text.substr(0, limit)) {
    out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  if (text.size() > limit) out += "...";
  return out;
}

// Closes the socket's both directions when a receive outlives its deadline, so that a peer that
// sends slowly, or not at all, cannot hold the agent.
class receive_deadline {
 public:
  // The watcher thread is started in the initializer list, but thread_ is declared after mutex_,
  // wake_ and done_, so those already exist when the lambda first touches them.
  receive_deadline(int socket, int seconds)
      : thread_([this, socket, seconds] {
          std::unique_lock lock(mutex_);
          // wait_for returns true as soon as the destructor sets done_. Only a full timeout shuts
          // the socket down, which makes the blocked receive in the owning thread return.
          if (!wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            dsa_log("a request took longer than %d seconds; closing the connection", seconds);
            shutdown(socket, SHUT_RDWR);
          }
        }) {}
  // Setting done_ under the lock before notifying means the watcher cannot miss the wake-up. The
  // join means the object never outlives its thread.
  ~receive_deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

bool parse_unsigned(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  // Requiring a leading digit rejects text that strtoul would otherwise accept, such as "-1"
  // (which wraps to a huge value), "+5" or leading spaces.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool parse_time(const std::string& text, double* out) {
  // Empty text is refused here because strtod on "" stops at once and would pass the end check
  // with a value of 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double value = strtod(text.c_str(), &end);
  // isfinite rejects "inf" and "nan", which strtod accepts. The end check rejects trailing text
  // such as "10s".
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

// The real path of a directory, or "" when it cannot be resolved.
std::string real_path(const std::string& path) {
  if (path.empty()) return "";
  // With a null buffer, realpath allocates the result itself; it is copied and freed. Any failure,
  // including a missing path, yields "".
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  free(real);
  return out;
}

// Matches only whole path components: with root "/data", both "/data" and "/data/x" match but
// "/data2" does not, because the character after the prefix must be '/'. An empty root (an
// unresolvable one) matches nothing. "/" is handled separately because the '/' test would look one
// character too far.
bool lies_within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

// ---- options

std::string dsa_usage() {
  return "Usage: tx_dsa [options]\n"
         "Data-source agent: samples this host's processor, memory and interface traffic once a\n"
         "second while collecting and writes performance data files on request.\n"
         "  -tcp_port N         port to listen on (default 37401)\n"
         "  -bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
         "  -capture_path P     directory inside which data files may be written\n"
         "  -da_root_path P     another directory inside which data files may be written\n"
         "                      (with neither, the agent's own directory)\n"
         "  -history SECONDS    seconds of samples held (default 86400, at most 2592000)\n"
         "  -h                  this text\n";
}

std::optional<int> dsa_options_parse(int argc, char** argv, dsa_options* options) {
  // Every parse error ends the same way: the reason and the usage on stderr, then exit status 2.
  auto fail = [](const std::string& reason) {
    fprintf(stderr, "tx_dsa: %s\n%s", reason.c_str(), dsa_usage().c_str());
    return std::optional<int>(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-h" || name == "-help" || name == "--help") {
      fputs(dsa_usage().c_str(), stdout);
      return 0;
    }
    if (name != "-tcp_port" && name != "-bind" && name != "-capture_path" &&
        name != "-da_root_path" && name != "-history") {
      return fail("unknown option \"" + printable(name) + "\"");
    }
    // Each known option takes the next argument as its value, so a missing value at the end of the
    // line is an error rather than being read past argv.
    if (i + 1 >= argc) return fail("option " + name + " needs a value");
    const char* value = argv[++i];
    unsigned long number = 0;
    if (name == "-tcp_port") {
      if (!parse_unsigned(value, 1, 65535, &number)) {
        return fail("-tcp_port needs a port number from 1 to 65535, not \"" + printable(value) +
                    "\"");
      }
      options->tcp_port = static_cast<uint16_t>(number);
    } else if (name == "-history") {
      if (!parse_unsigned(value, 1, kDsaMaxHistory, &number)) {
        return fail("-history needs a number of seconds from 1 to " +
                    std::to_string(kDsaMaxHistory) + ", not \"" + printable(value) + "\"");
      }
      options->history = static_cast<uint32_t>(number);
    } else if (name == "-bind") {
      options->bind_address = value;
    } else if (strlen(value) >= PATH_MAX) {
      return fail(name + " is longer than a path can be");
    } else if (name == "-capture_path") {
      options->capture_path = value;
    } else {
      options->da_root_path = value;
    }
  }
  // nullopt tells the caller to run the agent with the filled options.
  return std::nullopt;
}

// ---- guarded files

dsa_fd::~dsa_fd() {
  if (fd_ >= 0) close(fd_);
}

dsa_fd& dsa_fd::operator=(dsa_fd&& other) noexcept {
  // The self-move test keeps x = std::move(x) from closing the descriptor it still owns.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool dsa_open_data_file(const std::string& path, const std::vector<std::string>& roots,
                        dsa_data_file* out, std::string* why) {
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) {
    *why = "the file name must be an absolute path";
    return false;
  }
  // Splits at the last '/': "/x" gives directory "/" and name "x", while "/a/" gives an empty name
  // and is refused.
  size_t slash = path.rfind('/');
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *why = "the file name has no final component";
    return false;
  }
  // The directory is opened first, and every later check and open is made through this descriptor.
  // A path component swapped for a link afterwards therefore cannot redirect the write.
  dsa_fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *why = "the directory cannot be opened: " + std::string(strerror(errno));
    return false;
  }
  // The directory actually opened, whatever its path's links pointed at meanwhile.
  char link[64];
  // Resolving the /proc/self/fd entry gives the real path of the directory actually opened. That
  // path is compared with each root's real path.
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir.get());
  std::string real = real_path(link);
  bool allowed = false;
  for (const std::string& root : roots) {
    if (lies_within(real, real_path(root))) allowed = true;
  }
  if (real.empty() || !allowed) {
    *why = "the directory lies outside the allowed directories";
    return false;
  }
  dsa_fd file(openat(dir.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!file) {
    *why = errno == ELOOP ? "the file is a symbolic link"
                          : "the file cannot be opened: " + std::string(strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the file is not a regular file";
    return false;
  }
  // A file with more than one link could be a hard link to a file outside the roots, so it is
  // refused.
  if (st.st_nlink != 1) {
    *why = "the file has other links";
    return false;
  }
  int flags = fcntl(file.get(), F_GETFL);
  // O_NONBLOCK is cleared for normal blocking writes, and the file is emptied only now that every
  // check has passed.
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ftruncate(file.get(), 0) != 0) {
    *why = "the file cannot be prepared: " + std::string(strerror(errno));
    return false;
  }
  // On success the descriptors move into out, so the caller keeps the directory needed to unlink
  // the file by name.
  out->directory = std::move(dir);
  out->file = std::move(file);
  out->name = name;
  return true;
}

// ---- service

dsa_service::dsa_service(const dsa_options& options) : options_(options) {
  // The sampling thread is started in the body, after options_ and the other members exist,
  // because sampling_loop reads them at once.
  thread_ = std::thread([this] { sampling_loop(); });
}

// stopping_ is set under the lock and then announced, so the loop sees it in any wait. The join
// returns once the loop exits.
dsa_service::~dsa_service() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void dsa_service::sampling_loop() {
  // The lock is held for the whole loop and released only while waiting or while read_host runs.
  std::unique_lock lock(mutex_);
  host_reading previous;
  bool have_previous = false;
  while (!stopping_) {
    if (!collecting_) {
      // Dropping the previous reading while idle forces a fresh baseline when collecting resumes,
      // so no rate spans an idle gap.
      have_previous = false;
      wake_.wait(lock, [this] { return stopping_ || collecting_; });
      continue;
    }
    if (baseline_due_ || !have_previous) {
      baseline_due_ = false;
      lock.unlock();
      previous = read_host();
      lock.lock();
      have_previous = true;
    }
    // Sections are stamped with whole seconds of the wall clock: wake at the next one.
    double now = trpc_time_now();
    // For example, now = 1000.3 gives next = 1001 and a wait of 0.7 s. The wait is measured on the
    // steady clock, while the stamp comes from the wall clock.
    double next = std::floor(now) + 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(next - now);
    // A true result means stop, pause or a new baseline was signalled before the second was due;
    // the loop then re-evaluates the state.
    if (wake_.wait_until(lock, deadline,
                         [this] { return stopping_ || !collecting_ || baseline_due_; })) {
      continue;
    }
    lock.unlock();
    host_reading current = read_host();
    lock.lock();
    // The state is checked again because the lock was released during read_host.
    if (stopping_ || !collecting_ || baseline_due_) continue;
    // A first interval much shorter than a second gives no usable rates: wait for the next.
    if (trpc_ticks_diff_seconds(previous.ticks, current.ticks) < 0.5) continue;
    auto time = static_cast<uint32_t>(next);
    perf_data_section section = sampler_.sample(previous, current, time);
    previous = std::move(current);
    // A stamp equal to the last one is skipped as a duplicate second. An earlier stamp empties the
    // ring so that samples_ stays in increasing time order.
    if (!samples_.empty() && time <= samples_.back().time) {
      if (time == samples_.back().time) continue;
      dsa_log("the clock went back %u seconds; the held samples are dropped",
              samples_.back().time - time);
      samples_.clear();
    }
    samples_.push_back(std::move(section));
    while (samples_.size() > options_.history) samples_.pop_front();
  }
}

// The program directory is used only when neither -capture_path nor -da_root_path was given.
std::vector<std::string> dsa_service::allowed_roots() const {
  std::vector<std::string> roots;
  if (!options_.capture_path.empty()) roots.push_back(options_.capture_path);
  if (!options_.da_root_path.empty()) roots.push_back(options_.da_root_path);
  if (roots.empty()) roots.push_back(trpc_program_directory());
  return roots;
}

std::string dsa_service::status_text() {
  std::lock_guard lock(mutex_);
  // Reads like "collecting; samples=3; first=1001; last=1003".
  std::string text = collecting_ ? "collecting" : "idle";
  text += "; samples=" + std::to_string(samples_.size());
  if (!samples_.empty()) {
    text += "; first=" + std::to_string(samples_.front().time) +
            "; last=" + std::to_string(samples_.back().time);
  }
  return text;
}

bool dsa_service::write_file(const std::string& path, double start, double stop, std::string* why) {
  // The negated comparison also refuses a NaN bound.
  if (!(start <= stop)) {
    *why = "the start time is after the stop time";
    return false;
  }
  perf_data_file file;
  {
    std::lock_guard lock(mutex_);
    // Matching sections are copied under the lock, and the file is written after the lock is
    // released, so sampling is not held up by disk I/O.
    for (const perf_data_section& section : samples_) {
      double t = section.time;
      if (t >= start && t <= stop) file.sections.push_back(section);
    }
    file.metrics = sampler_.table();
  }
  if (file.sections.empty()) {
    *why = "no sample lies in the range";
    return false;
  }
  file.header.requested_start = start;
  file.header.requested_end = stop;
  file.source.name = "tx_dsa";
  char host[256] = "";
  // Passing one byte less than the buffer, which starts zeroed, keeps the name terminated even if
  // it is cut.
  if (gethostname(host, sizeof host - 1) == 0) file.source.host = host;
  struct utsname system {};
  if (uname(&system) == 0) {
    file.source.system = std::string(system.sysname) + " " + system.release;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  file.source.values[0] = static_cast<uint32_t>(kDsaVersion);
  file.source.values[1] = 1;  // seconds between sections
  file.source.values[2] = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
  file.source.values[3] = static_cast<uint32_t>(file.metrics.metrics.size());
  file.source.note = "rates are per second over the interval before each section";

  dsa_data_file target;
  // The file is opened only after a non-empty range is found, so a refused range leaves no file
  // behind.
  if (!dsa_open_data_file(path, allowed_roots(), &target, why)) return false;
  int r = perf_data_write_fd(target.file.get(), file);
  if (r != 0) {
    *why = "writing failed (" + std::to_string(r) + ")";
    // The partial file is removed by name relative to the held directory descriptor, not by
    // re-resolving path.
    unlinkat(target.directory.get(), target.name.c_str(), 0);
    return false;
  }
  return true;
}

dsa_service::answer dsa_service::handle(const std::string& request) {
  static const std::string kWritePrefix = ">>DSA_IPC:WRITE_FILE?";
  if (request == ">>DSA_IPC:GET_VERSION") {
    return {"DSA_IPC:GET_VERSION>>?version=" + std::to_string(kDsaVersion),
            ">>DSA_IPC:GET_VERSION_ACK"};
  }
  if (request == ">>DSA_IPC:GET_STATUS") {
    return {"DSA_IPC:GET_STATUS>>" + status_text(), ">>DSA_IPC:GET_STATUS_ACK"};
  }
  if (request == ">>DSA_IPC:START_COLLECTING") {
    {
      std::lock_guard lock(mutex_);
      // The baseline is requested only on a switch from idle, so a repeated START keeps the
      // current interval.
      if (!collecting_) baseline_due_ = true;
      collecting_ = true;
    }
    wake_.notify_all();
    dsa_log("collecting started");
    return {"DSA_IPC:START_COLLECTING>>ACK", ">>DSA_IPC:START_COLLECTING_ACK"};
  }
  if (request == ">>DSA_IPC:STOP_COLLECTING") {
    {
      std::lock_guard lock(mutex_);
      collecting_ = false;
    }
    wake_.notify_all();
    dsa_log("collecting stopped");
    return {"DSA_IPC:STOP_COLLECTING>>ACK", ">>DSA_IPC:STOP_COLLECTING_ACK"};
  }
  if (request == ">>DSA_IPC:SHUTDOWN") return {"DSA_IPC:SHUTODOWN", "", true};
  if (request.compare(0, kWritePrefix.size(), kWritePrefix) == 0) {
    // da_name=%s&file_name=%s&start_time=%f&stop_time=%f; the times are the last two fields,
    // so a file name holding '&' still parses.
    std::string arguments = request.substr(kWritePrefix.size());
    size_t file_at = arguments.find("&file_name=");
    // rfind takes the last occurrences: with
    // "da_name=x&file_name=/d/a&b&start_time=10&stop_time=20", the name is "/d/a&b". The offsets
    // 11 and 12 are the lengths of "&file_name=", "&stop_time=" and "&start_time=".
    size_t start_at = arguments.rfind("&start_time=");
    size_t stop_at = arguments.rfind("&stop_time=");
    double start = 0;
    double stop = 0;
    std::string why;
    // The order checks keep the substr lengths below from going negative when the fields are out
    // of order.
    if (arguments.compare(0, 8, "da_name=") != 0 || file_at == std::string::npos ||
        start_at == std::string::npos || stop_at == std::string::npos || file_at > start_at ||
        start_at > stop_at ||
        !parse_time(arguments.substr(start_at + 12, stop_at - start_at - 12), &start) ||
        !parse_time(arguments.substr(stop_at + 11), &stop)) {
      why = "the request is malformed";
    } else {
      std::string path = arguments.substr(file_at + 11, start_at - file_at - 11);
      if (write_file(path, start, stop, &why)) {
        dsa_log("wrote [%s] for %f to %f", printable(path, 1024).c_str(), start, stop);
        return {"DSA_IPC:WRITE_FILE>>ACK", ""};
      }
      dsa_log("refused to write [%s]: %s", printable(path, 1024).c_str(), why.c_str());
    }
    // Both malformed and refused writes reply FAIL with the reason. A write exchange expects no
    // acknowledgement.
    return {"DSA_IPC:WRITE_FILE>>FAIL " + why, ""};
  }
  dsa_log("unknown request [%s]", printable(request).c_str());
  return {"DSA_IPC:REFUSED>>unknown request", ""};
}

bool dsa_service::serve(trpc_port* link) {
  // The port timeout limits each single wait, and receive_deadline bounds a whole message that
  // trickles in slowly.
  trpc_port_set_timeout(link, kDsaReceiveTimeout);
  std::vector<char> buffer(kRequestCapacity);
  int code;
  {
    // The scope ends right after the receive, so the watcher thread is joined before the request
    // is handled.
    receive_deadline deadline(link->socket, kMessageDeadline);
    code = trpc_string_receive(link, buffer.data(), buffer.size());
  }
  if (code != TRPC_RECV_OK) {
    if (code != TRPC_RECV_CLOSED) dsa_log("no usable request arrived (receive code %d)", code);
    return false;
  }
  answer a = handle(std::string(buffer.data()));
  if (!trpc_string_send(link, a.reply.c_str())) {
    dsa_log("the reply [%s] could not be sent", a.reply.c_str());
    // A shutdown request still ends the agent even if its reply could not be sent.
    return a.shutdown;
  }
  if (!a.ack.empty()) {
    {
      receive_deadline deadline(link->socket, kMessageDeadline);
      code = trpc_string_receive(link, buffer.data(), buffer.size());
    }
    // A missing or wrong acknowledgement is only logged and does not change the result.
    if (code != TRPC_RECV_OK || a.ack != buffer.data()) {
      dsa_log("no acknowledgement %s after [%s]", a.ack.c_str(), a.reply.c_str());
    }
  }
  return a.shutdown;
}

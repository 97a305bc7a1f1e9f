// bulk_transfer_bench.cc -- throughput of the chunked, acknowledged file transfer
// (trpc_file_send -> trpc_receive_file, peer version 17) against a plain TCP copy of the same
// file (read -> send, recv -> write) over loopback, on sockets set up like the system's and on
// sockets with the kernel's defaults. Usage: bulk_transfer_bench [--size-mib N] [--runs R]
// (defaults: 256 MiB, 5 runs). Exit status 3 when the ratio falls below 0.5.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/port.h"
#include "common/messaging/transfer.h"

namespace {

// Size of each read, send and recv chunk in plain_copy.
constexpr size_t kBufferSize = 65536;

struct Options {
  uint64_t size_mib = 256;
  int runs = 5;
};

// Both options need a value from 1 to 4095. An unknown word, or a flag with no value after it,
// refuses the whole command line.
bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--size-mib" || arg == "--runs") && i + 1 < argc) {
      char* end = nullptr;
      long long value = std::strtoll(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 1 || value > 4095) return false;
      if (arg == "--size-mib")
        options->size_mib = static_cast<uint64_t>(value);
      else
        options->runs = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return true;
}

// Removes the file when it goes out of scope.
struct Temp_File {
  explicit Temp_File(std::string p) : path(std::move(p)) {}
  ~Temp_File() { ::unlink(path.c_str()); }
  std::string path;
};

bool write_source(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
  // A fixed seed gives the same bytes in every run. Each 1 MiB block is refilled with fresh random
  // words before it is written, so blocks differ from one another.
  std::mt19937_64 random(42);
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last write is shortened to what remains; with the whole-MiB sizes main passes, every
    // write is a full block.
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  // close runs even after a failed write, and either failure makes the result false.
  return ::close(fd) == 0 && ok;
}

// A loopback connection made like every connection of the system (TCP_NODELAY, 64 KiB socket
// buffers), both ends at peer version 17.
struct Connection {
  Connection() {
    // Port 0 lets the system pick; trpc_port_local_port reports the chosen port to the connecting
    // thread.
    trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
    if (listener == nullptr) return;
    uint16_t number = trpc_port_local_port(listener);
    // The connecting end runs on its own thread while this one accepts; the join makes sender
    // valid before it is used.
    std::thread connector([&] { sender = trpc_port_open("127.0.0.1", number, nullptr, 0); });
    receiver = trpc_port_accept(listener);
    connector.join();
    trpc_port_close(listener);
    // Version 17 is set only on ends that exist; when either is null, ok() is false and callers
    // give up.
    if (sender) sender->peer_version = 17;
    if (receiver) receiver->peer_version = 17;
  }
  ~Connection() {
    trpc_port_close(sender);
    trpc_port_close(receiver);
  }
  bool ok() const { return sender != nullptr && receiver != nullptr; }
  trpc_port* sender = nullptr;
  trpc_port* receiver = nullptr;
};

// A loopback TCP connection with the kernel's default options (socket buffers auto-tuned),
// the strongest plain baseline.
struct Default_Connection {
  Default_Connection() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 picks a free port; getsockname writes it back into address, which connect
    // then uses.
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect can finish before accept4 runs because the listen queue holds the one pending
    // connection, so a single thread suffices.
    if (sender >= 0 && ::connect(sender, reinterpret_cast<sockaddr*>(&address), length) == 0)
      receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~Default_Connection() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  bool ok() const { return sender >= 0 && receiver >= 0; }
  int sender = -1;
  int receiver = -1;
};

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

uint64_t file_size(const std::string& path) {
  struct stat info {};
  // 0 on failure, which never equals a size of 1 MiB or more.
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// One chunked transfer: seconds, or a negative value on failure.
double run_transfer(const std::string& source, const std::string& target, uint64_t bytes) {
  Connection connection;
  if (!connection.ok()) return -1;
  auto begin = std::chrono::steady_clock::now();
  int sent = 0;
  // The timed span includes the sender thread's start. The file is received on this thread, and
  // the time is taken before the checks.
  std::thread sender([&] { sent = trpc_file_send(connection.sender, source.c_str()); });
  int64_t received =
      trpc_receive_file(connection.receiver, target.c_str(), kTrpcNoRateLimit, nullptr, nullptr);
  sender.join();
  double seconds = seconds_since(begin);
  // Success needs sent == 1, the receiver's byte count equal to bytes, and the target file of that
  // size.
  if (sent != 1 || received != static_cast<int64_t>(bytes) || file_size(target) != bytes) return -1;
  return seconds;
}

// One plain copy of the file from sender to receiver socket (read -> send, recv -> write):
// seconds, or a negative value on failure.
double plain_copy(int sender_socket, int receiver_socket, const std::string& source,
                  const std::string& target, uint64_t bytes) {
  auto begin = std::chrono::steady_clock::now();
  bool send_ok = true;
  std::thread sender([&] {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(kBufferSize);
    send_ok = in >= 0;
    for (ssize_t n; send_ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; send_ok && at < n;) {
        // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE. When put is not positive, send_ok ends both loops.
        ssize_t put = ::send(sender_socket, buffer.data() + at, n - at, MSG_NOSIGNAL);
        send_ok = put > 0;
        at += put;
      }
    }
    // After the input is closed, the write side is shut down even on failure. The receiver's recv
    // then sees end of stream and returns 0 instead of waiting.
    if (in >= 0) ::close(in);
    ::shutdown(sender_socket, SHUT_WR);
  });
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buffer(kBufferSize);
  bool write_ok = out >= 0;
  // MSG_WAITALL makes recv return a full 64 KiB unless the stream ends or fails. Writes therefore
  // come in whole chunks, with one short chunk last.
  for (ssize_t n;
       write_ok && (n = ::recv(receiver_socket, buffer.data(), buffer.size(), MSG_WAITALL)) > 0;)
    write_ok = ::write(out, buffer.data(), n) == n;
  // A failing close also counts as a failed write.
  if (out >= 0 && ::close(out) != 0) write_ok = false;
  sender.join();
  double seconds = seconds_since(begin);
  // Only the size is checked here; content is compared once, after the warm-up in main.
  if (!send_ok || !write_ok || file_size(target) != bytes) return -1;
  return seconds;
}

// Plain copy over a connection set up like the system's (64 KiB socket buffers).
double run_plain_same_socket(const std::string& source, const std::string& target, uint64_t bytes) {
  Connection connection;
  if (!connection.ok()) return -1;
  // Borrows the raw sockets of the trpc ports; Connection closes them when it goes out of scope.
  return plain_copy(connection.sender->socket, connection.receiver->socket, source, target, bytes);
}

// Plain copy over a connection with the kernel's defaults.
double run_plain_default_socket(const std::string& source, const std::string& target,
                                uint64_t bytes) {
  Default_Connection connection;
  if (!connection.ok()) return -1;
  return plain_copy(connection.sender, connection.receiver, source, target, bytes);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // values is never empty here: parse keeps runs at 1 or more, and main returns before the medians
  // when any run fails.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool same_content(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size()), nb = ::read(fb, bb.data(), bb.size());
    // Both files are read in step. A length difference shows as unequal counts, and both reaching
    // 0 together ends the loop with same still true.
    if (na != nb || na < 0)
      same = false;
    else if (na == 0)
      break;
    else
      same = std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--size-mib N (1..4095)] [--runs R]\n", argv[0]);
    return 2;
  }
  // MiB to bytes: 256 gives 268435456.
  const uint64_t bytes = options.size_mib << 20;
  // The process id keeps concurrent runs from sharing files.
  const std::string stem = "/tmp/tx_bulk_bench." + std::to_string(::getpid());
  Temp_File source(stem + ".src");
  Temp_File target(stem + ".dst");
  if (!write_source(source.path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", source.path.c_str());
    return 1;
  }

  std::vector<double> transfer_rates, same_rates, default_rates;
  // Rates use decimal megabytes: 268435456 bytes in 0.5 s gives 268.4 / 0.5 = 536.9 MB/s.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%llu MiB over loopback TCP, %d runs (MB/s)\n",
              static_cast<unsigned long long>(options.size_mib), options.runs);
  // Warm-up (page cache, connection set-up paths), checked for equal content, not counted.
  if (run_transfer(source.path, target.path, bytes) < 0 ||
      !same_content(source.path, target.path)) {
    std::fprintf(stderr, "transfer failed or corrupted the data\n");
    return 1;
  }
  ::unlink(target.path.c_str());
  // The three kinds take turns within each run so that drifts of the machine hit all alike.
  for (int run = 0; run < options.runs; ++run) {
    double t = run_transfer(source.path, target.path, bytes);
    ::unlink(target.path.c_str());
    // The target is removed between kinds, so each one writes a fresh file.
    double s = run_plain_same_socket(source.path, target.path, bytes);
    ::unlink(target.path.c_str());
    double d = run_plain_default_socket(source.path, target.path, bytes);
    ::unlink(target.path.c_str());
    if (t < 0 || s < 0 || d < 0) {
      // When several kinds fail, only the chunked transfer is named.
      std::fprintf(stderr, "run %d failed (%s)\n", run + 1,
                   t < 0 ? "chunked transfer" : "plain copy");
      return 1;
    }
    transfer_rates.push_back(mb / t);
    same_rates.push_back(mb / s);
    default_rates.push_back(mb / d);
    std::printf(
        "run %d: chunked transfer %8.1f   plain copy (64 KiB socket buffers) %8.1f   "
        "plain copy (default sockets) %8.1f\n",
        run + 1, mb / t, mb / s, mb / d);
  }
  const double transfer = median(transfer_rates);
  const double same = median(same_rates);
  // The chunked transfer is judged against whichever plain copy had the higher median.
  const double best_plain = std::max(same, median(default_rates));
  // For example, 400 MB/s against 700 gives 0.57 and exit 0; 300 against 700 gives 0.43 and exit
  // 3.
  const double ratio = transfer / best_plain;
  std::printf(
      "median: chunked transfer %.1f MB/s; plain copy %.1f MB/s (64 KiB socket buffers), "
      "%.1f MB/s (default sockets)\n",
      transfer, same, median(default_rates));
  std::printf("ratio to the faster plain copy: %.2f (target >= 0.50) %s\n", ratio,
              ratio >= 0.5 ? "OK" : "BELOW TARGET");
  return ratio >= 0.5 ? 0 : 3;
}

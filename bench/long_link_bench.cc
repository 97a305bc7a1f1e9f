// long_link_bench.cc -- downloads over a modelled wide-area link: a relay in this program
// delays each direction by half of a 50 ms round trip and caps it at 100 Mbit/s. In the same
// run it times `tx_console files get` of a stored capture through the relay against a plain
// TCP copy of the same bytes through the same relay, and the slowest LOCAL_TIME round trip of
// fresh clients while three such downloads run, twenty connections sit silent before their
// handshake and one client has stopped reading a download.
// Usage: long_link_bench --server PATH [--runs R] [--dir D] (tx_console is taken from the
// build tree beside the server: ../tools/tx_console/tx_console).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kOneWaySeconds = 0.025;       // half of a 50 ms round trip
constexpr double kLinkBitsPerSecond = 100e6;   // 100 Mbit/s each way
constexpr size_t kQueueLimit = 2u << 20;       // the link's buffer: 2 MB per direction
constexpr size_t kStoredBytes = 28u << 20;

int listen_any(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One direction of the modelled link: bytes read from `from` leave the link's queue at the
// link rate and arrive at `to` one propagation delay later.
class Direction {
 public:
  Direction(int from, int to) : from_(from), to_(to) {}
  void run() {
    std::thread writer([this] { write_loop(); });
    std::vector<char> buffer(16384);
    Clock::time_point link_free = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return queued_ < kQueueLimit; });
      }
      ssize_t n = recv(from_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      Clock::time_point now = Clock::now();
      link_free = std::max(link_free, now) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * 8 / kLinkBitsPerSecond));
      Clock::time_point due =
          link_free + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kOneWaySeconds));
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({due, std::string(buffer.data(), static_cast<size_t>(n))});
      queued_ += static_cast<size_t>(n);
      ready_.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      ready_.notify_one();
    }
    writer.join();
    shutdown(to_, SHUT_WR);
  }

 private:
  void write_loop() {
    for (;;) {
      std::pair<Clock::time_point, std::string> item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(item.first);
      size_t at = 0;
      while (at < item.second.size()) {
        ssize_t n = send(to_, item.second.data() + at, item.second.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
          shutdown(from_, SHUT_RDWR);
          return;
        }
        at += static_cast<size_t>(n);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      queued_ -= item.second.size();
      room_.notify_one();
    }
  }

  int from_, to_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<Clock::time_point, std::string>> queue_;
  size_t queued_ = 0;
  bool ended_ = false;
};

// Accepts on its own port and forwards every connection to target through the model.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listener_ = listen_any(&port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = connect_to(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      std::thread([client, server] {
        Direction up(client, server), down(server, client);
        std::thread a([&] { up.run(); });
        down.run();
        a.join();
        close(client);
        close(server);
      }).detach();
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
};

Server start_server(const std::string& binary, const std::string& parent) {
  Server s;
  s.dir = txbench::make_temp_dir(parent, "long_link");
  fs::copy_file(binary, s.dir + "/tx_capture_server");
  fs::create_directories(s.dir + "/capture_files/T/C");
  {
    std::ofstream out(s.dir + "/capture_files/T/C/big.quillet", std::ios::binary);
    txbench::Lcg rng;
    std::string block(1 << 20, '\0');
    for (size_t done = 0; done < kStoredBytes; done += block.size()) {
      for (auto& c : block) c = static_cast<char>(rng.next());
      out << block;
    }
  }
  std::ofstream(s.dir + "/settings.conf") << "";
  setenv("TX_CAPTURE_SETTINGS", (s.dir + "/settings.conf").c_str(), 1);
  uint16_t port = 0;
  int probe = listen_any(&port);
  close(probe);
  s.port = port;
  std::vector<std::string> args{s.dir + "/tx_capture_server", "-tcp_port", std::to_string(s.port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&s.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      !txbench::wait_listening(s.port))
    std::fprintf(stderr, "the server at port %u did not start\n", s.port);
  return s;
}

void stop_server(Server& s) {
  txbench::stop_child(&s.pid);
  fs::remove_all(s.dir);
}

// Seconds `tx_console files get` takes through the relay; -1 when it fails.
double console_get(const std::string& console, uint16_t port, const std::string& out) {
  auto start = Clock::now();
  txbench::Process_Result r = txbench::run_tool(
      {console, "--port", std::to_string(port), "files", "get", "--task", "T", "--console", "C", "big.quillet", "-w", out},
      out + ".log");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.status != 0 || txbench::file_size(out) != static_cast<long>(kStoredBytes)) {
    std::fprintf(stderr, "console fetch failed (status %d):\n%s\n", r.status, txbench::read_all(out + ".log").c_str());
    return -1;
  }
  return seconds;
}

// Seconds a plain TCP copy of the same number of bytes takes through a relay.
double plain_copy() {
  uint16_t sink_port = 0;
  int listener = listen_any(&sink_port);
  std::thread source([listener] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> block(65536, 'x');
    for (size_t sent = 0; sent < kStoredBytes;) {
      ssize_t n = send(fd, block.data(), std::min(block.size(), kStoredBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
  });
  Relay relay(sink_port);
  auto start = Clock::now();
  int fd = connect_to(relay.port());
  std::vector<char> buffer(65536);
  size_t got = 0;
  for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<size_t>(n);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  source.join();
  close(listener);
  return got == kStoredBytes ? seconds : -1;
}

// Seconds from connect to the LOCAL_TIME answer for a fresh level-1 client (direct).
double local_time_round_trip(uint16_t port) {
  auto start = Clock::now();
  trpc_client_options o;
  o.port = port;
  o.min_level = 1;
  o.max_level = 1;
  o.user = "bench";
  std::string error;
  auto c = trpc_client_connect(o, &error);
  std::string reply;
  if (!c || !c->send("LOCAL_TIME") || !c->receive(&reply)) return 1e9;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  txbench::Options o;
  o.runs = 3;
  if (!txbench::parse(argc, argv, &o, true) || o.server.empty()) {
    std::fprintf(stderr, "usage: long_link_bench --server PATH [--runs R] [--dir D]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  trpc_init();
  const std::string console = (fs::path(o.server).parent_path().parent_path() / "tools/tx_console/tx_console").string();
  Server server = start_server(o.server, o.dir);
  Relay relay(server.port);
  const std::string out = server.dir + "/fetched.bin";

  std::vector<double> console_seconds, plain_seconds;
  for (int i = 0; i < o.runs; i++) {
    double c = console_get(console, relay.port(), out);
    double p = plain_copy();
    if (c < 0 || p < 0) {
      stop_server(server);
      return 1;
    }
    console_seconds.push_back(c);
    plain_seconds.push_back(p);
    std::printf("run %d: tx_console files get %.2f s, plain TCP copy %.2f s\n", i + 1, c, p);
  }
  const double mb = kStoredBytes / 1048576.0;
  const double console_rate = mb / txbench::median(console_seconds);
  const double plain_rate = mb / txbench::median(plain_seconds);
  std::printf("download over 100 Mbit/s, 50 ms RTT (medians of %d): tx_console %.2f MB/s, plain TCP %.2f MB/s, ratio %.2f (target >= 0.8)\n",
              o.runs, console_rate, plain_rate, console_rate / plain_rate);

  // The server held: three downloads through the link, twenty silent connections, one client
  // that asked for the file and reads nothing.
  std::vector<int> silent;
  for (int i = 0; i < 20; i++) silent.push_back(connect_to(server.port));
  trpc_client_options so;
  so.port = server.port;
  so.min_level = 1;
  so.max_level = 1;
  so.user = "stalled";
  std::string error;
  auto stalled = trpc_client_connect(so, &error);
  if (stalled) stalled->send("MANAGE_FILE>>1 T\tC\tbig.quillet");
  std::atomic<int> finished{0};
  std::vector<std::thread> downloads;
  for (int i = 0; i < 3; i++)
    downloads.emplace_back([&, i] {
      console_get(console, relay.port(), out + std::to_string(i));
      finished++;
    });
  usleep(500000);
  std::vector<double> round_trips;
  while (finished.load() < 3) {
    round_trips.push_back(local_time_round_trip(server.port));
    usleep(100000);
  }
  for (auto& t : downloads) t.join();
  double slowest = round_trips.empty() ? 0 : *std::max_element(round_trips.begin(), round_trips.end());
  std::printf("LOCAL_TIME from a fresh level-1 client while held (%zu samples): median %.1f ms, slowest %.1f ms (target < 500 ms)\n",
              round_trips.size(), txbench::median(round_trips) * 1000, slowest * 1000);
  for (int fd : silent) close(fd);
  stalled.reset();
  stop_server(server);
  return 0;
}

// server_bench.cc -- the real tx_capture_server under load: LOCAL_TIME round trips per second
// on one kept-alive plain connection (against raw TCP round trips of the same bytes to an
// in-process echo, in the same run), complete handshakes per second at levels 0 and 1, and
// the server's resident memory idle and with 200 capture sessions open.
// Usage: server_bench [path to tx_capture_server] [runs]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "bench/bench_support.h"
#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"

extern char** environ;

namespace {

// A spawned server: its pid (-1 until spawned), the port it was told to listen on, and the
// temporary directory that holds its copy and settings.
struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
};

// Opens a listener only to learn a free port number, then closes it so the spawned server can bind
// that port.
uint16_t free_port() {
  trpc_port* p = trpc_port_open("", 0, nullptr, 0);
  uint16_t n = trpc_port_local_port(p);
  trpc_port_close(p);
  return n;
}

Server start(const std::string& binary, const std::vector<std::string>& extra) {
  Server s;
  char pattern[] = "/tmp/txbench.XXXXXX";
  s.dir = mkdtemp(pattern);
  std::string program = s.dir + "/tx_capture_server";
  // A hard link is tried first. If it fails, for example across filesystems, the binary is copied
  // byte for byte and made executable.
  if (link(binary.c_str(), program.c_str()) != 0) {
    std::ifstream in(binary, std::ios::binary);
    std::ofstream out(program, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(program.c_str(), 0755);
  }
  std::ofstream(s.dir + "/settings.conf") << "";
  // `setenv` changes this process's environment, and the child inherits it through `environ` in
  // `posix_spawn`. Each `start` therefore points its server at its own empty settings file.
  setenv("TX_CAPTURE_SETTINGS", (s.dir + "/settings.conf").c_str(), 1);
  s.port = free_port();
  std::vector<std::string> args{program, "-tcp_port", std::to_string(s.port)};
  for (const auto& e : extra) args.push_back(e);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn(&s.pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // A server that never listens is only reported. `s` is still returned, and later connects to it
  // fail.
  if (!txbench::wait_listening(s.port)) std::fprintf(stderr, "the server at port %u did not start\n", s.port);
  return s;
}

void stop(Server& s) {
  txbench::stop_child(&s.pid);
  std::string cmd = "rm -rf '" + s.dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", s.dir.c_str());
}

// Reads the kB figure from the `VmRSS:` line. `atol` skips the leading whitespace and stops at "
// kB", so "VmRSS:   5120 kB" gives 5120. Returns -1 if no such line is read.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Setting the minimum and maximum level to the same value asks the handshake for exactly that
// level. Returns null after printing the error.
std::unique_ptr<trpc_client> connect(const Server& s, int level) {
  trpc_client_options o;
  o.port = s.port;
  o.min_level = level;
  o.max_level = level;
  o.user = "bench";
  std::string error;
  auto c = trpc_client_connect(o, &error);
  if (!c) std::fprintf(stderr, "connect failed: %s\n", error.c_str());
  return c;
}

double local_time_rate(const Server& s, int trips) {
  auto c = connect(s, 0);
  // `KEEP_ALIVE` is sent once, before the clock starts, so its cost is not counted.
  if (!c || !c->send("KEEP_ALIVE")) return 0;
  char buffer[128];
  double start = trpc_time_now();
  for (int i = 0; i < trips; i++) {
    // The loop uses the framed-string calls on the client's port directly, which is the same
    // framing that `framed_string_bench` times. Any failed receive makes the whole run count as 0.
    trpc_string_send(c->port(), "LOCAL_TIME");
    if (!trpc_string_receive_ok(c->port(), buffer, sizeof buffer)) return 0;
  }
  return trips / (trpc_time_now() - start);
}

// Mirrors the server exchange's byte counts without the server: 13 bytes out and 20 back per trip,
// over a loopback pair built as in `connect_pair`.
double raw_rate(int trips) {
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  uint16_t n = trpc_port_local_port(listener);
  trpc_port* client = nullptr;
  std::thread t([&] { client = trpc_port_open("127.0.0.1", n, nullptr, 0); });
  trpc_port* server = trpc_port_accept(listener);
  t.join();
  // The same bytes as the framed exchange: 13 out, 20 back.
  std::thread echo([&] {
    char b[64];
    while (recv(server->socket, b, 13, MSG_WAITALL) == 13)
      if (send(server->socket, b, 20, MSG_NOSIGNAL) != 20) break;
  });
  char msg[20] = "\x0b\x00LOCAL_TIME";
  char b[64];
  double start = trpc_time_now();
  for (int i = 0; i < trips; i++) {
    send(client->socket, msg, 13, MSG_NOSIGNAL);
    recv(client->socket, b, 20, MSG_WAITALL);
  }
  double rate = trips / (trpc_time_now() - start);
  trpc_port_close(client);
  echo.join();
  trpc_port_close(server);
  trpc_port_close(listener);
  return rate;
}

// Each iteration pays a full connect at the given level plus one `DISCONNECT` send. The client is
// destroyed at the end of each iteration, so connections do not accumulate.
double handshake_rate(const Server& s, int level, int count) {
  double start = trpc_time_now();
  for (int i = 0; i < count; i++) {
    auto c = connect(s, level);
    if (!c) return 0;
    c->send("DISCONNECT");
  }
  return count / (trpc_time_now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  // The default path is relative to `argv[0]`'s directory. When `argv[0]` has no slash, `rfind`
  // gives npos and npos+1 wraps to 0, so the path becomes relative to the working directory.
  std::string binary = argc > 1 ? argv[1]
                                : self.substr(0, self.rfind('/') + 1) + "../server/tx_capture_server";
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  trpc_init();

  // Level-0 figures come from a server started with `-deny_secure`. Level-1 handshakes use a
  // second server started without it.
  Server plain = start(binary, {"-deny_secure"});
  std::vector<double> lt, raw, h0;
  for (int r = 0; r < runs; r++) {
    lt.push_back(local_time_rate(plain, 20000));
    raw.push_back(raw_rate(20000));
    h0.push_back(handshake_rate(plain, 0, 300));
  }
  // Idle memory is read after the rate runs. Sessions stay in the vector while `busy` is read, and
  // `clear` releases them before the server is stopped.
  long idle = rss_kb(plain.pid);
  std::vector<std::unique_ptr<trpc_client>> sessions;
  for (int i = 0; i < 200; i++) {
    auto c = connect(plain, 0);
    std::string reply;
    if (c && c->send(">>AGENT_STATUS") && c->receive(&reply)) sessions.push_back(std::move(c));
  }
  long busy = rss_kb(plain.pid);
  sessions.clear();
  stop(plain);

  Server tls = start(binary, {});
  std::vector<double> h1;
  // Each level-1 run does 50 handshakes, against 300 at level 0.
  for (int r = 0; r < runs; r++) h1.push_back(handshake_rate(tls, 1, 50));
  stop(tls);

  std::printf("LOCAL_TIME round trips/s, kept-alive plain connection (median of %d): %.0f (target >= 20000)\n",
              runs, median(lt));
  std::printf("raw TCP round trips/s of the same bytes, in-process echo:             %.0f\n", median(raw));
  std::printf("ratio server/raw: %.2f\n", median(lt) / median(raw));
  std::printf("complete handshakes/s, level 0: %.0f\n", median(h0));
  std::printf("complete handshakes/s, level 1: %.0f\n", median(h1));
  std::printf("server resident memory: idle %ld KB, with %zu sessions %ld KB\n", idle, size_t{200}, busy);
  return 0;
}

// framed_string_bench.cc -- framed-string round trips per second over loopback, against raw
// TCP round trips of the same bytes (send, recv exactly, echo) in the same run.
// Usage: framed_string_bench [round_trips] [runs]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"

namespace {

// The two ends of one loopback connection: `client` is the end that connected and `server` is the
// end that `trpc_port_accept` returned.
struct Pair {
  trpc_port* client;
  trpc_port* server;
};

// Builds a connected pair by listening, reading back the port the listener got, and connecting to
// it from a second thread, because `accept` on this thread blocks until that connect arrives. The
// listener is closed once the pair exists.
Pair connect_pair() {
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  uint16_t number = trpc_port_local_port(listener);
  Pair p{};
  // Captures `p` by reference, which works only because of the `join` below: `p.client` is set
  // before `p` is returned.
  std::thread t([&] { p.client = trpc_port_open("127.0.0.1", number, nullptr, 0); });
  p.server = trpc_port_accept(listener);
  t.join();
  trpc_port_close(listener);
  return p;
}

double framed_run(int trips) {
  Pair p = connect_pair();
  std::thread echo([&] {
    char buffer[256];
    // The echo ends when a receive fails. The `join` after closing the client end depends on that
    // failure; without it the `join` would wait forever.
    while (trpc_string_receive_ok(p.server, buffer, sizeof buffer))
      if (!trpc_string_send(p.server, buffer)) break;
  });
  char buffer[256];
  double start = trpc_time_now();
  // Each trip waits for its echo before sending again, so this measures round-trip latency rather
  // than streaming throughput. Return values are not checked inside the timed loop.
  for (int i = 0; i < trips; i++) {
    trpc_string_send(p.client, "LOCAL_TIME");
    trpc_string_receive_ok(p.client, buffer, sizeof buffer);
  }
  double elapsed = trpc_time_now() - start;
  trpc_port_close(p.client);
  echo.join();
  trpc_port_close(p.server);
  // Gives trips per unit of `trpc_time_now`. For example, 20000 trips over an elapsed value of 0.5
  // gives 40000.
  return trips / elapsed;
}

double raw_run(int trips) {
  Pair p = connect_pair();
  // `sizeof` counts the terminating nul, so `n` covers every byte of the literal.
  const char message[] = "\x0b\x00LOCAL_TIME";  // the same 13 bytes as a framed string
  const size_t n = sizeof message;
  std::thread echo([&] {
    char buffer[64];
    // `MSG_WAITALL` makes each `recv` wait for all `n` bytes, matching the exact-length framed
    // reads. A short or zero return, as after the client closes, ends the echo.
    while (recv(p.server->socket, buffer, n, MSG_WAITALL) == static_cast<long>(n))
      if (send(p.server->socket, buffer, n, MSG_NOSIGNAL) != static_cast<long>(n)) break;
  });
  char buffer[64];
  double start = trpc_time_now();
  for (int i = 0; i < trips; i++) {
    send(p.client->socket, message, n, MSG_NOSIGNAL);
    recv(p.client->socket, buffer, n, MSG_WAITALL);
  }
  double elapsed = trpc_time_now() - start;
  trpc_port_close(p.client);
  echo.join();
  trpc_port_close(p.server);
  return trips / elapsed;
}

// Takes the vector by value, so sorting leaves the caller's order intact. For an even count it
// picks the upper of the two middle values; with 4 values that is index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> framed, raw;
  // Each run measures framed and raw back to back, so any machine drift during the run touches
  // both figures alike.
  for (int r = 0; r < runs; r++) {
    framed.push_back(framed_run(trips));
    raw.push_back(raw_run(trips));
  }
  double f = median(framed), w = median(raw);
  std::printf("framed-string round trips/s (median of %d): %.0f\n", runs, f);
  std::printf("raw TCP round trips/s       (median of %d): %.0f\n", runs, w);
  std::printf("ratio framed/raw: %.2f\n", f / w);
  return 0;
}

// loopback_udp.h -- test support: UDP datagrams to 127.0.0.1, for captures on "lo". One socket
// that sends on demand, and a stream that sends on a thread of its own until it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace txtest {

class Loopback_Udp {
 public:
  Loopback_Udp();
  ~Loopback_Udp();
  Loopback_Udp(const Loopback_Udp&) = delete;
  Loopback_Udp& operator=(const Loopback_Udp&) = delete;
  // One datagram to port: true when the system took all of it.
  bool send(uint16_t port, std::string_view payload = "x");
  // count datagrams to port, spread evenly over seconds (at once when 0).
  void send_many(int count, uint16_t port, double seconds = 0, std::string_view payload = "x");

 private:
  int fd_;
};

// Sends payload to every port, then waits interval_ms, over and over until destroyed.
class Loopback_Udp_Stream {
 public:
  Loopback_Udp_Stream(std::vector<uint16_t> ports, std::string payload, int interval_ms = 20);
  ~Loopback_Udp_Stream();
  Loopback_Udp_Stream(const Loopback_Udp_Stream&) = delete;
  Loopback_Udp_Stream& operator=(const Loopback_Udp_Stream&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace txtest

// loopback_udp.cc -- UDP datagrams to 127.0.0.1 for tests that capture on "lo".
#include "tests/support/loopback_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace txtest {

// socket may fail and leave fd_ at -1, in which case the destructor closes nothing.
Loopback_Udp::Loopback_Udp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

Loopback_Udp::~Loopback_Udp() {
  if (fd_ >= 0) close(fd_);
}

bool Loopback_Udp::send(uint16_t port, std::string_view payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // True only when every byte of payload was taken as one datagram.
  return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

void Loopback_Udp::send_many(int count, uint16_t port, double seconds, std::string_view payload) {
  for (int i = 0; i < count; i++) {
    send(port, payload);
    // The pause after each datagram is seconds divided by count: 10 datagrams over 0.5 s wait
    // 50000 µs each. Failed sends are neither counted nor retried.
    if (seconds > 0) usleep(static_cast<useconds_t>(seconds * 1e6 / count));
  }
}

Loopback_Udp_Stream::Loopback_Udp_Stream(std::vector<uint16_t> ports, std::string payload, int interval_ms)
    : thread_([this, ports = std::move(ports), payload = std::move(payload), interval_ms] {
        Loopback_Udp out;
        while (!stop_) {
          for (uint16_t port : ports) out.send(port, payload);
          usleep(static_cast<useconds_t>(interval_ms) * 1000);
        }
      }) {}

Loopback_Udp_Stream::~Loopback_Udp_Stream() {
  // Setting stop_ ends the loop at its next check, so destruction can wait up to one interval plus
  // one round of sends.
  stop_ = true;
  thread_.join();
}

}  // namespace txtest

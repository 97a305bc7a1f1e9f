// agent_live_test.cc -- the real tx_capture on the live loopback interface (root only): UDP and
// TCP traffic the test sends to 127.0.0.1 stored cut to headers, an idle capture that answers
// and stops, and the statistics a termination signal prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "tests/agent/agent_harness.h"

namespace {

using txtest::Agent_Run;

// Offset of the transport header in a stored loopback frame: 14 bytes of Ethernet header plus a
// 20-byte IPv4 header. The checks below hold only while the IPv4 headers carry no options.
constexpr size_t kEthernetIpv4 = 14 + 20;  // loopback frames carry a (zero) Ethernet header

// A socket that is closed with its owner.
struct Socket {
  // The descriptor is -1 when socket() fails, and the destructor then closes nothing.
  explicit Socket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Binds fd to an unused loopback port and reads the chosen port back with getsockname(). Failures
// are only EXPECTed, so the test carries on, and the returned port may then be meaningless.
uint16_t bound_port(int fd) {
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return ntohs(a.sin_port);
}

// True when text holds a line made of a decimal number, a blank and words.
bool has_count_line(const std::string& text, const std::string& words) {
  // Each match of " words\n" is checked in turn, and the search resumes one character past the
  // last match. Example: "x\n12 packets dropped by kernel\n" walks back over "12" to a newline and
  // returns true, while "x12 packets ..." or a bare " packets ..." with no digits does not.
  for (size_t at = text.find(" " + words + "\n"); at != std::string::npos;
       at = text.find(" " + words + "\n", at + 1)) {
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) start--;
    // At least one digit is needed, and the digits must open the text or follow a newline.
    if (start < at && (start == 0 || text[start - 1] == '\n')) return true;
  }
  return false;
}

class Agent_Live : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body.
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  }
  // A dialogue for the loopback interface with filter.
  static std::vector<std::string> dialogue(const std::string& filter) {
    // Lines are sent in this order. The line after ">>Filter" is the filter text itself, and
    // ">>CONFIG_END" closes the dialogue.
    return {">>DEVICE lo", ">>SNAP_LEN 1514", ">>Filter", filter, ">>CONFIG_END"};
  }
};

// Both ports are bound before the agent starts so that the filter can name them. Traffic is sent
// only after the start is acknowledged.
TEST_F(Agent_Live, LoopbackTrafficIsStoredCutToHeaders) {
  Socket udp_in(SOCK_DGRAM);
  Socket tcp_listen(SOCK_STREAM);
  const uint16_t udp_port = bound_port(udp_in.fd);
  const uint16_t tcp_port = bound_port(tcp_listen.fd);
  ASSERT_EQ(listen(tcp_listen.fd, 1), 0);

  Agent_Run agent({dialogue("udp port " + std::to_string(udp_port) + " or tcp port " +
                            std::to_string(tcp_port)),
                   "", {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();

  // The 0-byte datagram checks that an empty payload is still captured, as a header-only frame of
  // 42 bytes.
  const std::vector<size_t> udp_sizes{0, 1, 100, 512, 1400};
  Socket udp_out(SOCK_DGRAM);
  const sockaddr_in to = loopback(udp_port);
  for (size_t size : udp_sizes) {
    const std::string payload(size, 'u');
    ASSERT_EQ(sendto(udp_out.fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(size));
  }
  {
    Socket tcp_out(SOCK_STREAM);
    const sockaddr_in server = loopback(tcp_port);
    ASSERT_EQ(connect(tcp_out.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    const int accepted = accept(tcp_listen.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // All 3000 bytes are read back before the sockets close, so the data segments cross the
    // interface before the closing segments do.
    const std::string data(3000, 't');
    ASSERT_EQ(send(tcp_out.fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::string got(data.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = recv(accepted, got.data() + have, got.size() - have, 0);
      ASSERT_GT(n, 0);
      have += static_cast<size_t>(n);
    }
    // Closing both ends here, with tcp_out closed by its destructor at the end of the block, makes
    // the connection close before the capture stops.
    close(accepted);
  }
  agent.stop_and_complete();

  const txtest::Stored_File stored = txtest::read_capture_file(agent.capture_file());
  EXPECT_EQ(stored.link_type, DLT_EN10MB);
  std::vector<uint32_t> udp_wire;
  size_t tcp = 0;
  size_t tcp_with_payload = 0;
  for (const txtest::Stored_Packet& p : stored.packets) {
    ASSERT_GE(p.caplen, kEthernetIpv4) << "not an IPv4 frame";
    // Byte 9 of the IPv4 header holds the protocol number.
    const uint8_t protocol = p.bytes[14 + 9];
    if (protocol == IPPROTO_UDP) {
      // A UDP record keeps only the Ethernet, IPv4 and 8-byte UDP headers. Its wire length is
      // compared with the sent sizes, in order, after the loop.
      EXPECT_EQ(p.caplen, kEthernetIpv4 + 8);
      udp_wire.push_back(p.len);
    } else {
      ASSERT_EQ(protocol, IPPROTO_TCP);
      // This guards the read of byte 12 of the TCP header on the next line.
      ASSERT_GT(p.caplen, kEthernetIpv4 + 12);
      // The upper nibble of TCP byte 12 gives the header length in 32-bit words. For example, 8
      // gives 32 bytes.
      const size_t tcp_header = 4u * (p.bytes[kEthernetIpv4 + 12] >> 4);
      EXPECT_EQ(p.caplen, kEthernetIpv4 + tcp_header);
      EXPECT_LE(p.caplen, p.len);
      tcp++;
      // A record whose wire length exceeds its stored length had payload cut away.
      if (p.len > p.caplen) tcp_with_payload++;
    }
  }
  std::vector<uint32_t> expected_udp;
  for (size_t size : udp_sizes)
    expected_udp.push_back(static_cast<uint32_t>(kEthernetIpv4 + 8 + size));
  EXPECT_EQ(udp_wire, expected_udp);
  EXPECT_GE(tcp, 4u);  // handshake, data, acknowledgement, close
  EXPECT_GE(tcp_with_payload, 1u);
}

TEST_F(Agent_Live, IdleCaptureAnswersAndStops) {
  Socket unused(SOCK_DGRAM);
  const uint16_t quiet_port = bound_port(unused.fd);
  // The filter names a bound port that receives no traffic, so the capture stays idle.
  Agent_Run agent({dialogue("udp port " + std::to_string(quiet_port)), "", {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();

  // Served by the running loop within one read time-out.
  agent.send(">>SEND_PREVIEW_FILES");
  EXPECT_EQ(agent.receive(5), "IPC>>PREVIEW_READY");
  agent.send(">>STATS");
  const std::string stats = agent.receive(5);
  unsigned processed = 0;
  unsigned dropped = 0;
  int end = 0;
  // The accepted count must be a literal 0. sscanf returns 2 because %n is not counted, and end
  // records how far the parse reached.
  EXPECT_EQ(
      std::sscanf(stats.c_str(), "%u packets processed, 0 packets accepted, %u packets dropped%n",
                  &processed, &dropped, &end),
      2)
      << stats;
  // Requiring end to equal the length rejects any trailing text after the dropped count.
  EXPECT_EQ(static_cast<size_t>(end), stats.size()) << stats;
  // Nothing arrives: the stop ends the loop at the next read time-out.
  agent.send(">>STOP");
  EXPECT_EQ(agent.receive(5), "STOP>>ACK");
  agent.send(">>COMPLETE");
  EXPECT_EQ(agent.wait_exit(10), 0);
  // No packet matched the filter, so the capture file holds no records.
  EXPECT_TRUE(txtest::read_capture_file(agent.capture_file()).packets.empty());
}

TEST_F(Agent_Live, TerminationSignalPrintsStatistics) {
  Socket unused(SOCK_DGRAM);
  // The bound port gets no traffic, so the capture loop is still running when the signal arrives.
  Agent_Run agent({dialogue("udp port " + std::to_string(bound_port(unused.fd))), "", {}, {}});
  ASSERT_EQ(agent.receive(), ">>AGENTSTARTING") << agent.log();
  ASSERT_EQ(kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.wait_exit(10), 0);
  const std::string errors = agent.error_output();
  // The statistics on the error output must be preceded by an empty line.
  EXPECT_NE(errors.find("\n\n"), std::string::npos) << errors;  // a blank line first
  EXPECT_TRUE(has_count_line(errors, "packets received by filter")) << errors;
  EXPECT_TRUE(has_count_line(errors, "packets dropped by kernel")) << errors;
  EXPECT_TRUE(agent.log_has_line("Performing cleanup."));
}

}  // namespace

// port_test.cc -- connection plumbing: listen and connect, refusal texts, liveness, the poll
// readiness wait over many ports (beyond select's limits), and the error text tables.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;

TEST(Port, ListenOnSystemChosenPortAndConnect) {
  // An empty host with port 0 asks for a listener on a port the system picks. The null buffer and
  // 0 size mean no reason text is wanted.
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->role, TRPC_ROLE_LISTENING);
  // The number is read back from the bound socket, so it is nonzero once the listen succeeded.
  uint16_t number = trpc_port_local_port(listener);
  EXPECT_NE(number, 0);
  trpc_port* client = trpc_port_open("127.0.0.1", number, nullptr, 0);
  ASSERT_NE(client, nullptr);
  trpc_port* server = trpc_port_accept(listener);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->role, TRPC_ROLE_CONNECTED);
  EXPECT_STREQ(trpc_port_local_address(server), "127.0.0.1");
  uint32_t peer = 0;
  ASSERT_EQ(trpc_port_peer_address(server, &peer), 1);
  EXPECT_EQ(peer, 0x7F000001u);
  // An accepted port starts with no timeout (-1), encryption level 0 and peer version 0.
  EXPECT_EQ(server->timeout, -1);
  EXPECT_EQ(server->encryption_level, 0);
  EXPECT_EQ(server->peer_version, 0);
  trpc_port_close(client);
  trpc_port_close(server);
  trpc_port_close(listener);
  // Closing a null port is accepted and does nothing.
  trpc_port_close(nullptr);
}

// The first IPv4 address of this host that is not loopback, or "" when there is none.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    // Setting found also ends the loop, so the first address that matches is returned.
    found = inet_ntop(AF_INET, &address, text, sizeof text);
  }
  freeifaddrs(list);
  return found;
}

// A call-back port (number 0) is for local children only; a chosen port serves the network.
TEST(Port, CallBackPortsListenOnLoopbackOnly) {
  std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "no address besides loopback";
  trpc_port* callback = trpc_port_open("", 0, nullptr, 0);
  ASSERT_NE(callback, nullptr);
  uint16_t number = trpc_port_local_port(callback);
  // The port-0 listener is bound to loopback only, so the same number reached through the outside
  // address is refused.
  EXPECT_EQ(trpc_port_open(outside.c_str(), number, nullptr, 0), nullptr);
  trpc_port* local = trpc_port_open("127.0.0.1", number, nullptr, 0);
  EXPECT_NE(local, nullptr);
  trpc_port_close(local);
  trpc_port_close(callback);

  // Find a free port number for the network listener by asking for one and releasing it.
  trpc_port* probe = trpc_port_open("", 0, nullptr, 0);
  ASSERT_NE(probe, nullptr);
  uint16_t chosen = trpc_port_local_port(probe);
  trpc_port_close(probe);
  // A listener on a chosen nonzero number accepts on every address, so the outside address
  // connects.
  trpc_port* network = trpc_port_open("", chosen, nullptr, 0);
  ASSERT_NE(network, nullptr);
  trpc_port* remote = trpc_port_open(outside.c_str(), chosen, nullptr, 0);
  EXPECT_NE(remote, nullptr);
  trpc_port_close(remote);
  trpc_port_close(network);
}

TEST(Port, RefusedConnectionsExplainThemselves) {
  Log_Capture log;
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  uint16_t number = trpc_port_local_port(listener);
  trpc_port_close(listener);  // nothing listens there now
  char reason[256] = "";
  // The reason text names the host in quotes and the port number. The failure is also logged.
  EXPECT_EQ(trpc_port_open("127.0.0.1", number, reason, sizeof reason), nullptr);
  EXPECT_EQ(std::string(reason),
            "TAVEX Capture Agent is not running on \"127.0.0.1\", port " + std::to_string(number) + ".");
  EXPECT_TRUE(log.contains("Unable to establish connection: "));
  // The reserved .invalid domain never resolves, so this exercises the lookup failure, whose text
  // must name the host.
  EXPECT_EQ(trpc_port_open("no-such-host.invalid", 1, reason, sizeof reason), nullptr);
  EXPECT_NE(std::string(reason).find("no-such-host.invalid"), std::string::npos);
}

TEST(Port, LivenessSeesAClosedPeer) {
  Port_Pair p;
  EXPECT_EQ(trpc_port_is_alive(p.b), 1);
  trpc_send_all(p.a, "x", 1, 0);
  EXPECT_EQ(trpc_port_is_alive(p.b), 1);  // unread data is not a closed peer
  char c;
  // The byte is read first, so after the close only end-of-stream remains, which the liveness
  // check reads as a closed peer.
  trpc_recv_exact(p.b, &c, 1, 0);
  trpc_port_close(p.a);
  p.a = nullptr;
  EXPECT_EQ(trpc_port_is_alive(p.b), 0);
  // A null port counts as not alive.
  EXPECT_EQ(trpc_port_is_alive(nullptr), 0);
}

TEST(Port, PeekDoesNotConsume) {
  Port_Pair p;
  trpc_send_all(p.a, "\x16\x03\x01zz\x01", 6, 0);
  trpc_port_set_timeout(p.b, 5);
  char peeked[6];
  long n = 0;
  while (n < 6) n = trpc_recv_peek(p.b, peeked, 6);  // may arrive in pieces
  EXPECT_EQ(std::string(peeked, 6), std::string("\x16\x03\x01zz\x01", 6));
  char read[6];
  // The exact read returns the same 6 bytes, which shows that the peeks consumed nothing.
  EXPECT_EQ(trpc_recv_exact(p.b, read, 6, 0), 6);
  trpc_port_set_timeout(p.b, 1);
  EXPECT_EQ(trpc_recv_peek(p.b, peeked, 6), -1);  // time-out with nothing there
}

// Handlers are plain function pointers with no context, so the count they update has to be global.
int handled_count;
int handle_and_continue(trpc_port* port) {
  char buffer[64];
  handled_count += trpc_string_receive_ok(port, buffer, sizeof buffer) ? 1 : 0;
  // Returning 1 lets the wait go on to the next ready port.
  return 1;
}
int handle_and_stop(trpc_port* port) {
  handle_and_continue(port);
  return 0;
}

TEST(Port, WaitServesManyPortsAndHighDescriptors) {
  // Descriptors above 1024 must work: select() could not even hold them.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The limit is raised only when the soft limit is below 4096 and the hard limit allows it.
  // Otherwise the descriptors stay low and the test still runs.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr int kPorts = 200;
  std::vector<int> writers;
  std::vector<trpc_port*> readers;
  for (int i = 0; i < kPorts; i++) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Duplicates the reader end to a descriptor at or above 1500. If that fails, the original low
    // descriptor is kept.
    int high = fcntl(sv[0], F_DUPFD_CLOEXEC, 1500);
    if (high >= 0) {
      close(sv[0]);
      sv[0] = high;
    }
    trpc_port* port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
    trpc_port_set_handler(port, handle_and_continue);
    readers.push_back(port);
    writers.push_back(sv[1]);
  }
  // Only the even-indexed writers send, so exactly half of the readers become readable.
  for (int i = 0; i < kPorts; i += 2) {
    trpc_port* w = trpc_port_from_socket(writers[static_cast<size_t>(i)], TRPC_ROLE_CONNECTED);
    ASSERT_EQ(trpc_string_send(w, "KEEP_ALIVE"), 1);
    w->socket = -1;  // the descriptor stays owned by the test
    trpc_port_close(w);
  }
  handled_count = 0;
  // The wait returns how many ports it found ready and calls each one's handler. Each handler
  // reads one framed string.
  EXPECT_EQ(trpc_port_wait(readers.data(), kPorts, 5), kPorts / 2);
  EXPECT_EQ(handled_count, kPorts / 2);

  // A handler result other than 1 ends the scan.
  for (int i = 0; i < 2; i++) {
    trpc_port* w = trpc_port_from_socket(writers[static_cast<size_t>(i)], TRPC_ROLE_CONNECTED);
    trpc_string_send(w, "x");
    w->socket = -1;
    trpc_port_close(w);
  }
  // readers[0] now stops the scan after handling its string.
  readers[0]->handler = handle_and_stop;
  handled_count = 0;
  // Two ports were ready, so the result is 2, but the scan ended at readers[0], so only one
  // handler ran.
  EXPECT_EQ(trpc_port_wait(readers.data(), kPorts, 5), 2);
  EXPECT_EQ(handled_count, 1);
  // A zero timeout finds readers[1] still holding its unread string, and handles it.
  EXPECT_EQ(trpc_port_wait(readers.data(), kPorts, 0), 1);  // the other is still readable

  handled_count = 0;
  for (auto* r : readers) trpc_port_close(r);
  for (int w : writers) close(w);
}

// A peer that sends faster than its frames are served fills the socket, not memory: once a
// whole largest frame is held, nothing more is read until the frames held are taken.
TEST(Port, ReadAheadStopsOnceAWholeLargestFrameIsHeld) {
  Port_Pair pair;
  const int one = 1 << 20;
  // A 1 MB send buffer lets the whole 200,000-byte flood go out before the reader takes anything.
  setsockopt(pair.a->socket, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  const std::string frame = std::string("\x03\x00", 2) + "ab";  // a 4-byte frame
  std::string flood;
  for (int i = 0; i < 50000; i++) flood += frame;  // 200,000 bytes
  ASSERT_EQ(trpc_send_all(pair.a, flood.data(), static_cast<long>(flood.size()), 0), static_cast<long>(flood.size()));
  size_t held = 0;
  // Fifty reads, 2 ms apart, give the read-ahead time to fill; held keeps the largest size seen.
  for (int pass = 0; pass < 50; pass++) {
    usleep(2000);
    EXPECT_GE(trpc_port_read_available(pair.b), 0);
    held = std::max(held, pair.b->read_ahead.size());
  }
  // The held size must pass twice 65537 bytes, yet stay within 16384 bytes beyond that, so reading
  // stopped soon after the bound was reached.
  EXPECT_GT(held, 2u * 65537);
  EXPECT_LE(held, 2u * 65537 + 16384) << "read on although a whole largest frame was held";
  EXPECT_TRUE(trpc_port_frame_ready(pair.b));
  // Taking the frames held lets the rest in.
  pair.b->read_ahead.clear();
  EXPECT_GT(trpc_port_read_available(pair.b), 0);
}

TEST(Port, WaitTimesOut) {
  Port_Pair p;
  trpc_port_set_handler(p.b, handle_and_continue);
  trpc_port* ports[] = {p.b};
  // Nothing was sent, so a wait with timeout 1 finds no ready port and returns 0.
  EXPECT_EQ(trpc_port_wait(ports, 1, 1), 0);
}

TEST(SysError, SocketAndSystemTexts) {
  EXPECT_STREQ(trpc_socket_error_text(EISCONN), "WSAEISCONN");
  EXPECT_STREQ(trpc_socket_error_text(ENETDOWN), "The network subsystem has failed.");
  // Socket errors without a text of their own give "Unknown error (n)", with n the error number.
  EXPECT_STREQ(trpc_socket_error_text(ETIMEDOUT), ("Unknown error (" + std::to_string(ETIMEDOUT) + ")").c_str());
  EXPECT_STREQ(trpc_system_error_text(ENOENT), "File not found");
  EXPECT_STREQ(trpc_system_error_text(EACCES), "Access denied");
  std::string other = trpc_system_error_text(EROFS);
  // System errors without a listed text give "Error n " followed by more text, kept within 127
  // characters.
  EXPECT_EQ(other.rfind("Error " + std::to_string(EROFS) + " ", 0), 0u);
  EXPECT_LE(other.size(), 127u);
  // The path-not-found text joins the message and the path after the colon, with no space between
  // them.
  EXPECT_STREQ(trpc_system_error_text_path(ENOTDIR, "/x/y"), "Path not found:/x/y");
}

TEST(Text, BoundedHelpers) {
  char buffer[8];
  EXPECT_EQ(trpc_snprintf(buffer, sizeof buffer, "%s", "abc"), 3);
  // On truncation the result is the buffer size, not the full length, and the buffer keeps 7
  // characters plus the terminator. A zero size gives 0.
  EXPECT_EQ(trpc_snprintf(buffer, sizeof buffer, "%s", "abcdefghij"), 8);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(trpc_snprintf(buffer, 0, "%s", "abc"), 0);

  Log_Capture log;
  // Truncation also logs the size limit and the text that was kept.
  trpc_strncpy(buffer, "abcdefghij", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_TRUE(log.contains("trpc_strncpy: truncated chars. Max chars 8. Truncated string (abcdefg)"));
  EXPECT_EQ(trpc_strnlen("abcdef", 4), 4u);
  EXPECT_EQ(trpc_strnlen("abcdef", 0), 0u);

  char path[] = "a.b.c\0.d";
  // Replacement stops at the first NUL, even though the size covers the whole array, so the ".d"
  // after it stays unchanged.
  trpc_replace_char(path, sizeof path, '.', '_');
  EXPECT_STREQ(path, "a_b_c");
  EXPECT_EQ(path[6], '.');  // stopped at the terminator
  EXPECT_TRUE(trpc_is_name_char('_'));
  EXPECT_FALSE(trpc_is_name_char('-'));
  // Reads the leading digits and stops at the first other character. A text without digits gives
  // 0, and overflow saturates at LONG_MAX.
  EXPECT_EQ(trpc_atol("17 ZEPLive"), 17);
  EXPECT_EQ(trpc_atol("x"), 0);
  EXPECT_EQ(trpc_atol("99999999999999999999999"), LONG_MAX);
}

}  // namespace

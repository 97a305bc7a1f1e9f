// framing_test.cc -- framed strings on real loopback connections: bytes on the wire, the size
// limits by peer version, every receive code, time-outs and the trace lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;

// Reads exactly n raw bytes from the port's socket.
std::string raw_read(trpc_port* port, size_t n) {
  // The string is sized to n first so the receive writes straight into its storage; a count other
  // than n fails the expectation, but the string is still returned at length n.
  std::string out(n, '\0');
  EXPECT_EQ(trpc_recv_exact(port, out.data(), static_cast<long>(n), 0), static_cast<long>(n));
  return out;
}

// Puts bytes on the socket exactly as given, with no framing, so tests can hand-craft size fields
// and bodies; an ASSERT failure here only leaves this helper, not the calling test.
void raw_write(trpc_port* port, const std::string& bytes) {
  ASSERT_EQ(trpc_send_all(port, bytes.data(), static_cast<long>(bytes.size()), 0),
            static_cast<long>(bytes.size()));
}

bool nothing_pending(trpc_port* port) {
  char c;
  // Peeks one byte without blocking or consuming it: true only when recv fails with EAGAIN,
  // meaning the socket is open and empty; a closed peer makes recv return 0, so this gives false.
  return recv(port->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(Framing, BytesOnTheWire) {
  Port_Pair p;
  ASSERT_EQ(trpc_string_send(p.a, ""), 1);
  // The two-byte little-endian size counts the trailing NUL, so the empty string is sent as size 1
  // followed by one NUL byte.
  EXPECT_EQ(raw_read(p.b, 3), std::string("\x01\x00\x00", 3));
  ASSERT_EQ(trpc_string_send(p.a, "LIST_IF"), 1);
  // "LIST_IF" has 7 characters plus the NUL, which gives a size of 8, written as 08 00.
  EXPECT_EQ(raw_read(p.b, 10), std::string("\x08\x00LIST_IF\x00", 10));
  EXPECT_EQ(trpc_string_send(nullptr, "x"), 0);
  EXPECT_EQ(trpc_string_send(p.a, nullptr), 0);
}

struct Limit_Case {
  int peer_version;
  bool small_strings;
  size_t length;
  bool sent;
};

TEST(Framing, SizeLimitFollowsPeerVersion) {
  // Lengths are counted before the NUL: versions 12 and 16 refuse 4095; versions 0 and 17 take
  // 65534 but refuse 65535; small strings bring version 17 back to the 4094 cap.
  const Limit_Case cases[] = {
      {12, false, 4094, true},   {12, false, 4095, false}, {16, false, 4095, false},
      {0, false, 65534, true},   {0, false, 65535, false}, {17, false, 65534, true},
      {17, true, 4095, false},   {17, true, 4094, true},   {8, false, 4094, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.peer_version << " length " << c.length);
    Log_Capture log;
    Port_Pair p;
    p.a->peer_version = c.peer_version;
    trpc_port_set_small_strings(p.a, c.small_strings);
    std::string text(c.length, 'x');
    std::vector<char> buffer(65536);
    int code = 0;
    std::thread reader;
    // The reader starts before the send, and only when the send should succeed, so that a string
    // larger than the socket buffer can still be drained while it is written.
    if (c.sent) reader = std::thread([&] { code = trpc_string_receive(p.b, buffer.data(), buffer.size()); });
    EXPECT_EQ(trpc_string_send(p.a, text.c_str()), c.sent ? 1 : 0);
    if (c.sent) {
      reader.join();
      EXPECT_EQ(code, TRPC_RECV_OK);
      EXPECT_EQ(std::string(buffer.data()), text);
    } else {
      // A refused send must leave nothing at all on the wire.
      EXPECT_TRUE(nothing_pending(p.b));
      EXPECT_TRUE(log.contains("Error writing to socket: string is unterminated"));
    }
  }
}

TEST(Framing, ReceiveCodes) {
  Log_Capture log;
  {
    // A size equal to the capacity is refused: the size must be strictly smaller.
    Port_Pair p;
    // A size field of 5 against a 5-byte buffer is refused; the log reports one more than the
    // field, 6.
    raw_write(p.a, std::string("\x05\x00" "abcd\x00", 7));
    char buffer[5];
    EXPECT_EQ(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_TOO_LONG);
    EXPECT_TRUE(log.contains("Error reading data: data length (6) is greater than space allocated (5)"));
  }
  {
    // A body without its NUL empties the caller's buffer.
    Port_Pair p;
    raw_write(p.a, std::string("\x03\x00" "abc", 5));
    char buffer[16] = "previous";
    EXPECT_EQ(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_UNTERMINATED);
    EXPECT_STREQ(buffer, "");
    // The log shows the body without its last byte.
    EXPECT_TRUE(log.contains("Unterminated string: ab"));
  }
  {
    // A size field of 0 is refused without touching the buffer.
    Port_Pair p;
    raw_write(p.a, std::string("\x00\x00", 2));
    char buffer[8] = "canary";
    // Any code other than OK passes here.
    EXPECT_NE(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_OK);
    EXPECT_STREQ(buffer, "canary");
  }
  {
    // The peer goes away while the size is awaited, and in the middle of a body.
    Port_Pair p;
    char buffer[16];
    trpc_port_close(p.a);
    // Clearing p.a after the close keeps anything later from using the closed port.
    p.a = nullptr;
    EXPECT_EQ(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_CLOSED);
    EXPECT_TRUE(log.contains("Connection terminated by remote end"));
  }
  {
    Port_Pair p;
    // The size field promises 9 bytes but only 3 arrive before the close, so the failure comes
    // while the body is being read.
    raw_write(p.a, std::string("\x09\x00" "abc", 5));
    trpc_port_close(p.a);
    p.a = nullptr;
    char buffer[16];
    EXPECT_EQ(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_CLOSED);
    EXPECT_TRUE(log.contains("trpc data read: Connection has been torn down"));
  }
  char buffer[4];
  EXPECT_EQ(trpc_string_receive(nullptr, buffer, sizeof buffer), TRPC_RECV_BAD_ARGS);
}

TEST(Framing, SilentPeerTimesOutAsReadError) {
  Log_Capture log;
  Port_Pair p;
  trpc_port_set_timeout(p.b, 1);
  char buffer[16];
  double start = trpc_time_now();
  EXPECT_EQ(trpc_string_receive(p.b, buffer, sizeof buffer), TRPC_RECV_READ_ERROR);
  // With nothing sent and a timeout of 1, the receive must wait at least 0.9 by trpc_time_now
  // before failing; the gap below 1 allows for clock rounding.
  EXPECT_GE(trpc_time_now() - start, 0.9);
  EXPECT_TRUE(log.contains("trpc size read: Problem reading data size"));
}

TEST(Framing, TraceLinesAreCutAt512) {
  Log_Capture log(1);
  Port_Pair p;
  std::string text(600, 'y');
  std::vector<char> buffer(1024);
  std::thread reader([&] { trpc_string_receive(p.b, buffer.data(), buffer.size()); });
  ASSERT_EQ(trpc_string_send(p.a, text.c_str()), 1);
  reader.join();
  std::string logged = log.text();
  // Of the 600 characters, only the first 512 appear in the trace, followed by an ellipsis after
  // the closing quote.
  EXPECT_NE(logged.find("]: '" + std::string(512, 'y') + "'...\n"), std::string::npos);
  EXPECT_NE(logged.find("Sent>>["), std::string::npos);
  EXPECT_NE(logged.find("Rcvd<<["), std::string::npos);
  ASSERT_EQ(trpc_string_send(p.a, "short"), 1);
  // A string under the limit is traced whole, with no ellipsis.
  EXPECT_TRUE(log.contains("'short'\n"));
}

TEST(Framing, LockedSendsFromTwoThreadsNeverInterleave) {
  Port_Pair p;
  constexpr int kEach = 200;
  auto sender = [&](char c) {
    std::string text(3000, c);
    // An ASSERT failure inside the lambda only returns from that sender thread.
    for (int i = 0; i < kEach; i++) ASSERT_EQ(trpc_string_send_locked(p.a, text.c_str()), 1);
  };
  std::thread t1(sender, 'a'), t2(sender, 'b');
  std::vector<char> buffer(4096);
  for (int i = 0; i < 2 * kEach; i++) {
    ASSERT_TRUE(trpc_string_receive_ok(p.b, buffer.data(), buffer.size()));
    std::string got(buffer.data());
    ASSERT_EQ(got.size(), 3000u);
    // Each received 3000-character string must be made of a single letter; any mixture of 'a' and
    // 'b' would mean two locked sends interleaved.
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  }
  t1.join();
  t2.join();
}

}  // namespace

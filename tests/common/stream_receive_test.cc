// stream_receive_test.cc -- the chunked-transfer receiver against the real senders over a
// socketpair (streams with and without progress fields, whole files, both field widths), a
// receiver that stops the sender, and hostile byte sequences from a raw peer.
#include "common/messaging/stream_receive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/transfer.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTimeoutSeconds = 20;

// Two ports of one socketpair, both speaking to a peer of the given version.
struct Link {
  explicit Link(int peer_version) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    sender = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
    receiver = trpc_port_from_socket(sv[1], TRPC_ROLE_CONNECTED);
    for (trpc_port* p : {sender, receiver}) {
      p->peer_version = peer_version;
      trpc_port_set_timeout(p, kTimeoutSeconds);
    }
  }
  ~Link() {
    trpc_port_close(sender);
    trpc_port_close(receiver);
  }
  trpc_port* sender;
  trpc_port* receiver;
};

Bytes data_of(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// What the receiving side saw.
struct Received {
  trpc_stream_receive_result result;
  Bytes bytes;
  std::vector<int> percents;  // from the observer, one per chunk
};

Received receive(trpc_port* port, trpc_stream_mode mode) {
  Received r;
  trpc_stream_receive_options options;
  options.mode = mode;
  options.observer = [&](const trpc_receive_status& s) {
    EXPECT_EQ(s.received, r.bytes.size());
    r.percents.push_back(s.percent);
    return true;
  };
  r.result = trpc_stream_receive(
      port, [&](std::span<const uint8_t> b) {
        r.bytes.insert(r.bytes.end(), b.begin(), b.end());
        return true;
      },
      options);
  return r;
}

// Streams data in writes of 1000 bytes, the progress following the bytes written; returns
// the first failure or the finish result.
int send_stream(trpc_port* port, const Bytes& data, bool with_progress) {
  trpc_progress* progress =
      with_progress ? trpc_progress_create(0, static_cast<double>(data.size())) : nullptr;
  trpc_stream_sender* stream = trpc_stream_open(port, "test_stream", progress);
  int result = 0;
  for (size_t at = 0; at < data.size() && result >= 0; at += 1000) {
    const size_t n = std::min<size_t>(1000, data.size() - at);
    trpc_progress_set(progress, static_cast<double>(at + n));
    result = trpc_stream_write(stream, data.data() + at, static_cast<uint32_t>(n));
  }
  if (result >= 0) result = trpc_stream_finish(stream);
  trpc_stream_close(stream);
  trpc_progress_destroy(progress);
  return result;
}

TEST(Stream_Receive, StreamsOfEveryShapeArriveWhole) {
  for (int version : {17, 8}) {
    for (bool progress : {true, false}) {
      for (size_t size : {size_t{0}, size_t{100}, size_t{2 * 65536 + 7}}) {
        SCOPED_TRACE("version " + std::to_string(version) + (progress ? " progress " : " plain ") +
                     std::to_string(size));
        Link link(version);
        const Bytes data = data_of(size);
        int sent = 1;
        std::thread sender([&] { sent = send_stream(link.sender, data, progress); });
        Received r = receive(link.receiver,
                             progress ? trpc_stream_mode::progress : trpc_stream_mode::plain);
        sender.join();
        EXPECT_EQ(sent, 0);
        ASSERT_TRUE(r.result.ok()) << r.result.error;
        EXPECT_EQ(r.result.total, kTrpcStreamTotal);
        EXPECT_EQ(r.result.received, size);
        EXPECT_TRUE(r.bytes == data);
        const size_t chunk = version >= 9 ? 65536 : 4096;
        EXPECT_EQ(r.percents.size(), (size + chunk - 1) / chunk);
        if (progress) {
          EXPECT_TRUE(std::is_sorted(r.percents.begin(), r.percents.end()));
          if (size > 0) {
            EXPECT_EQ(r.percents.back(), 100);
            EXPECT_EQ(r.result.percent, 100);
          }
          if (size > chunk) {
            EXPECT_LT(r.percents.front(), 100);
          }
        } else {
          EXPECT_TRUE(std::all_of(r.percents.begin(), r.percents.end(), [](int p) { return p == -1; }));
        }
      }
    }
  }
}

TEST(Stream_Receive, WholeFilesArriveWithTheirTotal) {
  txtest::Temp_Dir dir;
  for (int version : {17, 8}) {
    for (size_t size : {size_t{0}, size_t{70000}}) {
      SCOPED_TRACE("version " + std::to_string(version) + " size " + std::to_string(size));
      const Bytes data = data_of(size);
      const std::string path = dir.file("f" + std::to_string(size));
      txtest::write_file(path, std::string(data.begin(), data.end()));
      Link link(version);
      int sent = 0;
      std::thread sender([&] { sent = trpc_file_send(link.sender, path.c_str()); });
      Received r = receive(link.receiver, trpc_stream_mode::plain);
      sender.join();
      EXPECT_EQ(sent, 1);
      ASSERT_TRUE(r.result.ok()) << r.result.error;
      EXPECT_EQ(r.result.total, size);
      EXPECT_TRUE(r.bytes == data);
    }
  }
}

// A receiver that refuses data, passes its byte limit or cancels stops the sender, which
// sees the abort acknowledgement; nothing beyond the refused chunk is stored.
TEST(Stream_Receive, ReceiverStopsTheSender) {
  const struct {
    const char* name;
    uint64_t max_bytes;
    bool sink_refuses_second;
    bool observer_cancels;
    int code;
    uint64_t stored;
  } cases[] = {
      {"sink refuses", UINT64_MAX, true, false, TRPC_STREAM_SINK_FAILED, 65536},
      {"byte limit", 100000, false, false, TRPC_STREAM_TOO_LARGE, 65536},
      {"observer cancels", UINT64_MAX, false, true, TRPC_STREAM_CANCELLED, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(17);
    const Bytes data = data_of(4 * 65536);
    int sent = 0;
    std::thread sender([&] { sent = send_stream(link.sender, data, true); });
    Bytes stored;
    int chunks = 0;
    trpc_stream_receive_options options;
    options.mode = trpc_stream_mode::progress;
    options.max_bytes = c.max_bytes;
    options.observer = [&](const trpc_receive_status&) { return !c.observer_cancels; };
    trpc_stream_receive_result result = trpc_stream_receive(
        link.receiver,
        [&](std::span<const uint8_t> b) {
          if (c.sink_refuses_second && ++chunks == 2) return false;
          stored.insert(stored.end(), b.begin(), b.end());
          return true;
        },
        options);
    // A receiver that gave up leaves the connection (as the console and the server do). The
    // sender has more chunks in flight than the receiver read: it stops either at the abort
    // acknowledgement or at the send the departed receiver can no longer take, never hangs.
    ::shutdown(link.receiver->socket, SHUT_RDWR);
    sender.join();
    EXPECT_EQ(result.code, c.code) << result.error;
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(stored.size(), c.stored);
    EXPECT_TRUE(sent == TRPC_SEND_ABORTED || sent == TRPC_SEND_DATA_FAILED || sent == TRPC_SEND_SIZE_FAILED) << sent;
  }
}

// Hostile or broken senders: raw bytes (field width 4) against the receiver. Faults that
// leave the sender waiting are answered with the abort acknowledgement.
TEST(Stream_Receive, MalformedTransfersFail) {
  auto le = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes ten(10, 'x');
  const Bytes abort_ack = {0xFF, 0xFF, 0xFF, 0xFF};
  const struct {
    const char* name;
    trpc_stream_mode mode;
    Bytes wire;
    int code;
    Bytes acks;  // what the receiver sends back
  } cases[] = {
      {"total cut short", trpc_stream_mode::plain, {0xFF, 0xFF}, TRPC_STREAM_READ_FAILED, {}},
      {"chunk above the capacity", trpc_stream_mode::plain,
       cat({le(kTrpcStreamTotal), le(65537)}), TRPC_STREAM_PROTOCOL, abort_ack},
      {"chunk data cut short", trpc_stream_mode::plain, cat({le(kTrpcStreamTotal), le(10), Bytes(4, 'x')}),
       TRPC_STREAM_READ_FAILED, {}},
      {"more than announced", trpc_stream_mode::plain, cat({le(5), le(10), ten, le(0)}),
       TRPC_STREAM_PROTOCOL, abort_ack},
      {"less than announced", trpc_stream_mode::plain, cat({le(20), le(10), ten, le(0)}),
       TRPC_STREAM_PROTOCOL, le(10)},
      {"no end marker", trpc_stream_mode::plain, cat({le(kTrpcStreamTotal), le(10), ten}),
       TRPC_STREAM_READ_FAILED, le(10)},
      {"progress filler not zero", trpc_stream_mode::progress,
       cat({le(kTrpcStreamTotal), le(10), ten, le(1), le(50), le(0)}), TRPC_STREAM_PROTOCOL, abort_ack},
      {"percentage above 100", trpc_stream_mode::progress,
       cat({le(kTrpcStreamTotal), le(10), ten, le(0), le(101), le(0)}), TRPC_STREAM_PROTOCOL, abort_ack},
      {"plain chunks to a progress receiver", trpc_stream_mode::progress,
       cat({le(kTrpcStreamTotal), le(10), ten, le(10), ten, le(0)}), TRPC_STREAM_PROTOCOL, abort_ack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(17);
    const int raw = link.sender->socket;
    ASSERT_EQ(send(raw, c.wire.data(), c.wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.wire.size()));
    shutdown(raw, SHUT_WR);
    trpc_stream_receive_options options;
    options.mode = c.mode;
    trpc_stream_receive_result result =
        trpc_stream_receive(link.receiver, [](std::span<const uint8_t>) { return true; }, options);
    EXPECT_EQ(result.code, c.code) << result.error;
    shutdown(link.receiver->socket, SHUT_WR);
    Bytes acks;
    uint8_t buffer[64];
    for (ssize_t got; (got = recv(raw, buffer, sizeof buffer, 0)) > 0;) acks.insert(acks.end(), buffer, buffer + got);
    EXPECT_EQ(acks, c.acks);
  }
}

}  // namespace

// transfer_test.cc -- the chunked file and stream transfer over real sockets: the exact bytes
// on the wire per field width, acknowledgement handling, progress fields, the receiver's
// pacing, cancel and hostile-input handling, and round trips of files and streams.
#include "common/messaging/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// No test may hang on a fault: every receive on either end gives up after this long.
constexpr int kTimeoutSeconds = 20;

// The port under test on one end of a socketpair, a raw descriptor on the other.
struct Raw_Link {
  explicit Raw_Link(int peer_version) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
    port->peer_version = peer_version;
    trpc_port_set_timeout(port, kTimeoutSeconds);
    peer = sv[1];
    timeval limit{kTimeoutSeconds, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Raw_Link() {
    trpc_port_close(port);
    if (peer >= 0) close(peer);
  }
  void close_port() {
    trpc_port_close(port);
    port = nullptr;
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }
  trpc_port* port = nullptr;
  int peer = -1;
};

bool read_exact(int fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

Bytes read_to_eof(int fd) {
  Bytes all;
  uint8_t buffer[4096];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    all.insert(all.end(), buffer, buffer + got);
  return all;
}

void write_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A field read from the raw end; a short read fails the test and reads as 0 (the end).
uint32_t read_field(int fd, int width) {
  uint8_t field[4] = {};
  if (!read_exact(fd, field, width)) {
    ADD_FAILURE() << "short field";
    return 0;
  }
  return static_cast<uint32_t>(trpc_get_le(field, width));
}

void write_field(int fd, uint32_t value, int width) {
  uint8_t field[4];
  trpc_put_le(field, value, width);
  ASSERT_EQ(send(fd, field, width, MSG_NOSIGNAL), width);
}

// Little-endian field of the given width, for building wire images.
Bytes le(uint32_t value, int width) {
  Bytes out(width);
  trpc_put_le(out.data(), value, width);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes out(n);
  std::mt19937 random(seed);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

std::string as_string(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// What a well-behaved receiver saw of one transfer, read off the raw end.
struct Wire {
  uint32_t total = 0;
  std::vector<uint32_t> chunks;
  std::vector<uint32_t> zero_fields;  // progress mode only
  std::vector<uint32_t> percents;     // progress mode only
  Bytes data;
};

// Reads a transfer from the raw end, acknowledging every chunk with its size.
Wire receive_raw(int fd, int width, bool progress = false) {
  Wire wire;
  wire.total = read_field(fd, 4);
  if (wire.total == 0) return wire;
  for (uint32_t n; (n = read_field(fd, width)) != 0;) {
    wire.chunks.push_back(n);
    size_t at = wire.data.size();
    wire.data.resize(at + n);
    if (!read_exact(fd, wire.data.data() + at, n)) {
      ADD_FAILURE() << "short chunk";
      break;
    }
    if (progress) {
      wire.zero_fields.push_back(read_field(fd, width));
      wire.percents.push_back(read_field(fd, width));
    }
    write_field(fd, n, width);
  }
  return wire;
}

// ---------------------------------------------------------------------------------------------
// Whole-file sender: wire layout.

struct Layout_Case {
  const char* name;
  int peer_version;
  size_t size;
  int width;
  std::vector<uint32_t> chunks;
};

void PrintTo(const Layout_Case& c, std::ostream* os) { *os << c.name; }

class File_Layout : public testing::TestWithParam<Layout_Case> {};

TEST_P(File_Layout, ChunksFollowFieldWidthAndEndWithZeroField) {
  const Layout_Case& c = GetParam();
  txtest::Temp_Dir dir;
  const std::string path = dir.file("in.bin");
  const Bytes content = pattern(c.size);
  txtest::write_file(path, as_string(content));
  Raw_Link link(c.peer_version);
  EXPECT_EQ(trpc_transfer_field_width(link.port), c.width);

  int sent = -1;
  std::thread sender([&] { sent = trpc_file_send(link.port, path.c_str()); });
  Wire wire = receive_raw(link.peer, c.width);
  sender.join();
  link.close_port();

  EXPECT_EQ(sent, 1);
  EXPECT_EQ(wire.total, c.size);
  EXPECT_EQ(wire.chunks, c.chunks);
  EXPECT_EQ(wire.data, content);
  EXPECT_TRUE(read_to_eof(link.peer).empty()) << "bytes after the end marker";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, File_Layout,
    testing::Values(Layout_Case{"v17_one_large_chunk", 17, 65536, 4, {65536}},
                    Layout_Case{"v8_sixteen_small_chunks", 8, 65536, 2,
                                std::vector<uint32_t>(16, 4096)},
                    Layout_Case{"v9_large_and_rest", 9, 70000, 4, {65536, 4464}},
                    Layout_Case{"agent_link_small_chunks", 0, 5000, 2, {4096, 904}},
                    Layout_Case{"one_byte", 17, 1, 4, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty file and a file that cannot be sent both go out as exactly four zero bytes.
TEST(FileSend, EmptyOrUnsendableFileIsFourZeroBytes) {
  txtest::Log_Capture log;
  txtest::Temp_Dir dir;
  txtest::write_file(dir.file("empty"), "");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must not wait for a writer
  struct {
    std::string path;
    int result;
  } cases[] = {
      {dir.file("empty"), 1}, {dir.file("missing"), 0}, {dir.path(), 0}, {dir.file("fifo"), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Raw_Link link(17);
    EXPECT_EQ(trpc_file_send(link.port, c.path.c_str()), c.result);
    link.close_port();
    EXPECT_EQ(read_to_eof(link.peer), Bytes(4, 0));
  }
  EXPECT_TRUE(
      log.contains("trpc_file_send: unable to open file (" + dir.file("missing") + ") for send."));
}

// Sizes the 4-byte total cannot carry are announced as streamed data, never wrapped into an
// empty (0) or misleading total. Sparse files keep this cheap; only the total is read.
TEST(FileSend, TotalAtTheFourByteLimit) {
  txtest::Temp_Dir dir;
  struct {
    uint64_t size;
    uint32_t total;
  } cases[] = {{0xFFFFFFFEull, 0xFFFFFFFEu},
               {0xFFFFFFFFull, kTrpcStreamTotal},
               {0x100000000ull, kTrpcStreamTotal},
               {0x100000010ull, kTrpcStreamTotal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.file("sparse");
    txtest::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    Raw_Link link(17);
    int sent = -1;
    std::thread sender([&] { sent = trpc_file_send(link.port, path.c_str()); });
    EXPECT_EQ(read_field(link.peer, 4), c.total);
    link.close_peer();
    sender.join();
    EXPECT_EQ(sent, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements: abort, wrong counts, none at all.

struct Ack_Case {
  const char* name;
  int peer_version;
  Bytes ack;  // empty: the receiver hangs up instead
  int error;
  const char* log_text;
};

void PrintTo(const Ack_Case& c, std::ostream* os) { *os << c.name; }

class Ack_Handling : public testing::TestWithParam<Ack_Case> {};

TEST_P(Ack_Handling, SenderStopsWithCodeAndLog) {
  const Ack_Case& c = GetParam();
  txtest::Log_Capture log;
  Raw_Link link(c.peer_version);
  trpc_stream_sender* stream = trpc_stream_open(link.port, "acks", nullptr);
  const uint32_t capacity = trpc_transfer_chunk_capacity(link.port);
  const int width = trpc_transfer_field_width(link.port);
  const Bytes data = pattern(capacity);

  // The chunk goes out without waiting for its acknowledgement: the write reports the failure
  // when the acknowledgement is already there, else the finish does.
  int written = 0, finished = 0;
  std::thread sender([&] {
    written = trpc_stream_write(stream, data.data(), capacity);
    finished = trpc_stream_finish(stream);
  });
  EXPECT_EQ(read_field(link.peer, 4), kTrpcStreamTotal);
  EXPECT_EQ(read_field(link.peer, width), capacity);
  Bytes chunk(capacity);
  ASSERT_TRUE(read_exact(link.peer, chunk.data(), capacity));
  if (c.ack.empty()) {
    shutdown(link.peer, SHUT_WR);
  } else {
    write_all(link.peer, c.ack);
  }
  sender.join();

  EXPECT_EQ(written < 0 ? written : finished, c.error);
  if (written < 0) EXPECT_EQ(finished, TRPC_SEND_AFTER_FAILURE);
  EXPECT_EQ(stream->sender->error, c.error);
  EXPECT_EQ(stream->sender->aborted, c.error == TRPC_SEND_ABORTED);
  EXPECT_TRUE(log.contains(c.log_text)) << log.text();
  // A failed sender refuses further data and sends nothing more when closed.
  EXPECT_EQ(trpc_stream_write(stream, data.data(), 10), TRPC_SEND_AFTER_FAILURE);
  EXPECT_EQ(trpc_stream_finish(stream), TRPC_SEND_AFTER_FAILURE);
  trpc_stream_close(stream);
  link.close_port();
  EXPECT_TRUE(read_to_eof(link.peer).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ack_Handling,
    testing::Values(
        Ack_Case{"abort_w2",
                 8,
                 {0xFF, 0xFF},
                 TRPC_SEND_ABORTED,
                 "receiver has aborted receive, did not receive ack..."},
        Ack_Case{"abort_w4",
                 17,
                 {0xFF, 0xFF, 0xFF, 0xFF},
                 TRPC_SEND_ABORTED,
                 "receiver has aborted receive, did not receive ack..."},
        Ack_Case{"short_count_w2", 8, le(4095, 2), TRPC_SEND_BAD_ACK,
                 "got ack with unexpected number of received bytes: 4095"},
        // With 4-byte fields only four 0xFF bytes abort; two of them are just a wrong count.
        Ack_Case{"half_abort_w4_is_count",
                 17,
                 {0xFF, 0xFF, 0x00, 0x00},
                 TRPC_SEND_BAD_ACK,
                 "got ack with unexpected number of received bytes: 65535"},
        Ack_Case{"no_ack", 17, {}, TRPC_SEND_NO_ACK, "no acknowledgement received for (acks)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole-file sender reports an abort as failure and sends no end marker. The chunks it
// had in flight cannot be taken back, so it ends the connection after them.
TEST(FileSend, AbortedByReceiverFailsAndEndsTheConnection) {
  txtest::Temp_Dir dir;
  const std::string path = dir.file("in.bin");
  const Bytes content = pattern(3 * 4096);
  txtest::write_file(path, as_string(content));
  Raw_Link link(8);
  int sent = -1;
  std::thread sender([&] { sent = trpc_file_send(link.port, path.c_str()); });
  EXPECT_EQ(read_field(link.peer, 4), 3u * 4096);
  EXPECT_EQ(read_field(link.peer, 2), 4096u);
  Bytes chunk(4096);
  ASSERT_TRUE(read_exact(link.peer, chunk.data(), chunk.size()));
  write_all(link.peer, {0xFF, 0xFF});
  sender.join();
  EXPECT_EQ(sent, 0);
  char probe;
  const bool ended = recv(link.port->socket, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  link.close_port();
  // What follows is none, or the rest of the chunks already sent and then the end of the
  // connection: never an end marker that would make the partial data look complete.
  Bytes rest = read_to_eof(link.peer);
  Bytes expected;
  for (int i = 1; i < 3; i++) {
    Bytes field = le(4096, 2);
    expected.insert(expected.end(), field.begin(), field.end());
    expected.insert(expected.end(), content.begin() + i * 4096, content.begin() + (i + 1) * 4096);
  }
  ASSERT_LE(rest.size(), expected.size());
  EXPECT_EQ(rest.size() % (2 + 4096), 0u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin()));
  // Chunks that were in flight after the abort: the sender ended the connection itself.
  if (!rest.empty()) EXPECT_TRUE(ended);
}

// Many chunks are on the wire before the first acknowledgement comes back, and each
// acknowledgement is still checked in order.
TEST(FileSend, KeepsAWindowOfChunksInFlight) {
  txtest::Temp_Dir dir;
  const std::string path = dir.file("in.bin");
  constexpr uint32_t kChunks = 40;  // 2.5 MB: within the window, beyond any socket buffer
  const Bytes content = pattern(kChunks * kTrpcLargeChunk, 3);
  txtest::write_file(path, as_string(content));
  Raw_Link link(17);
  int sent = -1;
  std::thread sender([&] { sent = trpc_file_send(link.port, path.c_str()); });
  EXPECT_EQ(read_field(link.peer, 4), kChunks * kTrpcLargeChunk);
  Bytes chunk(kTrpcLargeChunk);
  for (uint32_t i = 0; i < kChunks; i++) {
    ASSERT_EQ(read_field(link.peer, 4), kTrpcLargeChunk) << i;
    ASSERT_TRUE(read_exact(link.peer, chunk.data(), chunk.size())) << i;
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), content.begin() + i * kTrpcLargeChunk)) << i;
  }
  // Every chunk arrived with no acknowledgement sent; now acknowledge them all at once.
  for (uint32_t i = 0; i < kChunks; i++) write_all(link.peer, le(kTrpcLargeChunk, 4));
  EXPECT_EQ(read_field(link.peer, 4), 0u);  // the end marker, after the last acknowledgement
  sender.join();
  EXPECT_EQ(sent, 1);
}

// ---------------------------------------------------------------------------------------------
// Streams.

struct Stream_Case {
  const char* name;
  int peer_version;
  std::vector<uint32_t> writes;
  std::vector<uint32_t> chunks;
};

void PrintTo(const Stream_Case& c, std::ostream* os) { *os << c.name; }

class Stream_Layout : public testing::TestWithParam<Stream_Case> {};

TEST_P(Stream_Layout, StreamedTotalThenBufferedChunks) {
  const Stream_Case& c = GetParam();
  Raw_Link link(c.peer_version);
  size_t size = 0;
  for (uint32_t w : c.writes) size += w;
  const Bytes data = pattern(size, 7);

  std::vector<int> results;
  std::thread sender([&] {
    trpc_stream_sender* stream = trpc_stream_open(link.port, "packet_stream", nullptr);
    size_t at = 0;
    for (uint32_t w : c.writes) {
      results.push_back(trpc_stream_write(stream, data.data() + at, w));
      at += w;
    }
    results.push_back(trpc_stream_finish(stream));
    results.push_back(trpc_stream_finish(stream));  // a second finish does nothing
    results.push_back(trpc_stream_write(stream, data.data(), 1));
    trpc_stream_close(stream);
  });
  Wire wire = receive_raw(link.peer, trpc_transfer_field_width(link.port));
  sender.join();
  link.close_port();

  std::vector<int> expected(c.writes.begin(), c.writes.end());
  expected.insert(expected.end(), {0, 0, TRPC_SEND_AFTER_FINISH});
  EXPECT_EQ(results, expected);
  EXPECT_EQ(wire.total, kTrpcStreamTotal);
  EXPECT_EQ(wire.chunks, c.chunks);
  EXPECT_EQ(wire.data, data);
  EXPECT_TRUE(read_to_eof(link.peer).empty()) << "bytes after the end marker";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stream_Layout,
    testing::Values(Stream_Case{"hundred_bytes", 17, {100}, {100}},
                    Stream_Case{"empty", 17, {}, {}},
                    Stream_Case{"exactly_one_chunk", 17, {65536}, {65536}},
                    Stream_Case{"pieces_across_chunks", 17, {65000, 1000, 10}, {65536, 474}},
                    Stream_Case{"large_write_w2", 8, {10000}, {4096, 4096, 1808}},
                    Stream_Case{"agent_link_pieces", 0, {3000, 3000}, {4096, 1904}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, WriteOfZeroFinishesAndCloseWithoutWritesSendsTotalAndEnd) {
  {
    Raw_Link link(17);
    write_field(link.peer, 3, 4);  // the acknowledgement of the one chunk, ready in advance
    trpc_stream_sender* stream = trpc_stream_open(link.port, "s", nullptr);
    EXPECT_EQ(trpc_stream_write(stream, "abc", 3), 3);
    EXPECT_EQ(trpc_stream_write(stream, nullptr, 0), 0);
    EXPECT_EQ(trpc_stream_write(stream, "d", 1), TRPC_SEND_AFTER_FINISH);
    trpc_stream_close(stream);
    link.close_port();
    EXPECT_EQ(read_to_eof(link.peer),
              cat({le(kTrpcStreamTotal, 4), le(3, 4), {'a', 'b', 'c'}, le(0, 4)}));
  }
  {
    Raw_Link link(8);
    trpc_stream_close(trpc_stream_open(link.port, "s", nullptr));
    link.close_port();
    EXPECT_EQ(read_to_eof(link.peer), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  }
}

// Progress mode: after each chunk a zero field and the percentage, both in the field width.
TEST(Stream, ProgressFieldsFollowEachChunk) {
  for (int version : {17, 8}) {
    SCOPED_TRACE(version);
    Raw_Link link(version);
    const uint32_t capacity = trpc_transfer_chunk_capacity(link.port);
    trpc_progress* progress = trpc_progress_create(1000, 1200);
    const Bytes data = pattern(capacity + 10);
    std::thread sender([&] {
      trpc_stream_sender* stream = trpc_stream_open(link.port, "packet_stream", progress);
      trpc_progress_set(progress, 1050);
      trpc_stream_write(stream, data.data(), capacity + 10);  // one full chunk at 25 %
      trpc_progress_set(progress, 1300);
      trpc_stream_close(stream);  // the last 10 bytes at 100 %
    });
    Wire wire = receive_raw(link.peer, trpc_transfer_field_width(link.port), true);
    sender.join();
    trpc_progress_destroy(progress);
    EXPECT_EQ(wire.chunks, (std::vector<uint32_t>{capacity, 10}));
    EXPECT_EQ(wire.zero_fields, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(wire.percents, (std::vector<uint32_t>{25, 100}));
    EXPECT_EQ(wire.data, data);
  }
}

TEST(Progress, PercentIsTruncatedAndClamped) {
  struct {
    double start, end, current;
    int percent;
  } cases[] = {{0, 300, 100, 33}, {0, 300, 299.9, 99}, {10, 20, 5, 0},         {10, 20, 25, 100},
               {5, 5, 7, 0},      {20, 10, 15, 0},     {0, 1e-300, 1e300, 100}};
  for (const auto& c : cases) {
    trpc_progress* p = trpc_progress_create(c.start, c.end);
    trpc_progress_set(p, c.current);
    EXPECT_EQ(trpc_progress_percent(p), c.percent) << c.start << " " << c.end << " " << c.current;
    EXPECT_GE(p->range, 0);
    trpc_progress_destroy(p);
  }
  EXPECT_EQ(trpc_progress_percent(nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// Receiver.

struct Call {
  std::string status;
  uint32_t total;
  int flag;
  int state;
};

struct Recorder {
  std::vector<Call> calls;
  int cancel_at_data_call = 0;  // 1-based state-2 call that answers 1; 0 never
  int data_calls() const {
    int n = 0;
    for (const Call& c : calls) n += c.state == 2;
    return n;
  }
  static int record(const char* status, uint32_t total, int flag, int state, void* argument) {
    auto* self = static_cast<Recorder*>(argument);
    self->calls.push_back({status, total, flag, state});
    return state == 2 && self->data_calls() == self->cancel_at_data_call ? 1 : 0;
  }
};

struct Hostile_Case {
  const char* name;
  int peer_version;
  Bytes wire;
  int64_t result;
  bool target_kept;
  const char* log_text;  // null: no check
};

void PrintTo(const Hostile_Case& c, std::ostream* os) { *os << c.name; }

class Receive_Input : public testing::TestWithParam<Hostile_Case> {};

// The receiver reads raw input from a peer that then hangs up. Every failure after the total
// deletes the target; lengths beyond the chunk capacity never reach an allocation.
TEST_P(Receive_Input, ResultAndTarget) {
  const Hostile_Case& c = GetParam();
  txtest::Log_Capture log;
  txtest::Temp_Dir dir;
  const std::string target = dir.file("out.bin");
  Raw_Link link(c.peer_version);
  write_all(link.peer, c.wire);
  shutdown(link.peer, SHUT_WR);
  Recorder recorder;
  EXPECT_EQ(trpc_receive_file(link.port, target.c_str(), 0, &Recorder::record, &recorder),
            c.result);
  EXPECT_EQ(txtest::file_exists(target), c.target_kept);
  if (c.log_text != nullptr) {
    EXPECT_TRUE(log.contains(c.log_text)) << log.text();
  }
  if (!recorder.calls.empty()) {
    EXPECT_EQ(recorder.calls.back().state, 4);
  }
}

const Bytes kHundred = pattern(100, 3);

INSTANTIATE_TEST_SUITE_P(
    Cases, Receive_Input,
    testing::Values(
        Hostile_Case{"empty_transfer", 17, le(0, 4), 0, true, nullptr},
        Hostile_Case{"exact", 17, cat({le(100, 4), le(100, 4), kHundred, le(0, 4)}), 100, true,
                     nullptr},
        Hostile_Case{"streamed", 8,
                     cat({le(kTrpcStreamTotal, 4), le(3, 2), {'a', 'b', 'c'}, le(0, 2)}),
                     int64_t{kTrpcStreamTotal}, true, nullptr},
        Hostile_Case{"no_total", 17, {0x01, 0x00}, -1, true, nullptr},
        Hostile_Case{"chunk_above_capacity_w4", 17, cat({le(70000, 4), le(65537, 4)}), -1, false,
                     "chunk size 65537 exceeds the limit of 65536 bytes"},
        Hostile_Case{"chunk_above_capacity_w2", 8, cat({le(5000, 4), le(4097, 2)}), -1, false,
                     "chunk size 4097 exceeds the limit of 4096 bytes"},
        Hostile_Case{"huge_chunk_w4", 17, cat({le(10, 4), le(0xFFFFFFFF, 4)}), -1, false,
                     "exceeds the limit"},
        Hostile_Case{"truncated_data", 17, cat({le(100, 4), le(100, 4), Bytes(50, 7)}), -1, false,
                     nullptr},
        Hostile_Case{"truncated_size_field", 17,
                     cat({le(200, 4), le(100, 4), kHundred, {0x10, 0x00}}), -1, false,
                     "trpc_receive_file: Problem reading chunk data size"},
        Hostile_Case{"end_before_total", 17, cat({le(100, 4), le(50, 4), Bytes(50, 1), le(0, 4)}),
                     -1, false, "received 50 bytes of the announced 100"},
        Hostile_Case{"more_than_total", 17, cat({le(10, 4), le(20, 4), Bytes(20, 1), le(0, 4)}), -1,
                     false, "received 20 bytes of the announced 10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Receive, ExactTransferStoresDataAndAcknowledges) {
  txtest::Temp_Dir dir;
  const std::string target = dir.file("out.bin");
  Raw_Link link(8);
  write_all(link.peer, cat({le(100, 4), le(100, 2), kHundred, le(0, 2)}));
  EXPECT_EQ(trpc_receive_file(link.port, target.c_str(), kTrpcNoRateLimit, nullptr, nullptr), 100);
  link.close_port();
  EXPECT_EQ(read_to_eof(link.peer), le(100, 2));
  EXPECT_EQ(txtest::read_file(target), as_string(kHundred));
}

TEST(Receive, UnopenableTargetIsMinusTwo) {
  txtest::Log_Capture log;
  txtest::Temp_Dir dir;
  const std::string target = dir.file("no_such_dir/out.bin");
  Raw_Link link(17);
  EXPECT_EQ(trpc_receive_file(link.port, target.c_str(), 0, nullptr, nullptr), -2);
  EXPECT_TRUE(log.contains("trpc_receive_file: unable to open target capture file (" + target +
                           ") for receive."));
}

// Only the regular file the receiver created is ever deleted: a FIFO target survives a failed
// transfer, and one without a reader is refused at once instead of blocking.
TEST(Receive, NonRegularTargetIsNeverDeleted) {
  txtest::Temp_Dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    Raw_Link link(17);
    EXPECT_EQ(trpc_receive_file(link.port, fifo.c_str(), 0, nullptr, nullptr), -2);
  }
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Raw_Link link(17);
  write_all(link.peer, cat({le(100, 4), le(100, 4), Bytes(50, 1)}));
  shutdown(link.peer, SHUT_WR);
  EXPECT_EQ(trpc_receive_file(link.port, fifo.c_str(), 0, nullptr, nullptr), -1);
  close(reader);
  struct stat info {};
  EXPECT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Sender and receiver on both ends of a loopback TCP connection.
struct Transfer_Pair {
  explicit Transfer_Pair(int peer_version) {
    ports.a->peer_version = peer_version;
    ports.b->peer_version = peer_version;
    trpc_port_set_timeout(ports.a, kTimeoutSeconds);
    trpc_port_set_timeout(ports.b, kTimeoutSeconds);
  }
  txtest::Port_Pair ports;
  txtest::Temp_Dir dir;
};

TEST(Receive, CallbackStatesAndTextsWithoutLimit) {
  for (int32_t rate : {0, kTrpcNoRateLimit}) {
    SCOPED_TRACE(rate);
    Transfer_Pair pair(17);
    const std::string source = pair.dir.file("in.bin");
    const std::string target = pair.dir.file("out.bin");
    txtest::write_file(source, as_string(pattern(150000)));
    int sent = -1;
    std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
    Recorder recorder;
    EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), rate, &Recorder::record, &recorder),
              150000);
    sender.join();
    EXPECT_EQ(sent, 1);
    ASSERT_EQ(recorder.calls.size(), 5u);  // start, one per chunk (no pauses), end
    EXPECT_EQ(recorder.calls[0].status, "Receiving capture file of size 150.0 Kbytes...");
    EXPECT_EQ(recorder.calls[0].state, 1);
    EXPECT_EQ(recorder.calls[0].flag, 0);
    EXPECT_EQ(recorder.calls[0].total, 150000u);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(recorder.calls[i].state, 2);
      EXPECT_EQ(recorder.calls[i].flag, 1);
      EXPECT_TRUE(recorder.calls[i].status.starts_with("Receiving capture file at "));
      EXPECT_TRUE(recorder.calls[i].status.ends_with(" Kbits/sec..."));
    }
    EXPECT_EQ(recorder.calls[4].state, 4);
    EXPECT_EQ(recorder.calls[4].flag, 0);
  }
}

// At 80000 bits/s, 5000 bytes are worth 0.5 s: the receiver holds back the acknowledgement in
// 0.1 s steps and calls back after each.
TEST(Receive, RateLimitPausesBeforeAcknowledging) {
  Transfer_Pair pair(17);
  const std::string source = pair.dir.file("in.bin");
  const std::string target = pair.dir.file("out.bin");
  txtest::write_file(source, as_string(pattern(5000)));
  int sent = -1;
  std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
  Recorder recorder;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), 80000, &Recorder::record, &recorder),
            5000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  sender.join();
  EXPECT_EQ(sent, 1);
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls[0].status,
            "Receiving capture file of size 5.0 Kbytes at maximum rate of 80.0 Kbits/sec...");
  EXPECT_GE(recorder.data_calls(), 1 + 4);  // the data, then the pause steps
  EXPECT_GE(seconds, 0.35);
}

TEST(Receive, CallbackCancelDeletesTarget) {
  Transfer_Pair pair(17);
  const std::string source = pair.dir.file("in.bin");
  const std::string target = pair.dir.file("out.bin");
  txtest::write_file(source, as_string(pattern(300000)));
  int sent = -1;
  std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
  Recorder recorder;
  recorder.cancel_at_data_call = 2;
  EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), 0, &Recorder::record, &recorder), -3);
  EXPECT_FALSE(txtest::file_exists(target));
  EXPECT_EQ(recorder.calls.back().state, 4);
  trpc_port_close(pair.ports.b);  // the owner drops the connection; the sender then fails
  pair.ports.b = nullptr;
  sender.join();
  EXPECT_EQ(sent, 0);
}

// Raises the file size limit for the process for the life of the object (writes beyond it
// fail with EFBIG instead of a signal).
class File_Size_Limit {
 public:
  explicit File_Size_Limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~File_Size_Limit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A local write failure answers the abort acknowledgement; the sender stops with its log line
// and the partial target is removed.
TEST(Receive, WriteFailureAbortsSender) {
  txtest::Log_Capture log;
  Transfer_Pair pair(8);
  const std::string source = pair.dir.file("in.bin");
  const std::string target = pair.dir.file("out.bin");
  txtest::write_file(source, as_string(pattern(5 * 4096)));
  int sent = -1;
  int64_t received = 0;
  {
    File_Size_Limit limit(10000);
    std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
    received = trpc_receive_file(pair.ports.b, target.c_str(), 0, nullptr, nullptr);
    sender.join();
  }
  EXPECT_EQ(received, -2);
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(txtest::file_exists(target));
  EXPECT_TRUE(log.contains("receiver has aborted receive, did not receive ack...")) << log.text();
}

// ---------------------------------------------------------------------------------------------
// Round trips between the real sender and receiver.

TEST(RoundTrip, FilesArriveEqualAtEveryFieldWidth) {
  for (int version : {17, 9, 8, 0}) {
    for (size_t size : {size_t{1}, size_t{4096}, size_t{65537}, size_t{300001}}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " size " << size);
      Transfer_Pair pair(version);
      const std::string source = pair.dir.file("in.bin");
      const std::string target = pair.dir.file("out.bin");
      const Bytes content = pattern(size, static_cast<uint32_t>(size + version));
      txtest::write_file(source, as_string(content));
      int sent = -1;
      std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
      EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), 0, nullptr, nullptr),
                static_cast<int64_t>(size));
      sender.join();
      EXPECT_EQ(sent, 1);
      EXPECT_EQ(txtest::read_file(target), as_string(content));
    }
  }
}

// The receiver's rate limit still paces the windowed sender (the window closes), and the
// data arrives exact; a receiver that dies part-way leaves the sender failing, not waiting.
TEST(RoundTrip, RateLimitedReceiverAndDyingReceiver) {
  {
    Transfer_Pair pair(17);
    const std::string source = pair.dir.file("in.bin");
    const std::string target = pair.dir.file("out.bin");
    const Bytes content = pattern(1500000, 7);
    txtest::write_file(source, as_string(content));
    int sent = -1;
    std::thread sender([&] { sent = trpc_file_send(pair.ports.a, source.c_str()); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), 16000000, nullptr, nullptr),
              static_cast<int64_t>(content.size()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(txtest::read_file(target), as_string(content));
    EXPECT_GT(seconds, 0.5);  // 12 Mbit at 16 Mbit/s: the limit held the sender back
  }
  {
    Raw_Link link(17);
    txtest::Temp_Dir dir;
    const std::string source = dir.file("in.bin");
    txtest::write_file(source, as_string(pattern(8 * 1048576, 9)));
    int sent = -1;
    std::thread sender([&] { sent = trpc_file_send(link.port, source.c_str()); });
    Bytes some(100000);
    ASSERT_TRUE(read_exact(link.peer, some.data(), some.size()));
    link.close_peer();
    sender.join();
    EXPECT_EQ(sent, 0);
  }
}

TEST(RoundTrip, StreamOfUnevenWritesArrivesEqual) {
  for (int version : {17, 0}) {
    SCOPED_TRACE(version);
    Transfer_Pair pair(version);
    const std::string target = pair.dir.file("out.bin");
    const Bytes content = pattern(250000, 11);
    std::thread sender([&] {
      trpc_stream_sender* stream = trpc_stream_open(pair.ports.a, "packet_stream", nullptr);
      std::mt19937 random(5);
      for (size_t at = 0; at < content.size();) {
        uint32_t n = std::min<uint32_t>(random() % 9000 + 1, content.size() - at);
        EXPECT_EQ(trpc_stream_write(stream, content.data() + at, n), static_cast<int>(n));
        at += n;
      }
      trpc_stream_close(stream);
    });
    EXPECT_EQ(trpc_receive_file(pair.ports.b, target.c_str(), 0, nullptr, nullptr),
              int64_t{kTrpcStreamTotal});
    sender.join();
    EXPECT_EQ(txtest::read_file(target), as_string(content));
  }
}

}  // namespace

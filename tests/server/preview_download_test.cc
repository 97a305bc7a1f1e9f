// preview_download_test.cc -- preview downloads through the real server: stored captures whose
// previews are re-encoded through host selections and time ranges ("get_preview"), tested for
// data ("peek_preview") or sent whole (">>CCAP_SEND_PREVIEW"), damaged preview files, and the
// request parked with a running capture's agent (a stand-in that answers when told to).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/messaging/download_messages.h"
#include "common/messaging/download_request.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/previews/preview_reader.h"
#include "common/previews/preview_writer.h"
#include "common/services/clock.h"
#include "common/services/record_codec.h"
#include "common/storage/catalogue.h"
#include "common/tls/handshake_client.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Bytes;
using txtest::Server_Process;
using txtest::serve_pairs;
namespace fs = std::filesystem;

constexpr uint32_t kA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kB = 0x0A000002;
constexpr uint32_t kC = 0x0A000003;
constexpr uint32_t kD = 0x0A000004;
constexpr uint32_t kT0 = txtest::kSampleFirstSecond;  // a whole second: bucket edges are exact

// ---- Preview files on disk ----

struct Record {
  uint32_t index;
  uint32_t bytes;
  bool operator==(const Record&) const = default;
};
struct Pair {
  uint32_t index;
  uint32_t lower;
  uint32_t higher;
  bool operator==(const Pair&) const = default;
};
using Buckets = std::vector<std::vector<Record>>;

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "(" << r.index << "," << r.bytes << ")";
}
std::ostream& operator<<(std::ostream& os, const Pair& p) {
  return os << "(" << p.index << ": " << std::hex << p.lower << "-" << p.higher << std::dec << ")";
}

// One UDP packet between two hosts, wire bytes on the wire, at kT0 + second.
struct Traffic {
  uint32_t source;
  uint32_t destination;
  uint32_t wire;
  uint32_t second;
};

// Writes the agent's preview of a capture file opened at kT0 + open_second and closed at
// kT0 + last_second with the real writer; returns the finished file's path.
std::string write_agent_preview(const std::string& dir, uint32_t open_second,
                                const std::vector<Traffic>& traffic, uint32_t last_second) {
  auto writer = trpc_preview_writer_create(2, 10.0, 0x80, dir);
  EXPECT_EQ(trpc_preview_writer_open(writer.get(), {kT0 + open_second, 0}), 1);
  for (const Traffic& t : traffic) {
    txtest::Ipv4_Fields ip;
    ip.source = t.source;
    ip.destination = t.destination;
    const Bytes frame = txtest::ethernet_frame(
        txtest::kEtherTypeIpv4, txtest::ipv4_packet(ip, txtest::udp_datagram(1, 2, {})));
    pcap_pkthdr header{};
    header.ts.tv_sec = kT0 + t.second;
    header.caplen = static_cast<uint32_t>(frame.size());
    header.len = t.wire;
    trpc_preview_add_packet(writer.get(), &header, frame.data());
  }
  std::string path;
  trpc_preview_finish(std::move(writer), {kT0 + last_second, 0}, &path);
  EXPECT_FALSE(path.empty());
  return path;
}

// A preview file built field by field, for shapes the writer never makes.
struct Fields {
  uint32_t version = 2;
  bool big_endian = false;
  double start = kT0;
  double duration = 10.0;
  Buckets buckets;
  std::vector<Pair> pairs;
};

Bytes encode(const Fields& f) {
  Bytes out;
  auto put = [&](uint64_t v, size_t size) {
    for (size_t i = 0; i < size; i++)
      out.push_back(static_cast<uint8_t>(v >> (f.big_endian ? (size - 1 - i) * 8 : i * 8)));
  };
  const size_t w = f.version == 1 ? 2 : 4;
  put(0x438A03E9, 4);
  put(f.version, 4);
  put(f.version == 1 ? 0 : 0x80, 4);
  put(std::bit_cast<uint64_t>(f.start), 8);
  put(std::bit_cast<uint64_t>(f.duration), 8);
  for (const auto& bucket : f.buckets) {
    put(bucket.size(), w);
    for (const Record& r : bucket) {
      put(r.index, w);
      put(r.bytes, 4);
    }
  }
  const size_t marker = out.size();
  put(0xFFFFFFFF, w);
  put(f.pairs.size(), w);
  for (const Pair& p : f.pairs) {
    put(p.index, w);
    put(p.lower, 4);
    put(p.higher, 4);
  }
  if (f.version == 2) {
    const size_t length = out.size() - marker;
    for (uint64_t v : {uint64_t{0x438A03E9}, uint64_t{0}, uint64_t{marker}, uint64_t{length},
                       uint64_t{0}, uint64_t{0}, uint64_t{f.buckets.size()}, uint64_t{0},
                       uint64_t{40}, uint64_t{0x438A03E9}})
      put(v, 4);
  }
  return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  txtest::write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string preview_name(uint32_t first_second, uint32_t last_second) {
  return std::to_string(kT0 + first_second) + ".0@" + std::to_string(kT0 + last_second) + ".0.pre";
}

std::string capture_dir(const std::string& root, const std::string& task, const std::string& console) {
  std::string dir = root + "/rolling_buffer/" + task + "/" + console + "/";
  fs::create_directories(dir);
  return dir;
}

// The two previews of the main capture. The first: A-B and C-D in its first bucket, A-B in
// the second, C-D in the third. The second, later: B-A again and the new pair A-C.
void write_main_capture(const std::string& dir) {
  write_agent_preview(dir, 0, {{kA, kB, 100, 0}, {kC, kD, 200, 1}, {kA, kB, 300, 12}, {kC, kD, 50, 25}},
                      25);
  write_agent_preview(dir, 30, {{kB, kA, 1000, 30}, {kA, kC, 7, 31}}, 31);
}

// ---- The client side ----

std::unique_ptr<trpc_client> connect(const Server_Process& s) {
  trpc_client_options o;
  o.port = s.port();
  o.min_level = 0;
  o.max_level = 0;
  o.user = "tester";
  std::string error;
  auto c = trpc_client_connect(o, &error);
  EXPECT_TRUE(c) << error;
  // A server that fails to answer fails the test instead of holding it.
  if (c) trpc_port_set_timeout(c->port(), 20);
  return c;
}

std::string next(trpc_client& c) {
  std::string s;
  return c.receive(&s) ? s : "<closed>";
}

// Receives one chunked stream in progress mode (4-byte fields, as for every current client),
// acknowledging each chunk. False on any protocol fault.
bool receive_stream(trpc_port* port, Bytes* out, int* last_percent) {
  uint8_t field[8];
  if (trpc_recv_exact(port, field, 4, 0) != 4 || trpc_get_le(field, 4) != kTrpcStreamTotal) return false;
  for (;;) {
    if (trpc_recv_exact(port, field, 4, 0) != 4) return false;
    const auto n = static_cast<uint32_t>(trpc_get_le(field, 4));
    if (n == 0) return true;
    if (n > kTrpcLargeChunk) return false;
    const size_t at = out->size();
    out->resize(at + n);
    if (trpc_recv_exact(port, out->data() + at, n, 0) != n) return false;
    if (trpc_recv_exact(port, field, 8, 0) != 8 || trpc_get_le(field, 4) != 0) return false;
    *last_percent = static_cast<int>(trpc_get_le(field + 4, 4));
    if (*last_percent < 0 || *last_percent > 100) return false;
    trpc_put_le(field, n, 4);
    if (trpc_send_all(port, field, 4, 0) != 4) return false;
  }
}

struct Streamed {
  std::string name;
  Bytes bytes;
};
struct Answer {
  std::vector<Streamed> files;
  std::string final;  // the closing string, or "<closed>"
  int last_percent = -1;
  std::vector<std::string> skipped;  // "<name>\t<why>" of each preview left out
};

// Reads "PREVIEW_FILE_NEXT>>" headers with their streams (whole files when whole is set) up
// to the closing string.
Answer read_answer(trpc_client& c, bool whole = false) {
  Answer a;
  for (;;) {
    std::string line = next(c);
    if (line.rfind(kPreviewFileSkippedPrefix, 0) == 0) {
      a.skipped.push_back(line.substr(std::strlen(kPreviewFileSkippedPrefix)));
      continue;
    }
    if (line.rfind("PREVIEW_FILE_NEXT>>", 0) != 0) {
      a.final = line;
      return a;
    }
    Streamed f{line.substr(std::strlen("PREVIEW_FILE_NEXT>>")), {}};
    if (whole) {
      txtest::Temp_Dir got;
      if (trpc_receive_file(c.port(), got.file("f").c_str(), kTrpcNoRateLimit, nullptr, nullptr) < 0) {
        a.final = "<bad transfer>";
        return a;
      }
      std::string text = txtest::read_file(got.file("f"));
      f.bytes.assign(text.begin(), text.end());
    } else if (!receive_stream(c.port(), &f.bytes, &a.last_percent)) {
      a.final = "<bad stream>";
      return a;
    }
    a.files.push_back(std::move(f));
  }
}

struct Request {
  std::string task = "T";
  std::string console = "C";
  double start = 0;
  double stop = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // host selection; empty: none
  bool exclude = false;
};

download_request_ptr make_request(const Request& r) {
  download_request_ptr request(download_request_create());
  std::strncpy(request->task, r.task.c_str(), sizeof request->task - 1);
  std::strncpy(request->console, r.console.c_str(), sizeof request->console - 1);
  request->start_time = r.start;
  request->stop_time = r.stop;
  if (!r.pairs.empty() || r.exclude) {
    request->filter = ip_filter_create();
    for (auto [a, b] : r.pairs) ip_filter_add_pair(request->filter, a, b);
    request->filter->exclude_data = r.exclude ? 1 : 0;
  }
  return request;
}

// Sends "get_preview" or "peek_preview" with the request's headers and the request line.
void send_request(trpc_client& c, const Request& r, bool peek) {
  ASSERT_TRUE(c.send(peek ? "peek_preview" : "get_preview"));
  ASSERT_EQ(next(c), peek ? "peek_preview_ok" : "get_preview_ok");
  ASSERT_EQ(download_request_send(c.port(), make_request(r).get()), 1);
  ASSERT_TRUE(c.send(peek ? ">>HAVE_PREVIEW" : ">>SEND_PREVIEW_FILES"));
}

Answer get_preview(const Server_Process& s, const Request& r) {
  auto c = connect(s);
  send_request(*c, r, false);
  Answer a = read_answer(*c);
  EXPECT_EQ(next(*c), "<closed>");
  return a;
}

std::string peek_preview(const Server_Process& s, const Request& r) {
  auto c = connect(s);
  send_request(*c, r, true);
  std::string answer = next(*c);
  EXPECT_EQ(next(*c), "<closed>");
  return answer;
}

// ---- What a streamed preview holds ----

struct Expected {
  double start;
  Buckets buckets;
  std::vector<Pair> pairs;  // in table order
};

void expect_preview(const Bytes& bytes, const Expected& want, const std::string& what) {
  SCOPED_TRACE(what);
  preview_reader reader;
  ASSERT_TRUE(reader.open_memory(bytes)) << reader.error();
  preview_contents got;
  ASSERT_TRUE(preview_read_contents(reader, &got)) << reader.error();
  EXPECT_EQ(got.header.version, 2u);
  EXPECT_FALSE(got.header.big_endian);
  EXPECT_EQ(got.header.flags, 0x80u);
  EXPECT_EQ(got.header.start_time, want.start);
  EXPECT_EQ(got.header.bucket_duration, 10.0);
  Buckets buckets;
  for (const auto& b : got.buckets) {
    buckets.emplace_back();
    for (const auto& r : b) buckets.back().push_back({r.index, r.bytes});
  }
  EXPECT_EQ(buckets, want.buckets);
  std::vector<Pair> pairs;
  for (const auto& p : got.pairs) pairs.push_back({p.index, p.lower, p.higher});
  EXPECT_EQ(pairs, want.pairs);
  ASSERT_TRUE(got.trailer.has_value());
  uint32_t sum = 0;
  for (const auto& b : want.buckets)
    for (const Record& r : b) sum += r.bytes;
  EXPECT_EQ(got.trailer->wire_total, sum);
  EXPECT_EQ(got.trailer->captured_total, 0u);
  EXPECT_EQ(got.trailer->bucket_count, want.buckets.size());
}

void expect_answer(const Answer& got, const std::vector<Expected>& want, const std::string& final,
                   const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.final, final);
  ASSERT_EQ(got.files.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    expect_preview(got.files[i].bytes, want[i], what + ", file " + std::to_string(i));
}

// The main capture streamed whole: the first file's pairs keep their indices in the second,
// whose table also lists C-D, seen only in the first.
const Expected kFirstWhole{kT0, {{{0, 100}, {1, 200}}, {{0, 300}}, {{1, 50}}}, {{0, kA, kB}, {1, kC, kD}}};
const Expected kSecondWhole{kT0 + 30.0, {{{0, 1000}, {2, 7}}}, {{0, kA, kB}, {2, kA, kC}, {1, kC, kD}}};

// ---- Stored captures ----

// Damaged second previews beside a sound first one (the main capture's first file): each
// either ends the request with an error after the first file, or streams what it soundly holds.
struct Damage {
  const char* task;
  Bytes bytes;
  std::vector<Expected> streamed;  // after the first file's stream
};

Bytes with_u32(Bytes bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

std::vector<Damage> damages() {
  const Bytes sound = encode({.start = kT0 + 100.0, .buckets = {{{0, 5}}}, .pairs = {{0, kC, kD}}});
  Fields nan_duration{.start = kT0 + 100.0, .buckets = {{{0, 5}}}, .pairs = {{0, kC, kD}}};
  nan_duration.duration = std::numeric_limits<double>::quiet_NaN();
  Bytes v1_cut = encode({.version = 1, .start = kT0 + 100.0, .buckets = {{{0, 5}, {0, 6}}}, .pairs = {{0, kC, kD}}});
  v1_cut[28] = 0x30;  // the first bucket claims 48 records
  v1_cut.resize(40);
  return {
      {"NotAPreview", txtest::pattern(64, 3), {}},
      {"ShortHeader", Bytes(sound.begin(), sound.begin() + 20), {}},
      {"Version3", with_u32(sound, 4, 3), {}},
      {"NanDuration", encode(nan_duration), {}},
      // The trailer's marker offset points past the end of the file.
      {"TrailerOutside", with_u32(sound, sound.size() - 32, 0xFFFFFF00), {}},
      // The tier-pair count claims far more entries than the file holds.
      {"PairCountHuge", with_u32(sound, 28 + 4 + 8 + 4, 0x7FFFFFFF), {}},
      {"Version1Cut", v1_cut, {}},
      // The first bucket claims more records than the file holds: its buckets end there, so
      // the file yields nothing, and the request still ends well.
      {"BucketCountHuge", with_u32(sound, 28, 0x10000000), {}},
      // Records of a pair not in the table are dropped; a pair named twice in a bucket adds
      // up; pairs stored high address first are ordered; a pair that carries only 0 bytes
      // still gets one output index and is listed.
      {"OddRecords",
       encode({.start = kT0 + 100.0,
               .buckets = {{{0, 0}, {7, 9}}, {{0, 5}, {0, 6}}, {{1, 0}}, {{1, 0}}},
               .pairs = {{0, kD, kC}, {1, kD, kB}}}),
       {{kT0 + 100.0, {{{1, 0}}, {{1, 11}}, {{2, 0}}, {{2, 0}}}, {{0, kA, kB}, {2, kB, kD}, {1, kC, kD}}}}},
      // A version-1 file of the other byte order is read field by field and streamed as
      // version 2 in this machine's order.
      {"BigEndianVersion1",
       encode({.version = 1, .big_endian = true, .start = kT0 + 100.0,
               .buckets = {{{0, 9}, {1, 4}}, {}}, .pairs = {{1, kA, kB}, {0, kA, kC}}}),
       {{kT0 + 100.0, {{{2, 9}, {0, 4}}, {}}, {{0, kA, kB}, {2, kA, kC}, {1, kC, kD}}}}},
  };
}

// The peek capture: one preview holding the pair A-B in its table whose only bucket is empty,
// so only the table answers "yes".
const Bytes kPeekFile = encode({.start = kT0, .buckets = {{}}, .pairs = {{0, kA, kB}}});

Server_Process::Options stored_options() {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.prepare = [](const std::string& root) {
    write_main_capture(capture_dir(root, "T", "C"));
    // A capture file whose first packets were not counted: its name starts 100 s before its
    // preview's first bucket.
    write_agent_preview(capture_dir(root, "Late", "C"), 0, {{kA, kB, 10, 100}, {kA, kB, 20, 105}}, 110);
    write_bytes(capture_dir(root, "Peek", "C") + preview_name(0, 5), kPeekFile);
    // Two damaged previews before an intact one.
    const std::string skip = capture_dir(root, "Skip", "C");
    write_agent_preview(skip, 30, {{kB, kA, 1000, 30}, {kA, kC, 7, 31}}, 31);
    write_bytes(skip + preview_name(0, 5), txtest::pattern(64, 3));
    write_bytes(skip + preview_name(10, 15), Bytes(20, 0));
    for (const Damage& d : damages()) {
      std::string dir = capture_dir(root, d.task, "C");
      write_agent_preview(dir, 0, {{kA, kB, 100, 0}, {kC, kD, 200, 1}, {kA, kB, 300, 12}, {kC, kD, 50, 25}}, 25);
      write_bytes(dir + preview_name(100, 110), d.bytes);
    }
  };
  return o;
}

class StoredPreviews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server_Process(stored_options()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server_Process* server_;
};
Server_Process* StoredPreviews::server_ = nullptr;

TEST_F(StoredPreviews, GetPreviewReencodesThroughSelectionAndRange) {
  struct Case {
    const char* what;
    Request request;
    std::vector<Expected> files;
    std::string final;
  };
  const std::vector<Case> cases = {
      {"whole capture", {}, {kFirstWhole, kSecondWhole}, "PREVIEW_FILE>>DONE"},
      // Directories are case-sensitive: a name in another case is another capture.
      {"names compared exactly as stored", {.task = "t", .console = "c"}, {}, "PREVIEW_FILE>>NONE"},
      // Everything but A-B: A-B never enters the output table; the bucket it alone filled is
      // still written, empty.
      {"exclude one pair", {.pairs = {{kB, kA}}, .exclude = true},
       {{kT0, {{{0, 200}}, {}, {{0, 50}}}, {{0, kC, kD}}},
        {kT0 + 30.0, {{{1, 7}}}, {{1, kA, kC}, {0, kC, kD}}}},
       "PREVIEW_FILE>>DONE"},
      // Only A-C: the first file holds none and sends nothing at all.
      {"one pair selected", {.pairs = {{kA, kC}}},
       {{kT0 + 30.0, {{{0, 7}}}, {{0, kA, kC}}}}, "PREVIEW_FILE>>DONE"},
      // A stop time equal to a bucket's start keeps that bucket; the second file lies after
      // the range.
      {"stop at a bucket start", {.start = kT0, .stop = kT0 + 10.0},
       {{kT0, {{{0, 100}, {1, 200}}, {{0, 300}}}, {{0, kA, kB}, {1, kC, kD}}}}, "PREVIEW_FILE>>DONE"},
      // A start inside the second bucket passes over the first; the output starts there.
      {"start inside a bucket", {.start = kT0 + 12.0, .stop = kT0 + 30.0},
       {{kT0 + 10.0, {{{0, 300}}, {{1, 50}}}, {{0, kA, kB}, {1, kC, kD}}},
        {kT0 + 30.0, {{{0, 1000}, {2, 7}}}, {{0, kA, kB}, {2, kA, kC}, {1, kC, kD}}}},
       "PREVIEW_FILE>>DONE"},
      {"no selected traffic", {.pairs = {{kB, kD}}}, {}, "PREVIEW_FILE>>NONE"},
      {"range before every file", {.start = kT0 - 100.0, .stop = kT0 - 50.0}, {}, "PREVIEW_FILE>>NONE"},
      // The file's name meets the range, its buckets start after it.
      {"range before a file's first bucket", {.task = "Late", .start = kT0, .stop = kT0 + 50.0}, {},
       "PREVIEW_FILE>>NONE"},
      {"late file inside the range", {.task = "Late", .start = kT0, .stop = kT0 + 110.0},
       {{kT0 + 100.0, {{{0, 30}}}, {{0, kA, kB}}}}, "PREVIEW_FILE>>DONE"},
      {"no such capture", {.task = "Nope", .console = "None"}, {}, "PREVIEW_FILE>>NONE"},
  };
  for (const Case& c : cases) {
    Answer got = get_preview(*server_, c.request);
    expect_answer(got, c.files, c.final, c.what);
  }
  EXPECT_TRUE(server_->log_contains("directory missing for inactive preview download; [task,console] = [Nope, None]"));
  EXPECT_TRUE(server_->log_contains("preview iterator: skipped 1 records; file_start_time=1262304010.000000"));

  // The stream reports how far through the range it got: the last bucket of a range that
  // ends at it is 100%.
  Answer ranged = get_preview(*server_, {.start = kT0, .stop = kT0 + 10.0});
  EXPECT_EQ(ranged.last_percent, 100);
}

TEST_F(StoredPreviews, GetPreviewNamesEachFileItStreams) {
  Answer got = get_preview(*server_, {});
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].name, preview_name(0, 25));
  EXPECT_EQ(got.files[1].name, preview_name(30, 31));
}

TEST_F(StoredPreviews, PeekPreviewAnswersFromTheTableWhenTheFileLiesInsideTheRange) {
  struct Case {
    const char* what;
    Request request;
    const char* answer;
  };
  const std::vector<Case> cases = {
      // Wholly inside and A-B selected: yes without reading the (empty) bucket.
      {"file inside the range", {.task = "Peek", .start = kT0, .stop = kT0 + 10.0}, "HAVE_PREVIEW>>YES"},
      {"open range start reads buckets", {.task = "Peek", .stop = kT0 + 10.0}, "HAVE_PREVIEW>>NO"},
      {"pair not in the file", {.task = "Peek", .start = kT0, .stop = kT0 + 10.0, .pairs = {{kC, kD}}},
       "HAVE_PREVIEW>>NO"},
      {"traffic found in the buckets", {.pairs = {{kC, kA}}}, "HAVE_PREVIEW>>YES"},
      // The first file meets the range but A-B carries nothing in its last bucket.
      {"no selected traffic in range", {.start = kT0 + 20.0, .stop = kT0 + 25.0, .pairs = {{kA, kB}}},
       "HAVE_PREVIEW>>NO"},
      {"range before a file's first bucket", {.task = "Late", .start = kT0 + 1.0, .stop = kT0 + 50.0},
       "HAVE_PREVIEW>>NO"},
      {"no such capture", {.task = "Nope"}, "HAVE_PREVIEW>>NO"},
  };
  for (const Case& c : cases) EXPECT_EQ(peek_preview(*server_, c.request), c.answer) << c.what;
}

TEST_F(StoredPreviews, WrongRequestLineEndsWithoutAnswer) {
  auto c = connect(*server_);
  ASSERT_TRUE(c->send("get_preview"));
  ASSERT_EQ(next(*c), "get_preview_ok");
  ASSERT_EQ(download_request_send(c->port(), make_request({}).get()), 1);
  ASSERT_TRUE(c->send(">>HAVE_PREVIEW"));
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(server_->wait_log("Error receiving request. Not equal to [>>SEND_PREVIEW_FILES]"));

  // Headers cut short by the client's departure: no answer, and the server goes on.
  auto d = connect(*server_);
  ASSERT_TRUE(d->send("peek_preview"));
  ASSERT_EQ(next(*d), "peek_preview_ok");
  ASSERT_TRUE(d->send("task : T"));
  d.reset();
  EXPECT_EQ(peek_preview(*server_, {}), "HAVE_PREVIEW>>YES");
}

TEST_F(StoredPreviews, DamagedPreviewEndsItsFileNotTheServer) {
  const std::string damaged = preview_name(100, 110);
  for (const Damage& d : damages()) {
    Answer got = get_preview(*server_, {.task = d.task});
    std::vector<Expected> want{kFirstWhole};
    want.insert(want.end(), d.streamed.begin(), d.streamed.end());
    // The sound first file always counts, so the request ends with "done".
    expect_answer(got, want, "PREVIEW_FILE>>DONE", d.task);
    // A preview that cannot be read at all is named, with why, before the closing string.
    for (const std::string& line : got.skipped)
      EXPECT_EQ(line.rfind(damaged + "\t", 0), 0u) << d.task << ": " << line;
    EXPECT_EQ(got.skipped.size(), d.streamed.empty() && std::string(d.task) != "BucketCountHuge" ? 1u : 0u) << d.task;
    // A-D is in no file: the damaged file is still opened, and gives no data.
    EXPECT_EQ(peek_preview(*server_, {.task = d.task, .pairs = {{kA, kD}}}), "HAVE_PREVIEW>>NO") << d.task;
  }
  EXPECT_TRUE(server_->log_contains("preview file [" + server_->dir()));
  EXPECT_TRUE(server_->log_contains("Unable to read number of preview buckets"));
  EXPECT_TRUE(server_->running());
}

// Damaged first and second previews do not hide the intact one after them: it is streamed,
// the two are named as skipped, and the peek finds its data.
TEST_F(StoredPreviews, DamagedFirstPreviewsAreSkipped) {
  Answer got = get_preview(*server_, {.task = "Skip"});
  expect_answer(got, {{kT0 + 30.0, {{{0, 1000}, {1, 7}}}, {{0, kA, kB}, {1, kA, kC}}}}, "PREVIEW_FILE>>DONE", "Skip");
  ASSERT_EQ(got.skipped.size(), 2u);
  EXPECT_EQ(got.skipped[0].rfind(preview_name(0, 5) + "\t", 0), 0u) << got.skipped[0];
  EXPECT_NE(got.skipped[0].find("not a preview file"), std::string::npos) << got.skipped[0];
  EXPECT_EQ(got.skipped[1].rfind(preview_name(10, 15) + "\t", 0), 0u) << got.skipped[1];
  EXPECT_EQ(peek_preview(*server_, {.task = "Skip", .pairs = {{kA, kC}}}), "HAVE_PREVIEW>>YES");
  EXPECT_TRUE(server_->log_contains("preview file [" + server_->file("rolling_buffer/Skip/C/") + preview_name(0, 5) +
                                    "] skipped: "));
}

TEST_F(StoredPreviews, RequestWithoutHeadersSendsTheStoredFilesWhole) {
  auto c = connect(*server_);
  ASSERT_TRUE(c->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*c, {{"Nope", "None"}, {"T", "C"}});  // the last pair names the capture
  ASSERT_TRUE(c->send(">>SEND_PREVIEW_FILES"));
  Answer got = read_answer(*c, true);
  EXPECT_EQ(got.final, "PREVIEW_FILE>>DONE");
  ASSERT_EQ(got.files.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const std::string name = i == 0 ? preview_name(0, 25) : preview_name(30, 31);
    EXPECT_EQ(got.files[i].name, name);
    EXPECT_EQ(std::string(got.files[i].bytes.begin(), got.files[i].bytes.end()),
              txtest::read_file(server_->file("rolling_buffer/T/C/" + name)));
  }
  EXPECT_EQ(next(*c), "<closed>");

  auto d = connect(*server_);
  ASSERT_TRUE(d->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*d, {{"Nope", "None"}});
  ASSERT_TRUE(d->send(">>SEND_PREVIEW_FILES"));
  EXPECT_EQ(next(*d), "PREVIEW_FILE>>NONE");

  auto e = connect(*server_);
  ASSERT_TRUE(e->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*e, {{"T", "C"}});
  ASSERT_TRUE(e->send(">>HAVE_PREVIEW"));
  EXPECT_EQ(next(*e), "<closed>");
  EXPECT_TRUE(server_->wait_log("Unexpected request from peer, expecting request for preview file."));
}

// ---- A running capture ----

// A stand-in agent: connects back, records what the server sends, and answers
// "IPC>>PREVIEW_READY" each time the test creates the file "ready" beside it.
const char* kStandInAgent =
    "#!/bin/bash\n"
    "dir=$(dirname \"$0\")\n"
    "while [ $# -gt 0 ]; do [ \"$1\" = -server_port ] && port=$2; shift; done\n"
    "exec 3<>/dev/tcp/127.0.0.1/$port || exit 1\n"
    "cat <&3 > \"$dir/agent_input.bin\" &\n"
    "while :; do\n"
    "  if [ -e \"$dir/ready\" ]; then rm -f \"$dir/ready\"; printf '\\023\\000IPC>>PREVIEW_READY\\000' >&3; fi\n"
    "  sleep 0.05\n"
    "done\n";

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(RunningCapturePreview, RequestWaitsForTheAgentAndASecondOneIsRefused) {
  txtest::Temp_Dir agent_dir;
  txtest::write_file(agent_dir.file("tx_capture"), kStandInAgent);
  chmod(agent_dir.file("tx_capture").c_str(), 0755);
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-capture_agent_path", agent_dir.path()};
  o.prepare = [](const std::string& root) {
    std::string dir = capture_dir(root, "T", "C");
    write_main_capture(dir);
    // Control files: the capture is restarted with the stand-in agent.
    txtest::write_file(dir + "ccap_command", "tx_capture\n-continuous\n");
    txtest::write_file(dir + "ccap_options", ">>CONFIG_END\n");
  };
  Server_Process server(o);
  auto agent_input = [&] { return txtest::read_file(agent_dir.file("agent_input.bin")); };
  double deadline = trpc_time_now() + 20;
  while (agent_input().find(">>CONFIG_END") == std::string::npos && trpc_time_now() < deadline) usleep(20000);
  ASSERT_NE(agent_input().find(">>CONFIG_END"), std::string::npos);
  auto wait_requests = [&](size_t n) {
    double until = trpc_time_now() + 10;
    while (count_of(agent_input(), ">>SEND_PREVIEW_FILES") < n && trpc_time_now() < until) usleep(20000);
    return count_of(agent_input(), ">>SEND_PREVIEW_FILES");
  };

  // The first request is parked with the capture while the agent finishes its preview.
  auto a = connect(server);
  send_request(*a, {}, false);
  ASSERT_EQ(wait_requests(1), 1u);

  // Further requests for the same capture are refused meanwhile and never reach the agent.
  auto b = connect(server);
  send_request(*b, {}, false);
  EXPECT_EQ(next(*b), "PREVIEW_FILE>>FAIL");
  EXPECT_EQ(next(*b), "<closed>");
  auto p = connect(server);
  send_request(*p, {}, true);
  EXPECT_EQ(next(*p), "HAVE_PREVIEW>>FAIL");
  auto h = connect(server);
  ASSERT_TRUE(h->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*h, {{"T", "C"}});
  ASSERT_TRUE(h->send(">>SEND_PREVIEW_FILES"));
  EXPECT_EQ(next(*h), "<closed>");
  EXPECT_TRUE(server.log_contains("agent is already processing another preview request"));

  // The agent reports ready: the parked client gets the preview, then its link is closed.
  txtest::write_file(agent_dir.file("ready"), "");
  Answer got = read_answer(*a);
  expect_answer(got, {kFirstWhole, kSecondWhole}, "PREVIEW_FILE>>DONE", "parked request");
  EXPECT_EQ(next(*a), "<closed>");
  EXPECT_EQ(wait_requests(1), 1u);

  // A client that leaves while parked frees the capture for the next request; the capture
  // itself goes on running.
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*c, {{"T", "C"}});
  ASSERT_TRUE(c->send(">>SEND_PREVIEW_FILES"));
  ASSERT_EQ(wait_requests(2), 2u);
  c.reset();
  ASSERT_TRUE(server.wait_log("preview request of a running capture abandoned by the client"));
  auto d = connect(server);
  ASSERT_TRUE(d->send(">>CCAP_SEND_PREVIEW"));
  serve_pairs(*d, {{"T", "C"}});
  ASSERT_TRUE(d->send(">>SEND_PREVIEW_FILES"));
  ASSERT_EQ(wait_requests(3), 3u);
  txtest::write_file(agent_dir.file("ready"), "");
  Answer whole = read_answer(*d, true);
  EXPECT_EQ(whole.final, "PREVIEW_FILE>>DONE");
  EXPECT_EQ(whole.files.size(), 2u);
  EXPECT_EQ(next(*d), "<closed>");

  auto e = connect(server);
  ASSERT_TRUE(e->send(">>CCAP_SEND_LIST ACTIVE"));
  txtest::Temp_Dir list_dir;
  char error[256];
  ASSERT_EQ(trpc_task_console_list_request(e->port(), list_dir.file("l").c_str(), sizeof error, error), 1);
  EXPECT_EQ(txtest::read_file(list_dir.file("l")), "T\tC");
}

// The real agent capturing on the loopback interface: the request waits until the agent has
// closed its rolling file, so the preview holds the traffic sent just before.
bool has_open_rolling_file(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".rbuf_open") == 0) found = true;
  }
  if (d) closedir(d);
  return found;
}

TEST(RunningCapturePreview, RealAgentFinishesItsPreviewBeforeTheAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(o);
  {
    auto c = connect(server);
    ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
    ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
    ASSERT_TRUE(c->send("TASK_NAME>>Live"));
    ASSERT_TRUE(c->send("CONSOLE_LOCATION>>Lo"));
    ASSERT_TRUE(c->send(">>SPAWN"));
    ASSERT_EQ(next(*c), "SPAWN>>OK");
    ASSERT_TRUE(c->send(">>DEVICE lo"));
    ASSERT_TRUE(c->send(">>CONFIG_END"));
    ASSERT_EQ(next(*c), ">>DISCONNECT_CLIENT");
  }
  const std::string dir = server.file("rolling_buffer/Live/Lo");
  double deadline = trpc_time_now() + 20;
  while (!has_open_rolling_file(dir) && trpc_time_now() < deadline) {
    txtest::Loopback_Udp().send_many(5, 9, 0, std::string(100, '\0'));  // discard: nobody needs to listen
    usleep(200000);
  }
  ASSERT_TRUE(has_open_rolling_file(dir)) << server.log();

  // No finished preview exists yet: the answer can only come from the file the agent closes
  // for this request.
  auto a = connect(server);
  send_request(*a, {.task = "Live", .console = "Lo", .pairs = {{INADDR_LOOPBACK, INADDR_LOOPBACK}}}, false);
  Answer got = read_answer(*a);
  EXPECT_EQ(got.final, "PREVIEW_FILE>>DONE");
  ASSERT_GE(got.files.size(), 1u);
  preview_reader reader;
  ASSERT_TRUE(reader.open_memory(got.files[0].bytes)) << reader.error();
  preview_contents contents;
  ASSERT_TRUE(preview_read_contents(reader, &contents)) << reader.error();
  ASSERT_EQ(contents.pairs.size(), 1u);
  EXPECT_EQ(contents.pairs[0].lower, INADDR_LOOPBACK);
  EXPECT_EQ(contents.pairs[0].higher, INADDR_LOOPBACK);
  EXPECT_EQ(next(*a), "<closed>");
}

}  // namespace

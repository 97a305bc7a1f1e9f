// packet_download_test.cc -- packet and trace-file downloads through the real server from a
// stored continuous capture: selections and ranges checked against what tcpdump selects from
// the same files, the header-only cut, damaged files, a client that leaves mid-download, and
// whole and trimmed trace files.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/capture/bpf_filter_text.h"
#include "common/capture/pcap_reader.h"
#include "common/messaging/download_messages.h"
#include "common/messaging/download_request.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/record_codec.h"
#include "common/storage/catalogue.h"
#include "common/storage/file_util.h"
#include "common/tls/handshake_client.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"
#include "tests/support/stored_capture.h"

namespace {

using txtest::Bytes;
using txtest::Packet;
using txtest::host;
using txtest::pair_a;
using txtest::pair_b;
using txtest::Server_Process;
using txtest::Stored_File;
using txtest::span_name;
using txtest::time_text;
namespace fs = std::filesystem;

// Every packet time in these tests is built on this first second through packet_time, and the
// range cases in MissingCapturesAndFiles and NothingToSendAndBadRequests are placed relative to
// it.
constexpr uint32_t kBase = txtest::kSampleFirstSecond;
constexpr const char* kTask = "Web1";
constexpr const char* kConsole = "lab";
// make_packet gives each pair a block of eight packets and wraps after kPairs, so one cycle is 30
// * 8 = 240 packets. That is the per-file count of the shared fixture, so each of its files holds
// every pair once.
constexpr int kPairs = 30;

// ---- The stored capture ----

uint32_t range_host(int r) { return 0xAC100005u | (static_cast<uint32_t>(r) << 8); }  // 172.16.r.5

// Kinds of packet, by i % 8, with their header-only cut when headers_only is asked for.
enum Kind { kUdp, kTcp, kIcmp, kArp, kIpv6, kVlanUdp, kFragment, kRangeUdp };
// Indexed by Kind, which is i % 8. For packet i, HeadersOnlyAndCutLength expects a captured length
// of min(kHeaderCut[i % 8], the packet's captured length).
constexpr uint32_t kHeaderCut[] = {42, 66, 34, 60, 100, 46, 34, 42};

// Files lie 1000 seconds apart and packets four to a second, 250000 µs apart. Adding file+1 to the
// microseconds keeps times different across files. Example: file 1, i 10 gives kBase + 1002 s and
// 2 * 250000 + 2 = 500002 µs. Files stay apart while per_file is under 4000, as with 240 or 2000.
trpc_time_pair packet_time(int file, int i) {
  return {kBase + static_cast<uint32_t>(file) * 1000 + static_cast<uint32_t>(i / 4),
          static_cast<uint32_t>(i % 4) * 250000 + static_cast<uint32_t>(file) + 1};
}

// The double form is what download_request carries as start_time and stop_time.
double seconds(trpc_time_pair t) { return t.seconds + t.microseconds / 1e6; }

// Packet i of file: a block of 8 kinds per host pair, pairs in turn, directions alternating.
Packet make_packet(int file, int i) {
  // The pair changes every eight packets: packets 0-7 use pair 0, 8-15 use pair 1, and packet 240
  // starts again at pair 0.
  const int k = (i / 8) % kPairs;
  txtest::Ipv4_Fields ip = txtest::pair_ipv4_fields(k, i);
  const uint32_t a = ip.source, b = ip.destination;
  Bytes frame;
  switch (i % 8) {
    case kUdp:
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::udp_datagram(53, 1053, txtest::pattern(30, i))));
      break;
    case kTcp:
      ip.protocol = txtest::kProtocolTcp;
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::tcp_segment(1000, 80, 12, txtest::pattern(20, i))));
      break;
    case kIcmp:
      ip.protocol = txtest::kProtocolIcmp;
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::icmp_echo(i, txtest::pattern(16))));
      break;
    case kArp:
      frame = txtest::ethernet_frame(txtest::kEtherTypeArp,
                                     txtest::concat(txtest::arp_request(a, b), Bytes(18, 0)));
      break;
    case kIpv6:
      frame = txtest::ethernet_frame(txtest::kEtherTypeIpv6, txtest::pattern(86, i));
      break;
    case kVlanUdp:
      frame = txtest::vlan_frame(
          0x0005, txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::udp_datagram(53, 1053, txtest::pattern(30, i))));
      break;
    case kFragment:
      // A nonzero fragment offset makes this a later fragment, so no transport header starts its
      // payload.
      ip.fragment_offset = 10;
      frame = txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                                     txtest::ipv4_packet(ip, txtest::pattern(40, i)));
      break;
    case kRangeUdp:
      // The source cycles through range_host(0) to range_host(24), one per block of eight. The
      // "twenty ranges" case relies on hosts 20-24 being present but left out of its selection.
      ip.source = range_host((i / 8) % 25);
      ip.destination = host(200);
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::udp_datagram(53, 1053, txtest::pattern(30, i))));
      break;
  }
  const trpc_time_pair t = packet_time(file, i);
  return txtest::whole(frame, t.seconds, t.microseconds);
}

// The rolling files of a stored capture: files of per_file packets each.
std::vector<Stored_File> rolling_files(int files, int per_file) {
  // make_packet is called with each file's index and packet position, so a packet's content and
  // time depend only on where it is stored.
  return txtest::rolling_files(files, per_file, make_packet);
}

std::string capture_directory(const std::string& root) { return txtest::capture_directory(root, kTask, kConsole); }

// A server that holds the given rolling files as a stored capture of kTask/kConsole;
// edit may change the directory's files after they were written.
Server_Process::Options stored_capture(const std::vector<Stored_File>& files,
                                       std::function<void(const std::string& dir)> edit = nullptr) {
  return txtest::stored_capture(kTask, kConsole, files, nullptr, std::move(edit));
}

// ---- The client side ----

std::unique_ptr<trpc_client> connect(const Server_Process& s) {
  // Connects at level 0 only, as "tester". A failure is reported through EXPECT but still returns
  // null, so callers check the result before use.
  trpc_client_options o;
  o.port = s.port();
  o.min_level = 0;
  o.max_level = 0;
  o.user = "tester";
  std::string error;
  auto c = trpc_client_connect(o, &error);
  EXPECT_TRUE(c) << error;
  return c;
}

std::string next(trpc_client& c) {
  std::string s;
  // A failed receive reads as "<closed>", so the end of the connection can be compared like any
  // other reply string.
  return c.receive(&s) ? s : "<closed>";
}

// A stream in progress mode as received: the bytes, and the percentage after each chunk.
struct Stream {
  // Set only when the terminating zero size is read. A stream stopped by max_chunks leaves it
  // false.
  bool complete = false;
  Bytes data;
  std::vector<uint32_t> percents;
};

// Receives a progress-mode stream (streamed total, then chunks of size, data, a zero field
// and the percentage, each acknowledged with its size, then a zero size). With max_chunks it
// stops after that many chunks without acknowledging the last. False on a protocol error.
bool receive_stream(trpc_port* port, Stream* out, size_t max_chunks = SIZE_MAX) {
  // The width of the size, zero and percentage fields depends on the port, so it is read once
  // before the loop.
  const int w = trpc_transfer_field_width(port);
  uint8_t field[8];
  // The stream must open with the 4-byte kTrpcStreamTotal marker. Anything else is a protocol
  // error.
  if (trpc_recv_exact(port, field, 4, 0) != 4 || trpc_get_le(field, 4) != kTrpcStreamTotal)
    return false;
  for (size_t chunks = 1;; chunks++) {
    if (trpc_recv_exact(port, field, w, 0) != w) return false;
    const auto n = static_cast<uint32_t>(trpc_get_le(field, w));
    if (n == 0) {
      out->complete = true;
      return true;
    }
    // A chunk larger than the port's chunk capacity is rejected before the buffer grows for it.
    if (n > trpc_transfer_chunk_capacity(port)) return false;
    const size_t at = out->data.size();
    out->data.resize(at + n);
    if (trpc_recv_exact(port, out->data.data() + at, n, 0) != n) return false;
    // The zero field and the percentage arrive together in field. The first must be zero, and the
    // second is recorded for each chunk.
    if (trpc_recv_exact(port, field, 2 * w, 0) != 2 * w || trpc_get_le(field, w) != 0) return false;
    out->percents.push_back(static_cast<uint32_t>(trpc_get_le(field + w, w)));
    // Returning here skips the acknowledgement. When the caller then drops the connection, the
    // server is left waiting on a client that has gone.
    if (chunks >= max_chunks) return true;
    // Each chunk is acknowledged by echoing its size in a field of width w.
    trpc_put_le(field, n, w);
    if (trpc_send_all(port, field, w, 0) != w) return false;
  }
}

struct Record {
  uint32_t seconds, microseconds, captured, wire;
  Bytes bytes;
  // The defaulted equality compares all five members, bytes included, so expect_same sees content
  // differences as well as header differences.
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  // Prints the header fields only. Differing bytes show up as a mismatch without being printed.
  return os << r.seconds << "." << r.microseconds << " caplen " << r.captured << " len " << r.wire;
}

std::vector<Record> read_records(pcap_reader& reader) {
  std::vector<Record> out;
  pcap_record r;
  // The reader's fraction field is stored as microseconds, matching packet_time's second member.
  while (reader.next(&r) == pcap_read_status::record)
    out.push_back({r.header.seconds, r.header.fraction, r.header.captured_length,
                   r.header.wire_length, Bytes(r.bytes.begin(), r.bytes.end())});
  // After the last record the reader must report end, not an error, so a stream that stops on a
  // read error fails here with the reader's message.
  EXPECT_EQ(reader.next(&r), pcap_read_status::end) << reader.error();
  return out;
}

std::vector<Record> records_of(const Bytes& pcap) {
  pcap_reader reader;
  EXPECT_TRUE(reader.open_memory(pcap)) << reader.error();
  return read_records(reader);
}

std::vector<Record> records_of_file(const std::string& path) {
  pcap_reader reader;
  EXPECT_TRUE(reader.open(path)) << reader.error();
  return read_records(reader);
}

// Equal record lists; the first difference is reported.
void expect_same(const std::vector<Record>& got, const std::vector<Record>& want) {
  // The ASSERT returns only from this helper on a count mismatch. The calling test goes on to its
  // later checks.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (!(got[i] == want[i])) {
      // Only the first differing record is reported, which avoids a flood of failures after one
      // shifted record.
      ADD_FAILURE() << "record " << i << ": got " << got[i] << ", want " << want[i];
      return;
    }
  }
}

Record record_of(const Packet& p) {
  // The captured length is the generated byte count, and the wire length is taken from the packet
  // as built.
  return {p.seconds, p.microseconds, static_cast<uint32_t>(p.bytes.size()), p.wire_length, p.bytes};
}

// Source and destination of an IPv4 packet in an Ethernet frame (one VLAN tag allowed).
std::optional<std::pair<uint32_t, uint32_t>> ipv4_hosts(const Record& r) {
  const Bytes& b = r.bytes;
  // The IP header starts at offset 14, or at 18 after one VLAN tag. A tag is only followed when
  // the frame has the 18 bytes it needs.
  size_t ip = 14;
  if (b.size() < 14) return std::nullopt;
  uint16_t type = static_cast<uint16_t>(b[12] << 8 | b[13]);
  if (type == txtest::kEtherTypeVlan && b.size() >= 18) {
    type = static_cast<uint16_t>(b[16] << 8 | b[17]);
    ip = 18;
  }
  // Frames that are not IPv4, or are shorter than a 20-byte IPv4 header after the link header,
  // give no hosts.
  if (type != txtest::kEtherTypeIpv4 || b.size() < ip + 20) return std::nullopt;
  auto word = [&](size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  // The source address is at offset 12 and the destination at offset 16 of the IPv4 header, each
  // read big-endian by word.
  return std::make_pair(word(ip + 12), word(ip + 16));
}

bool has_hosts(const std::vector<Record>& records, uint32_t a, uint32_t b, bool vlan_only = false) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    auto h = ipv4_hosts(r);
    // With vlan_only, only frames whose byte 12 is 0x81 count. The checks at 781, 795 and 804 use
    // this to require that a tagged frame of the pair came back.
    if (!h || (vlan_only && r.bytes[12] != 0x81)) return false;
    // Either direction of the pair matches.
    return (h->first == a && h->second == b) || (h->first == b && h->second == a);
  });
}

// A download request for the stored capture.
struct Request_Plan {
  std::string task = kTask;
  std::string console = kConsole;
  // A zero time is an open end. make_request sends it as 0.0, and tcpdump_select skips that bound.
  trpc_time_pair begin{}, end{};
  std::function<void(ip_filter*)> selection;  // null: every host
  bool headers_only = false;
  int32_t snap_len = 0;
};

download_request_ptr make_request(const Request_Plan& plan) {
  download_request_ptr r(download_request_create());
  // snprintf truncates to the field's size and always terminates, so an overlong task or console
  // name cannot overrun the request.
  std::snprintf(r->task, sizeof r->task, "%s", plan.task.c_str());
  std::snprintf(r->console, sizeof r->console, "%s", plan.console.c_str());
  r->start_time = trpc_time_is_zero(plan.begin) ? 0.0 : seconds(plan.begin);
  r->stop_time = trpc_time_is_zero(plan.end) ? 0.0 : seconds(plan.end);
  // Only a plan with a selection gets a filter. tcpdump_select receives request->filter as it
  // stands.
  if (plan.selection) {
    r->filter = ip_filter_create();
    plan.selection(r->filter);
  }
  r->output.headers_only = plan.headers_only;
  r->output.snap_len = plan.snap_len;
  return r;
}

struct Download {
  std::vector<std::string> lines;  // strings before the stream, then the closing string
  Stream stream;
  std::vector<Record> records;
  std::vector<std::string> skipped;  // "<name>\t<why>" of each file left out
};

// "get_packets" with the request; stream_chunks limits the chunks taken (then the client
// just closes).
Download get_packets(const Server_Process& server, const download_request* request,
                     size_t stream_chunks = SIZE_MAX) {
  // An empty Download results when the connection fails; the failure is already reported by
  // connect.
  Download d;
  auto c = connect(server);
  if (!c) return d;
  EXPECT_TRUE(c->send("get_packets"));
  EXPECT_EQ(next(*c), "get_packets_ok");
  EXPECT_EQ(download_request_send(c->port(), request), 1);
  d.lines.push_back(next(*c));
  // Any first answer other than this size line, such as "CCAP_TRACE_FILE>>MISSING", ends the
  // download with that one line.
  if (d.lines.back() != "CCAP_TRACE_FILE_SIZE>>0.000000") return d;
  d.lines.push_back(next(*c));
  EXPECT_TRUE(receive_stream(c->port(), &d.stream, stream_chunks));
  // When the stream is cut short, the function returns at once and c is destroyed. That is how
  // ClientLeavingMidDownloadLeavesTheServerServing makes the client leave mid-transfer.
  if (!d.stream.complete) return d;
  // Files the server left out are named before the closing string.
  for (d.lines.push_back(next(*c)); d.lines.back().rfind(kTraceFileSkippedPrefix, 0) == 0;
       d.lines.push_back(next(*c)))
    d.skipped.push_back(d.lines.back().substr(std::strlen(kTraceFileSkippedPrefix)));
  // After the skipped lines the closing string is already in lines, and this read collects the
  // "<closed>" that follows it. A clean download therefore has size line, NEXT line, closing
  // string and "<closed>": four lines plus one per skipped file.
  d.lines.push_back(next(*c));  // the server closes after the closing string
  // Records are parsed only from a complete stream.
  d.records = records_of(d.stream.data);
  return d;
}

// What tcpdump selects with the same filter text from the files, kept within [begin, end].
std::vector<Record> tcpdump_select(const std::string& dir, const std::vector<Stored_File>& files,
                                   const ip_filter* selection, trpc_time_pair begin,
                                   trpc_time_pair end) {
  std::string filter;
  // A selection too large for one expression: tcpdump gets one expression of every term,
  // compiled without the optimiser (which takes minutes on so many terms). The VLAN form comes
  // once, last: "vlan" moves the offsets of every term after it.
  const std::vector<std::string> split = bpf_filter_split_texts(selection, false);
  // Each split part is parenthesised and joined with "or". Example: parts A and B give "(A) or
  // (B)".
  for (const std::string& part : split) filter += (filter.empty() ? "(" : " or (") + part + ")";
  // The whole disjunction is repeated once behind "vlan", so A and B become "((A) or (B)) or (vlan
  // and ((A) or (B)))".
  if (!split.empty()) filter = "(" + filter + ") or (vlan and (" + filter + "))";
  // An excluding selection negates the whole expression, plain and VLAN forms together.
  if (!split.empty() && selection->exclude_data) filter = "(! (" + filter + "))";
  // A selection that fits one expression takes its text from bpf_filter_text. The buffer's last
  // byte is left out of the filter, and a buffer of one byte or less leaves the filter empty.
  if (selection != nullptr && split.empty()) {
    Kro_Buffer* buffer = Kro_Buffer_Create();
    EXPECT_EQ(bpf_filter_text(selection, true, buffer), 1);
    if (Kro_Buffer_Size_Get(buffer) > 1)
      filter.assign(reinterpret_cast<const char*>(Kro_Buffer_Data_Get(buffer)),
                    Kro_Buffer_Size_Get(buffer) - 1);
    Kro_Buffer_Destroy(buffer);
  }
  txtest::Temp_Dir out;
  std::vector<Record> selected;
  for (const Stored_File& f : files) {
    // The same output file is reused and overwritten for each stored file, so it is read before
    // the next file is processed.
    std::vector<std::string> argv{"/usr/bin/tcpdump", "-r", dir + f.name, "-w",
                                  out.file("sel.pcap")};
    // "-O" turns the optimiser off, only for the split form.
    if (!split.empty()) argv.push_back("-O");
    // With no filter text, tcpdump writes every packet of the file.
    if (!filter.empty()) argv.push_back(filter);
    std::string output;
    EXPECT_EQ(txtest::run_program(argv, &output), 0) << output;
    for (Record& r : records_of_file(out.file("sel.pcap"))) {
      const trpc_time_pair t{r.seconds, r.microseconds};
      // Bounds are inclusive, so a packet exactly at begin or end is kept, as the "start inside
      // the second file" case checks.
      if (!trpc_time_is_zero(begin) && t < begin) continue;
      if (!trpc_time_is_zero(end) && t > end) continue;
      selected.push_back(std::move(r));
    }
  }
  return selected;
}

const Bytes kStreamHeader = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                             64,   0,    0,    0,    0x10, 0x27, 0, 0, 1, 0, 0, 0};

// ---- get_packets ----

class Packet_Download : public ::testing::Test {
 protected:
  // One set of three files of 240 packets and one server are shared by every test of the suite.
  // They are built once here, and the server is deleted before the files it was made from.
  static void SetUpTestSuite() {
    files_ = new std::vector<Stored_File>(rolling_files(3, 240));
    server_ = new Server_Process(stored_capture(*files_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    server_ = nullptr;
    files_ = nullptr;
  }
  static std::vector<Stored_File>* files_;
  static Server_Process* server_;
};
std::vector<Stored_File>* Packet_Download::files_ = nullptr;
Server_Process* Packet_Download::server_ = nullptr;

struct Selection_Case {
  const char* name;
  Request_Plan plan;
  std::function<void(const std::vector<Record>&)> check;  // further checks on what came back
};

TEST_F(Packet_Download, SelectionsAndRangesMatchTcpdump) {
  // Packet 10 of file 1 and packet 20 of file 2 are stored packet times, so both bounds land
  // exactly on packets.
  const trpc_time_pair in_second = packet_time(1, 10);
  const trpc_time_pair in_third = packet_time(2, 20);
  const std::vector<Selection_Case> cases = {
      {"everything", {}, nullptr},
      {"start inside the second file, end inside the third",
       {.begin = in_second, .end = in_third},
       [&](const std::vector<Record>& r) {
         ASSERT_FALSE(r.empty());
         EXPECT_EQ((trpc_time_pair{r.front().seconds, r.front().microseconds}),
                   in_second);  // at begin: kept
         EXPECT_EQ((trpc_time_pair{r.back().seconds, r.back().microseconds}),
                   in_third);  // at end: kept
         // File 1 contributes packets 10 to 239, which is 230, and file 2 contributes packets 0 to
         // 20, which is 21.
         EXPECT_EQ(r.size(), 230u + 21u);
       }},
      {"two pairs from the second file on",
       {.begin = in_second,
        .selection =
            [](ip_filter* f) {
              ip_filter_add_pair(f, pair_a(3), pair_b(3));
              ip_filter_add_pair(f, pair_b(7), pair_a(7));
            }},
       [](const std::vector<Record>& r) {
         EXPECT_TRUE(has_hosts(r, pair_a(3), pair_b(3), true));  // 802.1Q frames match too
         EXPECT_TRUE(has_hosts(r, pair_a(7), pair_b(7)));
         EXPECT_FALSE(has_hosts(r, pair_a(4), pair_b(4)));
       }},
      // Selections past the 25 terms of one filter: every pair and range counts.
      {"thirty pairs: every pair is used",
       {.selection =
            [](ip_filter* f) {
              // Thirty pairs exceed the 25 terms of one filter, which drives tcpdump_select down
              // its split path and the server down whatever splitting it does.
              for (int k = 0; k < 30; k++) ip_filter_add_pair(f, pair_a(k), pair_b(k));
            }},
       [](const std::vector<Record>& r) {
         EXPECT_TRUE(has_hosts(r, pair_a(0), pair_b(0)));
         EXPECT_TRUE(has_hosts(r, pair_a(24), pair_b(24)));
         EXPECT_TRUE(has_hosts(r, pair_a(25), pair_b(25)));
         EXPECT_TRUE(has_hosts(r, pair_a(29), pair_b(29), true));
       }},
      {"the wanted pair 26th, after 25 pairs that match nothing",
       {.selection =
            [](ip_filter* f) {
              // The 25 hosts from 100 to 174 fill a whole filter's worth of terms that match
              // nothing, so the one wanted pair is the 26th term.
              for (int k = 0; k < 25; k++) ip_filter_add_pair(f, host(100 + k), host(150 + k));
              ip_filter_add_pair(f, pair_b(7), pair_a(7));
            }},
       [](const std::vector<Record>& r) {
         EXPECT_TRUE(has_hosts(r, pair_a(7), pair_b(7), true));
         EXPECT_FALSE(has_hosts(r, pair_a(6), pair_b(6)));
       }},
      {"excluding twenty-eight pairs",
       {.selection =
            [](ip_filter* f) {
              for (int k = 0; k < 28; k++) ip_filter_add_pair(f, pair_a(k), pair_b(k));
              f->exclude_data = 1;
            }},
       [](const std::vector<Record>& r) {
         EXPECT_FALSE(has_hosts(r, pair_a(0), pair_b(0)));
         EXPECT_FALSE(has_hosts(r, pair_a(27), pair_b(27)));
         EXPECT_TRUE(has_hosts(r, pair_a(28), pair_b(28)));
       }},
      {"twenty ranges and ten pairs: all of them",
       {.selection =
            [](ip_filter* f) {
              for (int k = 0; k < 10; k++) ip_filter_add_pair(f, pair_a(k), pair_b(k));
              for (int r = 0; r < 20; r++) {
                // The range spans the /24 around range_host(r), from 172.16.r.0 to 172.16.r.255.
                const uint32_t low = range_host(r) & 0xFFFFFF00u, high = low | 0xFF;
                if (r == 3)
                  ip_filter_add_range(f, high, low);  // written high end first
                else
                  ip_filter_add_range(f, low, high);
              }
            }},
       [](const std::vector<Record>& r) {
         EXPECT_TRUE(has_hosts(r, pair_a(4), pair_b(4)));
         EXPECT_TRUE(has_hosts(r, pair_a(9), pair_b(9)));
         EXPECT_FALSE(has_hosts(r, pair_a(10), pair_b(10)));
         EXPECT_TRUE(has_hosts(r, range_host(3), host(200)));
         EXPECT_TRUE(has_hosts(r, range_host(19), host(200)));
         EXPECT_FALSE(has_hosts(r, range_host(20), host(200)));
       }},
      {"excluding one pair",
       {.end = in_third,
        .selection =
            [](ip_filter* f) {
              ip_filter_add_pair(f, pair_a(2), pair_b(2));
              f->exclude_data = 1;
            }},
       [](const std::vector<Record>& r) {
         EXPECT_FALSE(has_hosts(r, pair_a(2), pair_b(2)));
         EXPECT_TRUE(has_hosts(r, pair_a(1), pair_b(1)));
       }},
  };
  // tcpdump reads the same stored files the server reads, from the server's capture directory.
  const std::string dir = capture_directory(server_->dir());
  size_t total = 0;
  for (const auto& f : *files_) total += f.packets.size();
  for (const Selection_Case& c : cases) {
    SCOPED_TRACE(c.name);
    download_request_ptr request = make_request(c.plan);
    Download d = get_packets(*server_, request.get());
    // Four lines: size line, NEXT line, closing string and "<closed>". No file is skipped in this
    // undamaged capture.
    ASSERT_EQ(d.lines.size(), 4u);
    EXPECT_EQ(d.lines[1], "CCAP_TRACE_FILE_NEXT>>0.0@0.0.quillet");
    EXPECT_EQ(d.lines[2], "CCAP_TRACE_FILE>>DONE");
    EXPECT_EQ(d.lines[3], "<closed>");
    ASSERT_GE(d.stream.data.size(), kStreamHeader.size());
    // The first 24 bytes of the stream are compared with kStreamHeader byte for byte.
    EXPECT_EQ(Bytes(d.stream.data.begin(), d.stream.data.begin() + 24), kStreamHeader);

    std::vector<Record> expected =
        tcpdump_select(dir, *files_, request->filter, c.plan.begin, c.plan.end);
    // A non-empty reference keeps the comparison from passing on two empty lists.
    ASSERT_FALSE(expected.empty());
    if (c.plan.selection) {
      // A selection must drop something, so a filter ignored both here and by the server cannot
      // pass.
      EXPECT_LT(expected.size(), total);
    }
    expect_same(d.records, expected);
    if (c.check) c.check(d.records);
    // The server's count of returned packets must equal tcpdump's count.
    EXPECT_TRUE(server_->wait_log("CCAP packet download: " + std::to_string(expected.size()) +
                                  " packets returned"));

    // The progress follows the returned packets' times through [begin, end].
    ASSERT_FALSE(d.stream.percents.empty());
    // Progress never goes back.
    EXPECT_TRUE(std::is_sorted(d.stream.percents.begin(), d.stream.percents.end()));
    const bool bounded = !trpc_time_is_zero(c.plan.begin) && !trpc_time_is_zero(c.plan.end);
    if (trpc_time_is_zero(c.plan.begin) && trpc_time_is_zero(c.plan.end)) {
      // With both ends open, the percentages are sorted and end at 0, so every one of them is 0.
      EXPECT_EQ(d.stream.percents.back(), 0u);
    }
    if (bounded && !c.plan.selection) {
      // A bounded range with no selection returns the packet at end, so progress finishes at 100.
      EXPECT_EQ(d.stream.percents.back(), 100u);
    }
  }
}

TEST_F(Packet_Download, HeadersOnlyAndCutLength) {
  // Every stored packet is listed in file order, which is the order the download is expected to
  // follow.
  std::vector<Record> all;
  for (const auto& f : *files_)
    for (const Packet& p : f.packets) all.push_back(record_of(p));

  // Header-only: IPv4 frames end after their transport header whatever snap_len says; other
  // frames keep their captured length.
  download_request_ptr headers = make_request({.headers_only = true, .snap_len = 40});
  Download h = get_packets(*server_, headers.get());
  ASSERT_EQ(h.records.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(i);
    // Example: a UDP packet at i % 8 == 0 is cut to kHeaderCut[0] = 42 bytes, or kept whole if it
    // has fewer.
    const uint32_t want = std::min<uint32_t>(kHeaderCut[i % 8], all[i].captured);
    EXPECT_EQ(h.records[i].captured, want);
    EXPECT_EQ(h.records[i].wire, all[i].wire);
    EXPECT_EQ(h.records[i].seconds, all[i].seconds);
    EXPECT_EQ(h.records[i].microseconds, all[i].microseconds);
    EXPECT_EQ(h.records[i].bytes, Bytes(all[i].bytes.begin(), all[i].bytes.begin() + want));
  }
  // The IPv6 frame holds more than 40 bytes, and its expected cut at 900 is not 40, so this shows
  // snap_len 40 was ignored in header-only mode.
  EXPECT_GT(all[kIpv6].captured, 40u);
  EXPECT_EQ(h.lines[2], "CCAP_TRACE_FILE>>DONE");

  download_request_ptr cut = make_request({.snap_len = 40});
  Download c = get_packets(*server_, cut.get());
  ASSERT_EQ(c.records.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    // Without headers_only, snap_len alone caps every record at 40 bytes. The wire length stays as
    // stored.
    const uint32_t want = std::min<uint32_t>(40, all[i].captured);
    EXPECT_EQ(c.records[i].captured, want);
    EXPECT_EQ(c.records[i].wire, all[i].wire);
    EXPECT_EQ(c.records[i].bytes, Bytes(all[i].bytes.begin(), all[i].bytes.begin() + want));
  }
}

TEST_F(Packet_Download, MissingCapturesAndFiles) {
  // The logs show the names the server looked up: "../.." became "_____" and "/etc" became "_etc".
  // A range from kBase+5000 starts after the last file, whose packets begin at kBase+2000. All
  // three answer only MISSING.
  const struct {
    const char* name;
    Request_Plan plan;
    const char* logged;
  } cases[] = {
      {"unknown capture", {.task = "nope"}, "unable to generate file list for [nope, lab]"},
      {"names that would leave the capture root",
       {.task = "../..", .console = "/etc"},
       "unable to generate file list for [_____, _etc]"},
      {"range after every file",
       {.begin = {kBase + 5000, 0}, .end = {kBase + 6000, 0}},
       "unable to generate file list for [Web1, lab]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_request_ptr request = make_request(c.plan);
    Download d = get_packets(*server_, request.get());
    EXPECT_EQ(d.lines, std::vector<std::string>{"CCAP_TRACE_FILE>>MISSING"});
    EXPECT_TRUE(server_->wait_log(c.logged));
  }
  // A request block cut short gets no answer at all.
  auto c = connect(*server_);
  ASSERT_TRUE(c->send("get_packets"));
  EXPECT_EQ(next(*c), "get_packets_ok");
  // The write side is shut after one line of the request block, so the block never ends and the
  // server must close without a reply.
  ASSERT_TRUE(c->send("task : Web1"));
  ::shutdown(c->port()->socket, SHUT_WR);
  EXPECT_EQ(next(*c), "<closed>");
}

TEST_F(Packet_Download, ClientLeavingMidDownloadLeavesTheServerServing) {
  // Three files of 2000 packets each give 6000 in all. Each file spans 500 seconds, which keeps
  // the files apart at 1000 seconds each.
  auto big = std::make_unique<std::vector<Stored_File>>(rolling_files(3, 2000));
  Server_Process server(stored_capture(*big));
  download_request_ptr request = make_request({});

  // Taking one chunk and then closing leaves the server with an unacknowledged chunk.
  Download cut_short = get_packets(server, request.get(), 1);  // one chunk, then the client is gone
  ASSERT_EQ(cut_short.stream.percents.size(), 1u);
  EXPECT_FALSE(cut_short.stream.complete);
  // After the abort the server still logs its download summary line.
  EXPECT_TRUE(server.wait_log("transfer aborted"));
  EXPECT_TRUE(server.wait_log("CCAP packet download: "));

  Download d = get_packets(server, request.get());
  // A later full download from the same server returns all 6000 packets.
  EXPECT_EQ(d.records.size(), 6000u);
  ASSERT_EQ(d.lines.size(), 4u);
  EXPECT_EQ(d.lines[2], "CCAP_TRACE_FILE>>DONE");
  EXPECT_TRUE(server.wait_log("CCAP packet download: 6000 packets returned"));
  EXPECT_TRUE(server.running());
}

// A damaged file ends that file's packets, and a file that cannot be opened at all is left
// out: the download goes on with the next file and names each file cut short or left out
// (with why) before the closing string; only when no file can be read does it fail.
TEST(Packet_Download_Damage, DamagedFilesAreSkippedAndNamed) {
  // Twenty-four packets per file, so kept_of_damaged below is a count out of 24.
  const std::vector<Stored_File> files = rolling_files(3, 24);
  const auto not_a_capture = [](const std::string& path) { txtest::write_file(path, "this is no capture file at all"); };
  // Fields per case: a damaged file still yields its first kept_of_damaged packets, each skipped
  // line must contain why, and the closing string turns to FAIL only when all three files are
  // unreadable.
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
    std::vector<size_t> damaged;    // files damaged
    size_t kept_of_damaged;         // packets of each damaged file still returned
    const char* why;                // in each skipped line
    const char* closing;
  } cases[] = {
      {"cut inside a record",
       [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 10); }, {1}, 23,
       "damaged; the rest of the file was skipped", "CCAP_TRACE_FILE>>DONE"},
      {"record claiming a huge captured length",
       [](const std::string& path) {
         // Example: cutting 10 bytes from the end falls inside the last record, so 23 of 24
         // packets stay.
         std::string bytes = txtest::read_file(path);
         // Fifth record's captured length field.
         size_t at = 24;
         // Starting after the 24-byte pcap file header, each step skips a 16-byte record header
         // plus that record's captured length, read at offset 8. Four steps reach the fifth
         // record.
         for (int i = 0; i < 4; i++)
           at +=
               16 + pcap_format::get_le32(reinterpret_cast<const uint8_t*>(bytes.data() + at + 8));
         // The fifth record's captured length is overwritten, so the four records before it are
         // still returned.
         bytes.replace(at + 8, 4, std::string("\xff\xff\xff\x7f", 4));
         txtest::write_file(path, bytes);
       },
       {1}, 4, "damaged; the rest of the file was skipped", "CCAP_TRACE_FILE>>DONE"},
      {"first and second not capture files", not_a_capture, {0, 1}, 0, "unknown file format", "CCAP_TRACE_FILE>>DONE"},
      {"no file readable", not_a_capture, {0, 1, 2}, 0, "unknown file format", "CCAP_TRACE_FILE>>FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit runs after the files are written, damaging only the files listed for the case.
    Server_Process server(stored_capture(files, [&](const std::string& dir) {
      for (size_t f : c.damaged) c.damage(dir + files[f].name);
    }));
    download_request_ptr request = make_request({});
    Download d = get_packets(server, request.get());
    ASSERT_GE(d.lines.size(), 4u);
    // The closing string is second to last, because "<closed>" always follows it.
    EXPECT_EQ(d.lines[d.lines.size() - 2], c.closing);
    // There is one skipped line per damaged file, in the order of c.damaged.
    ASSERT_EQ(d.skipped.size(), c.damaged.size());
    std::vector<Record> expected;
    for (size_t f = 0; f < files.size(); f++) {
      const bool damaged = std::find(c.damaged.begin(), c.damaged.end(), f) != c.damaged.end();
      const size_t kept = damaged ? c.kept_of_damaged : files[f].packets.size();
      for (size_t i = 0; i < kept; i++) expected.push_back(record_of(files[f].packets[i]));
    }
    for (size_t k = 0; k < c.damaged.size(); k++) {
      // Each skipped line starts with the file's name and a tab.
      EXPECT_EQ(d.skipped[k].rfind(files[c.damaged[k]].name + "\t", 0), 0u) << d.skipped[k];
      EXPECT_NE(d.skipped[k].find(c.why), std::string::npos) << d.skipped[k];
      // The server's log names the damaged file by its full path.
      EXPECT_TRUE(server.wait_log(capture_directory(server.dir()) + files[c.damaged[k]].name));
    }
    expect_same(d.records, expected);
    EXPECT_TRUE(server.running());
  }
}

// ---- Trace files ----

// Answers the server's request for the pair list with one pair.
void serve_pair(trpc_client& c, const std::string& task, const std::string& console) {
  txtest::Temp_Dir dir;
  // The list holds one line, task and console separated by a tab.
  txtest::write_file(dir.file("pairs.lst"), task + "\t" + console);
  char error[256];
  // The ASSERT ends only this helper. trace_files then reads on, and the failure is recorded.
  ASSERT_EQ(
      trpc_task_console_list_serve(c.port(), dir.file("pairs.lst").c_str(), sizeof error, error), 1)
      << error;
}

struct Trace_Reply {
  // The first string is the size line. A NEXT line follows for each file, then the closing string,
  // then "<closed>".
  std::vector<std::string> lines;  // every string, the last one being what followed the end
  std::vector<std::pair<std::string, Bytes>> files;
};

Trace_Reply trace_files(const Server_Process& server, const std::string& arguments,
                        const std::string& task = kTask) {
  Trace_Reply reply;
  auto c = connect(server);
  if (!c) return reply;
  EXPECT_TRUE(c->send(">>CCAP_SEND_TRACE_FILES " + arguments));
  serve_pair(*c, task, kConsole);
  txtest::Temp_Dir got;
  for (;;) {
    reply.lines.push_back(next(*c));
    const std::string& line = reply.lines.back();
    // Size lines are kept in lines but do not end the loop.
    if (line.rfind("CCAP_TRACE_FILE_SIZE>>", 0) == 0) continue;
    // Any string that is neither a size line nor a NEXT line is the closing string.
    if (line.rfind("CCAP_TRACE_FILE_NEXT>>", 0) != 0) break;
    const std::string name = line.substr(std::strlen("CCAP_TRACE_FILE_NEXT>>"));
    // Every file is received into the same temporary path and read back before the next one
    // overwrites it.
    EXPECT_GE(
        trpc_receive_file(c->port(), got.file("f").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
    const std::string bytes = txtest::read_file(got.file("f"));
    reply.files.emplace_back(name, Bytes(bytes.begin(), bytes.end()));
  }
  // One more read after the closing string is expected to give "<closed>".
  reply.lines.push_back(next(*c));
  return reply;
}

std::vector<Record> packets_between(const Stored_File& file, int from, int to) {
  std::vector<Record> out;
  for (int i = from; i <= to; i++) out.push_back(record_of(file.packets[static_cast<size_t>(i)]));
  return out;
}

TEST(Trace_Files, WholeFilesAndTrimmedCopies) {
  const std::vector<Stored_File> files = rolling_files(3, 40);
  Server_Process server(stored_capture(files));
  const std::string dir = capture_directory(server.dir());
  auto t = [](int f, int i) { return packet_time(f, i); };
  auto slice = [&](int f, int from, int to) {
    return std::make_pair(span_name(t(f, from), t(f, to), "slice"),
                          packets_between(files[static_cast<size_t>(f)], from, to));
  };
  // Each case's sent list is in the order expected on the wire. An entry with no records is a
  // whole rolling file compared by bytes; "exactly one file" spans that file's first and last
  // packets, and "open end" uses 0.0 to run to packet 39.
  const struct {
    const char* name;
    std::string range;
    // Sent files in order: name and packets (the whole file's bytes for "rbuf" names).
    std::vector<std::pair<std::string, std::vector<Record>>> sent;
  } cases[] = {
      {"whole file between two trimmed ones",
       time_text(t(0, 30)) + " " + time_text(t(2, 5)),
       {{files[1].name, {}}, slice(0, 30, 39), slice(2, 0, 5)}},
      {"range inside one file",
       time_text(t(1, 10)) + " " + time_text(t(1, 20)),
       {slice(1, 10, 20)}},
      {"exactly one file", time_text(t(1, 0)) + " " + time_text(t(1, 39)), {{files[1].name, {}}}},
      {"open end", time_text(t(2, 5)) + " 0.0", {slice(2, 5, 39)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace_Reply r = trace_files(server, c.range);
    ASSERT_EQ(r.files.size(), c.sent.size());
    double total = 0;
    for (size_t i = 0; i < c.sent.size(); i++) {
      const auto& [name, packets] = c.sent[i];
      EXPECT_EQ(r.files[i].first, name);
      total += static_cast<double>(r.files[i].second.size());
      // An empty record list marks a whole file, which must equal the stored file's bytes.
      if (packets.empty()) {
        const std::string original = txtest::read_file(dir + name);
        EXPECT_TRUE(r.files[i].second == Bytes(original.begin(), original.end()));
      } else {
        expect_same(records_of(r.files[i].second), packets);
      }
    }
    // One size line, a NEXT line per file, the closing string and "<closed>".
    ASSERT_EQ(r.lines.size(), c.sent.size() + 3);
    char size_line[128];
    // The size line carries the byte total of every sent file, printed with %f.
    std::snprintf(size_line, sizeof size_line, "CCAP_TRACE_FILE_SIZE>>%f", total);
    EXPECT_EQ(r.lines.front(), size_line);
    EXPECT_EQ(r.lines[r.lines.size() - 2], "CCAP_TRACE_FILE>>DONE");
    EXPECT_EQ(r.lines.back(), "<closed>");
    // Trimmed copies are gone afterwards; the rolling files stay as they were.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // Only ccap_command and the three rolling files are left, so every trimmed copy was removed.
    std::vector<std::string> want{"ccap_command", files[0].name, files[1].name, files[2].name};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
}

TEST(Trace_Files, NothingToSendAndBadRequests) {
  const std::vector<Stored_File> files = rolling_files(3, 40);
  Server_Process server(stored_capture(files));
  const trpc_time_pair inside = packet_time(1, 10);
  // a and b fall one and two microseconds after a stored packet, while packets are 250000 µs
  // apart. The range meets file 1 but holds none of its packets.
  const trpc_time_pair a{inside.seconds, inside.microseconds + 1},
      b{inside.seconds, inside.microseconds + 2};

  // The range meets a file but holds none of its packets: one failure string, then the end.
  Trace_Reply empty = trace_files(server, time_text(a) + " " + time_text(b));
  EXPECT_EQ(empty.lines, (std::vector<std::string>{"CCAP_TRACE_FILE>>FAIL", "<closed>"}));
  EXPECT_TRUE(empty.files.empty());

  // An unknown task and a range past every file both answer MISSING, unlike the empty range's
  // FAIL.
  Trace_Reply unknown = trace_files(server, time_text(inside) + " 0.0", "nope");
  EXPECT_EQ(unknown.lines, (std::vector<std::string>{"CCAP_TRACE_FILE>>MISSING", "<closed>"}));
  Trace_Reply outside = trace_files(
      server, std::to_string(kBase + 5000) + ".0 " + std::to_string(kBase + 6000) + ".0");
  EXPECT_EQ(outside.lines, (std::vector<std::string>{"CCAP_TRACE_FILE>>MISSING", "<closed>"}));

  // Each malformed argument string gets no answer; the server closes the connection.
  for (const char* arguments : {"", "12 13", "1.0", "1.0 x.5", "1.0 2.1000000"}) {
    SCOPED_TRACE(arguments);
    auto c = connect(server);
    ASSERT_TRUE(c->send(std::string(">>CCAP_SEND_TRACE_FILES ") + arguments));
    EXPECT_EQ(next(*c), "<closed>");
  }
  // The parse failure is logged, and the server keeps running after all five bad requests.
  EXPECT_TRUE(
      server.wait_log("Unable to parse start time, end time, or both for trace file download"));
  EXPECT_TRUE(server.running());
}

}  // namespace

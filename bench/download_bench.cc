// download_bench.cc -- downloads from a stored continuous capture through the real
// tx_capture_server: "get_packets" of a 10-pair selection over header-only rolling files, against
// tcpdump reading the same files with the same filter text in the same run; and "get_preview" of a
// whole day of 10-second buckets over 1,000 host pairs, with the server's peak resident size;
// when tx_console is built, the same packet download through it as a whole process.
// Usage: download_bench [--packets N] [--runs R] [--dir D] [--server PATH]
// (defaults: 1000000 packets, 5 runs, /tmp, ../server/tx_capture_server beside this program).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pcap/pcap.h>

#include "base/kro_buffer.h"
#include "bench/bench_support.h"
#include "common/capture/bpf_filter_text.h"
#include "common/messaging/download_request.h"
#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/messaging/transfer.h"
#include "common/previews/preview_writer.h"
#include "common/services/program_dir.h"
#include "common/services/record_codec.h"
#include "common/tls/handshake_client.h"

// The process environment: start copies it for the server with TX_CAPTURE_SETTINGS replaced, and
// run_timed hands it unchanged to tcpdump and tx_console.
extern char** environ;

using namespace txbench;

namespace {

namespace fs = std::filesystem;

// Task and console names, sent in every request; main builds the stored-capture directory
// rolling_buffer/T/C/ from these same names.
constexpr const char* kTask = "T";
constexpr const char* kConsole = "C";
// The rolling files begin at this second and advance 37 µs a packet, so a million packets span 37
// s.
constexpr uint32_t kPacketFirstSecond = 1700000000;
// Starts 100,000 s after kPacketFirstSecond, far past the end of the rolling files.
constexpr uint32_t kPreviewFirstSecond = 1700100000;  // a whole second: bucket edges are exact
constexpr int kHosts = 50;             // 10.0.0.1 .. 10.0.0.50
constexpr int kSelectedPairs = 10;     // (10.0.0.(2k+1), 10.0.0.(2k+2)), k < 10
// 10 << 20 = 10,485,760 bytes. A file is written once it reaches this size, so each file but the
// last ends up slightly larger.
constexpr long kRollingFileBytes = 10 << 20;
constexpr int kPreviewFiles = 24;      // one hour each
constexpr int kPreviewPairs = 1000;    // (10.1.x.y) pairs
// 100 pairs × 360 buckets × 24 files gives 864,000 preview packets in all.
constexpr int kPairsPerBucket = 100;   // pairs carrying traffic in each 10-second bucket

// Steady-clock seconds; only differences between two calls mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Deterministic header-only rolling files ----

uint32_t bench_host(int index) { return 0x0A000000u | static_cast<uint32_t>(index); }

// Builds the headers of one packet between two of the kHosts hosts into frame (half TCP with
// or without options, half UDP); returns the captured length, *wire the length on the wire.
size_t make_headers(Lcg& rng, uint8_t* frame, uint32_t* wire) {
  // Destination then source MAC address, the first 12 bytes of the Ethernet header.
  static const uint8_t kMacs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::memcpy(frame, kMacs, sizeof kMacs);
  const uint32_t a = 1 + rng.below(kHosts);
  // b is drawn from kHosts - 1 values and moved up past a, so it is never a yet still covers
  // 1..kHosts. For example, with a = 5, a draw of 5 becomes 6 and a draw of 4 stays 4.
  uint32_t b = 1 + rng.below(kHosts - 1);
  if (b >= a) b++;
  const bool tcp = rng.below(2) == 0;
  // TCP header of 32 bytes (12 of options) or 20, or an 8-byte UDP header.
  const size_t transport = tcp ? (rng.below(2) ? 32 : 20) : 8;
  // 45 packets in 100 carry no payload; the rest carry 1..1448 bytes.
  const size_t payload = rng.below(100) < 45 ? 0 : 1 + rng.below(1448);
  put16(frame + 12, 0x0800);
  put_ipv4_headers(rng, frame + 14, tcp, transport, payload, bench_host(static_cast<int>(a)),
                   bench_host(static_cast<int>(b)));
  *wire = static_cast<uint32_t>(14 + 20 + transport + payload);
  return 14 + 20 + transport;
}

// Joins seconds and the microsecond count as its plain decimal, e.g. (1700000000, 37) gives
// "1700000000.37"; the result names the rolling files.
std::string time_text(uint32_t seconds, uint32_t micros) {
  return std::to_string(seconds) + "." + std::to_string(micros);
}

// Writes packets into "<first>@<last>.rbuf" files of about kRollingFileBytes each in dir.
// Returns the file paths in time order, or an empty list when a file cannot be written.
std::vector<std::string> write_rolling_files(const std::string& dir, long packets) {
  std::vector<std::string> paths;
  std::vector<uint8_t> file;
  // A file passes kRollingFileBytes by at most one record (16 + 66 bytes) before it is written, so
  // this reserve avoids reallocation.
  file.reserve(kRollingFileBytes + 4096);
  Lcg rng;
  uint8_t frame[128];
  uint32_t seconds = kPacketFirstSecond, micros = 0;
  // Times of the first and last packet in the buffered file, used for its name.
  uint32_t first_s = 0, first_us = 0, last_s = 0, last_us = 0;
  auto append = [&](const uint8_t* bytes, size_t n) {
    const size_t at = file.size();
    file.resize(at + n);
    std::memcpy(file.data() + at, bytes, n);
  };
  // Writes the buffer to dir + "<first>@<last>.rbuf", so dir must end in a separator. The buffer
  // is cleared only after a successful write, and the next packet then starts a new file.
  auto flush = [&]() {
    const std::string path =
        dir + time_text(first_s, first_us) + "@" + time_text(last_s, last_us) + ".rbuf";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    // Checked after close so that a failure while writing out the last buffered bytes also counts.
    if (!out) return false;
    paths.push_back(path);
    file.clear();
    return true;
  };
  for (long n = 0; n < packets; n++) {
    // Each file opens with the 24-byte pcap file header, and its first packet's time is kept for
    // the name.
    if (file.empty()) {
      uint8_t header[24];
      put_pcap_header(header);
      append(header, sizeof header);
      first_s = seconds;
      first_us = micros;
    }
    uint32_t wire = 0;
    const size_t captured = make_headers(rng, frame, &wire);
    uint8_t record[16];
    // 16-byte little-endian record header: seconds, microseconds, captured length, wire length.
    put32le(record, seconds);
    put32le(record + 4, micros);
    put32le(record + 8, static_cast<uint32_t>(captured));
    put32le(record + 12, wire);
    append(record, sizeof record);
    append(frame, captured);
    last_s = seconds;
    last_us = micros;
    // 37 µs per packet, carrying into seconds at one million microseconds.
    micros += 37;
    if (micros >= 1000000) {
      micros -= 1000000;
      seconds++;
    }
    // Any failed write returns an empty list, although files written earlier stay on disk.
    if (static_cast<long>(file.size()) >= kRollingFileBytes && !flush()) return {};
  }
  // Writes the last, partial file. With zero packets nothing is written and the list is empty,
  // which main treats as a failure.
  if (!file.empty() && !flush()) return {};
  return paths;
}

// ---- Preview files: 24 hours of 10-second buckets over kPreviewPairs pairs ----

uint32_t preview_host(int pair, int side) {
  return 0x0A010000u + static_cast<uint32_t>(2 * pair + 1 + side);
}

// Writes kPreviewFiles one-hour previews with the agent's writer; returns how many were made.
int write_previews(const std::string& dir, long* packets_out) {
  // A 42-byte frame: Ethernet with EtherType 0x0800, a 20-byte IPv4 header (version 4, length 5
  // words, total 28, TTL 64, protocol 17 UDP) and an 8-byte UDP header left zero.
  uint8_t frame[42] = {};
  frame[12] = 0x08;
  uint8_t* ip = frame + 14;
  ip[0] = 0x45;
  put16(ip + 2, 28);
  ip[8] = 64;
  ip[9] = 17;
  Lcg rng;
  int made = 0;
  long packets = 0;
  for (int h = 0; h < kPreviewFiles; h++) {
    const uint32_t open_second = kPreviewFirstSecond + static_cast<uint32_t>(h) * 3600;
    // A fresh writer for each hour, opened at the hour's first second. A failure returns the count
    // so far and leaves *packets_out unset.
    auto writer = trpc_preview_writer_create(2, 10.0, 0x80, dir);
    if (!writer || trpc_preview_writer_open(writer.get(), {open_second, 0}) != 1) return made;
    // 360 buckets of 10 s fill the hour.
    for (int bucket = 0; bucket < 360; bucket++) {
      // kPairsPerBucket pairs: a run of pairs that walks over all 1,000 within the hour, in
      // increasing time within the bucket.
      for (int j = 0; j < kPairsPerBucket; j++) {
        // Within a bucket, j * 7 stays below 700, so the 100 pairs are distinct. Bucket 1 starts
        // at pair 100, and h * 13 shifts each hour; e.g. h = 0, bucket 0, j = 1 gives pair 7.
        const int pair = (bucket * kPairsPerBucket + j * 7 + h * 13) % kPreviewPairs;
        // A random side swaps source and destination, so both directions of a pair appear.
        const int side = static_cast<int>(rng.below(2));
        put32be(ip + 12, preview_host(pair, side));
        put32be(ip + 16, preview_host(pair, 1 - side));
        pcap_pkthdr header{};
        // 100,000 µs between packets: j = 15 lands 1 s 500,000 µs into the bucket, and the last
        // packet at 9.9 s.
        const long step_us = j * (10000000L / kPairsPerBucket);  // spread over the bucket
        header.ts.tv_sec = open_second + static_cast<uint32_t>(bucket) * 10 + step_us / 1000000;
        header.ts.tv_usec = step_us % 1000000;
        header.caplen = sizeof frame;
        // The wire length varies from 60 to 1514 while the captured length stays 42.
        header.len = 60 + rng.below(1455);
        trpc_preview_add_packet(writer.get(), &header, frame);
        packets++;
      }
    }
    std::string path;
    // Closed at the hour's last microsecond; an empty path means the file was not made.
    trpc_preview_finish(std::move(writer), {open_second + 3599, 999999}, &path);
    if (path.empty()) return made;
    made++;
  }
  *packets_out = packets;
  return made;
}

// ---- The server ----

struct Server {
  // -1 until the server is spawned; stop_child works through this field.
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
};

// Opens a listener on port 0 to learn a free port number, then closes it. Returns 0 when no
// listener can be opened.
uint16_t free_port() {
  trpc_port* p = trpc_port_open("", 0, nullptr, 0);
  if (p == nullptr) return 0;
  const uint16_t n = trpc_port_local_port(p);
  trpc_port_close(p);
  return n;
}

// Starts the server from a copy (hard link) in dir, working in dir, with -deny_secure. False
// when it does not listen within 20 s.
bool start(const std::string& binary, const std::string& dir, Server* s) {
  s->dir = dir;
  const std::string program = dir + "/tx_capture_server";
  std::error_code ec;
  // If the program is already in dir, ec stays clear and that copy is reused, as on the second
  // start in main. If the hard link fails, for example across file systems, the binary is copied
  // instead.
  if (!fs::exists(program)) fs::create_hard_link(binary, program, ec);
  if (ec) fs::copy_file(binary, program, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // An empty settings file, which the server is pointed at below instead of any inherited
  // TX_CAPTURE_SETTINGS.
  std::ofstream(dir + "/settings.conf") << "";
  s->port = free_port();
  std::vector<std::string> args{program, "-tcp_port", std::to_string(s->port), "-deny_secure"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // Drops any inherited TX_CAPTURE_SETTINGS so that only the entry added next is present.
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, "TX_CAPTURE_SETTINGS=", 20) != 0) env.push_back(*e);
  env.push_back("TX_CAPTURE_SETTINGS=" + dir + "/settings.conf");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stdout and stderr go to files in dir.
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The server runs in dir, the root under which main builds rolling_buffer/.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const int rc = posix_spawn(&s->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  return txbench::wait_listening(s->port);
}

void stop(Server& s) { txbench::stop_child(&s.pid); }

// Connects at level 0 as user "bench"; returns null after printing the error.
std::unique_ptr<trpc_client> connect(const Server& s) {
  trpc_client_options o;
  o.port = s.port;
  o.min_level = 0;
  o.max_level = 0;
  o.user = "bench";
  std::string error;
  auto c = trpc_client_connect(o, &error);
  if (!c) {
    std::fprintf(stderr, "connect failed: %s\n", error.c_str());
    return c;
  }
  // A long receive timeout, since one download can take a while.
  trpc_port_set_timeout(c->port(), 120);
  return c;
}

// "<closed>" matches none of the expected answers, so a failed receive fails the caller's check.
std::string next(trpc_client& c) {
  std::string s;
  return c.receive(&s) ? s : "<closed>";
}

// Receives a progress-mode stream (streamed total, then chunks of size, data, a zero field
// and the percentage, each acknowledged with its size, then a zero size), counting its bytes
// into *bytes; when keep is given the bytes are also appended there. False on a protocol error.
bool receive_stream(trpc_port* port, uint64_t* bytes, std::vector<uint8_t>* keep = nullptr) {
  const int w = trpc_transfer_field_width(port);
  std::vector<uint8_t> chunk(trpc_transfer_chunk_capacity(port));
  uint8_t field[8];
  // The stream opens with a 4-byte little-endian field that must equal kTrpcStreamTotal.
  if (trpc_recv_exact(port, field, 4, 0) != 4 || trpc_get_le(field, 4) != kTrpcStreamTotal)
    return false;
  for (;;) {
    // Size fields are w bytes wide, as the port reports.
    if (trpc_recv_exact(port, field, w, 0) != w) return false;
    const auto n = static_cast<uint32_t>(trpc_get_le(field, w));
    if (n == 0) return true;
    // A chunk larger than the port's chunk capacity is a protocol error.
    if (n > chunk.size()) return false;
    if (trpc_recv_exact(port, chunk.data(), n, 0) != n) return false;
    if (keep) keep->insert(keep->end(), chunk.begin(), chunk.begin() + n);
    *bytes += n;
    // Two fields follow the data: the first must be zero, and the second (the percentage) is
    // ignored.
    if (trpc_recv_exact(port, field, 2 * w, 0) != 2 * w || trpc_get_le(field, w) != 0) return false;
    // The chunk is acknowledged by sending its size back.
    trpc_put_le(field, n, w);
    if (trpc_send_all(port, field, w, 0) != w) return false;
  }
}

// A request for the stored capture over [start, stop] (0: open), with the kSelectedPairs
// selection when select is set (else every host).
download_request_ptr make_request(bool select, double start, double stop) {
  download_request_ptr r(download_request_create());
  std::snprintf(r->task, sizeof r->task, "%s", kTask);
  std::snprintf(r->console, sizeof r->console, "%s", kConsole);
  r->start_time = start;
  r->stop_time = stop;
  if (select) {
    r->filter = ip_filter_create();
    for (int k = 0; k < kSelectedPairs; k++)
      ip_filter_add_pair(r->filter, bench_host(2 * k + 1), bench_host(2 * k + 2));
  }
  return r;
}

struct Packet_Result {
  bool ok = false;
  double seconds = 0;
  uint64_t bytes = 0;
};

// One "get_packets" from connect to the closing string.
Packet_Result get_packets(const Server& s, const download_request* request,
                          std::vector<uint8_t>* keep = nullptr) {
  Packet_Result r;
  // The time includes the connect and the handshake.
  const double t0 = now();
  auto c = connect(s);
  if (!c || !c->send("get_packets") || next(*c) != "get_packets_ok" ||
      download_request_send(c->port(), request) != 1) {
    return r;
  }
  std::string line = next(*c);
  // The server must first announce a size of 0; any other answer is printed and fails the run.
  if (line != "CCAP_TRACE_FILE_SIZE>>0.000000") {
    std::fprintf(stderr, "get_packets answered %s\n", line.c_str());
    return r;
  }
  // The announcement line is read and not checked.
  next(*c);  // the stream's announcement
  if (!receive_stream(c->port(), &r.bytes, keep)) return r;
  line = next(*c);
  // Timing stops at the closing line, after all stream bytes have arrived.
  r.seconds = now() - t0;
  r.ok = line == "CCAP_TRACE_FILE>>DONE";
  if (!r.ok) std::fprintf(stderr, "get_packets closed with %s\n", line.c_str());
  return r;
}

struct Preview_Result {
  bool ok = false;
  double seconds = 0;
  int files = 0;
  uint64_t bytes = 0;
};

Preview_Result get_preview(const Server& s, const download_request* request) {
  Preview_Result r;
  const double t0 = now();
  auto c = connect(s);
  // Same handshake as get_packets, plus the request to send the files.
  if (!c || !c->send("get_preview") || next(*c) != "get_preview_ok" ||
      download_request_send(c->port(), request) != 1 || !c->send(">>SEND_PREVIEW_FILES")) {
    return r;
  }
  for (;;) {
    const std::string line = next(*c);
    // Each "PREVIEW_FILE_NEXT>>" line precedes one stream. Any other line ends the download, which
    // counts as a success only when it is "PREVIEW_FILE>>DONE".
    if (line.rfind("PREVIEW_FILE_NEXT>>", 0) != 0) {
      r.seconds = now() - t0;
      r.ok = line == "PREVIEW_FILE>>DONE";
      if (!r.ok) std::fprintf(stderr, "get_preview closed with %s\n", line.c_str());
      return r;
    }
    if (!receive_stream(c->port(), &r.bytes)) return r;
    r.files++;
  }
}

// ---- tcpdump ----

// Runs args with stdout to output and stderr to errors; returns the wall time, or -1 when it
// cannot start or fails.
double run_timed(const std::vector<std::string>& args, const std::string& output,
                 const std::string& errors) {
  // A copy, because posix_spawn takes non-const char pointers.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const double t0 = now();
  pid_t pid = -1;
  // argv[0] is used as the path itself, with no PATH search; the timing includes the process
  // start.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = now() - t0;
  // -1 also when the tool dies by a signal or exits with a non-zero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}

std::string filter_text(const ip_filter* selection) {
  std::string text;
  Kro_Buffer* buffer = Kro_Buffer_Create();
  // Fails to an empty string unless bpf_filter_text succeeds with more than one byte. The last
  // byte of the buffer is left out of the text.
  if (buffer != nullptr && bpf_filter_text(selection, true, buffer) == 1 &&
      Kro_Buffer_Size_Get(buffer) > 1) {
    text.assign(reinterpret_cast<const char*>(Kro_Buffer_Data_Get(buffer)),
                Kro_Buffer_Size_Get(buffer) - 1);
  }
  Kro_Buffer_Destroy(buffer);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The extra argument lets parse accept --server.
  if (!parse(argc, argv, &o, true)) {
    std::fprintf(stderr, "usage: %s [--packets N] [--runs R] [--dir D] [--server PATH]\n", argv[0]);
    return 2;
  }
  if (o.server.empty()) o.server = trpc_program_directory() + "../server/tx_capture_server";
  trpc_init();
  // Writes to a closed connection then return errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  const std::string root = make_temp_dir(o.dir, "download_bench");
  if (root.empty()) return 2;
  // The server runs in root, so the capture lives at rolling_buffer/<task>/<console>/ beneath it.
  const std::string capture = root + "/rolling_buffer/" + kTask + "/" + kConsole + "/";
  fs::create_directories(capture);
  std::ofstream(capture + "ccap_command") << "/bin/false\n";

  // ---- 1. get_packets against tcpdump ----
  const std::vector<std::string> files = write_rolling_files(capture, o.packets);
  if (files.empty()) {
    std::fprintf(stderr, "cannot write the rolling files in %s\n", capture.c_str());
    fs::remove_all(root);
    return 2;
  }
  long stored = 0;
  for (const auto& f : files) stored += file_size(f);
  std::printf("stored capture: %ld packets in %zu header-only rolling files, %.1f MB\n", o.packets,
              files.size(), stored / 1e6);

  download_request_ptr packets_request = make_request(true, 0, 0);
  // tcpdump is given the text built from the same selection the server receives.
  const std::string filter = filter_text(packets_request->filter);
  // tcpdump -V reads the names of its input files from this list, one per line.
  const std::string list = root + "/files.lst";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f << "\n";
  }
  const std::vector<std::string> tcpdump{"/usr/bin/tcpdump", "-Z", "root", "-V", list,
                                         "-w", "-", filter};

  Server server;
  // On failure, stop is still called, and the whole directory is removed.
  if (!start(o.server, root, &server)) {
    std::fprintf(stderr, "the server %s did not start\n", o.server.c_str());
    stop(server);
    fs::remove_all(root);
    return 2;
  }
  int status = 0;
  // Agreement first (not timed): the stream holds what tcpdump writes, byte for byte.
  std::vector<uint8_t> streamed;
  const Packet_Result check = get_packets(server, packets_request.get(), &streamed);
  const std::string tcpdump_out = root + "/tcpdump.pcap";
  const double checked = run_timed(tcpdump, tcpdump_out, root + "/tcpdump_errors.txt");
  std::vector<uint8_t> dumped;
  {
    std::ifstream in(tcpdump_out, std::ios::binary);
    dumped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t kHeader = 24;  // the file headers differ (snap length, accuracy)
  // Equal sizes are required before the records after the 24-byte header are compared.
  const bool same = check.ok && checked >= 0 && streamed.size() == dumped.size() &&
                    streamed.size() >= kHeader &&
                    std::equal(streamed.begin() + kHeader, streamed.end(), dumped.begin() + kHeader);
  std::printf("selection: %d host pairs; filter text %zu characters\n", kSelectedPairs,
              filter.size());
  std::printf("selected: %.2f MB streamed, tcpdump %.2f MB, records %s\n", streamed.size() / 1e6,
              dumped.size() / 1e6, same ? "identical" : "DIFFER");
  if (!same) status = 1;
  fs::remove(tcpdump_out);

  // The same download through the console program, as an engineer runs it.
  std::vector<std::string> console{o.server.substr(0, o.server.rfind('/') + 1) + "../tools/tx_console/tx_console",
                                   "--port", std::to_string(server.port), "--level", "0", "--user", "bench",
                                   "packets", "--task", kTask, "--console", kConsole, "-w", "-"};
  for (int k = 0; k < kSelectedPairs; k++) {
    console.push_back("--pair");
    console.push_back("10.0.0." + std::to_string(2 * k + 1) + ",10.0.0." + std::to_string(2 * k + 2));
  }
  // The console run is optional and only happens when tx_console exists.
  const bool with_console = fs::exists(console[0]);
  if (with_console) {
    const std::string console_out = root + "/console.pcap";
    // Only the size is compared with the stream, not the bytes.
    const bool console_same = run_timed(console, console_out, root + "/console_errors.txt") >= 0 &&
                              fs::file_size(console_out) == streamed.size();
    std::printf("tx_console packets: %s\n", console_same ? "same size as the stream" : "DIFFERS");
    if (!console_same) status = 1;
    fs::remove(console_out);
  }

  std::vector<double> server_times, tcpdump_times, console_times;
  // Runs stop at the first failure. Each run times get_packets, then tcpdump, then the console,
  // over the same files.
  for (int run = 0; run < o.runs && status == 0; run++) {
    const Packet_Result r = get_packets(server, packets_request.get());
    const double t = run_timed(tcpdump, "/dev/null", root + "/tcpdump_errors.txt");
    if (with_console) console_times.push_back(run_timed(console, "/dev/null", root + "/console_errors.txt"));
    if (!r.ok || t < 0) {
      std::fprintf(stderr, "run %d failed: get_packets %s, tcpdump %s\n", run, r.ok ? "ok" : "FAILED",
                   t < 0 ? "FAILED" : "ok");
      status = 1;
      break;
    }
    server_times.push_back(r.seconds);
    tcpdump_times.push_back(t);
    std::printf("run %d: get_packets %.3f s (%.2f MB), tcpdump %.3f s\n", run, r.seconds,
                r.bytes / 1e6, t);
  }
  // The rolling files are removed so that the capture directory holds only the previews written
  // next.
  stop(server);
  for (const auto& f : files) fs::remove(f);

  // ---- 2. get_preview of a whole day ----
  long preview_packets = 0;
  const int previews = write_previews(capture, &preview_packets);
  std::vector<double> preview_times;
  // -1 means not measured; the report prints these as they are.
  long idle_hwm = -1, after_hwm = -1, after_rss = -1;
  Preview_Result last_preview;
  if (status == 0 && previews == kPreviewFiles) {
    Server preview_server;
    // This start finds the hard link made by the first start and reuses it.
    if (!start(o.server, root, &preview_server)) {
      std::fprintf(stderr, "the server did not start again\n");
      status = 1;
    } else {
      // Peak resident size before any preview download.
      idle_hwm = status_kb(preview_server.pid, "VmHWM:");
      // No selection, over the 24 hours of previews.
      download_request_ptr day = make_request(
          false, kPreviewFirstSecond, kPreviewFirstSecond + 24.0 * 3600);
      for (int run = 0; run < o.runs; run++) {
        last_preview = get_preview(preview_server, day.get());
        // Every run must deliver all 24 files.
        if (!last_preview.ok || last_preview.files != kPreviewFiles) {
          std::fprintf(stderr, "preview run %d failed (%d files)\n", run, last_preview.files);
          status = 1;
          break;
        }
        preview_times.push_back(last_preview.seconds);
        std::printf("preview run %d: %.3f s, %d files, %.2f MB\n", run, last_preview.seconds,
                    last_preview.files, last_preview.bytes / 1e6);
      }
      // Peak and current resident sizes once all downloads are done, read before the server stops.
      after_hwm = status_kb(preview_server.pid, "VmHWM:");
      after_rss = status_kb(preview_server.pid, "VmRSS:");
      stop(preview_server);
    }
  } else if (status == 0) {
    std::fprintf(stderr, "only %d of %d preview files written\n", previews, kPreviewFiles);
    status = 1;
  }
  fs::remove_all(root);

  if (!server_times.empty()) {
    const double ratio = median(server_times) / median(tcpdump_times);
    std::printf("\nget_packets, %d pairs over %ld packets, medians of %zu runs\n", kSelectedPairs,
                o.packets, server_times.size());
    std::printf("  server to client over loopback:  %.3f s\n", median(server_times));
    std::printf("  tcpdump -V <files> -w - <filter>: %.3f s\n", median(tcpdump_times));
    std::printf("  ratio server/tcpdump: %.2f (target <= 1.5)\n", ratio);
    if (!console_times.empty())
      std::printf("  tx_console packets -w - (whole process): %.3f s, ratio to tcpdump %.2f\n",
                  median(console_times), median(console_times) / median(tcpdump_times));
    // Status 3 only when nothing failed earlier; an earlier status is kept.
    if (ratio > 1.5) status = status ? status : 3;
  }
  if (!preview_times.empty()) {
    std::printf("\nget_preview of 24 h (%d one-hour files, 10-s buckets, %d pairs, %d per bucket, "
                "%ld packets), median of %zu runs\n",
                kPreviewFiles, kPreviewPairs, kPairsPerBucket, preview_packets, preview_times.size());
    std::printf("  time: %.3f s, %.2f MB streamed\n", median(preview_times),
                last_preview.bytes / 1e6);
    std::printf("  server VmHWM: %ld KB before, %ld KB after the downloads (VmRSS after %ld KB)\n",
                idle_hwm, after_hwm, after_rss);
  }
  // 0 on success, 1 when a check or run failed, 3 when only the ratio target was missed.
  return status;
}

// console_retrieval_test.cc -- the retrieval subcommands of the real tx_console against the
// real server holding a stored continuous capture (rolling files with their previews):
// preview totals checked against tshark's reading of the files, the chart parsed as XML,
// packet downloads byte-equal to what tcpdump selects, trace files, and the exit codes of
// refusals, broken transfers and bad command lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/capture/bpf_filter_text.h"
#include "common/capture/pcap_reader.h"
#include "common/previews/preview_writer.h"
#include "common/services/record_codec.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"
#include "tests/support/stored_capture.h"

extern char** environ;

namespace {

using txtest::Bytes;
using txtest::Packet;
using txtest::host;
using txtest::pair_a;
using txtest::pair_b;
using txtest::Server_Process;
using txtest::Stored_File;
using txtest::time_text;
namespace fs = std::filesystem;

constexpr uint32_t kBase = txtest::kSampleFirstSecond;  // 2010-01-01T00:00:00Z
constexpr const char* kTask = "Web1";
constexpr const char* kConsole = "lab";
constexpr int kFiles = 3;
constexpr int kPerFile = 120;
constexpr int kPairs = 6;

// ---- The stored capture ----


std::string dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
std::string pair_argument(int k) { return dotted(pair_a(k)) + "," + dotted(pair_b(k)); }

// Packet i of file f: two per second, a minute per file, files 1000 s apart.
trpc_time_pair packet_time(int f, int i) {
  return {kBase + static_cast<uint32_t>(f) * 1000 + static_cast<uint32_t>(i / 2),
          static_cast<uint32_t>(i % 2) * 500000 + static_cast<uint32_t>(f) + 1};
}

// UDP, TCP and ARP frames among the pairs in turn; sizes differ per pair so that their
// totals differ.
Packet make_packet(int f, int i) {
  const int k = (i / 5) % kPairs;
  txtest::Ipv4_Fields ip = txtest::pair_ipv4_fields(k, i);
  const uint32_t a = ip.source, b = ip.destination;
  Bytes frame;
  switch (i % 5) {
    case 3:
      ip.protocol = txtest::kProtocolTcp;
      frame = txtest::ethernet_frame(txtest::kEtherTypeIpv4,
                                     txtest::ipv4_packet(ip, txtest::tcp_segment(1000, 80, 0, txtest::pattern(10 + 11 * k))));
      break;
    case 4:
      frame = txtest::ethernet_frame(txtest::kEtherTypeArp, txtest::concat(txtest::arp_request(a, b), Bytes(18, 0)));
      break;
    default:
      frame = txtest::ethernet_frame(
          txtest::kEtherTypeIpv4,
          txtest::ipv4_packet(ip, txtest::udp_datagram(53, 1053, txtest::pattern(20 + 37 * k + i % 7,
                                                                                 static_cast<uint8_t>(i)))));
  }
  const trpc_time_pair t = packet_time(f, i);
  return txtest::whole(frame, t.seconds, t.microseconds);
}

// Seconds with a six-digit decimal fraction, as given on the command line.
std::string decimal_text(trpc_time_pair t) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%06u", t.seconds, t.microseconds);
  return text;
}

std::vector<Stored_File> rolling_files() { return txtest::rolling_files(kFiles, kPerFile, make_packet); }

std::string capture_directory(const std::string& root) { return txtest::capture_directory(root, kTask, kConsole); }

// Writes the preview of a rolling file as the agent does, with the real preview writer.
void write_preview(const std::string& dir, const Stored_File& file) {
  auto writer = trpc_preview_writer_create(2, 10.0, 0x80, dir);
  const Packet& first = file.packets.front();
  ASSERT_EQ(trpc_preview_writer_open(writer.get(), {first.seconds, first.microseconds}), 1);
  for (const Packet& p : file.packets) {
    pcap_pkthdr header{};
    header.ts.tv_sec = p.seconds;
    header.ts.tv_usec = p.microseconds;
    header.caplen = static_cast<uint32_t>(p.bytes.size());
    header.len = p.wire_length;
    trpc_preview_add_packet(writer.get(), &header, p.bytes.data());
  }
  const Packet& last = file.packets.back();
  std::string path;
  trpc_preview_finish(std::move(writer), {last.seconds, last.microseconds}, &path);
  ASSERT_FALSE(path.empty());
}

// A server holding files (with previews) as a stored capture of kTask/kConsole; edit may
// change the directory afterwards.
Server_Process::Options stored_capture(const std::vector<Stored_File>& files,
                                       std::function<void(const std::string& dir)> edit = nullptr) {
  return txtest::stored_capture(kTask, kConsole, files, write_preview, std::move(edit));
}

// ---- Running the console ----

struct Console_Run {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// How a console run is set up beyond its arguments.
struct Run_Setting {
  std::string tz = "UTC";  // the time zone it runs in
  int stdout_fd = -1;      // standard output (-1: a file read into Console_Run::out)
};

// Runs tx_console with the connection options for port, then args; standard output and
// standard error are kept apart. The status of a console ended by a signal is 128 + signal.
Console_Run run_console(uint16_t port, const std::vector<std::string>& args, const Run_Setting& setting = {}) {
  txtest::Temp_Dir scratch;
  std::vector<std::string> all = {txtest::console_binary(), "--port", std::to_string(port), "--level", "0",
                                  "--user", "tester", "--timeout", "30"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++)
    if (std::string(*e).rfind("TZ=", 0) != 0) env_strings.push_back(*e);
  env_strings.push_back("TZ=" + setting.tz);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = scratch.file("out"), err = scratch.file("err");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (setting.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setting.stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Console_Run run;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = setting.stdout_fd >= 0 ? "" : txtest::read_file(out);
  run.err = txtest::read_file(err);
  return run;
}

std::string describe(const Console_Run& r) {
  return "exit " + std::to_string(r.status) + "\nstderr: " + r.err + "\nstdout: " + r.out.substr(0, 2000);
}

// ---- Independent readings of the stored files ----

using Host_Pair = std::pair<uint32_t, uint32_t>;  // lower, higher; (0, 0) for non-IPv4 frames
using Pair_Bytes = std::map<Host_Pair, uint64_t>;

uint32_t parse_dotted(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return ntohl(a.s_addr);
}

// tshark's wire lengths (frame.len) per IPv4 host pair of one capture file; frames without
// IPv4 count for (0, 0), as the preview keeps them.
Pair_Bytes tshark_pair_bytes(const std::string& path) {
  std::string output;
  EXPECT_EQ(txtest::run_program({"/usr/bin/tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=/t", "-e",
                                 "frame.len", "-e", "ip.src", "-e", "ip.dst"},
                                &output),
            0)
      << output.substr(0, 2000);
  Pair_Bytes out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // tshark's notices
    std::istringstream fields(line);
    std::string length, source, destination;
    std::getline(fields, length, '\t');
    std::getline(fields, source, '\t');
    std::getline(fields, destination, '\t');
    Host_Pair key{0, 0};
    if (!source.empty()) {
      const uint32_t a = parse_dotted(source), b = parse_dotted(destination);
      key = {std::min(a, b), std::max(a, b)};
    }
    out[key] += std::stoull(length);
  }
  return out;
}

// What "preview --json" printed, read by an independent JSON parser: pair totals, the total
// and the sum of the per-slice totals.
struct Json_Preview {
  Pair_Bytes pairs;
  uint64_t total = 0;
  uint64_t bucket_sum = 0;
};

Json_Preview read_json_preview(const std::string& json) {
  txtest::Temp_Dir dir;
  txtest::write_file(dir.file("p.json"), json);
  const char* script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print('total', d['total_bytes'], sum(b['bytes'] for b in d['buckets']))\n"
      "for p in d['pairs']: print(p['a'], p['b'], p['bytes'])\n";
  std::string output;
  EXPECT_EQ(txtest::run_program({"/usr/bin/python3", "-c", script, dir.file("p.json")}, &output), 0) << output;
  Json_Preview out;
  std::istringstream lines(output);
  std::string word;
  lines >> word >> out.total >> out.bucket_sum;
  EXPECT_EQ(word, "total") << output;
  std::string a, b;
  uint64_t bytes = 0;
  while (lines >> a >> b >> bytes) out.pairs[{parse_dotted(a), parse_dotted(b)}] = bytes;
  return out;
}

// Parses an SVG document with Python's XML parser; returns the number of data lines (paths
// of the series group) and the legend texts, or "<not xml>" in the texts when it does not
// parse.
std::pair<int, std::vector<std::string>> read_svg(const std::string& path) {
  const char* script =
      "import xml.dom.minidom,sys\n"
      "d=xml.dom.minidom.parse(sys.argv[1])\n"
      "g={e.getAttribute('class'):e for e in d.getElementsByTagName('g')}\n"
      "print(len(g['series'].getElementsByTagName('path')))\n"
      "for t in g['legend'].getElementsByTagName('text'): print(t.firstChild.data)\n";
  std::string output;
  if (txtest::run_program({"/usr/bin/python3", "-c", script, path}, &output) != 0)
    return {-1, {"<not xml>", output}};
  std::istringstream lines(output);
  int paths = -1;
  lines >> paths;
  std::vector<std::string> texts;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) texts.push_back(line);
  return {paths, texts};
}

struct Record {
  uint32_t seconds, microseconds, captured, wire;
  Bytes bytes;
  bool operator==(const Record&) const = default;
};

std::vector<Record> read_records(pcap_reader& reader) {
  std::vector<Record> out;
  pcap_record r;
  while (reader.next(&r) == pcap_read_status::record)
    out.push_back({r.header.seconds, r.header.fraction, r.header.captured_length, r.header.wire_length,
                   Bytes(r.bytes.begin(), r.bytes.end())});
  EXPECT_EQ(reader.next(&r), pcap_read_status::end) << reader.error();
  return out;
}

std::vector<Record> records_of_file(const std::string& path) {
  pcap_reader reader;
  EXPECT_TRUE(reader.open(path)) << reader.error();
  return read_records(reader);
}

Record record_of(const Packet& p) {
  return {p.seconds, p.microseconds, static_cast<uint32_t>(p.bytes.size()), p.wire_length, p.bytes};
}

void put_le32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The server's fixed stream header (snapshot 10000, Ethernet) followed by the records.
Bytes pcap_stream(const std::vector<Record>& records) {
  Bytes out = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0x10, 0x27, 0, 0, 1, 0, 0, 0};
  for (const Record& r : records) {
    put_le32(&out, r.seconds);
    put_le32(&out, r.microseconds);
    put_le32(&out, r.captured);
    put_le32(&out, r.wire);
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  return out;
}

// The records tcpdump selects from every stored file with the filter text of selection,
// kept within [begin, end] (zero: open), each cut to cut bytes (0: whole).
std::vector<Record> tcpdump_select(const std::string& dir, const std::vector<Stored_File>& files,
                                   const ip_filter* selection, trpc_time_pair begin, trpc_time_pair end,
                                   uint32_t cut = 0) {
  std::string filter;
  if (selection != nullptr) {
    Kro_Buffer* buffer = Kro_Buffer_Create();
    EXPECT_EQ(bpf_filter_text(selection, true, buffer), 1);
    if (Kro_Buffer_Size_Get(buffer) > 1)
      filter.assign(reinterpret_cast<const char*>(Kro_Buffer_Data_Get(buffer)), Kro_Buffer_Size_Get(buffer) - 1);
    Kro_Buffer_Destroy(buffer);
  }
  txtest::Temp_Dir out;
  std::vector<Record> selected;
  for (const Stored_File& f : files) {
    std::vector<std::string> argv{"/usr/bin/tcpdump", "-r", dir + f.name, "-w", out.file("sel.pcap")};
    if (!filter.empty()) argv.push_back(filter);
    std::string output;
    EXPECT_EQ(txtest::run_program(argv, &output), 0) << output;
    for (Record& r : records_of_file(out.file("sel.pcap"))) {
      const trpc_time_pair t{r.seconds, r.microseconds};
      if ((begin.seconds != 0 && t < begin) || (end.seconds != 0 && t > end)) continue;
      if (cut != 0 && r.captured > cut) {
        r.captured = cut;
        r.bytes.resize(cut);
      }
      selected.push_back(std::move(r));
    }
  }
  return selected;
}

struct Filter_Deleter {
  void operator()(ip_filter* f) const { ip_filter_free(f); }
};
using Filter_Ptr = std::unique_ptr<ip_filter, Filter_Deleter>;

// ---- A man in the middle ----

// Relays one console connection to the server, watching the server's side for the framed
// string that starts with prefix: edit (when given) rewrites the rest of each such string,
// and with cut_after >= 0 both connections are closed once that many further bytes have
// followed the first one. Plain connections only.
class Relay {
 public:
  Relay(uint16_t server_port, std::string prefix, std::function<std::string(const std::string&)> edit,
        long cut_after)
      : prefix_(std::move(prefix)), edit_(std::move(edit)), budget_(cut_after) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("relay listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, server_port] { run(server_port); });
  }
  ~Relay() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void run(uint16_t server_port) {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
    if (client >= 0) close(client);
    close(server);
  }

  void relay(int client, int server) {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 30000) <= 0) return;
      if (fds[0].revents) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[1].revents) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending_.append(buffer, static_cast<size_t>(n));
        size_t counted_from = std::string::npos;
        std::string out = take(&counted_from);
        if (budget_ >= 0 && counted_from != std::string::npos) {
          const size_t counted = out.size() - counted_from;
          if (counted >= static_cast<size_t>(budget_)) {
            out.resize(counted_from + static_cast<size_t>(budget_));
            send(client, out.data(), out.size(), MSG_NOSIGNAL);
            return;  // both connections close
          }
          budget_ -= static_cast<long>(counted);
        }
        if (send(client, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
      }
    }
  }

  // The server bytes that can go on now, with the watched strings rewritten; a string not yet
  // complete (or a possible start of one) stays pending. *counted_from: where in the result
  // the bytes after the first watched string begin.
  std::string take(size_t* counted_from) {
    std::string out;
    if (seen_) *counted_from = 0;
    for (;;) {
      const size_t p = pending_.find(prefix_);
      if (p == std::string::npos) {
        size_t keep = 0;
        for (size_t k = std::min(prefix_.size() - 1, pending_.size()); k > 0; k--)
          if (pending_.compare(pending_.size() - k, k, prefix_, 0, k) == 0) {
            keep = std::min(pending_.size(), k + 2);
            break;
          }
        out += pending_.substr(0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        return out;
      }
      const size_t nul = pending_.find('\0', p);
      if (p < 2 || nul == std::string::npos) {
        out += pending_.substr(0, p < 2 ? 0 : p - 2);
        pending_.erase(0, p < 2 ? 0 : p - 2);
        return out;
      }
      std::string text = pending_.substr(p, nul - p);
      if (edit_) text = prefix_ + edit_(text.substr(prefix_.size()));
      out += pending_.substr(0, p - 2);
      const size_t length = text.size() + 1;
      out += static_cast<char>(length & 0xFF);
      out += static_cast<char>(length >> 8);
      out += text;
      out += '\0';
      pending_.erase(0, nul + 1);
      if (!seen_) {
        seen_ = true;
        *counted_from = out.size();
      }
    }
  }

  std::string prefix_;
  std::function<std::string(const std::string&)> edit_;
  long budget_;
  std::string pending_;
  bool seen_ = false;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// ---- The shared server ----

class Console_Retrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new std::vector<Stored_File>(rolling_files());
    server_ = new Server_Process(stored_capture(*files_));
    readings_ = new std::vector<Pair_Bytes>;
    for (const Stored_File& f : *files_) readings_->push_back(tshark_pair_bytes(capture_directory(server_->dir()) + f.name));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    delete readings_;
    server_ = nullptr;
    files_ = nullptr;
    readings_ = nullptr;
  }
  static Console_Run console(const std::vector<std::string>& args, const Run_Setting& setting = {}) {
    return run_console(server_->port(), args, setting);
  }
  static std::string dir() { return capture_directory(server_->dir()); }

  static std::vector<Stored_File>* files_;
  static Server_Process* server_;
  static std::vector<Pair_Bytes>* readings_;  // tshark's pair bytes per stored file
};
std::vector<Stored_File>* Console_Retrieval::files_ = nullptr;
Server_Process* Console_Retrieval::server_ = nullptr;
std::vector<Pair_Bytes>* Console_Retrieval::readings_ = nullptr;

// ---- preview ----

TEST_F(Console_Retrieval, PreviewTotalsMatchTheStoredFiles) {
  auto is_pair = [](int k) { return [k](Host_Pair p) { return p == Host_Pair{pair_a(k), pair_b(k)}; }; };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::set<int> files;                   // stored files whose traffic counts
    std::function<bool(Host_Pair)> keep;  // pairs that count
  } cases[] = {
      {"everything", {}, {0, 1, 2}, [](Host_Pair) { return true; }},
      {"one pair", {"--pair", pair_argument(1)}, {0, 1, 2}, is_pair(1)},
      {"everything but one pair",
       {"--pair", pair_argument(1), "--exclude"},
       {0, 1, 2},
       [](Host_Pair p) { return p != Host_Pair{pair_a(1), pair_b(1)}; }},
      {"a range written high end first, and a pair",
       {"--range", "10.0.0.4-10.0.0.1", "--pair", pair_argument(4)},
       {0, 1, 2},
       [](Host_Pair p) { return (p.first >= host(1) && p.first <= host(4)) || p == Host_Pair{pair_a(4), pair_b(4)}; }},
      {"the second file's minute, as seconds",
       {"--from", std::to_string(kBase + 1000), "--to", std::to_string(kBase + 1060)},
       {1},
       [](Host_Pair) { return true; }},
      {"the last two files, ISO 8601 with an offset",
       {"--from", "2010-01-01T01:16:00+01:00"},
       {1, 2},
       [](Host_Pair) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json", "preview", "--task", kTask, "--console", kConsole};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Console_Run run = console(args);
    ASSERT_EQ(run.status, 0) << describe(run);
    Pair_Bytes want;
    uint64_t want_total = 0;
    for (int f : c.files)
      for (const auto& [pair, bytes] : (*readings_)[static_cast<size_t>(f)])
        if (c.keep(pair)) {
          want[pair] += bytes;
          want_total += bytes;
        }
    ASSERT_FALSE(want.empty());
    const Json_Preview got = read_json_preview(run.out);
    EXPECT_EQ(got.pairs, want);
    EXPECT_EQ(got.total, want_total);
    EXPECT_EQ(got.bucket_sum, want_total);
  }
}

TEST_F(Console_Retrieval, PreviewTableCsvAndChart) {
  Pair_Bytes all;
  for (const Pair_Bytes& r : *readings_)
    for (const auto& [pair, bytes] : r) all[pair] += bytes;
  std::vector<std::pair<uint64_t, Host_Pair>> ranked;
  for (const auto& [pair, bytes] : all) ranked.push_back({bytes, pair});
  std::sort(ranked.rbegin(), ranked.rend());
  ASSERT_GT(ranked.size(), 3u);
  ASSERT_GT(ranked[0].first, ranked[1].first);
  const std::string top_a = dotted(ranked[0].second.first), top_b = dotted(ranked[0].second.second);

  // The table: heading, then ranked rows, the largest first with its exact byte count.
  Console_Run table = console({"preview", "--task", kTask, "--console", kConsole, "--top", "3"});
  ASSERT_EQ(table.status, 0) << describe(table);
  std::istringstream lines(table.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  const auto header = std::find_if(rows.begin(), rows.end(), [](const std::string& l) { return l.find("RANK") != std::string::npos; });
  ASSERT_NE(header, rows.end()) << table.out;
  ASSERT_EQ(rows.end() - header, 4) << table.out;
  std::istringstream first(*(header + 1));
  std::string rank, a, b;
  uint64_t bytes = 0;
  first >> rank >> a >> b >> bytes;
  EXPECT_EQ(rank, "1");
  EXPECT_EQ(a + " " + b, top_a + " " + top_b);
  EXPECT_EQ(bytes, ranked[0].first);

  // CSV: every pair by default.
  Console_Run csv = console({"preview", "--task", kTask, "--console", kConsole, "--csv"});
  ASSERT_EQ(csv.status, 0) << describe(csv);
  EXPECT_EQ(static_cast<size_t>(std::count(csv.out.begin(), csv.out.end(), '\n')), all.size() + 1);
  EXPECT_EQ(csv.out.rfind("host_a,host_b,bytes\n" + top_a + "," + top_b + "," + std::to_string(ranked[0].first) + "\n", 0), 0u)
      << csv.out;

  // Asking only whether there is data.
  for (const auto& [task, answer] : {std::pair{kTask, "yes\n"}, std::pair{"nope", "no\n"}}) {
    Console_Run peek = console({"preview", "--peek", "--task", task, "--console", kConsole});
    EXPECT_EQ(peek.status, 0) << describe(peek);
    EXPECT_EQ(peek.out, answer);
  }

  // The chart: a well-formed document with one line and one legend entry per shown pair.
  txtest::Temp_Dir out;
  Console_Run svg = console({"preview", "--task", kTask, "--console", kConsole, "--svg", out.file("c.svg"), "--top", "3"});
  ASSERT_EQ(svg.status, 0) << describe(svg);
  const auto [paths, texts] = read_svg(out.file("c.svg"));
  EXPECT_EQ(paths, 3) << (texts.empty() ? "" : texts.back());
  ASSERT_EQ(texts.size(), 4u);  // the legend's heading and three pairs
  EXPECT_EQ(texts[1].rfind(top_a + " - " + top_b + " (", 0), 0u) << texts[1];
  const std::string document = txtest::read_file(out.file("c.svg"));
  EXPECT_NE(document.find(">00:05:00<"), std::string::npos);  // a time label on the x axis
  // A line breaks between the files, whose minutes lie 1000 s apart: one piece per file.
  const size_t d = document.find(" d=\"");
  ASSERT_NE(d, std::string::npos);
  const std::string first_line = document.substr(d + 4, document.find('"', d + 4) - (d + 4));
  EXPECT_EQ(std::count(first_line.begin(), first_line.end(), 'M'), kFiles) << first_line;
}

// The heading shows the range asked for, in the one time form: local time with its offset
// (TZ), or UTC with --utc; a time without a zone is read in the same way, so both runs
// select the same previews.
TEST_F(Console_Retrieval, PreviewShowsTheAskedRangeInLocalTimeOrUtc) {
  const struct {
    const char* name;
    std::string tz;
    std::vector<std::string> args;
    const char* heading;
  } cases[] = {
      {"UTC", "IST-5:30", {"--utc", "--from", "2010-01-01T00:16:40Z", "--to", "2010-01-01T00:30:00"},
       "From 2010-01-01T00:16:40.000Z to 2010-01-01T00:30:00.000Z ("},
      {"local time", "IST-5:30", {"--from", "2010-01-01T05:46:40", "--to", "2010-01-01T06:00:00+05:30"},
       "From 2010-01-01T05:46:40.000+05:30 to 2010-01-01T06:00:00.000+05:30 ("},
  };
  std::string totals;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"preview", "--task", kTask, "--console", kConsole};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Console_Run run = console(args, {.tz = c.tz});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(c.heading), std::string::npos) << run.out;
    // "N bytes between M host pairs": the second file alone, the same in both zones.
    const size_t at = run.out.find(" bytes between ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(run.out.rfind('\n', at) + 1, run.out.find('\n', at) - run.out.rfind('\n', at) - 1);
    if (totals.empty()) totals = line;
    EXPECT_EQ(line, totals);
  }
  Pair_Bytes second = (*readings_)[1];
  uint64_t bytes = 0;
  for (const auto& [pair, n] : second) bytes += n;
  EXPECT_EQ(totals.rfind(std::to_string(bytes) + " bytes between ", 0), 0u) << totals;
}

// ---- packets ----

TEST_F(Console_Retrieval, PacketsAreWhatTcpdumpSelects) {
  txtest::Temp_Dir out;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(ip_filter*)> selection;  // null: every host
    trpc_time_pair begin, end;
    uint32_t cut;
  } cases[] = {
      {"one pair to standard output",
       {"--pair", pair_argument(1)},
       [](ip_filter* f) { ip_filter_add_pair(f, pair_a(1), pair_b(1)); }},
      {"a pair and a range in ISO times",
       {"--pair", pair_argument(0), "--range", "10.0.0.9-10.0.0.12", "--from", "2010-01-01T00:16:40Z", "--to",
        "2010-01-01T00:33:50Z"},
       [](ip_filter* f) {
         ip_filter_add_pair(f, pair_a(0), pair_b(0));
         ip_filter_add_range(f, host(9), host(12));
       },
       {kBase + 1000, 0},
       {kBase + 2030, 0}},
      {"everything but one pair",
       {"--pair", pair_argument(2), "--exclude"},
       [](ip_filter* f) {
         ip_filter_add_pair(f, pair_a(2), pair_b(2));
         f->exclude_data = 1;
       }},
      {"every packet cut to 40 bytes", {"--snaplen", "40"}, nullptr, {}, {}, 40},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool to_stdout = i == 0;
    const std::string file = out.file("p" + std::to_string(i) + ".pcap");
    std::vector<std::string> args = {"packets", "--task", kTask, "--console", kConsole, "-w", to_stdout ? "-" : file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Console_Run run = console(args);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is no terminal
    const std::string got = to_stdout ? run.out : txtest::read_file(file);
    if (!to_stdout) {
      EXPECT_EQ(run.out, "");
    }

    Filter_Ptr selection(c.selection ? ip_filter_create() : nullptr);
    if (c.selection) c.selection(selection.get());
    const std::vector<Record> want = tcpdump_select(dir(), *files_, selection.get(), c.begin, c.end, c.cut);
    ASSERT_FALSE(want.empty());
    const Bytes expected = pcap_stream(want);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(Bytes(got.begin(), got.end()) == expected);
  }
}

// ---- trace-files ----

TEST_F(Console_Retrieval, TraceFilesAreWrittenWholeAndTrimmed) {
  txtest::Temp_Dir out;
  const std::string target = out.file("traces/new");  // created by the console
  const trpc_time_pair from = packet_time(0, 100), to = packet_time(1, kPerFile - 1);
  const Console_Run run = console({"trace-files", "--task", kTask, "--console", kConsole, "--from",
                                   decimal_text(from),
                                   "--to", "2010-01-01T00:17:40Z", "--dir", target});
  ASSERT_EQ(run.status, 0) << describe(run);
  ASSERT_EQ(to.seconds, kBase + 1059u);  // the whole second file lies before the end given

  // The whole second file, and the first file's packets from the 100th on.
  const std::string slice = time_text(from) + "@" + time_text(packet_time(0, kPerFile - 1)) + ".slice";
  const std::string whole = (*files_)[1].name;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{slice, whole}));
  EXPECT_EQ(run.out, target + "/" + whole + "\n" + target + "/" + slice + "\n");
  EXPECT_EQ(txtest::read_file(target + "/" + whole), txtest::read_file(dir() + whole));
  std::vector<Record> want;
  for (int i = 100; i < kPerFile; i++) want.push_back(record_of((*files_)[0].packets[static_cast<size_t>(i)]));
  EXPECT_TRUE(records_of_file(target + "/" + slice) == want);
}

// ---- Failures ----

// Names the server gives its trace files never place a file outside the chosen directory:
// a relay rewrites them into paths that climb out, absolute paths and a repeated name.
TEST_F(Console_Retrieval, TraceFileNamesStayInsideTheDirectory) {
  txtest::Temp_Dir root;
  const std::string target = root.file("inside");
  std::vector<std::string> hostile = {"../outside.rbuf", root.file("absolute.rbuf"), "../outside.rbuf"};
  std::atomic<size_t> next{0};  // counted by the relay's thread
  Relay relay(server_->port(), "CCAP_TRACE_FILE_NEXT>>", [&](const std::string&) {
    const size_t at = next++;
    return at < hostile.size() ? hostile[at] : std::string("x");
  }, -1);
  const Console_Run run = run_console(relay.port(), {"trace-files", "--task", kTask, "--console", kConsole, "--from",
                                                     std::to_string(kBase), "--to", std::to_string(kBase + 3000),
                                                     "--dir", target});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(next.load(), 3u);
  std::set<std::string> in_root;
  for (const auto& e : fs::directory_iterator(root.path())) in_root.insert(e.path().filename());
  EXPECT_EQ(in_root, std::set<std::string>{"inside"});
  // Each file, in the order sent, lies directly in the directory and holds a stored file.
  std::istringstream lines(run.out);
  std::set<std::string> names;
  for (const Stored_File& f : *files_) {
    std::string path;
    ASSERT_TRUE(std::getline(lines, path)) << run.out;
    const fs::path written(path);
    EXPECT_EQ(written.parent_path(), fs::path(target));
    const std::string name = written.filename();
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_NE(name[0], '.') << name;
    names.insert(name);
    EXPECT_EQ(txtest::read_file(path), txtest::read_file(dir() + f.name)) << name;
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(target), fs::directory_iterator())), 3u);
}

// A connection that breaks in the middle of a download is a transfer failure, and no partial
// output stays behind.
TEST_F(Console_Retrieval, BrokenDownloadsLeaveNoPartialOutput) {
  txtest::Temp_Dir out;
  const std::string file = out.file("p.pcap"), target = out.file("traces");
  const struct {
    const char* name;
    const char* watched;
    std::vector<std::string> args;
  } cases[] = {
      {"packets", "CCAP_TRACE_FILE_NEXT>>", {"packets", "--task", kTask, "--console", kConsole, "-w", file}},
      {"preview", "PREVIEW_FILE_NEXT>>", {"--json", "preview", "--task", kTask, "--console", kConsole}},
      {"trace files",
       "CCAP_TRACE_FILE_NEXT>>",
       {"trace-files", "--task", kTask, "--console", kConsole, "--from", std::to_string(kBase), "--dir", target}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(server_->port(), c.watched, nullptr, 200);
    const Console_Run run = run_console(relay.port(), c.args);
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_NE(run.err.find("broke off"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(file));
    if (fs::exists(target)) {
      EXPECT_TRUE(fs::is_empty(target));
    }
  }
}


TEST_F(Console_Retrieval, RefusalsAndBadRequestsHaveTheirExitCodes) {
  txtest::Temp_Dir out;
  const std::string file = out.file("never.pcap");
  const uint16_t nobody = txtest::free_port();
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool no_server;
    int status;
    const char* message;
  } cases[] = {
      {"packets of an unknown task",
       {"packets", "--task", "nope", "--console", kConsole, "-w", file},
       false, 4, "CCAP_TRACE_FILE>>MISSING"},
      {"preview of an unknown task",
       {"preview", "--task", "nope", "--console", kConsole},
       false, 4, "PREVIEW_FILE>>NONE"},
      {"trace files of an unknown task",
       {"trace-files", "--task", "nope", "--console", kConsole, "--dir", out.file("t")},
       false, 4, "CCAP_TRACE_FILE>>MISSING"},
      {"packets of a range after every file",
       {"packets", "--task", kTask, "--console", kConsole, "--from", std::to_string(kBase + 5000), "-w", file},
       false, 4, "no stored packets for task \"Web1\", console \"lab\""},
      {"no server", {"preview", "--task", kTask, "--console", kConsole}, true, 3, "cannot connect"},
      {"a pair that is no pair",
       {"packets", "--task", kTask, "--console", kConsole, "--pair", "10.0.0.1,10.0.0.300", "-w", file},
       false, 2, "--pair \"10.0.0.1,10.0.0.300\" is not two IPv4 addresses"},
      {"a range that is no range",
       {"preview", "--task", kTask, "--console", kConsole, "--range", "10.0.0.1"},
       false, 2, "is not an IPv4 range"},
      {"a time that is no time",
       {"trace-files", "--task", kTask, "--console", kConsole, "--from", "2010-02-30T00:00:00Z", "--dir", out.file("t")},
       false, 2, "--from \"2010-02-30T00:00:00Z\" is not a time"},
      {"exclude without a selection",
       {"packets", "--task", kTask, "--console", kConsole, "--exclude", "-w", file},
       false, 2, "--exclude needs at least one --pair or --range"},
      {"the end before the start",
       {"packets", "--task", kTask, "--console", kConsole, "--from", "20", "--to", "10", "-w", file},
       false, 2, "--from lies after --to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Console_Run run = run_console(c.no_server ? nobody : server_->port(), c.args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(file));  // no output file is left behind
  }
}

// A reader of standard output that went away (| head) ends the download quietly, as any
// program whose reader left: by SIGPIPE, without a message; the server serves on.
TEST_F(Console_Retrieval, ClosedPipeEndsQuietly) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const Console_Run run =
      console({"packets", "--task", kTask, "--console", kConsole, "-w", "-"}, {.stdout_fd = ends[1]});
  close(ends[1]);
  EXPECT_EQ(run.status, 128 + SIGPIPE) << describe(run);
  EXPECT_EQ(run.err, "");
  const Console_Run after = console({"preview", "--peek", "--task", kTask, "--console", kConsole});
  EXPECT_EQ(after.out, "yes\n") << describe(after);
}

// Trace files named for packet tools: the same files, each with ".pcap" added.
TEST_F(Console_Retrieval, TraceFilesWithThePcapExtension) {
  txtest::Temp_Dir out;
  const Console_Run run = console({"trace-files", "--task", kTask, "--console", kConsole, "--from",
                                   std::to_string(kBase + 1000), "--to", std::to_string(kBase + 1100), "--dir",
                                   out.path(), "--pcap-extension"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::string name = (*files_)[1].name + ".pcap";
  EXPECT_EQ(run.out, out.file(name) + "\n");
  EXPECT_EQ(txtest::read_file(out.file(name)), txtest::read_file(dir() + (*files_)[1].name));
}

// A stored file the server cannot read is left out: the console names it (with why) on
// standard error, and the output holds the packets of every other file. Previews the same.
TEST(Console_Retrieval_Damage, SkippedFilesAreNamed) {
  const std::vector<Stored_File> files = rolling_files();
  Server_Process server(stored_capture(files, [&](const std::string& dir) {
    txtest::write_file(dir + files[1].name, "this is no capture file at all");
    const std::string preview = files[0].name.substr(0, files[0].name.size() - 4) + "pre";
    txtest::write_file(dir + preview, "no preview either");
  }));
  txtest::Temp_Dir out;
  const Console_Run run =
      run_console(server.port(), {"packets", "--task", kTask, "--console", kConsole, "-w", out.file("p.pcap")});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find("skipped the damaged stored file \"" + files[1].name + "\": unknown file format"),
            std::string::npos)
      << run.err;
  std::vector<Record> want;
  for (size_t f = 0; f < files.size(); f++)
    if (f != 1)
      for (const Packet& p : files[f].packets) want.push_back(record_of(p));
  EXPECT_TRUE(records_of_file(out.file("p.pcap")) == want);

  const Console_Run preview = run_console(server.port(), {"preview", "--task", kTask, "--console", kConsole});
  EXPECT_NE(preview.err.find("skipped the damaged stored file \"" + files[0].name.substr(0, files[0].name.size() - 4) +
                             "pre\""),
            std::string::npos)
      << describe(preview);
}

}  // namespace

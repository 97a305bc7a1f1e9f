// bench_support.cc -- the benchmarks' shared command line, deterministic capture input,
// traced child processes (peak resident sizes from VmHWM at exit), the agent's loop timing
// line, medians and temporary directories.
#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"

extern char** environ;

namespace txbench {

// Every option takes one value and the loop consumes the pair. --dir and --server keep the word as
// given, and anything else must parse as a number. An unknown name still consumes its value before
// it is refused.
bool parse(int argc, char** argv, Options* o, bool with_server) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag in last place has no value, so the whole command line is refused, e.g. "--runs 3
    // --dir".
    if (i + 1 >= argc) return false;
    if (arg == "--dir") {
      o->dir = argv[++i];
      continue;
    }
    if (with_server && arg == "--server") {
      o->server = argv[++i];
      continue;
    }
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    // Rejects an empty value, trailing characters and values outside 1..100000000: "--runs 0" and
    // "--packets 5k" both return false.
    if (end == argv[i] || *end != '\0' || value < 1 || value > 100000000) return false;
    if (arg == "--packets") {
      o->packets = value;
    } else if (arg == "--runs") {
      o->runs = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return true;
}

// ---- Deterministic input ----

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_pcap_header(uint8_t* header) {
  std::memset(header, 0, 24);
  // The magic is written little-endian, so readers learn this file's byte order from it. Bytes 4
  // and 6 give version 2.4, the fields between stay 0, and link type 1 is Ethernet.
  put32le(header, 0xa1b2c3d4);
  header[4] = 2;
  header[6] = 4;
  put32le(header + 16, 65535);
  put32le(header + 20, 1);
}

void put_ipv4_headers(Lcg& rng, uint8_t* ip, bool tcp, size_t transport, size_t payload, uint32_t source,
                      uint32_t destination) {
  ip[0] = 0x45;
  ip[1] = 0;
  // Total length counts the IP header, the transport header and the payload: a 32-byte TCP header
  // with 100 payload bytes gives 152.
  put16(ip + 2, static_cast<uint32_t>(20 + transport + payload));
  put16(ip + 4, rng.below(65536));
  put16(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = tcp ? 6 : 17;
  put16(ip + 10, 0);
  put32be(ip + 12, source);
  put32be(ip + 16, destination);
  uint8_t* t = ip + 20;
  // Source port falls in 1024..61023; destination is 443 for TCP and 53 for UDP.
  put16(t, 1024 + rng.below(60000));
  put16(t + 2, tcp ? 443 : 53);
  if (tcp) {
    put32be(t + 4, rng.next());
    put32be(t + 8, rng.next());
    // Data offset in 32-bit words, in the upper nibble: 20 bytes give 0x50, 32 bytes give 0x80.
    t[12] = static_cast<uint8_t>((transport / 4) << 4);
    t[13] = payload ? 0x18 : 0x10;
    put16(t + 14, 65535);
    put16(t + 16, 0);
    put16(t + 18, 0);
    // The 12 option bytes of a 32-byte header are all kind 1, which TCP reads as no-operation
    // padding.
    if (transport > 20) std::memset(t + 20, 1, transport - 20);
  } else {
    put16(t + 4, static_cast<uint32_t>(8 + payload));
    put16(t + 6, 0);
  }
}

size_t make_frame(Lcg& rng, uint8_t* frame, uint32_t hosts) {
  static const uint8_t kMacs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::memcpy(frame, kMacs, sizeof kMacs);
  // Of the 20 kinds, 0 and 1 are ARP (10%). Among 2..19 the even ones are TCP and the odd ones
  // UDP, 9 each.
  const uint32_t kind = rng.below(20);
  if (kind < 2) {  // ARP request
    put16(frame + 12, 0x0806);
    uint8_t* a = frame + 14;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, 1);
    // The ARP sender hardware address repeats the frame's source address. Sender and target
    // protocol addresses are random words, and the target hardware address is zero.
    std::memcpy(a + 8, kMacs + 6, 6);
    put32le(a + 14, rng.next());
    std::memset(a + 18, 0, 6);
    put32le(a + 24, rng.next());
    return 14 + 28;
  }
  const bool tcp = kind % 2 == 0;
  // 45 in 100 packets carry no payload and the rest carry 1..1448 bytes. The largest frame is
  // therefore 14 + 20 + 32 + 1448 = 1514, inside the 1600-byte buffer.
  const size_t payload = rng.below(100) < 45 ? 0 : 1 + rng.below(1448);
  const size_t transport = tcp ? (rng.below(2) ? 32 : 20) : 8;
  put16(frame + 12, 0x0800);
  uint32_t source = 0;
  uint32_t destination = 1;
  if (hosts > 1) {
    source = rng.below(hosts);
    // The offset 1..hosts-1 keeps destination apart from source: with hosts 4 and source 3 it
    // yields 0, 1 or 2. Indices become addresses by adding 1 to 10.0.0.0.
    destination = (source + 1 + rng.below(hosts - 1)) % hosts;
  }
  uint8_t* ip = frame + 14;
  put_ipv4_headers(rng, ip, tcp, transport, payload, 0x0A000000u | (source + 1), 0x0A000000u | (destination + 1));
  uint8_t* t = ip + 20;
  uint8_t* data = t + transport;
  for (size_t i = 0; i < payload; i++) data[i] = static_cast<uint8_t>(i * 7);
  return 14 + 20 + transport + payload;
}

bool write_input(const std::string& path, long packets, uint32_t step_us, uint32_t hosts) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // The 4 MiB stdio buffer lives in this vector, which is still in scope when fclose flushes it.
  std::vector<char> buffer(4 << 20);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  uint8_t header[24];
  put_pcap_header(header);
  std::fwrite(header, 1, sizeof header, out);
  Lcg rng;
  uint8_t frame[1600];
  uint32_t seconds = 1700000000;
  uint32_t micros = 0;
  for (long n = 0; n < packets; n++) {
    const size_t length = make_frame(rng, frame, hosts);
    // The clock moves before each record, so with step 37 the first packet is stamped 37 µs.
    // Reaching a million microseconds carries one second.
    micros += step_us;
    if (micros >= 1000000) {
      micros -= 1000000;
      seconds++;
    }
    uint8_t record[16];
    put32le(record, seconds);
    put32le(record + 4, micros);
    put32le(record + 8, static_cast<uint32_t>(length));
    put32le(record + 12, static_cast<uint32_t>(length));
    std::fwrite(record, 1, sizeof record, out);
    std::fwrite(frame, 1, length, out);
  }
  return std::fclose(out) == 0;
}

// ---- Processes ----

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Takes the first line starting with field. strtol skips the whitespace after the field and
  // stops at " kB", so "VmHWM:  5120 kB" gives 5120.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

long vm_hwm_kb(pid_t pid) {
  const long kb = status_kb(pid, "VmHWM:");
  return kb < 0 ? 0 : kb;
}

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::string& output) {
  // argv and envp are built before fork, so between fork and execve the child makes only system
  // calls.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  // Extra entries go after the inherited ones; a name already present is not replaced.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  // started is taken before fork, so wall times include fork and exec.
  child.started = std::chrono::steady_clock::now();
  child.pid = fork();
  if (child.pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When output cannot be opened, the child keeps the parent's stdout and stderr.
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    // Stopping itself before execve lets the parent set trace options before any of the program
    // has run.
    raise(SIGSTOP);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (child.pid < 0) return child;
  int status = 0;
  waitpid(child.pid, &status, 0);  // the stop before exec
  ptrace(PTRACE_SETOPTIONS, child.pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, child.pid, nullptr, nullptr);
  // The trap after a successful exec; the program then runs until its exit stop (reap).
  if (waitpid(child.pid, &status, 0) == child.pid && WIFSTOPPED(status) &&
      WSTOPSIG(status) == SIGTRAP) {
    ptrace(PTRACE_CONT, child.pid, nullptr, nullptr);
  }
  return child;
}

Process_Result reap(const Child& child) {
  Process_Result r;
  for (;;) {
    int status = 0;
    if (waitpid(child.pid, &status, 0) < 0) {
      // EINTR retries; any other error ends the wait with status still -1.
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = WSTOPSIG(status);
    // The exit event sits in the bits above the stop signal. That stop is the last moment the
    // address space can be read, and its SIGTRAP is not delivered.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      r.peak_rss_kb = vm_hwm_kb(child.pid);
      deliver = 0;
    }
    // Any other stop signal is passed on, so a SIGTERM sent with kill still reaches the program.
    ptrace(PTRACE_CONT, child.pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started).count();
  return r;
}

Process_Result run_tool(const std::vector<std::string>& args, const std::string& output) {
  const Child child = spawn(args, {}, output);
  if (child.pid < 0) return {};
  return reap(child);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The agent ----

bool loop_line(const std::string& dir, unsigned* packets, double* seconds) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Every file in dir with the agent log prefix is read whole on each call; the first that holds
    // a complete line wins.
    if (!entry.path().filename().string().starts_with("tavex_capture_agent_log_")) continue;
    const std::string text = read_all(entry.path());
    const size_t at = text.find("Capture loop: ");
    // A line still being written fails the scan and gives false, so callers poll again.
    if (at != std::string::npos &&
        std::sscanf(text.c_str() + at, "Capture loop: %u packets in %lf seconds", packets,
                    seconds) == 2) {
      return true;
    }
  }
  return false;
}

std::string receive(trpc_port* port, int timeout_ms) {
  pollfd p{port->socket, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return "";
  char buffer[1024];
  return trpc_string_receive_ok(port, buffer, sizeof buffer) ? buffer : "";
}

// ---- Figures and files ----

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // Sorts a copy; an even count averages the middle pair, so {4, 1, 3, 2} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long file_size(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

std::string make_temp_dir(const std::string& parent, const std::string& name) {
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/%s.XXXXXX", parent.c_str(), name.c_str());
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return "";
  }
  return pattern;
}

}  // namespace txbench

namespace txbench {

bool wait_listening(uint16_t port, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The do-while makes at least one attempt even with seconds 0. Tries are 20 ms apart, and each
  // probe connection is closed at once.
  do {
    if (trpc_port* p = trpc_port_open("127.0.0.1", port, nullptr, 0)) {
      trpc_port_close(p);
      return true;
    }
    usleep(20000);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void stop_child(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status;
  // Waits without a timeout, so a program that ignores SIGTERM keeps this call waiting.
  waitpid(*pid, &status, 0);
  *pid = -1;
}

}  // namespace txbench

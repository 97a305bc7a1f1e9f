// continuous_replay_bench.cc -- the capture agent in a continuous capture replaying a large
// capture file (five minutes of traffic between 100 hosts) into 10 MB rolling files with their
// previews, against `tcpdump -r -C 10 -w` (whole packets, 10 MB files) on the same file in the
// same run: medians of the agent's loop time (its "Capture loop" log line), tcpdump's wall time,
// and peak resident sizes (VmHWM at exit). Usage: continuous_replay_bench [--packets N]
// [--runs R] [--dir D] (defaults: 1000000 packets, 5 runs, /tmp). Exit status 3 when the agent
// is slower than tcpdump or its peak resident size reaches 64 MB. Needs tcpdump in /usr/bin and
// ptrace of its own children (peak sizes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/framing.h"
#include "common/port.h"
#include "common/program_dir.h"

extern char** environ;

namespace {

constexpr double kPeakTargetKb = 64 * 1024;

struct Options {
  long packets = 1000000;
  int runs = 5;
  std::string dir = "/tmp";
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--dir") {
      o->dir = argv[++i];
      continue;
    }
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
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

// ---- Deterministic input: Ethernet frames of TCP, UDP and ARP ----

struct Lcg {
  uint64_t state = 0x2545F4914F6CDD1DULL;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds the next frame into frame; returns its length. 10% ARP; of the rest half TCP and half
// UDP, 45% without payload, the others with 1 to 1448 bytes, between two of kHosts hosts
// (10.0.0.1 to 10.0.0.100), so that every preview bucket holds thousands of host pairs.
constexpr uint32_t kHosts = 100;
size_t make_frame(Lcg& rng, uint8_t* frame) {
  static const uint8_t kMacs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  std::memcpy(frame, kMacs, sizeof kMacs);
  const uint32_t kind = rng.below(20);
  if (kind < 2) {  // ARP request
    put16(frame + 12, 0x0806);
    uint8_t* a = frame + 14;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, 1);
    std::memcpy(a + 8, kMacs + 6, 6);
    put32le(a + 14, rng.next());
    std::memset(a + 18, 0, 6);
    put32le(a + 24, rng.next());
    return 14 + 28;
  }
  const bool tcp = kind % 2 == 0;
  const size_t payload = rng.below(100) < 45 ? 0 : 1 + rng.below(1448);
  const size_t transport = tcp ? (rng.below(2) ? 32 : 20) : 8;
  put16(frame + 12, 0x0800);
  uint8_t* ip = frame + 14;
  ip[0] = 0x45;
  ip[1] = 0;
  put16(ip + 2, static_cast<uint32_t>(20 + transport + payload));
  put16(ip + 4, rng.below(65536));
  put16(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = tcp ? 6 : 17;
  put16(ip + 10, 0);
  const uint32_t source = rng.below(kHosts);
  const uint32_t destination = (source + 1 + rng.below(kHosts - 1)) % kHosts;
  put32le(ip + 12, 0x0A | (source + 1) << 24);
  put32le(ip + 16, 0x0A | (destination + 1) << 24);
  uint8_t* t = ip + 20;
  put16(t, 1024 + rng.below(60000));
  put16(t + 2, tcp ? 443 : 53);
  if (tcp) {
    put32le(t + 4, rng.next());
    put32le(t + 8, rng.next());
    t[12] = static_cast<uint8_t>((transport / 4) << 4);
    t[13] = payload ? 0x18 : 0x10;
    put16(t + 14, 65535);
    put16(t + 16, 0);
    put16(t + 18, 0);
    if (transport > 20) std::memset(t + 20, 1, transport - 20);
  } else {
    put16(t + 4, static_cast<uint32_t>(8 + payload));
    put16(t + 6, 0);
  }
  uint8_t* data = t + transport;
  for (size_t i = 0; i < payload; i++) data[i] = static_cast<uint8_t>(i * 7);
  return 14 + 20 + transport + payload;
}

// Packets are this far apart: a million packets span five minutes (30 preview buckets).
constexpr uint32_t kStepMicroseconds = 300;

bool write_input(const std::string& path, long packets) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<char> buffer(4 << 20);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  uint8_t header[24] = {};
  put32le(header, 0xa1b2c3d4);
  header[4] = 2;
  header[6] = 4;
  put32le(header + 16, 65535);
  put32le(header + 20, 1);
  std::fwrite(header, 1, sizeof header, out);
  Lcg rng;
  uint8_t frame[1600];
  uint32_t seconds = 1700000000;
  uint32_t micros = 0;
  for (long n = 0; n < packets; n++) {
    const size_t length = make_frame(rng, frame);
    micros += kStepMicroseconds;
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

// Each program runs as a traced child that stops once at its exit, while its memory map still
// exists: its VmHWM then is its own peak resident size. (ru_maxrss of a spawned child starts
// from the parent's high-water mark, which would hide small programs' figures.)
struct Process_Result {
  int status = -1;
  double wall = 0;
  long peak_rss_kb = 0;
};

long vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::string& output) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  child.started = std::chrono::steady_clock::now();
  child.pid = fork();
  if (child.pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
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
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      r.peak_rss_kb = vm_hwm_kb(child.pid);
      deliver = 0;
    }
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

struct Agent_Result {
  Process_Result process;
  double loop_seconds = -1;
  unsigned packets = 0;
};

// The agent's "Capture loop: N packets in S seconds" line from its log in dir, if written.
bool loop_line(const std::string& dir, unsigned* packets, double* seconds) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("tavex_capture_agent_log_")) continue;
    const std::string text = read_all(entry.path());
    const size_t at = text.find("Capture loop: ");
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

// The next message that is not a file-close notice ("" after timeout_ms without one).
std::string receive_skipping_closes(trpc_port* port, int timeout_ms) {
  std::string message;
  do {
    message = receive(port, timeout_ms);
  } while (message == "IPC>>FILE_CLOSED");
  return message;
}

// One continuous replay through the agent into the rolling directory rolling (10 MB files,
// a budget that keeps them all), playing the server's part: the dialogue, then, once the loop
// has logged its end (the replay is over and the last file closed), the stop.
Agent_Result run_agent(const std::string& agent, const std::string& input,
                       const std::string& rolling, const std::string& dir,
                       const std::string& output) {
  Agent_Result result;
  const std::string settings = dir + "/settings.conf";
  std::ofstream(settings) << "TestAgentFromFile=" << input << "\nAgentLogPath=" << dir << "\n";
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  if (listener == nullptr) return result;
  const Child child = spawn({agent, "-server_port", std::to_string(trpc_port_local_port(listener)),
                             "-continuous", "-r_buf_path", rolling, "-r_buf_max_fsize", "10",
                             "-r_buf_min_bsize", "1000", "-verbose_log"},
                            {"TX_CAPTURE_SETTINGS=" + settings}, output);
  pollfd p{listener->socket, POLLIN, 0};
  trpc_port* link = child.pid > 0 && poll(&p, 1, 20000) == 1 ? trpc_port_accept(listener) : nullptr;
  trpc_port_close(listener);
  if (link == nullptr) {
    if (child.pid > 0) {
      kill(child.pid, SIGKILL);
      result.process = reap(child);
    }
    return result;
  }
  trpc_port_set_blocking(link, true);
  trpc_string_send(link, ">>DEVICE lo");
  trpc_string_send(link, ">>CONFIG_END");
  if (receive(link, 20000) == "IPC>>DISCONNECT_CLIENT") {
    // File-close notices wait in the link meanwhile; the loop does not wait for them.
    while (!loop_line(dir, &result.packets, &result.loop_seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    trpc_string_send(link, ">>STOP");
    if (receive_skipping_closes(link, 60000) == "STOP>>ACK") trpc_string_send(link, ">>COMPLETE");
  }
  trpc_port_close(link);
  result.process = reap(child);
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long file_size(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

// Files of directory whose name ends in suffix, and their total size in bytes.
int count_files(const std::string& directory, const std::string& suffix, long* bytes) {
  int count = 0;
  *bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.path().filename().string().ends_with(suffix)) continue;
    count++;
    *bytes += file_size(entry.path());
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: %s [--packets N] [--runs R] [--dir D]\n", argv[0]);
    return 2;
  }
  const std::string agent = trpc_program_directory() + "../agent/tx_capture";
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/continuous_replay_bench.XXXXXX", o.dir.c_str());
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string dir = pattern;
  const std::string input = dir + "/in.pcap";
  if (!write_input(input, o.packets)) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    return 2;
  }
  std::printf("input: %ld packets, %.1f MB (Ethernet: TCP, UDP, ARP; payloads 0-1448)\n", o.packets,
              file_size(input) / 1e6);

  std::vector<double> agent_loop, agent_wall, tcpdump_wall, agent_rss, tcpdump_rss;
  int agent_files = 0, agent_previews = 0, tcpdump_files = 0;
  long agent_bytes = 0, preview_bytes = 0, tcpdump_bytes = 0;
  bool ok = true;
  for (int run = 0; run < o.runs && ok; run++) {
    const std::string run_dir = dir + "/run" + std::to_string(run);
    const std::string rolling = run_dir + "/rolling/";
    const std::string dumped = run_dir + "/tcpdump";
    std::filesystem::create_directories(rolling);
    std::filesystem::create_directories(dumped);
    const Agent_Result a = run_agent(agent, input, rolling, run_dir, run_dir + "/agent_output.txt");
    const Process_Result t =
        run_tool({"/usr/bin/tcpdump", "-Z", "root", "-r", input, "-C", "10", "-w", dumped + "/out"},
                 run_dir + "/tcpdump_output.txt");
    long open_bytes = 0;
    agent_files = count_files(rolling, ".rbuf", &agent_bytes);
    agent_previews = count_files(rolling, ".pre", &preview_bytes);
    tcpdump_files = count_files(dumped, "", &tcpdump_bytes);
    const int left_open = count_files(rolling, "_open", &open_bytes);
    if (a.process.status != 0 || a.packets != static_cast<unsigned>(o.packets) || t.status != 0 ||
        agent_files < 1 || agent_previews != agent_files || left_open != 0) {
      std::fprintf(stderr,
                   "run %d failed: agent %d (%u packets; %d files, %d previews, %d left open), "
                   "tcpdump %d\n%s\n%s\n",
                   run, a.process.status, a.packets, agent_files, agent_previews, left_open,
                   t.status, read_all(run_dir + "/agent_output.txt").c_str(),
                   read_all(run_dir + "/tcpdump_output.txt").c_str());
      ok = false;
    }
    agent_loop.push_back(a.loop_seconds);
    agent_wall.push_back(a.process.wall);
    tcpdump_wall.push_back(t.wall);
    agent_rss.push_back(static_cast<double>(a.process.peak_rss_kb));
    tcpdump_rss.push_back(static_cast<double>(t.peak_rss_kb));
    std::printf("run %d: agent loop %.3f s (process %.3f s, peak %ld KB), tcpdump %.3f s\n", run,
                a.loop_seconds, a.process.wall, a.process.peak_rss_kb, t.wall);
    std::fflush(stdout);
    std::filesystem::remove_all(run_dir);
  }
  std::filesystem::remove_all(dir);
  if (!ok) return 1;

  const double ratio = median(agent_loop) / median(tcpdump_wall);
  const double agent_peak = median(agent_rss);
  std::printf("\nmedians over %d runs\n", o.runs);
  std::printf("  agent (configured -> last packet written): %.3f s   (process %.3f s)\n",
              median(agent_loop), median(agent_wall));
  std::printf("  tcpdump -r -C 10 -w:                        %.3f s\n", median(tcpdump_wall));
  std::printf("  agent / tcpdump: %.3f (target <= 1.0)\n", ratio);
  std::printf("  peak RSS: agent %.0f KB (target < %.0f KB), tcpdump %.0f KB\n", agent_peak,
              kPeakTargetKb, median(tcpdump_rss));
  std::printf(
      "  output: agent %d files %.1f MB (header-only; files of 10 MiB) + %d previews "
      "%.2f MB; tcpdump %d files %.1f MB (whole packets; files of 10 MB)\n",
      agent_files, agent_bytes / 1e6, agent_previews, preview_bytes / 1e6, tcpdump_files,
      tcpdump_bytes / 1e6);
  return ratio <= 1.0 && agent_peak < kPeakTargetKb ? 0 : 3;
}

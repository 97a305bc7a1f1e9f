// bench_support.h -- pieces the benchmarks share: their command line, the deterministic
// Ethernet capture they replay, traced child processes with their peak resident sizes, the
// agent's loop timing line, medians and the run's temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct trpc_port;

namespace txbench {

struct Options {
  long packets = 1000000;
  int runs = 5;
  std::string dir = "/tmp";
  std::string server;  // only with --server
};

// Reads --packets N, --runs R (1 to 100000000), --dir D and, when with_server is set,
// --server PATH into o. Returns false on any other or malformed argument.
bool parse(int argc, char** argv, Options* o, bool with_server = false);

// ---- Deterministic input: Ethernet frames of TCP, UDP and ARP ----

struct Lcg {
  uint64_t state = 0x2545F4914F6CDD1DULL;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

void put16(uint8_t* p, uint32_t v);
void put32be(uint8_t* p, uint32_t v);
void put32le(uint8_t* p, uint32_t v);

// Fills the 24 bytes at header with a little-endian microsecond capture file header
// (snap length 65535, Ethernet).
void put_pcap_header(uint8_t* header);

// Writes an IPv4 header (20 bytes) from source to destination (addresses in host order) and
// a TCP (transport 20 or 32 bytes) or UDP (8 bytes) header after it, for payload bytes.
void put_ipv4_headers(Lcg& rng, uint8_t* ip, bool tcp, size_t transport, size_t payload, uint32_t source,
                      uint32_t destination);

// Builds the next frame into frame (room for 1600 bytes); returns its length. 10% ARP; of the
// rest half TCP and half UDP, 45% without payload, the others with 1 to 1448 bytes. With hosts
// above 1 each IPv4 packet runs between two of 10.0.0.1 .. 10.0.0.<hosts>; otherwise always
// from 10.0.0.1 to 10.0.0.2.
size_t make_frame(Lcg& rng, uint8_t* frame, uint32_t hosts);

// Writes packets frames of make_frame(hosts) to the capture file path, step_us microseconds
// apart from 1700000000 s. Returns false when the file cannot be written.
bool write_input(const std::string& path, long packets, uint32_t step_us, uint32_t hosts);

// ---- Processes ----

// Each program runs as a traced child that stops once at its exit, while its memory map still
// exists: its VmHWM then is its own peak resident size. (ru_maxrss of a spawned child starts
// from the parent's high-water mark, which would hide small programs' figures.)
struct Process_Result {
  int status = -1;
  double wall = 0;
  long peak_rss_kb = 0;
};

// The KB figure of field (e.g. "VmHWM:") in /proc/<pid>/status; -1 when it cannot be read.
long status_kb(pid_t pid, const char* field);

// The VmHWM of pid in KB; 0 when it cannot be read.
long vm_hwm_kb(pid_t pid);

struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
};

// Starts args as a traced child with extra_env added to the environment and its stdout and
// stderr in output. The child's pid is -1 when it cannot be forked.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::string& output);

// Waits for child to end; returns its exit status (-1 when signalled), wall time and peak size.
Process_Result reap(const Child& child);

// Waits up to seconds until a connection to 127.0.0.1:port is accepted: true when one was.
bool wait_listening(uint16_t port, double seconds = 20);

// Stops a server started by a benchmark: SIGTERM, then waits for it; *pid becomes -1. A pid
// of 0 or less is left alone.
void stop_child(pid_t* pid);

// Runs args to its end with its output in output; status -1 when it cannot start.
Process_Result run_tool(const std::vector<std::string>& args, const std::string& output);

// The whole file at path ("" when it cannot be read).
std::string read_all(const std::string& path);

// ---- The agent ----

struct Agent_Result {
  Process_Result process;
  double loop_seconds = -1;
  unsigned packets = 0;
};

// The agent's "Capture loop: N packets in S seconds" line from its log in dir, if written.
bool loop_line(const std::string& dir, unsigned* packets, double* seconds);

// The next string on port; "" after timeout_ms without one or on a receive error.
std::string receive(trpc_port* port, int timeout_ms);

// ---- Figures and files ----

// The median of v; 0 when v is empty.
double median(std::vector<double> v);

// The size of path in bytes; -1 when it cannot be read.
long file_size(const std::string& path);

// Creates a fresh directory "<parent>/<name>.XXXXXX"; returns its path, or "" (after
// perror) when it cannot be made.
std::string make_temp_dir(const std::string& parent, const std::string& name);

}  // namespace txbench

// continuous_replay_bench.cc -- the capture agent in a continuous capture replaying a large
// capture file (five minutes of traffic between 100 hosts) into 10 MB rolling files with their
// previews, against `tcpdump -r -C 10 -w` (whole packets, 10 MB files) on the same file in the
// same run: medians of the agent's loop time (its "Capture loop" log line), tcpdump's wall time,
// and peak resident sizes (VmHWM at exit). Usage: continuous_replay_bench [--packets N]
// [--runs R] [--dir D] (defaults: 1000000 packets, 5 runs, /tmp). Exit status 3 when the agent
// is slower than tcpdump or its peak resident size reaches 64 MB. Needs tcpdump in /usr/bin and
// ptrace of its own children (peak sizes). --flush-ms M sets the agent's periodic flush of its
// open file ("RollingFlushMs"; 0 turns it off) to measure what the flush costs.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/program_dir.h"

using namespace txbench;

namespace {

constexpr double kPeakTargetKb = 64 * 1024;

// The input: packets this far apart (a million span five minutes, 30 preview buckets), between
// two of kHosts hosts, so that every preview bucket holds thousands of host pairs.
constexpr uint32_t kStepMicroseconds = 300;
constexpr uint32_t kHosts = 100;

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
                       const std::string& output, long flush_ms) {
  Agent_Result result;
  const std::string settings = dir + "/settings.conf";
  std::ofstream(settings) << "TestAgentFromFile=" << input << "\nAgentLogPath=" << dir << "\n"
                          << (flush_ms >= 0 ? "RollingFlushMs=" + std::to_string(flush_ms) + "\n" : "");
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
  // --flush-ms is this benchmark's own option; the rest are the common ones.
  long flush_ms = -1;
  std::vector<char*> common{argv[0]};
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--flush-ms" && i + 1 < argc) {
      flush_ms = std::strtol(argv[++i], nullptr, 10);
    } else {
      common.push_back(argv[i]);
    }
  }
  if (flush_ms < -1 || !parse(static_cast<int>(common.size()), common.data(), &o)) {
    std::fprintf(stderr, "usage: %s [--packets N] [--runs R] [--dir D] [--flush-ms M]\n", argv[0]);
    return 2;
  }
  if (flush_ms >= 0) std::printf("agent flush period: %ld ms\n", flush_ms);
  const std::string agent = trpc_program_directory() + "../server/tx_capture";
  const std::string dir = make_temp_dir(o.dir, "continuous_replay_bench");
  if (dir.empty()) return 2;
  const std::string input = dir + "/in.pcap";
  if (!write_input(input, o.packets, kStepMicroseconds, kHosts)) {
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
    const Agent_Result a = run_agent(agent, input, rolling, run_dir, run_dir + "/agent_output.txt", flush_ms);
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

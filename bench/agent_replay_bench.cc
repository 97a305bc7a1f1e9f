// agent_replay_bench.cc -- the capture agent replaying a large capture file into one header-only
// capture file, against `editcap -s 66` and `tcpdump -r -w` on the same file in the same run:
// medians of the agent's loop time (its "Capture loop" log line), the tools' wall times, and
// peak resident sizes (VmHWM at exit). Usage: agent_replay_bench [--packets N] [--runs R] [--dir D]
// (defaults: 1000000 packets, 5 runs, /tmp). Exit status 3 when the agent is slower than editcap.
// Needs editcap and tcpdump in /usr/bin, and ptrace of its own children (peak sizes).
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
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

// One replay through the agent, playing the server's part of the dialogue.
Agent_Result run_agent(const std::string& agent, const std::string& input, long packets,
                       const std::string& dir, const std::string& output) {
  Agent_Result result;
  const std::string settings = dir + "/settings.conf";
  std::ofstream(settings) << "TestAgentFromFile=" << input << "\nAgentLogPath=" << dir << "\n";
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  if (listener == nullptr) return result;
  const Child child =
      spawn({agent, "-server_port", std::to_string(trpc_port_local_port(listener)),
             "-capture_file", output, "-verbose_log"},
            {"TX_CAPTURE_SETTINGS=" + settings}, dir + "/agent_output.txt");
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
  trpc_string_send(link, (">>MAXPKCAPTURE " + std::to_string(packets)).c_str());
  trpc_string_send(link, ">>CONFIG_END");
  if (receive(link, 20000) == ">>AGENTSTARTING") {
    // The loop has ended once its timing line is in the log.
    while (!loop_line(dir, &result.packets, &result.loop_seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    trpc_string_send(link, ">>STOP");
    if (receive(link, 60000) == "STOP>>ACK") trpc_string_send(link, ">>COMPLETE");
  }
  trpc_port_close(link);
  result.process = reap(child);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: %s [--packets N] [--runs R] [--dir D]\n", argv[0]);
    return 2;
  }
  const std::string agent = trpc_program_directory() + "../server/tx_capture";
  const std::string dir = make_temp_dir(o.dir, "agent_replay_bench");
  if (dir.empty()) return 2;
  const std::string input = dir + "/in.pcap";
  if (!write_input(input, o.packets, 37, 0)) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    return 2;
  }
  std::printf("input: %ld packets, %.1f MB (Ethernet: TCP, UDP, ARP; payloads 0-1448)\n",
              o.packets, file_size(input) / 1e6);

  std::vector<double> agent_loop, agent_wall, editcap_wall, tcpdump_wall;
  std::vector<double> agent_rss, editcap_rss, tcpdump_rss;
  long agent_out = 0, editcap_out = 0, tcpdump_out = 0;
  bool ok = true;
  for (int run = 0; run < o.runs && ok; run++) {
    const std::string run_dir = dir + "/run" + std::to_string(run);
    std::filesystem::create_directory(run_dir);
    const Agent_Result a = run_agent(agent, input, o.packets, run_dir, run_dir + "/agent.pcap");
    const Process_Result e =
        run_tool({"/usr/bin/editcap", "-s", "66", input, run_dir + "/editcap.pcap"},
                 run_dir + "/editcap_output.txt");
    const Process_Result t =
        run_tool({"/usr/bin/tcpdump", "-Z", "root", "-r", input, "-w", run_dir + "/tcpdump.pcap"},
                 run_dir + "/tcpdump_output.txt");
    if (a.process.status != 0 || a.packets != static_cast<unsigned>(o.packets) || e.status != 0 ||
        t.status != 0) {
      std::fprintf(stderr, "run %d failed: agent %d (%u packets), editcap %d, tcpdump %d\n%s\n",
                   run, a.process.status, a.packets, e.status, t.status,
                   read_all(run_dir + "/agent_output.txt").c_str());
      ok = false;
    }
    agent_loop.push_back(a.loop_seconds);
    agent_wall.push_back(a.process.wall);
    editcap_wall.push_back(e.wall);
    tcpdump_wall.push_back(t.wall);
    agent_rss.push_back(static_cast<double>(a.process.peak_rss_kb));
    editcap_rss.push_back(static_cast<double>(e.peak_rss_kb));
    tcpdump_rss.push_back(static_cast<double>(t.peak_rss_kb));
    agent_out = file_size(run_dir + "/agent.pcap");
    editcap_out = file_size(run_dir + "/editcap.pcap");
    tcpdump_out = file_size(run_dir + "/tcpdump.pcap");
    std::printf("run %d: agent loop %.3f s (process %.3f s), editcap %.3f s, tcpdump %.3f s\n", run,
                a.loop_seconds, a.process.wall, e.wall, t.wall);
    std::filesystem::remove_all(run_dir);
  }
  std::filesystem::remove_all(dir);
  if (!ok) return 1;

  const double ratio = median(agent_loop) / median(editcap_wall);
  std::printf("\nmedians over %d runs\n", o.runs);
  std::printf("  agent (configured -> last packet written): %.3f s   (process %.3f s)\n",
              median(agent_loop), median(agent_wall));
  std::printf("  editcap -s 66:                              %.3f s\n", median(editcap_wall));
  std::printf("  tcpdump -r -w:                              %.3f s\n", median(tcpdump_wall));
  std::printf("  agent / editcap: %.3f (target <= 1.0)\n", ratio);
  std::printf("  peak RSS: agent %.0f KB, tcpdump %.0f KB, editcap %.0f KB\n", median(agent_rss),
              median(tcpdump_rss), median(editcap_rss));
  std::printf("  output sizes: agent %.1f MB (header-only), editcap %.1f MB, tcpdump %.1f MB\n",
              agent_out / 1e6, editcap_out / 1e6, tcpdump_out / 1e6);
  return ratio <= 1.0 ? 0 : 3;
}

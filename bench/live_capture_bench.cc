// live_capture_bench.cc -- an on-demand capture through the real tx_capture_server, agent and
// tx_console, piped into `tcpdump -r - -w /dev/null`: live (packets written as they are
// captured) against the same capture fetched at its end (--no-live), in the same run. The agent
// replays a deterministic capture file at its full rate; the figure is packets per second from
// the console's start to tcpdump's end, as medians of the runs, and their ratio (live / fetched).
// Usage: live_capture_bench [--packets N] [--runs R] [--dir D] [--server PATH]
// (defaults: 1000000 packets, 5 runs, /tmp, ../server/tx_capture_server beside this program).
// Exit status 3 when the ratio is below 0.9, 1 when a run failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/capture/pcap_reader.h"
#include "common/messaging/port.h"
#include "common/services/program_dir.h"

using namespace txbench;
namespace fs = std::filesystem;

namespace {

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
};

uint16_t free_port() {
  trpc_port* p = trpc_port_open("", 0, nullptr, 0);
  if (p == nullptr) return 0;
  const uint16_t n = trpc_port_local_port(p);
  trpc_port_close(p);
  return n;
}

// Starts the server in place (its agent beside it) with its settings, logs and captures in dir.
bool start(const std::string& binary, const std::string& dir, const std::string& input, Server* s) {
  const std::string settings = dir + "/settings.conf";
  fs::create_directories(dir + "/captures");
  std::ofstream(settings) << "TestAgentFromFile=" << input << "\nCapturePath=" << dir << "/captures\nStatePath=" << dir
                          << "\nLogPath=" << dir << "\nAgentLogPath=" << dir << "\n";
  setenv("TX_CAPTURE_SETTINGS", settings.c_str(), 1);
  s->port = free_port();
  std::vector<std::string> args{binary, "-tcp_port", std::to_string(s->port), "-deny_secure"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/server_stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int rc = posix_spawn(&s->pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  return txbench::wait_listening(s->port);
}

void stop(Server& s) { txbench::stop_child(&s.pid); }

// One capture of packets through the console piped into tcpdump: seconds, or -1 on failure.
double pipeline_seconds(const std::string& console, const Server& s, long packets, bool live, const std::string& dir) {
  const std::string command = "set -o pipefail; " + console + " --port " + std::to_string(s.port) +
                              " --level 0 --quiet capture -c " + std::to_string(packets) + (live ? "" : " --no-live") +
                              " -w - 2>>" + dir + "/console_stderr.txt | /usr/bin/tcpdump -r - -w /dev/null 2>>" + dir +
                              "/tcpdump_stderr.txt";
  const auto started = std::chrono::steady_clock::now();
  const Process_Result r = run_tool({"/bin/bash", "-c", command}, dir + "/pipeline_output.txt");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return r.status == 0 ? seconds : -1;
}

// Records in the capture file at path; -1 when it is not a whole capture file.
long records_in(const std::string& path) {
  pcap_reader reader;
  if (!reader.open(path)) return -1;
  pcap_record record;
  long n = 0;
  pcap_read_status status;
  while ((status = reader.next(&record)) == pcap_read_status::record) n++;
  return status == pcap_read_status::end ? n : -1;
}

// One untimed capture into a file: true when it holds every packet.
bool check_output(const std::string& console, const Server& s, long packets, bool live, const std::string& dir) {
  const std::string out = dir + (live ? "/check_live.pcap" : "/check_fetched.pcap");
  std::vector<std::string> args{console, "--port", std::to_string(s.port), "--level", "0", "--quiet", "capture",
                                "-c", std::to_string(packets), "-w", out};
  if (!live) args.push_back("--no-live");
  const Process_Result r = run_tool(args, dir + "/check_output.txt");
  const long n = records_in(out);
  if (r.status != 0 || n != packets)
    std::fprintf(stderr, "the %s check capture holds %ld of %ld packets (status %d)\n", live ? "live" : "fetched", n,
                 packets, r.status);
  fs::remove(out);
  return r.status == 0 && n == packets;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o, true)) {
    std::fprintf(stderr, "usage: %s [--packets N] [--runs R] [--dir D] [--server PATH]\n", argv[0]);
    return 2;
  }
  if (o.server.empty()) o.server = trpc_program_directory() + "../server/tx_capture_server";
  const std::string console = o.server.substr(0, o.server.rfind('/') + 1) + "../tools/tx_console/tx_console";
  if (!fs::exists(o.server) || !fs::exists(console) || !fs::exists("/usr/bin/tcpdump")) {
    std::fprintf(stderr, "needs %s, %s and /usr/bin/tcpdump\n", o.server.c_str(), console.c_str());
    return 1;
  }
  trpc_init();
  const std::string dir = make_temp_dir(o.dir, "live_capture_bench_17");
  if (dir.empty()) return 1;
  const std::string input = dir + "/input.pcap";
  if (!write_input(input, o.packets, 10, 16)) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    return 1;
  }
  Server server;
  if (!start(o.server, dir, input, &server)) {
    std::fprintf(stderr, "the server %s did not start (see %s)\n", o.server.c_str(), dir.c_str());
    stop(server);
    return 1;
  }
  bool failed = !check_output(console, server, o.packets, true, dir) || !check_output(console, server, o.packets, false, dir);
  std::vector<double> live_pps, fetched_pps;
  for (int run = 0; run < o.runs && !failed; run++) {
    // Alternating order, so that neither side always runs on a warmer machine.
    for (const bool live : run % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      const double seconds = pipeline_seconds(console, server, o.packets, live, dir);
      if (seconds <= 0) {
        std::fprintf(stderr, "a %s capture failed (see %s)\n", live ? "live" : "fetched", dir.c_str());
        failed = true;
        break;
      }
      (live ? live_pps : fetched_pps).push_back(static_cast<double>(o.packets) / seconds);
      std::printf("run %d %-8s %8.3f s  %10.0f packets/s\n", run + 1, live ? "live" : "fetched", seconds,
                  static_cast<double>(o.packets) / seconds);
    }
  }
  stop(server);
  if (failed) return 1;
  const double live = median(live_pps), fetched = median(fetched_pps);
  std::printf("%ld packets, %d runs (medians): live %.0f packets/s, fetched at the end %.0f packets/s, ratio %.2f "
              "(target at least 0.9)\n",
              o.packets, o.runs, live, fetched, live / fetched);
  fs::remove_all(dir);
  return live / fetched < 0.9 ? 3 : 0;
}

// dsa_program_test.cc -- the real tx_dsa program on a free loopback port, driven with the
// framed requests the server's client sends: version, status, collecting, data files read
// back, refused file locations, stalled peers, and the ways it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/perf_data/perf_data.h"
#include "common/services/clock.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

// Declared so posix_spawn can hand the test's own environment to the agent.
extern char** environ;

namespace {

using txtest::Temp_Dir;

// The agent process with a capture directory and a data-file root inside its own temp dir.
class Dsa_Process {
 public:
  // Makes both allowed roots, spawns the agent on a free port, then waits for it to take
  // connections. If it never does, the constructor still returns and each exchange later yields
  // "<no connection>".
  Dsa_Process() {
    capture_ = dir_.file("capture");
    da_root_ = dir_.file("da");
    mkdir(capture_.c_str(), 0755);
    mkdir(da_root_.c_str(), 0755);
    port_ = txtest::free_port();
    std::vector<std::string> args = {
        txtest::dsa_binary(), "-tcp_port", std::to_string(port_), "-capture_path", capture_,
        "-da_root_path",      da_root_};
    std::vector<char*> argv;
    // data() gives the non-const char* that argv needs. The strings stay alive in args until the
    // spawn has copied them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = dir_.file("dsa.log");
    // The agent's standard error goes to dsa.log, which log() returns for failure messages.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be the binary's full
    // path.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // EXPECT rather than ASSERT, because googletest does not allow fatal assertions in a
    // constructor.
    EXPECT_EQ(rc, 0) << txtest::dsa_binary();
    // Polls up to 250 times, 20 ms apart: about five seconds for the agent to start listening.
    for (int i = 0; i < 250 && !accepts(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGKILL followed by waitpid reaps the child. wait_exit sets pid_ to -1 once it has reaped, so
  // this never signals a pid that may have been reused.
  ~Dsa_Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status after waiting up to seconds, or -1.
  int wait_exit(double seconds) {
    double deadline = trpc_time_now() + seconds;
    while (trpc_time_now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal also gives -1, the same as a time-out.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // A null result means nothing accepted the connection; accepts() and exchange() rely on that.
  trpc_port* connect() const { return trpc_port_open("127.0.0.1", port_, nullptr, 0); }

  // One operation on its own connection: the request, the reply, then ack when it is given.
  std::string exchange(const std::string& request, const std::string& ack = "") const {
    trpc_port* link = connect();
    if (link == nullptr) return "<no connection>";
    trpc_port_set_timeout(link, 30);
    std::string reply = "<no reply>";
    // The reply is taken as a C string from this 64 KiB buffer.
    std::vector<char> buffer(65536);
    if (trpc_string_send(link, request.c_str()) &&
        trpc_string_receive(link, buffer.data(), buffer.size()) == TRPC_RECV_OK) {
      reply = buffer.data();
      // The ack goes only after a reply has arrived. Callers that pass none, such as write_file
      // and the shutdown request, close right after the reply.
      if (!ack.empty()) trpc_string_send(link, ack.c_str());
    }
    trpc_port_close(link);
    return reply;
  }

  std::string write_file(const std::string& path, double start, double stop) const {
    // snprintf cuts anything past 8192 bytes, so the very long file name case calls exchange
    // directly.
    char request[8192];
    // da_name is always sent empty. Times go out through %f with six decimals, which is why the
    // read-back test compares against std::to_string(start).
    snprintf(request, sizeof request,
             ">>DSA_IPC:WRITE_FILE?da_name=%s&file_name=%s&start_time=%f&stop_time=%f", "",
             path.c_str(), start, stop);
    return exchange(request);
  }

  // Starts collecting and waits until the agent holds at least n samples.
  bool collect(size_t n) const {
    // Polls the status up to 100 times, 100 ms apart: about ten seconds to reach n samples. The
    // count is read from the digits after "samples=", which is eight characters long.
    if (exchange(">>DSA_IPC:START_COLLECTING", ">>DSA_IPC:START_COLLECTING_ACK") !=
        "DSA_IPC:START_COLLECTING>>ACK") {
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      std::string status = exchange(">>DSA_IPC:GET_STATUS", ">>DSA_IPC:GET_STATUS_ACK");
      size_t at = status.find("samples=");
      if (at != std::string::npos && std::stoul(status.substr(at + 8)) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string log() const { return txtest::read_file(dir_.file("dsa.log")); }
  const std::string& capture() const { return capture_; }
  const std::string& da_root() const { return da_root_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  pid_t pid() const { return pid_; }

 private:
  // Opens a connection and closes it at once, only to learn whether the port is listening.
  bool accepts() const {
    trpc_port* p = connect();
    if (p == nullptr) return false;
    trpc_port_close(p);
    return true;
  }

  Temp_Dir dir_;
  std::string capture_;
  std::string da_root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Throughout, rfind(x, 0) == 0 means the reply starts with x.
constexpr const char* kWriteAck = "DSA_IPC:WRITE_FILE>>ACK";

TEST(DsaProgram, CollectsAndWritesTheRequestedRange) {
  Dsa_Process dsa;
  EXPECT_EQ(dsa.exchange(">>DSA_IPC:GET_VERSION", ">>DSA_IPC:GET_VERSION_ACK"),
            "DSA_IPC:GET_VERSION>>?version=1");
  EXPECT_EQ(dsa.exchange(">>DSA_IPC:GET_STATUS", ">>DSA_IPC:GET_STATUS_ACK"),
            "DSA_IPC:GET_STATUS>>idle; samples=0");
  // Taken before collecting starts. With begun = 1000.7, start = 1002, so samples from second 1000
  // and most of 1001 fall outside the range.
  double begun = trpc_time_now();
  ASSERT_TRUE(dsa.collect(3)) << dsa.log();
  double now = trpc_time_now();
  EXPECT_EQ(dsa.exchange(">>DSA_IPC:GET_STATUS", ">>DSA_IPC:GET_STATUS_ACK")
                .rfind("DSA_IPC:GET_STATUS>>collecting; samples=", 0),
            0u);

  // A range that leaves out the first held second.
  double start = std::floor(begun) + 2;
  std::string path = dsa.capture() + "/session.da";
  ASSERT_EQ(dsa.write_file(path, start, now), kWriteAck) << dsa.log();
  perf_data_file file;
  std::string error;
  ASSERT_EQ(perf_data_read(path.c_str(), &file, &error), 0) << error;
  ASSERT_FALSE(file.sections.empty());
  // std::to_string also formats with six decimals, so this matches the value the request actually
  // carried.
  EXPECT_EQ(file.header.requested_start, std::stod(std::to_string(start)));
  // The header's start is the first written section's time, not the requested start.
  EXPECT_EQ(file.header.start_time, file.sections.front().time);

  std::set<std::string> names;
  std::set<uint32_t> ids;
  for (const perf_data_metric& m : file.metrics.metrics) names.insert(m.name);
  uint32_t lo_rx = 0;
  // lo.rx_bytes's id is looked up by name so each section can be checked for it.
  for (const perf_data_metric& m : file.metrics.metrics) {
    if (m.name == "lo.rx_bytes") lo_rx = m.id;
  }
  for (const char* name : {"cpu.use", "memory.total", "memory.available", "lo.rx_bytes",
                           "lo.tx_packets", "lo.rx_drops"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  uint32_t previous = 0;
  for (const perf_data_section& s : file.sections) {
    EXPECT_GE(s.time, start);
    EXPECT_LE(s.time, now);
    // Section times must rise strictly, which also rules out two sections for one time.
    EXPECT_GT(s.time, previous);
    previous = s.time;
    std::set<uint32_t> held;
    double cpu = -1;
    for (const perf_data_value& v : s.values) {
      held.insert(v.id);
      // The first metric in the table is treated as the CPU figure and must lie in 0..100.
      if (v.id == file.metrics.metrics[0].id) cpu = v.value;
    }
    EXPECT_TRUE(held.count(lo_rx)) << s.time;
    // A set no smaller than the list means no id occurs twice in one section.
    EXPECT_EQ(held.size(), s.values.size()) << "a metric twice in one section";
    EXPECT_GE(cpu, 0);
    EXPECT_LE(cpu, 100);
  }

  // The file cuts like any stored data file.
  std::string slice = dsa.da_root() + "/slice.da_slice";
  // Cuts from half a second before the first section to a second past now, writing into the other
  // allowed root.
  EXPECT_EQ(perf_data_cut(path.c_str(), file.sections.front().time - 0.5, now + 1, 1, slice.c_str()), 0);

  // No sample in the range: refused, nothing written.
  std::string later = dsa.capture() + "/later.da";
  // Both ends lie far in the future, so no held sample falls in the range.
  std::string reply = dsa.write_file(later, now + 1000, now + 2000);
  EXPECT_NE(reply.rfind(kWriteAck, 0), 0u) << reply;
  EXPECT_FALSE(txtest::file_exists(later));

  EXPECT_EQ(dsa.exchange(">>DSA_IPC:STOP_COLLECTING", ">>DSA_IPC:STOP_COLLECTING_ACK"),
            "DSA_IPC:STOP_COLLECTING>>ACK");
  EXPECT_EQ(dsa.exchange(">>DSA_IPC:GET_STATUS", ">>DSA_IPC:GET_STATUS_ACK")
                .rfind("DSA_IPC:GET_STATUS>>idle; samples=", 0),
            0u);
}

TEST(DsaProgram, WritesOnlyRegularFilesInsideTheAllowedDirectories) {
  Dsa_Process dsa;
  ASSERT_TRUE(dsa.collect(1)) << dsa.log();
  // outside is a sibling of both roots inside the same temp dir. Everything placed in the capture
  // root below points or links into it.
  const std::string outside = dsa.file("outside");
  mkdir(outside.c_str(), 0755);
  const std::string victim = outside + "/victim";
  txtest::write_file(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), (dsa.capture() + "/link.da").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dsa.capture() + "/elsewhere").c_str()), 0);
  ASSERT_EQ(mkfifo((dsa.capture() + "/fifo.da").c_str(), 0644), 0);
  mkdir((dsa.capture() + "/dir.da").c_str(), 0755);
  const std::string linked = outside + "/linked";  // a victim of its own: links count
  txtest::write_file(linked, "keep me too");
  ASSERT_EQ(link(linked.c_str(), (dsa.capture() + "/hard.da").c_str()), 0);

  // Each path must be refused without writing. The outside files are read back afterwards to show
  // they were not touched.
  const std::string refused[] = {
      outside + "/x.da",                   // outside both roots
      dsa.capture() + "/../outside/y.da",  // climbs out
      dsa.capture() + "/elsewhere/z.da",   // through a directory link
      dsa.capture() + "/link.da",          // final component is a link
      dsa.capture() + "/fifo.da",          // not a regular file
      dsa.capture() + "/dir.da",
      dsa.capture() + "/hard.da",  // another name of an outside file
      dsa.capture() + "/missing/w.da",
      "relative.da",
      "",
  };
  double now = trpc_time_now();
  for (const std::string& path : refused) {
    // The range 0..now+10 covers every held sample, so a refusal can only come from the path.
    std::string reply = dsa.write_file(path, 0, now + 10);
    // A refused path is still answered with a WRITE_FILE reply, just not the ACK.
    EXPECT_EQ(reply.rfind("DSA_IPC:WRITE_FILE>>", 0), 0u) << path;
    EXPECT_NE(reply.rfind(kWriteAck, 0), 0u) << path;
  }
  EXPECT_EQ(txtest::read_file(victim), "keep me");
  EXPECT_EQ(txtest::read_file(linked), "keep me too");
  EXPECT_FALSE(txtest::file_exists(outside + "/x.da"));
  EXPECT_FALSE(txtest::file_exists(outside + "/y.da"));
  EXPECT_FALSE(txtest::file_exists(outside + "/z.da"));

  // Both roots are allowed, also in a subdirectory, and an existing file is replaced.
  mkdir((dsa.da_root() + "/task").c_str(), 0755);
  for (const std::string& path : {dsa.da_root() + "/task/a.da", dsa.capture() + "/b.da"}) {
    // A 100000-byte file already sits there. After the write it must parse as a data file, so the
    // old content is replaced.
    txtest::write_file(path, std::string(100000, 'z'));
    ASSERT_EQ(dsa.write_file(path, 0, now + 10), kWriteAck) << path;
    perf_data_file file;
    EXPECT_EQ(perf_data_read(path.c_str(), &file, nullptr), 0) << path;
  }
}

TEST(DsaProgram, RefusesUnknownAndMalformedRequests) {
  Dsa_Process dsa;
  struct Case {
    std::string request;
    std::string reply_start;
  };
  const Case cases[] = {
      {">>DSA_IPC:FORMAT_DISK", "DSA_IPC:REFUSED>>"},
      {">>DSA_IPC:GET_VERSIONX", "DSA_IPC:REFUSED>>"},
      {">>DSA_IPC:WRITE_FILE?da_name=&file_name=/tmp/a.da", "DSA_IPC:WRITE_FILE>>FAIL"},
      {">>DSA_IPC:WRITE_FILE?da_name=&file_name=/tmp/a.da&start_time=x&stop_time=2",
       "DSA_IPC:WRITE_FILE>>FAIL"},
      {">>DSA_IPC:WRITE_FILE?da_name=&file_name=/tmp/a.da&start_time=5&stop_time=nan",
       "DSA_IPC:WRITE_FILE>>FAIL"},
      {">>DSA_IPC:WRITE_FILE?da_name=&file_name=" + std::string(30000, 'a') +
           "&start_time=1&stop_time=2",
       "DSA_IPC:WRITE_FILE>>FAIL"},
  };
  for (const Case& c : cases) {
    // The label is cut to 80 characters so the 30000-character name does not flood the failure
    // output.
    EXPECT_EQ(dsa.exchange(c.request).rfind(c.reply_start, 0), 0u) << c.request.substr(0, 80);
  }
  // A connection that stops half-way through its request holds the agent only until the
  // receive time-out.
  trpc_port* partial = dsa.connect();
  ASSERT_NE(partial, nullptr);
  // Four bytes of a request that is never completed on this connection.
  const uint8_t half[] = {50, 0, '>', '>'};
  ASSERT_EQ(trpc_send_all(partial, half, sizeof half, 0), 4);
  // A fresh connection must be answered while the stalled one is still open.
  EXPECT_EQ(dsa.exchange(">>DSA_IPC:GET_VERSION", ">>DSA_IPC:GET_VERSION_ACK"),
            "DSA_IPC:GET_VERSION>>?version=1");
  trpc_port_close(partial);
}

TEST(DsaProgram, EndsOnShutdownRequestAndOnSignals) {
  struct Case {
    const char* how;
    int signo;  // 0: the shutdown request
  };
  // Each case gets its own agent, which is made to collect first so it ends from the collecting
  // state.
  for (const Case c : {Case{"request", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    Dsa_Process dsa;
    ASSERT_TRUE(dsa.collect(1)) << c.how;
    if (c.signo == 0) {
      EXPECT_EQ(dsa.exchange(">>DSA_IPC:SHUTDOWN"), "DSA_IPC:SHUTODOWN");
    } else {
      kill(dsa.pid(), c.signo);
    }
    // wait_exit reaps the agent and clears pid_, so the destructor has nothing left to kill.
    EXPECT_EQ(dsa.wait_exit(10), 0) << c.how;
    // No connection succeeds after exit, so the agent has closed its listening port.
    EXPECT_EQ(dsa.connect(), nullptr) << c.how;
  }
}

// Runs the agent's command line with no server involved and checks the exit status together with a
// fragment of the output. The -bind case exits with 1, not 2.
TEST(DsaProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage: tx_dsa"},
      {{"-tcp_port", "70000"}, 2, "-tcp_port needs a port number"},
      {{"-tcp_port", "12x"}, 2, "-tcp_port needs a port number"},
      {{"-history", "0"}, 2, "-history needs a number of seconds"},
      {{"-capture_path"}, 2, "needs a value"},
      {{"-verbose"}, 2, "unknown option \"-verbose\""},
      {{"-bind", "localhost", "-tcp_port", std::to_string(txtest::free_port())},
       1,
       "-bind needs an IPv4 address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {txtest::dsa_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    // A failure is labelled with the case's first argument.
    EXPECT_EQ(txtest::run_program(argv, &output), c.status) << c.args[0];
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

}  // namespace

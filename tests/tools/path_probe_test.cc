// path_probe_test.cc -- the path probe program on its own: argument errors, a refused target,
// the output file against a listener of the test, and the server link (messages, and the
// ways a linked run ends).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

// Declared here so that posix_spawn can hand the test's own environment to the probe.
extern char** environ;

namespace {

// Splits at newlines. A trailing newline adds no empty line, and a last line without one still
// counts: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel.
struct Target {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Target() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into port.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Connections queue in the kernel up to this backlog without accept, so each probe connect
    // completes. The tests make at most five attempts per listener.
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Target() { close(fd); }
  std::string text() const { return "127.0.0.1:" + std::to_string(port); }
};

// The probe started in the background, killed and reaped if still running at the end.
struct Probe_Child {
  pid_t pid = -1;
  int status = -1;
  explicit Probe_Child(std::vector<std::string> args) {
    // The binary path becomes both argv[0] and the file that posix_spawn runs.
    args.insert(args.begin(), txtest::probe_binary());
    std::vector<char*> argv;
    // data() gives writable pointers into strings owned by args, which lives until the constructor
    // returns, after the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: stdout is opened on /dev/null first, and only then copied onto
    // stderr, so both are discarded.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Probe_Child() {
    if (pid > 0) {
      // Killing and then reaping leaves no zombie. This is skipped once wait_exit has reaped the
      // child and set pid to -1.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -2 when the probe is still running after seconds.
  int wait_exit(double seconds) {
    // Polls with WNOHANG every 10 ms. With seconds 0 the deadline is now, so a running probe gives
    // -2 after a single check.
    double deadline = trpc_time_now() + seconds;
    while (pid > 0) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        // Clearing pid keeps the destructor from signalling an already reaped process, and later
        // calls return the stored status.
        pid = -1;
        // A death by signal gives -1, which differs from every exit code and from -2.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (trpc_time_now() > deadline) return -2;
      usleep(10000);
    }
    return status;
  }
};

// The server end of the probe link: a listener, then the accepted connection.
struct Link_Server {
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  trpc_port* link = nullptr;
  ~Link_Server() {
    trpc_port_close(link);
    trpc_port_close(listener);
  }
  // The probe is told this port through -ipc_port.
  uint16_t port() { return trpc_port_local_port(listener); }
  bool accept_link() {
    // Waits at most 10 s for the probe to connect, so a probe that never links fails the test
    // instead of hanging it.
    pollfd p{listener->socket, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    link = trpc_port_accept(listener);
    if (link == nullptr) return false;
    // Blocking with a timeout makes next() wait for the probe's message rather than return at
    // once.
    trpc_port_set_blocking(link, true);
    trpc_port_set_timeout(link, 10);
    return true;
  }
  std::string next() {
    char text[1024];
    // Any failed receive, such as a closed link, yields "<closed>", which tests compare against.
    return trpc_string_receive_ok(link, text, sizeof text) ? text : "<closed>";
  }
};

TEST(PathProbe, ArgumentErrorsExitWithAReason) {
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{}, "-target HOST:PORT is required"},
      {{"-count", "3"}, "-target HOST:PORT is required"},
      {{"-target"}, "-target needs a value"},
      {{"-target", "localhost"}, "-target needs HOST:PORT"},
      {{"-target", "localhost:"}, "-target needs HOST:PORT"},
      {{"-target", "localhost:http"}, "-target port must be a number from 1 to 65535"},
      {{"-target", "localhost:65536"}, "-target port must be a number from 1 to 65535"},
      {{"-target", "::1:80"}, "-target: write an IPv6 address in brackets"},
      {{"-target", "[::1:80"}, "-target has an unclosed '['"},
      {{"-target", std::string(254, 'h') + ":80"}, "-target host name is longer than 253 characters"},
      {{"-target", "localhost:80", "-count", "0"}, "-count must be a number from 1 to 1000000"},
      {{"-target", "localhost:80", "-count", "4x"}, "-count must be a number"},
      {{"-target", "localhost:80", "-count", "99999999999999999999"}, "-count must be a number"},
      {{"-target", "localhost:80", "-interval", "-1"}, "-interval must be a number from 0"},
      {{"-target", "localhost:80", "-timeout", "0"}, "-timeout must be a number from 1"},
      {{"-target", "localhost:80", "-ipc_port", "70000"}, "-ipc_port must be a number from 1 to 65535"},
      {{"-target", "localhost:80", "-raw_dump", ""}, "-raw_dump needs a file name"},
      {{"-target", "localhost:80", "-verbose"}, "unknown argument \"-verbose\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{txtest::probe_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    // Every case must exit with 2 and print the reason after the program name, plus the usage
    // line. The reason tags a failure with its case.
    EXPECT_EQ(txtest::run_program(argv, &output), 2) << c.reason;
    EXPECT_NE(output.find("tx_path_probe: " + c.reason), std::string::npos) << output;
    EXPECT_NE(output.find("Usage: tx_path_probe -target HOST:PORT"), std::string::npos) << output;
  }
  std::string output;
  // -help is not an error: it exits 0 and its usage lists -raw_dump.
  EXPECT_EQ(txtest::run_program({txtest::probe_binary(), "-help"}, &output), 0);
  EXPECT_NE(output.find("-raw_dump FILE"), std::string::npos) << output;
}

TEST(PathProbe, RefusedTargetReportsEveryAttemptLost) {
  txtest::Temp_Dir dir;
  // No one listens on a free port, so each attempt is refused. The probe exits 1 and the summary
  // shows "-" for times because nothing was received.
  std::string target = "127.0.0.1:" + std::to_string(txtest::free_port());
  std::string output;
  int status = txtest::run_program({txtest::probe_binary(), "-target", target, "-count", "2", "-interval", "0",
                                    "-raw_dump", dir.file("out.txt")},
                                   &output);
  EXPECT_EQ(status, 1);
  std::vector<std::string> expected{
      "seq=1 target=" + target + " error=Connection refused",
      "seq=2 target=" + target + " error=Connection refused",
      "summary target=" + target + " sent=2 received=0 lost=2 min_ms=- avg_ms=- max_ms=-",
  };
  EXPECT_EQ(lines_of(txtest::read_file(dir.file("out.txt"))), expected);
  // Without -ipc_port, stdout holds exactly the lines of the output file.
  EXPECT_EQ(lines_of(output), expected);
}

TEST(PathProbe, OutputFileHoldsEachAttemptAndTheSummary) {
  Target target;
  txtest::Temp_Dir dir;
  std::string output;
  // Target completes every handshake, so all three attempts succeed and the exit code is 0.
  ASSERT_EQ(txtest::run_program({txtest::probe_binary(), "-target", target.text(), "-count", "3", "-interval",
                                 "0", "-raw_dump", dir.file("out.txt")},
                                &output),
            0)
      << output;
  std::vector<std::string> lines = lines_of(txtest::read_file(dir.file("out.txt")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines_of(output), lines);  // without a server link the same lines go to stdout
  std::vector<double> rtts;
  for (int i = 0; i < 3; i++) {
    std::smatch m;
    // Each round-trip time is printed with exactly three decimals.
    std::regex attempt("seq=" + std::to_string(i + 1) + " target=" + target.text() + " rtt_ms=([0-9]+\\.[0-9]{3})");
    ASSERT_TRUE(std::regex_match(lines[i], m, attempt)) << lines[i];
    rtts.push_back(std::stod(m[1]));
  }
  std::smatch m;
  std::regex summary("summary target=" + target.text() +
                     " sent=3 received=3 lost=0 min_ms=([0-9.]+) avg_ms=([0-9.]+) max_ms=([0-9.]+)");
  ASSERT_TRUE(std::regex_match(lines[3], m, summary)) << lines[3];
  double sum = rtts[0] + rtts[1] + rtts[2];
  // The tolerance covers rounding to three decimals. For 1.000, 1.001 and 1.001 the mean is
  // 1.000667, printed as 1.001, which is 0.00033 away.
  EXPECT_NEAR(std::stod(m[1]), *std::min_element(rtts.begin(), rtts.end()), 0.0011);
  EXPECT_NEAR(std::stod(m[2]), sum / 3, 0.0011);
  EXPECT_NEAR(std::stod(m[3]), *std::max_element(rtts.begin(), rtts.end()), 0.0011);
}

TEST(PathProbe, LinkedRunSendsTheFileLinesAndWaitsForTheServer) {
  Target target;
  txtest::Temp_Dir dir;
  Link_Server server;
  // With -ipc_port, each file line also goes over the link: attempts prefixed "PROBE_RESULT>>" and
  // the summary "PROBE_SUMMARY>>".
  Probe_Child probe({"-target", target.text(), "-count", "2", "-interval", "0", "-raw_dump", dir.file("out.txt"),
                     "-ipc_port", std::to_string(server.port())});
  ASSERT_TRUE(server.accept_link());
  std::vector<std::string> messages;
  for (int i = 0; i < 3; i++) messages.push_back(server.next());
  // The file is read only after the summary message arrived, by which point all three lines must
  // be in it.
  std::vector<std::string> lines = lines_of(txtest::read_file(dir.file("out.txt")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(messages[0], "PROBE_RESULT>>" + lines[0]);
  EXPECT_EQ(messages[1], "PROBE_RESULT>>" + lines[1]);
  EXPECT_EQ(messages[2], "PROBE_SUMMARY>>" + lines[2]);
  EXPECT_NE(lines[2].find("sent=2 received=2 lost=0"), std::string::npos) << lines[2];
  // Its count done, the probe keeps its output until the server says it is complete.
  usleep(300000);
  // 300 ms after its last attempt the probe is still running.
  EXPECT_EQ(probe.wait_exit(0), -2);
  // An unrelated message must not end the run; only ">>PROBE_COMPLETE" lets the probe exit, with
  // 0.
  ASSERT_TRUE(trpc_string_send(server.link, ">>SOMETHING_ELSE"));
  ASSERT_TRUE(trpc_string_send(server.link, ">>PROBE_COMPLETE"));
  EXPECT_EQ(probe.wait_exit(10), 0);
}

TEST(PathProbe, LinkedRunEndsMidIntervalOnEachStop) {
  enum class stop { complete, link_closed, sigterm };
  // Each stop gets a fresh listener, link and probe: a complete message, the server closing the
  // link, or SIGTERM.
  for (stop how : {stop::complete, stop::link_closed, stop::sigterm}) {
    Target target;
    txtest::Temp_Dir dir;
    Link_Server server;
    // An hour between attempts: only the stop can end the run in time.
    Probe_Child probe({"-target", target.text(), "-count", "5", "-interval", "3600000", "-raw_dump",
                       dir.file("out.txt"), "-ipc_port", std::to_string(server.port())});
    ASSERT_TRUE(server.accept_link());
    // rfind at position 0 is a prefix test: the first attempt was reported before the stop.
    ASSERT_EQ(server.next().rfind("PROBE_RESULT>>seq=1 ", 0), 0u);
    if (how == stop::complete) {
      ASSERT_TRUE(trpc_string_send(server.link, ">>PROBE_COMPLETE"));
    } else if (how == stop::link_closed) {
      trpc_port_close(server.link);
      // Nulled so the destructor does not close the link a second time.
      server.link = nullptr;
    } else {
      kill(probe.pid, SIGTERM);
    }
    // The cast names the failing stop: 0 complete, 1 link closed, 2 SIGTERM.
    EXPECT_EQ(probe.wait_exit(10), 0) << static_cast<int>(how);
    std::vector<std::string> lines = lines_of(txtest::read_file(dir.file("out.txt")));
    // Only the first attempt and a summary are written, so the stop ended the hour-long wait and
    // skipped the other four attempts.
    ASSERT_EQ(lines.size(), 2u) << static_cast<int>(how);
    EXPECT_EQ(lines[1].rfind("summary target=" + target.text() + " sent=1 received=1 lost=0 ", 0), 0u) << lines[1];
  }
}

TEST(PathProbe, ArgumentErrorGoesToTheServerLink) {
  Link_Server server;
  // "zero" is rejected with the range message and the quoted value on the link, then the probe
  // exits 2 as for other argument errors.
  Probe_Child probe({"-target", "localhost:80", "-count", "zero", "-ipc_port", std::to_string(server.port())});
  ASSERT_TRUE(server.accept_link());
  EXPECT_EQ(server.next(), "PROBE_ERROR>>-count must be a number from 1 to 1000000, got \"zero\"");
  EXPECT_EQ(probe.wait_exit(10), 2);
}

TEST(PathProbe, UnwritableOutputFileIsReportedOnTheLink) {
  Target target;
  Link_Server server;
  // The directory does not exist, so opening the output file fails before any attempt.
  Probe_Child probe({"-target", target.text(), "-raw_dump", "/nonexistent-dir/out.txt", "-ipc_port",
                     std::to_string(server.port())});
  ASSERT_TRUE(server.accept_link());
  EXPECT_EQ(server.next(),
            "PROBE_ERROR>>cannot open output file /nonexistent-dir/out.txt: No such file or directory");
  // After sending the error the probe closes its end, which next() shows as "<closed>", and then
  // exits 1.
  EXPECT_EQ(server.next(), "<closed>");
  EXPECT_EQ(probe.wait_exit(10), 1);
}

}  // namespace

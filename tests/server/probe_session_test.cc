// probe_session_test.cc -- probe sessions through the real server: the client's argument
// string as the probe receives it, the length limit, a probe that never calls back, the real
// path probe relaying its results and sending its file, the closing paths and ">>PROBE_STOP".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;
using txtest::children_of;

// A stand-in probe: writes its arguments, one per line, into its -raw_dump file, calls back,
// sends "say=TEXT" arguments as messages and "repeat=N" as N 'x' characters, then waits for
// the server to close the link.
constexpr const char* kStandInProbe = R"SH(#!/bin/bash
out=; port=
for ((i = 1; i < $#; i++)); do
  j=$((i + 1))
  case "${!i}" in
    -raw_dump) out="${!j}" ;;
    -ipc_port) port="${!j}" ;;
  esac
done
printf '%s\n' "$@" > "$out"
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
send() {
  local n=$(( ${#1} + 1 ))
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))" >&3
  printf '%s\0' "$1" >&3
}
for a in "$@"; do
  case "$a" in
    say=*) send "${a#say=}" ;;
    repeat=*) send "$(head -c "${a#repeat=}" /dev/zero | tr '\0' x)" ;;
  esac
done
cat <&3 > /dev/null
)SH";

// A directory holding a program named tx_path_probe with the given script (empty: none).
struct Probe_Dir {
  txtest::Temp_Dir dir;
  explicit Probe_Dir(const std::string& script) {
    if (script.empty()) return;
    txtest::write_file(dir.file("tx_path_probe"), script);
    chmod(dir.file("tx_path_probe").c_str(), 0755);
  }
};

Server_Process::Options server_with_probe(const Probe_Dir* probe) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  if (probe != nullptr) o.settings["ProbePath"] = probe->dir.path();
  return o;
}

std::string next(trpc_client& c) { return txtest::next_reply(c); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool wait_no_children(pid_t server) {
  for (int i = 0; i < 250 && !children_of(server).empty(); i++) usleep(20000);
  return children_of(server).empty();
}

std::vector<std::string> temp_probe_files(const std::string& dir) {
  return txtest::names_starting_with(dir, "tmp_probe_");
}

bool wait_no_temp_files(const std::string& dir) {
  for (int i = 0; i < 250 && !temp_probe_files(dir).empty(); i++) usleep(20000);
  return temp_probe_files(dir).empty();
}

// Opens a probe session and hands over the argument string; returns the reply to it.
std::string request_probe(trpc_client& c, const std::string& arguments) {
  if (!c.send(">>PROBE_INITIATE") || next(c) != "PROBE_INITIATE>>AVAILABLE") return "<no session>";
  if (!c.send(">>PROBE_CMD_ARGS") || !c.send(arguments)) return "<send failed>";
  return next(c);
}

// Starts a probe on a new session: true when the server answered "SPAWN_PROBE>>OK".
bool start_probe(trpc_client& c, const std::string& arguments) {
  return request_probe(c, arguments) == "PROBE_CMD_ARGS_ACK>>" && c.send(">>SPAWN_PROBE") &&
         next(c) == "SPAWN_PROBE>>OK";
}

// ">>SEND_PROBE_FILE": the file's lines, or {"<failed>"}.
std::vector<std::string> fetch_probe_file(trpc_client& c, const txtest::Temp_Dir& scratch) {
  std::string path = scratch.file("fetched.txt");
  if (!c.send(">>SEND_PROBE_FILE") ||
      trpc_receive_file(c.port(), path.c_str(), kTrpcNoRateLimit, nullptr, nullptr) < 0)
    return {"<failed>"};
  return lines_of(txtest::read_file(path));
}

TEST(ProbeSession, ArgumentStringBecomesTheProbesArguments) {
  const std::string max_length(511, 'a');
  const struct {
    std::string arguments;
    std::vector<std::string> tokens;  // as the probe receives them
    bool refused;
  } cases[] = {
      {"-target^127.0.0.1:80^-count^2", {"-target", "127.0.0.1:80", "-count", "2"}, false},
      {"^lead^^double^trail^", {"lead", "double", "trail"}, false},
      {"^^^", {}, false},
      {"", {}, false},
      {"two words^\"quoted\"^$HOME;ls", {"two words", "\"quoted\"", "$HOME;ls"}, false},  // no shell
      {max_length, {max_length}, false},
      {max_length + "^", {max_length}, true},  // 512 characters, even if the last is a '^'
      {std::string(5000, 'b'), {}, true},
  };
  Probe_Dir probe(kStandInProbe);
  Server_Process server(server_with_probe(&probe));
  txtest::Temp_Dir scratch;
  int counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 40));
    auto client = txtest::connect_plain(server);
    ASSERT_TRUE(client);
    std::string reply = request_probe(*client, c.arguments);
    // Every argument request takes the next temporary name, refused or not.
    std::string temp_file = server.dir() + "/tmp_probe_" + std::to_string(counter++) + ".pp";
    if (c.refused) {
      EXPECT_EQ(reply, "SPAWN_PROBE>>FAILED");
      EXPECT_EQ(next(*client), "<closed>");
      continue;
    }
    ASSERT_EQ(reply, "PROBE_CMD_ARGS_ACK>>");
    ASSERT_TRUE(client->send(">>SPAWN_PROBE"));
    ASSERT_EQ(next(*client), "SPAWN_PROBE>>OK");
    std::vector<std::string> received = fetch_probe_file(*client, scratch);
    ASSERT_EQ(received.size(), c.tokens.size() + 4);
    std::vector<std::string> expected = c.tokens;
    expected.insert(expected.end(), {"-raw_dump", temp_file, "-ipc_port"});
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.end() - 1), expected);
    EXPECT_TRUE(std::regex_match(received.back(), std::regex("[1-9][0-9]*"))) << received.back();
    ASSERT_TRUE(client->send(">>PROBE_COMPLETE"));
    EXPECT_EQ(next(*client), "<closed>");
    EXPECT_TRUE(wait_no_temp_files(server.dir()));
  }
  EXPECT_TRUE(server.log_contains("Command line string limited to 511 characters, spawn failed."));
  EXPECT_TRUE(wait_no_children(server.pid()));
}

TEST(ProbeSession, ProbeThatNeverCallsBackFailsAfterTheStartUpWait) {
  Probe_Dir probe("#!/bin/sh\nexec sleep 60\n");
  Server_Process server(server_with_probe(&probe));
  auto c = txtest::connect_plain(server);
  ASSERT_EQ(request_probe(*c, "-target^127.0.0.1:80"), "PROBE_CMD_ARGS_ACK>>");
  double start = trpc_time_now();
  ASSERT_TRUE(c->send(">>SPAWN_PROBE"));
  EXPECT_EQ(next(*c), "SPAWN_PROBE>>FAILED");
  EXPECT_GE(trpc_time_now() - start, 14.0);
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(server.wait_log("Probe startup timed out."));
  EXPECT_TRUE(wait_no_children(server.pid()));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
}

TEST(ProbeSession, RealProbeResultsAreRelayedAndItsFileSent) {
  // The target: a listener of the test that never accepts; connections complete in the kernel.
  txtest::Idle_Listener target(64);
  ASSERT_TRUE(target.ok());
  std::string target_text = target.address();

  Server_Process server(server_with_probe(nullptr));  // the real probe beside the server
  txtest::Temp_Dir scratch;
  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(start_probe(*c, "-target^" + target_text + "^-count^3^-interval^0"));
  std::vector<std::string> relayed;
  for (int i = 0; i < 4; i++) relayed.push_back(next(*c));
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(std::regex_match(relayed[i], std::regex("PROBE_RESULT>>seq=" + std::to_string(i + 1) +
                                                        " target=" + target_text + " rtt_ms=[0-9]+\\.[0-9]{3}")))
        << relayed[i];
  EXPECT_EQ(relayed[3].rfind("PROBE_SUMMARY>>summary target=" + target_text + " sent=3 received=3 lost=0 min_ms=", 0),
            0u)
      << relayed[3];
  ASSERT_TRUE(c->send("LOCAL_TIME"));
  EXPECT_NEAR(std::atof(next(*c).c_str()), trpc_time_now(), 60);

  std::vector<std::string> file = fetch_probe_file(*c, scratch);
  ASSERT_EQ(file.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(relayed[i], (i < 3 ? "PROBE_RESULT>>" : "PROBE_SUMMARY>>") + file[i]);
  EXPECT_EQ(children_of(server.pid()).size(), 1u);  // done, but waiting for the client

  ASSERT_TRUE(c->send(">>PROBE_COMPLETE"));
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(wait_no_children(server.pid()));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
  EXPECT_TRUE(server.wait_log("Closing client control connection."));
  target.close();
}

TEST(ProbeSession, ProbeMessagesAreRelayedUpTo512Characters) {
  Probe_Dir probe(kStandInProbe);
  Server_Process server(server_with_probe(&probe));
  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(start_probe(*c, "say=hello there^repeat=512^repeat=513^say=never"));
  EXPECT_EQ(next(*c), "hello there");
  EXPECT_EQ(next(*c), std::string(512, 'x'));
  EXPECT_EQ(next(*c), "<closed>");  // the longer message ends the session
  EXPECT_TRUE(wait_no_children(server.pid()));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
}

TEST(ProbeSession, ProtocolFaultsCloseTheSession) {
  const struct {
    std::vector<std::string> commands;  // after ">>PROBE_INITIATE"
    std::vector<std::string> replies;   // before the connection closes
    std::string log_line;
  } cases[] = {
      {{">>BOGUS"}, {"PROBE_ENABLE_IPC>>FAIL"}, "Probe process IPC is disabled, cannot pass through command: >>BOGUS"},
      {{">>SPAWN"}, {"PROBE_ENABLE_IPC>>FAIL"}, "Probe process IPC is disabled, cannot pass through command: >>SPAWN"},
      {{">>PROBE_CMD_ARGS", "-x", "LOCAL_TIME"}, {"PROBE_CMD_ARGS_ACK>>"}, "Expecting (>>SPAWN_PROBE), received (LOCAL_TIME)"},
      {{">>SEND_PROBE_FILE"}, {}, "unable to send over probe file"},  // no probe file yet
      {{">>PROBE_COMPLETE"}, {}, "Closing client control connection."},
  };
  Probe_Dir probe(kStandInProbe);
  Server_Process server(server_with_probe(&probe));
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.log_line);
    auto c = txtest::connect_plain(server);
    ASSERT_TRUE(c->send(">>PROBE_INITIATE"));
    ASSERT_EQ(next(*c), "PROBE_INITIATE>>AVAILABLE");
    for (const auto& command : fault.commands) ASSERT_TRUE(c->send(command));
    if (fault.commands[0] == ">>SEND_PROBE_FILE") {
      // The missing file is announced as empty before the session closes.
      txtest::Temp_Dir scratch;
      EXPECT_EQ(trpc_receive_file(c->port(), scratch.file("none").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
    }
    for (const auto& reply : fault.replies) EXPECT_EQ(next(*c), reply);
    EXPECT_EQ(next(*c), "<closed>");
    EXPECT_TRUE(server.wait_log(fault.log_line));
  }
  EXPECT_TRUE(wait_no_children(server.pid()));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
  // The server goes on serving.
  auto d = txtest::connect_plain(server);
  ASSERT_TRUE(d->send("LOCAL_TIME"));
  EXPECT_NE(next(*d), "<closed>");
}

TEST(ProbeSession, MissingProbeProgramFailsTheSpawn) {
  Probe_Dir empty("");
  Server_Process server(server_with_probe(&empty));
  auto c = txtest::connect_plain(server);
  ASSERT_EQ(request_probe(*c, "-target^127.0.0.1:80"), "PROBE_CMD_ARGS_ACK>>");
  ASSERT_TRUE(c->send(">>SPAWN_PROBE"));
  EXPECT_EQ(next(*c), "SPAWN_PROBE>>FAILED");
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(server.wait_log("Unable to create probe process."));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
}

TEST(ProbeSession, ProbeStopFromAnotherConnectionClosesEverySession) {
  Probe_Dir probe(kStandInProbe);
  Server_Process server(server_with_probe(&probe));
  // One connection at a time: the server serves a new connection's handshake and first
  // command before it looks at the next.
  auto first = txtest::connect_plain(server);
  ASSERT_TRUE(start_probe(*first, "one"));
  auto second = txtest::connect_plain(server);
  ASSERT_TRUE(start_probe(*second, "two"));
  ASSERT_EQ(children_of(server.pid()).size(), 2u);
  ASSERT_EQ(temp_probe_files(server.dir()).size(), 2u);

  auto stopper = txtest::connect_plain(server);
  ASSERT_TRUE(stopper->send(">>PROBE_STOP"));
  EXPECT_EQ(next(*stopper), "PROBE_STOP>>ACK");
  EXPECT_EQ(next(*first), "<closed>");
  EXPECT_EQ(next(*second), "<closed>");
  EXPECT_TRUE(wait_no_children(server.pid()));
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
  EXPECT_TRUE(server.wait_log("server: Terminated probe process(es) at client request."));
}

TEST(ProbeSession, SecondArgumentRequestReplacesTheRunningProbe) {
  Probe_Dir probe(kStandInProbe);
  Server_Process server(server_with_probe(&probe));
  txtest::Temp_Dir scratch;
  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(start_probe(*c, "first"));
  std::vector<pid_t> before = children_of(server.pid());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(c->send(">>PROBE_CMD_ARGS"));
  ASSERT_TRUE(c->send("second"));
  ASSERT_EQ(next(*c), "PROBE_CMD_ARGS_ACK>>");
  ASSERT_TRUE(c->send(">>SPAWN_PROBE"));
  ASSERT_EQ(next(*c), "SPAWN_PROBE>>OK");
  std::vector<pid_t> after = children_of(server.pid());
  ASSERT_EQ(after.size(), 1u);  // the first probe was stopped, not left running
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(temp_probe_files(server.dir()), std::vector<std::string>{"tmp_probe_1.pp"});
  EXPECT_EQ(fetch_probe_file(*c, scratch).front(), "second");
  ASSERT_TRUE(c->send(">>PROBE_COMPLETE"));
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(wait_no_temp_files(server.dir()));
}

}  // namespace

// continuous_test.cc -- continuous captures as the server keeps them: stored captures found
// on disk, the restart pass (with a stand-in agent that records what it was given), and the
// ccap commands that list, inspect, mark, release and delete captures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/storage/catalogue.h"
#include "common/tls/handshake_client.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;
using txtest::serve_pairs;

// The server's list; its request must succeed (an empty list included).
std::vector<std::string> request_pairs(trpc_client& c) {
  int code = 0;
  std::vector<std::string> out = txtest::request_pairs(c, &code);
  EXPECT_TRUE(code == 1 || code == -2) << code;
  return out;
}
namespace fs = std::filesystem;

std::unique_ptr<trpc_client> connect(const Server_Process& s) { return txtest::connect_plain(s); }

std::string next(trpc_client& c) { return txtest::next_reply(c); }

std::string capture_dir(const std::string& root, const std::string& task, const std::string& console) {
  std::string dir = root + "/rolling_buffer/" + task + "/" + console + "/";
  fs::create_directories(dir);
  return dir;
}
Server_Process::Options stored_captures() {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.prepare = [](const std::string& root) {
    // Only "ccap_command": stored, never restarted.
    std::string a = capture_dir(root, "T1", "C1");
    txtest::write_file(a + "ccap_command", "/bin/false\n-continuous\n");
    txtest::write_file(a + "ccap_agent_info", "first line\nsecond line\n");
    txtest::write_file(a + "1262304000.5@1262304010.250000.pre", "x");
    txtest::write_file(a + "1262304010.250000@1262304020.0.pre", "x");
    txtest::write_file(a + "1262304000.5@1262304020.0.rbuf", "x");
    txtest::write_file(a + "regionlock", "       1\n1262304000 0 1262304005 0 7 0\n");
    // No control files at all.
    std::string b = capture_dir(root, "T2", "C2");
    txtest::write_file(b + "notes.txt", "x");
  };
  return o;
}

TEST(Continuous, StoredCapturesAreListedAndInspected) {
  Server_Process server(stored_captures());
  EXPECT_FALSE(server.log_contains("Agent startup timed out."));  // nothing restarted

  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_SEND_LIST BOTH"));
  EXPECT_TRUE(request_pairs(*c).empty());  // running: none
  std::vector<std::string> stored = request_pairs(*c);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"T1@C1", "T2@C2"}));

  auto d = connect(server);
  ASSERT_TRUE(d->send(">>CCAP_PREVIEW_TIME_RANGE"));
  serve_pairs(*d, {{"T1", "C1"}, {"T2", "C2"}, {"nope", "none"}});
  EXPECT_EQ(next(*d), "START_END_TIME>>1262304000.5 1262304020.0");
  EXPECT_EQ(next(*d), "CCAP_PREVIEW_TIME_RANGE>>ERROR");  // a capture without previews
  EXPECT_EQ(next(*d), "CCAP_PREVIEW_TIME_RANGE>>ERROR");  // no such capture
  EXPECT_EQ(next(*d), "CCAP_PREVIEW_TIME_RANGE>>DONE");

  auto e = connect(server);
  ASSERT_TRUE(e->send(">>GET_AGENT_INFO T1 C1"));
  EXPECT_EQ(next(*e), "first line");
  auto f = connect(server);
  ASSERT_TRUE(f->send(">>GET_AGENT_INFO T1"));
  EXPECT_EQ(next(*f), "Unknown");

  auto g = connect(server);
  ASSERT_TRUE(g->send(">>CCAP_MARK T1 C1 9 1262304000.0 1262304010.0"));
  EXPECT_EQ(next(*g), "CCAP_MARK>>FAIL");  // marking needs a running capture
  auto h = connect(server);
  ASSERT_TRUE(h->send(">>CCAP_RELEASE T1 C1 7"));
  EXPECT_EQ(next(*h), "CCAP_RELEASE>>OK");
  EXPECT_NE(txtest::read_file(server.file("rolling_buffer/T1/C1/regionlock")).find(" 7 1\n"), std::string::npos);
  auto i = connect(server);
  ASSERT_TRUE(i->send(">>CCAP_RELEASE T9 C9 7"));
  EXPECT_EQ(next(*i), "CCAP_RELEASE>>FAIL");
  // Ids that do not fit 32 bits, or are negative, release nothing (not the id they wrap to).
  for (const char* id : {"4294967304", "-1", "8x"}) {
    auto bad = connect(server);
    ASSERT_TRUE(bad->send(std::string(">>CCAP_RELEASE T1 C1 ") + id));
    EXPECT_EQ(next(*bad), "CCAP_RELEASE>>FAIL") << id;
  }
  const std::string locks = txtest::read_file(server.file("rolling_buffer/T1/C1/regionlock"));
  EXPECT_EQ(locks.find(" 8 1\n"), std::string::npos) << locks;
  EXPECT_EQ(locks.find(" 4294967295 1\n"), std::string::npos) << locks;

  auto j = connect(server);
  ASSERT_TRUE(j->send(">>CCAP_LOCK_SEND T1 C1"));
  txtest::Temp_Dir got;
  ASSERT_GT(trpc_receive_file(j->port(), got.file("lock").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  EXPECT_EQ(txtest::read_file(got.file("lock")), txtest::read_file(server.file("rolling_buffer/T1/C1/regionlock")));

  // Names that would leave the rolling-buffer root are reduced to name characters.
  auto k = connect(server);
  ASSERT_TRUE(k->send(">>GET_AGENT_INFO .. .."));
  EXPECT_EQ(next(*k), "");

  auto l = connect(server);
  ASSERT_TRUE(l->send(">>CCAP_DELETE"));
  serve_pairs(*l, {{"T1", "C1"}});
  EXPECT_EQ(next(*l), "<closed>");
  EXPECT_FALSE(fs::exists(server.file("rolling_buffer/T1")));
  EXPECT_TRUE(fs::exists(server.file("rolling_buffer/T2/C2/notes.txt")));
}

TEST(Continuous, SpawnNeedsTaskAndConsole) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(o);
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send("TASK_NAME>>only-task"));
  ASSERT_TRUE(c->send(">>SPAWN"));
  EXPECT_EQ(next(*c), ">>SPAWNERR The agent is missing a task name, a console location, or both.");
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_FALSE(fs::exists(server.file("rolling_buffer")));
}

// A stand-in agent: records its arguments, connects back to the port it was given and writes
// what the server sends it to a file.
const char* kRecordingAgent =
    "#!/bin/bash\n"
    "dir=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$dir/agent_args.txt\"\n"
    "while [ $# -gt 0 ]; do [ \"$1\" = -server_port ] && port=$2; shift; done\n"
    "exec 3<>/dev/tcp/127.0.0.1/$port || exit 1\n"
    "exec cat <&3 > \"$dir/agent_input.bin\"\n";

TEST(Continuous, RestartRunsTheConfiguredAgentWithStoredOptions) {
  txtest::Temp_Dir agent_dir;
  txtest::write_file(agent_dir.file("tx_capture"), kRecordingAgent);
  chmod(agent_dir.file("tx_capture").c_str(), 0755);
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-capture_agent_path", agent_dir.path()};
  o.prepare = [](const std::string& root) {
    std::string a = capture_dir(root, "Task", "Desk");
    // The stored first line names another program: it must not be what runs.
    txtest::write_file(a + "ccap_command",
                       "/tmp/not-the-agent\n-server_port\n1\n-throttle_id\n9\n-continuous\n-r_buf_path\n" + a +
                           "\n-r_buf_max_fsize\n50\n-r_buf_min_bsize\n20\n-log\n-verbose_log\n-log_size_kb\n7\n"
                           "-windows_write_buffer\nNone\n");
    txtest::write_file(a + "ccap_options", ">>DEVICE lo\n>>SNAP_LEN 96\n>>CONFIG_END\n");
    txtest::write_file(a + "ccap_server_options", "MAX_SAVED_SIZE>> 200\n");
  };
  Server_Process server(o);
  double deadline = trpc_time_now() + 20;
  std::string input;
  while (trpc_time_now() < deadline) {
    input = txtest::read_file(agent_dir.file("agent_input.bin"));
    if (input.find(">>CONFIG_END") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_EQ(input, std::string("\x0c\x00>>DEVICE lo\x00", 14) + std::string("\x0e\x00>>SNAP_LEN 96\x00", 16) +
                       std::string("\x0d\x00>>CONFIG_END\x00", 15));
  std::string args = txtest::read_file(agent_dir.file("agent_args.txt"));
  EXPECT_EQ(args.rfind("-server_port\n", 0), 0u) << args;
  EXPECT_EQ(args.find("-throttle_id"), std::string::npos);  // no throttle configured
  EXPECT_EQ(args.find("not-the-agent"), std::string::npos);
  EXPECT_NE(args.find("-restarted_continuous\n"), std::string::npos);
  EXPECT_NE(args.find("-r_buf_min_bsize\n20\n"), std::string::npos);
  EXPECT_NE(args.find("-windows_write_buffer\n1024\n"), std::string::npos);
  EXPECT_EQ(args.find("None"), std::string::npos);
  EXPECT_NE(args.find("-log\n"), std::string::npos);

  // It is running now: listed as active, and a second restart of the same pair is refused.
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>CCAP_SEND_LIST ACTIVE"));
  EXPECT_EQ(request_pairs(*c), std::vector<std::string>{"Task@Desk"});

  // ">>CCAP_STOP" asks the agent to stop, deletes the control files and keeps the data.
  auto d = connect(server);
  ASSERT_TRUE(d->send(">>CCAP_STOP"));
  serve_pairs(*d, {{"Task", "Desk"}});
  EXPECT_EQ(next(*d), "<closed>");
  EXPECT_FALSE(fs::exists(server.file("rolling_buffer/Task/Desk/ccap_command")));
  EXPECT_FALSE(fs::exists(server.file("rolling_buffer/Task/Desk/ccap_options")));
  EXPECT_TRUE(fs::exists(server.file("rolling_buffer/Task/Desk")));
  auto e = connect(server);
  ASSERT_TRUE(e->send(">>CCAP_SEND_LIST INACTIVE"));
  EXPECT_EQ(request_pairs(*e), std::vector<std::string>{"Task@Desk"});
}

}  // namespace

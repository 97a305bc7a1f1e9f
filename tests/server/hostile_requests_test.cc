// hostile_requests_test.cc -- requests a client could use to exhaust or switch off the server,
// sent to a live server: settings that do not fit their field or would stop every capture,
// region marks that end before they start, and task/console pair lists past their caps
// (announced, streamed, or too many pairs). Each is refused, nothing is kept on disk, and
// the server goes on answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/storage/catalogue.h"
#include "common/tls/handshake_client.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;
namespace fs = std::filesystem;

std::unique_ptr<trpc_client> connect(const Server_Process& s) { return txtest::connect_plain(s); }
std::string next(trpc_client& c) { return txtest::next_reply(c); }

// A server with one stored continuous capture, T1/C1.
Server_Process::Options with_stored_capture(std::map<std::string, std::string> settings = {}) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.settings = std::move(settings);
  o.prepare = [](const std::string& root) {
    const std::string dir = root + "/rolling_buffer/T1/C1/";
    fs::create_directories(dir);
    txtest::write_file(dir + "ccap_command", "/bin/false\n-continuous\n");
    txtest::write_file(dir + "1262304000.5@1262304020.0.rbuf", "x");
  };
  return o;
}

// The server still serves a fresh connection.
void expect_serving(const Server_Process& server) {
  auto c = connect(server);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("CONFIG_GET>>"));
  EXPECT_NE(next(*c).find("CONFIG_GET>>OK"), std::string::npos);
}

TEST(Hostile_Requests, RefusedWithTheServerStillAnswering) {
  Server_Process server(with_stored_capture());
  struct Case {
    const char* request;
    const char* reply;
    const char* logged;
  };
  const Case cases[] = {
      // A minimum no volume can meet would switch capturing off for good.
      {"CONFIG_SET>>1 2147483647", "CONFIG_SET>>FAILED", "larger than the volume"},
      {"CONFIG_SET>>99999999999999 10", "CONFIG_SET>>FAILED", "does not fit an int"},
      {"CONFIG_SET>>10 99999999999999", "CONFIG_SET>>FAILED", "does not fit an int"},
      {"CONFIG_SET>>-1 10", "CONFIG_SET>>FAILED", "the file limit is negative"},
      {"CONFIG_SET>>50 100abc", "CONFIG_SET>>FAILED", "two whole numbers expected"},
      {"CONFIG_SET>>50", "CONFIG_SET>>FAILED", "two whole numbers expected"},
      // Regions that end before they start, and fields that do not read.
      {">>CCAP_MARK T1 C1 9 1262304020.0 1262304010.0", "CCAP_MARK>>FAIL", "after its end"},
      {">>CCAP_MARK T1 C1 9 4262304020.0 1262304010.0", "CCAP_MARK>>FAIL", "after its end"},
      {">>CCAP_MARK T1 C1 9 -5.0 1262304010.0", "CCAP_MARK>>FAIL", "Unable to parse problem id"},
      {">>CCAP_MARK T1 C1 4294967296 1.0 2.0", "CCAP_MARK>>FAIL", "Unable to parse problem id"},
      {">>CCAP_MARK T1 C1 9 1.1000000 2.0", "CCAP_MARK>>FAIL", "Unable to parse problem id"},
      {">>CCAP_MARK T1 C1 9 1.0 2.0 more", "CCAP_MARK>>FAIL", "Unable to parse problem id"},
      {">>CCAP_MARK T1 C1 9 1.0", "CCAP_MARK>>FAIL", "Unable to parse problem id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = connect(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.request));
    EXPECT_EQ(next(*client), c.reply);
    EXPECT_TRUE(server.wait_log(c.logged, 5)) << c.logged;
    expect_serving(server);
  }
  // Nothing was stored: the limits are the defaults and no configuration file was written.
  auto c = connect(server);
  ASSERT_TRUE(c->send("CONFIG_GET>>"));
  EXPECT_EQ(next(*c), "CONFIG_GET>>OK100 25");
  EXPECT_FALSE(fs::exists(server.file("agent_config")));
}

// Limits stored before these rules (by an earlier server) are held to them at start-up: a
// minimum no volume can meet leaves the defaults in force; a negative minimum becomes 0.
TEST(Hostile_Requests, StoredLimitsThatWouldStopEveryCaptureAreNotTaken) {
  const struct {
    const char* stored;
    const char* answer;
  } cases[] = {
      {"max_num_files_per_task_per_console : 1\nmin_free_disk_space : 2147483647",
       "CONFIG_GET>>OK100 25"},
      {"max_num_files_per_task_per_console : -4\nmin_free_disk_space : 10", "CONFIG_GET>>OK100 25"},
      {"max_num_files_per_task_per_console : 0\nmin_free_disk_space : -8", "CONFIG_GET>>OK0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Server_Process::Options o;
    o.args = {"-verbose_log", "-deny_secure"};
    o.files = {{"agent_config", c.stored}};
    Server_Process server(o);
    auto client = connect(server);
    ASSERT_TRUE(client->send("CONFIG_GET>>"));
    EXPECT_EQ(next(*client), c.answer);
  }
}

// True when an uploaded or answered task/console list ("task_console.lst...") is still in the
// server's directory.
bool list_file_left(const Server_Process& server) {
  for (const auto& e : fs::directory_iterator(server.dir()))
    if (e.path().filename().string().rfind("task_console.lst", 0) == 0) return true;
  return false;
}

// The three ways a pair list can go past its caps, each refused whole: the stored capture named
// first in the list is not deleted, and no upload stays on disk.
TEST(Hostile_Requests, PairListsPastTheirCapsAreRefused) {
  Server_Process server(with_stored_capture({{"PairListMaxKB", "64"}, {"PairListMaxPairs", "1000"}}));
  const std::string capture = server.file("rolling_buffer/T1/C1");
  // Pairs after T1/C1 that name nothing.
  auto pairs_text = [](size_t pairs) {
    std::string text = "T1\tC1";
    for (size_t i = 0; i < pairs; i++) text += "\nnone" + std::to_string(i) + "\tnowhere";
    return text;
  };
  struct Case {
    const char* what;
    std::string list;  // sent whole (its size announced)
    bool streamed;     // or sent as a stream of unknown size
    const char* logged;
  };
  const Case cases[] = {
      {"announced past the byte cap", pairs_text(8000), false, "is larger than 65536 bytes"},
      {"streamed past the byte cap", pairs_text(8000), true, "is larger than 65536 bytes"},
      {"more pairs than allowed", std::string(), false, "holds more than 1000 pairs"},
  };
  txtest::Temp_Dir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1500 pairs of short names: within the byte cap, past the pair cap.
    std::string list = c.list;
    if (list.empty()) {
      list = "T1\tC1";
      for (int i = 0; i < 1500; i++) list += "\nq\tr";
    }
    auto client = connect(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(">>CCAP_DELETE"));
    if (c.streamed) {
      char request[512];
      ASSERT_EQ(trpc_string_receive(client->port(), request, sizeof request), 6);
      ASSERT_TRUE(client->send("TASK_CONSOLE_PAIR_LIST>>OK"));
      trpc_stream_sender* stream = trpc_stream_open(client->port(), "pairs", nullptr);
      ASSERT_NE(stream, nullptr);
      int written = 0;
      for (size_t at = 0; at < list.size() && written >= 0; at += 4096) {
        const std::string piece = list.substr(at, 4096);
        written = trpc_stream_write(stream, piece.data(), static_cast<uint32_t>(piece.size()));
      }
      if (written >= 0) written = trpc_stream_write(stream, nullptr, 0);
      EXPECT_LT(written, 0);  // the server stopped taking the list
      trpc_stream_close(stream);
    } else {
      txtest::write_file(scratch.file("pairs.lst"), list);
      char error[256];
      trpc_task_console_list_serve(client->port(), scratch.file("pairs.lst").c_str(), sizeof error,
                                   error);
    }
    EXPECT_EQ(next(*client), "<closed>");
    EXPECT_TRUE(server.wait_log(c.logged, 5)) << c.logged;
    EXPECT_TRUE(fs::exists(capture));
    EXPECT_FALSE(list_file_left(server));
    expect_serving(server);
  }

  // A list within the caps is carried out, and its upload goes too.
  auto client = connect(server);
  ASSERT_TRUE(client->send(">>CCAP_DELETE"));
  txtest::serve_pairs(*client, {{"T1", "C1"}});
  EXPECT_EQ(next(*client), "<closed>");
  EXPECT_FALSE(fs::exists(capture));
  EXPECT_FALSE(list_file_left(server));
}

// Every command that takes a pair list deletes the upload when it ends, also when the list
// names nothing.
TEST(Hostile_Requests, UploadsAreDeletedWhenTheirCommandEnds) {
  Server_Process server(with_stored_capture());
  const struct {
    const char* command;
    const char* then;  // a further line the command waits for, or none
  } cases[] = {
      {">>CCAP_STOP", nullptr},
      {">>CCAP_DELETE", nullptr},
      {">>CCAP_PREVIEW_TIME_RANGE", nullptr},
      {">>CCAP_SEND_PREVIEW", "not the preview request"},
      {">>CCAP_SEND_TRACE_FILES 1.0 2.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto client = connect(server);
    ASSERT_TRUE(client->send(c.command));
    txtest::serve_pairs(*client, {{"none", "nowhere"}});
    if (c.then != nullptr) {
      ASSERT_TRUE(client->send(c.then));
    }
    std::string reply;
    do {
      reply = next(*client);
    } while (reply != "<closed>");
    EXPECT_FALSE(list_file_left(server));
  }
  expect_serving(server);
}

}  // namespace

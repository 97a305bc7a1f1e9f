// dsa_client_test.cc -- the data-source agent client: its exchange codes, the ">>DSA:" commands
// and session hooks against a stand-in agent on a loopback port, and the whole path through the
// real server and tx_dsa (collection, data file download, stored data files cut to a range).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/perf_data/perf_data.h"
#include "common/services/clock.h"
#include "common/storage/catalogue.h"
#include "common/storage/file_util.h"
#include "common/tls/handshake_client.h"
#include "server/core/child_process.h"
#include "server/core/config.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"
#include "server/features/continuous.h"
#include "server/features/dsa.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using txtest::Server_Process;

// A stand-in data-source agent: serves one request per connection on a loopback port,
// answering with script(request) ("" closes without a reply), and records every string it
// receives (requests and acknowledgements) in order.
class Fake_Agent {
 public:
  using Script = std::function<std::string(const std::string& request)>;

  // Opens the listener before starting the thread, so serve() never sees an unset listener_ or
  // port_. Port 0 leaves the choice of port to the listener, and port_ reads back the one it got.
  // A failed listen throws before any thread exists, so there is nothing to join.
  explicit Fake_Agent(Script script) : script_(std::move(script)) {
    listener_ = trpc_port_open("", 0, nullptr, 0);
    if (listener_ == nullptr) throw std::runtime_error("listen failed");
    port_ = trpc_port_local_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Fake_Agent() {
    stop_ = true;
    // serve() is blocked in accept. This throwaway connection makes the accept return; serve()
    // then sees stop_, closes the connection and leaves its loop. The listener is closed only
    // after the join, so serve() never uses a closed listener.
    trpc_port_close(trpc_port_open("127.0.0.1", port_, nullptr, 0));  // wakes the accept
    thread_.join();
    trpc_port_close(listener_);
  }

  uint16_t port() const { return port_; }

  // Every string received so far, once each accepted connection has been closed.
  std::vector<std::string> received() {
    // A connection counts as accepted before its request is read and as finished only after it is
    // closed. Waiting until the two counts match means acknowledgements sent after a reply are
    // recorded before the list is copied. A connection that never ends costs at most 10 seconds,
    // and then whatever has arrived is returned.
    double deadline = trpc_time_now() + 10;
    while (finished_ != accepted_ && trpc_time_now() < deadline) usleep(5000);
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Goes through received(), so it also waits for open connections to finish before it looks.
  bool saw(const std::string& text) {
    std::vector<std::string> all = received();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

 private:
  // Handles one connection at a time on the agent thread. The script runs on this thread, so tests
  // whose scripts touch shared state rely on the calling test thread being blocked in its command
  // meanwhile.
  void serve() {
    while (!stop_) {
      trpc_port* c = trpc_port_accept(listener_);
      // A failed accept is retried, not treated as the end of the loop.
      if (c == nullptr) continue;
      // The destructor's wake-up connection arrives after stop_ is set; it is closed uncounted, so
      // received() never waits for it.
      if (stop_) {
        trpc_port_close(c);
        break;
      }
      accepted_++;
      // Without a timeout, a client that neither sends nor closes would block this thread and the
      // destructor's join.
      trpc_port_set_timeout(c, 10);
      char text[65536];
      // A request must arrive and fit the 65536-byte buffer before anything is recorded or
      // answered.
      if (trpc_string_receive_ok(c, text, sizeof text)) {
        record(text);
        std::string reply = script_(text);
        // An empty reply closes the connection without answering, which the client reports as no
        // reply. After a reply, every further string is recorded until the peer closes; this is
        // how "…_ACK" strings reach received_.
        if (!reply.empty() && trpc_string_send(c, reply.c_str())) {
          while (trpc_string_receive_ok(c, text, sizeof text)) record(text);
        }
      }
      trpc_port_close(c);
      // Counted only after the close, so received() cannot return while this connection still has
      // strings to record.
      finished_++;
    }
  }
  void record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(text);
  }

  // Called with each request; its reply decides what the client sees.
  Script script_;
  trpc_port* listener_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  // Set by the destructor and read by serve(), which runs on another thread, hence atomic.
  std::atomic<bool> stop_{false};
  // accepted_ and finished_ are read by received() without the mutex; mutex_ guards only
  // received_.
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// A small performance data file with one section per second from first to last.
perf_data_file data_file(uint32_t first, uint32_t last) {
  // Requested and actual ranges are set alike, so the file claims exactly [first, last].
  perf_data_file f;
  f.header.start_time = first;
  f.header.end_time = last;
  f.header.requested_start = first;
  f.header.requested_end = last;
  f.source.name = "test source";
  f.metrics.title = "metrics";
  f.metrics.metrics.push_back({7, true, "load", "%", 1});
  // One section per second, inclusive at both ends. With first=10 and last=12 there are 3
  // sections, and metric 7 holds 0, 1 and 2. The id 7 matches the metric declared above.
  for (uint32_t t = first; t <= last; t++) f.sections.push_back({t, {{7, static_cast<double>(t - first)}}});
  return f;
}

// The text between key and the next '&' of a write request.
std::string request_field(const std::string& request, const std::string& key) {
  // Returns the text after the first occurrence of key, up to the next '&' or the end. With
  // "?a=1&file_name=/x.da&start_time=2" and key "file_name=" the result is "/x.da". When no '&'
  // follows, find returns npos and substr takes the rest; a missing key gives "".
  size_t at = request.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return request.substr(at, request.find('&', at) - at);
}

// Defaults describe an agent the client accepts: SpawnChecksTheAgentVersion shows version 1
// accepted and version 2 refused.
struct Agent_Behaviour {
  int version = 1;
  bool accept_files = true;
  bool write_files = false;  // write a data file at the requested path before acknowledging
};

// Captures b by value, so the script stays valid after the Agent_Behaviour argument is gone. Each
// known request gets its fixed reply; anything else gets "DSA_IPC:UNKNOWN", a reply no exchange
// accepts.
Fake_Agent::Script agent_script(Agent_Behaviour b) {
  return [b](const std::string& r) -> std::string {
    if (r == ">>DSA_IPC:GET_VERSION") return "DSA_IPC:GET_VERSION>>?version=" + std::to_string(b.version);
    if (r == ">>DSA_IPC:GET_STATUS") return "DSA_IPC:GET_STATUS>>collecting";
    if (r == ">>DSA_IPC:START_COLLECTING") return "DSA_IPC:START_COLLECTING>>ACK";
    if (r == ">>DSA_IPC:STOP_COLLECTING") return "DSA_IPC:STOP_COLLECTING>>ACK";
    // This exact reply is what the exchange accepts for shutdown; the table in
    // CodesFollowWhatThePeerDoes gives -12 for "DSA_IPC:SHUTDOWN".
    if (r == ">>DSA_IPC:SHUTDOWN") return "DSA_IPC:SHUTODOWN";
    // Write requests carry query fields, so they are matched by prefix rather than by equality.
    if (r.rfind(">>DSA_IPC:WRITE_FILE?", 0) == 0) {
      if (!b.accept_files) return "DSA_IPC:WRITE_FILE>>FAIL refused";
      // Times are cut to whole seconds: start_time=1700000010.0 and stop_time=1700000015.0 give a
      // file of 6 sections, as ActiveCaptureDataFileIsWrittenSentAndDeleted expects.
      if (b.write_files) {
        double start = std::stod(request_field(r, "start_time="));
        double stop = std::stod(request_field(r, "stop_time="));
        perf_data_write(request_field(r, "file_name=").c_str(),
                        data_file(static_cast<uint32_t>(start), static_cast<uint32_t>(stop)));
      }
      return "DSA_IPC:WRITE_FILE>>ACK";
    }
    return "DSA_IPC:UNKNOWN";
  };
}

// Lets manager_owner end each manager through dsa_manager_destroy, including when an ASSERT leaves
// a test early.
struct manager_deleter {
  void operator()(dsa_manager* m) const { dsa_manager_destroy(m); }
};
using manager_owner = std::unique_ptr<dsa_manager, manager_deleter>;

// The default program path does not exist, so the manager cannot launch an agent of its own. It
// relies on whatever listens on port, as ShutdownLeavesAnAgentItDidNotStartAlone shows.
manager_owner manager_for(uint16_t port, const std::string& program = "/nonexistent/tx_dsa") {
  return manager_owner(dsa_manager_create(program.c_str(), "", "/tmp", "127.0.0.1", port, "/tmp"));
}

// A failed receive, from end of stream or timeout, yields "<closed>", so tests compare a close
// like any other reply.
std::string next(trpc_port* port) {
  char text[4096];
  return trpc_string_receive_ok(port, text, sizeof text) ? text : "<closed>";
}

// A capture session record of the global table, freed (without any stop work) at the end.
struct Session_Slot {
  // Appends a fresh record to the global session table and keeps its index. get() looks the record
  // up by index every time, so it still finds it after other slots have been added.
  explicit Session_Slot(bool continuous, const std::string& location) {
    auto& table = capture_sessions();
    table.emplace_back();
    index = table.size() - 1;
    table[index].in_use = 1;
    table[index].continuous = continuous ? 1 : 0;
    table[index].capture_location = location;
  }
  // Resets the record to a default one instead of removing it, so the indexes of other live slots
  // stay valid. No stop work runs.
  ~Session_Slot() { capture_sessions()[index] = capture_session{}; }
  capture_session& get() { return capture_sessions()[index]; }
  // The index, with client as the session's client link.
  int link(trpc_port* client) {
    get().client_link = client;
    // The int is what the session commands take as their session argument.
    return static_cast<int>(index);
  }
  size_t index = 0;
};

// The capture path of the in-process server configuration, restored at the end.
struct Capture_Path {
  // continuous_directory, used in ActiveCaptureDataFileIsWrittenSentAndDeleted, builds its path
  // from this setting. Restoring it keeps later tests on the previous value.
  explicit Capture_Path(const std::string& path) : saved(server_config_get().capture_path) {
    server_config_get().capture_path = path;
  }
  ~Capture_Path() { server_config_get().capture_path = saved; }
  std::string saved;
};

// ---- The exchange ----

TEST(DsaExchange, CodesFollowWhatThePeerDoes) {
  // Each case fixes what the peer does before the exchange runs and gives the expected result.
  // Code 0 is success, -10 a failed send, -11 no reply and -12 a reply of the wrong form.
  // peer_gets lists what the peer reads afterwards, acknowledgements included.
  enum class peer { replies, closes };
  struct Case {
    const char* name;
    dsa_request request;
    peer action;
    const char* reply;
    bool broken_send;
    size_t result_size;
    int code;
    const char* result;
    std::vector<std::string> peer_gets;
  };
  // In "result cut to its size", result_size 4 leaves room for 3 characters and the terminator, so
  // "abcdef" comes back as "abc".
  const Case cases[] = {
      {"good reply, acknowledged", dsa_request::get_version, peer::replies, "DSA_IPC:GET_VERSION>>?version=1", false,
       16, 0, "1", {">>DSA_IPC:GET_VERSION", ">>DSA_IPC:GET_VERSION_ACK"}},
      {"result cut to its size", dsa_request::get_status, peer::replies, "DSA_IPC:GET_STATUS>>abcdef", false, 4, 0,
       "abc", {">>DSA_IPC:GET_STATUS", ">>DSA_IPC:GET_STATUS_ACK"}},
      {"shutdown has no acknowledgement", dsa_request::shutdown, peer::replies, "DSA_IPC:SHUTODOWN", false, 16, 0, "",
       {">>DSA_IPC:SHUTDOWN"}},
      {"shutdown reply spelled otherwise", dsa_request::shutdown, peer::replies, "DSA_IPC:SHUTDOWN", false, 16, -12,
       "", {">>DSA_IPC:SHUTDOWN"}},
      {"wrong reply, no acknowledgement", dsa_request::start_collecting, peer::replies,
       "DSA_IPC:STOP_COLLECTING>>ACK", false, 16, -12, "", {">>DSA_IPC:START_COLLECTING"}},
      {"no reply", dsa_request::stop_collecting, peer::closes, "", false, 16, -11, "", {">>DSA_IPC:STOP_COLLECTING"}},
      {"send fails", dsa_request::get_version, peer::closes, "", true, 16, -10, "", {}},
  };
  // Each case gets a new Port_Pair, so leftovers from one case never reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txtest::Port_Pair pair;
    if (c.action == peer::replies) {
      // The reply is queued before the exchange starts, so it is already waiting when the exchange
      // reads.
      ASSERT_TRUE(trpc_string_send(pair.b, c.reply));
    }
    // Ending b's writing makes the exchange's receive see end of stream, which gives -11.
    if (c.action == peer::closes) shutdown(pair.b->socket, SHUT_WR);
    // Ending a's own writing makes the exchange's send fail, which gives -10; b then reads
    // nothing.
    if (c.broken_send) shutdown(pair.a->socket, SHUT_WR);
    // Starts empty, so cases expecting "" show that nothing was written on failure.
    char result[16] = "";
    // The row from dsa_request_row_of says which request string is sent and which reply is
    // expected.
    EXPECT_EQ(dsa_exchange(pair.a, c.result_size, result, &dsa_request_row_of(c.request)), c.code);
    EXPECT_STREQ(result, c.result);
    // Closing a ends the stream, so the loop below stops after reading everything the exchange
    // sent.
    trpc_port_close(pair.a);
    pair.a = nullptr;
    std::vector<std::string> got;
    for (std::string s; (s = next(pair.b)) != "<closed>";) got.push_back(s);
    EXPECT_EQ(got, c.peer_gets);
  }
}

TEST(DsaExchange, NoConnectionAndOverlongRequests) {
  // A null connection gives 500 before any request is built or sent.
  EXPECT_EQ(dsa_exchange(nullptr, 0, nullptr, &dsa_request_row_of(dsa_request::get_version)), 500);
  txtest::Log_Capture log;
  txtest::Port_Pair pair;
  // A request that does not fit 20480 bytes is never sent cut short.
  std::string path(kDsaMessageCapacity, 'x');
  // The file name alone fills kDsaMessageCapacity, so the whole request cannot fit. The send fails
  // with -10 instead of sending a cut request, b sees only the close, and the log still shows the
  // request's start.
  EXPECT_EQ(dsa_exchange(pair.a, 0, nullptr, &dsa_request_row_of(dsa_request::write_file), "", path.c_str(), 1.0,
                         2.0),
            -10);
  trpc_port_close(pair.a);
  pair.a = nullptr;
  EXPECT_EQ(next(pair.b), "<closed>");
  EXPECT_TRUE(log.contains("could not send [>>DSA_IPC:WRITE_FILE?da_name=&file_name=xxx"));
}

// ---- Commands and hooks against the stand-in agent ----

TEST(DsaCommands, SpawnChecksTheAgentVersion) {
  struct Case {
    int version;
    const char* answer;
    bool collecting;
  };
  // Version 1 leads to collection and "SPAWN_DSA>>OK". Version 2 stops before START_COLLECTING and
  // answers "SPAWN_DSA>>FAILED".
  for (const Case& c : {Case{1, "SPAWN_DSA>>OK", true}, Case{2, "SPAWN_DSA>>FAILED", false}}) {
    SCOPED_TRACE(c.version);
    txtest::Log_Capture log;
    // Sets only version; the other fields keep their defaults.
    Fake_Agent agent(agent_script({.version = c.version}));
    manager_owner m = manager_for(agent.port());
    Session_Slot slot(false, "/tmp/tmp_capture.1");
    txtest::Port_Pair pair;
    double before = trpc_time_now();
    // 1 means the command was handled, whatever the client was told; an unknown command gives -1,
    // as at the end of DataFileIsSentThenDeletedForOnDemandSessionsOnly.
    EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, "/tmp", ">>DSA:SPAWN_DSA"), 1);
    EXPECT_EQ(next(pair.b), c.answer);
    EXPECT_EQ(agent.saw(">>DSA_IPC:START_COLLECTING"), c.collecting);
    // The version reply is acknowledged even when the version is then refused.
    EXPECT_TRUE(agent.saw(">>DSA_IPC:GET_VERSION_ACK"));
    if (c.collecting) {
      EXPECT_GE(slot.get().dsa_start_time, before);
    } else {
      EXPECT_EQ(slot.get().dsa_start_time, 0);
      EXPECT_TRUE(log.contains("Dsa host [version=2] is incompatible with client [version=1]"));
    }
  }
}

TEST(DsaCommands, SpawnWithoutAgentOrProgramFails) {
  txtest::Log_Capture log;
  // A free port with nothing listening, together with a program that does not exist, leaves no
  // agent to use or to start.
  const uint16_t nobody = txtest::free_port();
  manager_owner m = manager_for(nobody, "/nonexistent/tx_dsa");
  Session_Slot slot(false, "/tmp/tmp_capture.1");
  txtest::Port_Pair pair;
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, "/tmp", ">>DSA:SPAWN_DSA"), 1);
  EXPECT_EQ(next(pair.b), "SPAWN_DSA>>FAILED");
  EXPECT_TRUE(log.contains("unable to start server process [/nonexistent/tx_dsa]"));
  // No agent of this server's own runs: the shutdown has nothing to end.
  EXPECT_EQ(dsa_manager_shutdown(m.get()), 0);
}

// An agent this server did not start (without a program of its own it uses the one listening
// on its port) is used but never told to shut down: it serves someone else too.
TEST(DsaCommands, ShutdownLeavesAnAgentItDidNotStartAlone) {
  Fake_Agent agent(agent_script({}));
  manager_owner m = manager_for(agent.port());
  Session_Slot slot(false, "/tmp/tmp_capture.1");
  txtest::Port_Pair pair;
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, "/tmp", ">>DSA:SPAWN_DSA"), 1);
  EXPECT_EQ(next(pair.b), "SPAWN_DSA>>OK");
  // The agent was found on the port, not started by this manager, so shutdown sends it nothing and
  // returns 0.
  EXPECT_EQ(dsa_manager_shutdown(m.get()), 0);
  EXPECT_FALSE(agent.saw(">>DSA_IPC:SHUTDOWN"));
}

TEST(DsaCommands, StopKeepsCollectingWhenTheAgentRefusesTheFile) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    txtest::Log_Capture log;
    Fake_Agent agent(agent_script({.accept_files = accept}));
    manager_owner m = manager_for(agent.port());
    Session_Slot slot(false, "/tmp/tmp_capture.7");
    // The stop request's start_time is printed from this with six decimals: 1700000000.5 becomes
    // "1700000000.500000".
    slot.get().dsa_start_time = 1700000000.5;
    txtest::Port_Pair pair;
    // The stop asks for the data file first, named capture location + ".da", and stops collection
    // only once the file is accepted.
    EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, "/tmp", ">>DSA:DSA_STOP"), 1);
    EXPECT_EQ(next(pair.b), accept ? "DSA_STOP>>OK" : "DSA_STOP>>FAIL");
    std::vector<std::string> got = agent.received();
    ASSERT_FALSE(got.empty());
    // rfind(prefix, 0) == 0 checks that got[0] starts with the prefix; stop_time is left out
    // because it depends on the clock.
    EXPECT_EQ(got[0].rfind(">>DSA_IPC:WRITE_FILE?da_name=&file_name=/tmp/tmp_capture.7.da&start_time=1700000000.500000"
                           "&stop_time=",
                           0),
              0u)
        << got[0];
    EXPECT_EQ(agent.saw(">>DSA_IPC:STOP_COLLECTING"), accept);
    // companion_file is set only after an accepted write, so a refused one leaves nothing to send
    // or delete.
    EXPECT_EQ(slot.get().companion_file, accept ? "/tmp/tmp_capture.7.da" : "");
    // The stop time is recorded in both cases.
    EXPECT_GT(slot.get().dsa_stop_time, 0);
    if (!accept) {
      EXPECT_TRUE(log.contains("Unable [-12] to save dsa file [/tmp/tmp_capture.7.da]"));
    }
  }
}

TEST(DsaCommands, DataFileIsSentThenDeletedForOnDemandSessionsOnly) {
  txtest::Temp_Dir dir;
  txtest::Log_Capture log;
  Fake_Agent agent(agent_script({}));
  manager_owner m = manager_for(agent.port());
  txtest::Port_Pair pair;

  Session_Slot slot(false, dir.file("tmp_capture.2"));
  // With no companion_file there is no data file to send, and the command logs an internal error
  // instead.
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_SENDFILE"), 1);
  EXPECT_TRUE(log.contains("Internal error: dsa path is not defined."));

  const std::string data = dir.file("tmp_capture.2.da");
  txtest::write_file(data, "performance data");
  slot.get().companion_file = data;
  // The command sends the file to the client link and the receiver has to run at the same time, so
  // the command runs on another thread.
  auto sending = std::async(std::launch::async, [&] {
    return dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_SENDFILE");
  });
  // 16 is the byte count of "performance data".
  EXPECT_EQ(trpc_receive_file(pair.b, dir.file("got").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 16);
  EXPECT_EQ(sending.get(), 1);
  EXPECT_EQ(txtest::read_file(dir.file("got")), "performance data");

  // A continuous session whose location is the capture directory; its data file stays on
  // completion.
  Session_Slot continuous(true, dir.path() + "/");
  continuous.get().companion_file = data;
  EXPECT_EQ(dsa_manager_session_command(m.get(), continuous.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_COMPLETE"),
            1);
  EXPECT_TRUE(txtest::file_exists(data));
  // For an on-demand session, completion deletes the data file and clears companion_file, so a
  // second completion finds nothing.
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_COMPLETE"), 1);
  EXPECT_FALSE(txtest::file_exists(data));
  EXPECT_EQ(slot.get().companion_file, "");

  // Abort stops collection and drops what a stop had written.
  txtest::write_file(data, "x");
  slot.get().companion_file = data;
  slot.get().dsa_start_time = 5;
  // Abort stops collection, deletes the data file a stop had written and resets dsa_start_time to
  // 0.
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_ABORT"), 1);
  EXPECT_EQ(next(pair.b), "DSA_ABORT>>OK");
  EXPECT_TRUE(agent.saw(">>DSA_IPC:STOP_COLLECTING"));
  EXPECT_FALSE(txtest::file_exists(data));
  EXPECT_EQ(slot.get().dsa_start_time, 0);

  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:DSA_DELETE"), 1);
  EXPECT_TRUE(log.contains("DSA: handle_delete_cmd not yet implemented"));
  // A ">>DSA:" command that is not known gives -1 instead of 1.
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:NO_SUCH"), -1);
}

// Another worker closes the session while its command waits on the agent, and the slot goes
// to a new client at once: the command stops collection and leaves that client's record and
// files alone; a data file written for the closed on-demand session goes with it.
TEST(DsaCommands, CommandOfASessionClosedMeanwhileLeavesTheSlotsNextClientAlone) {
  // The agent script swaps the session record for a new client's while the command waits on the
  // agent. The checks afterwards show the command noticed the swap: collection stopped, the new
  // record and its file untouched, and the old session's data file removed.
  txtest::Temp_Dir dir;
  // closes_on is matched as a prefix of the request, so the write case matches whatever query
  // follows "WRITE_FILE?".
  const struct {
    const char* command;
    const char* closes_on;  // the agent request during which the session is closed
    const char* answer;     // what its client still gets ("" for nothing)
  } cases[] = {{">>DSA:SPAWN_DSA", ">>DSA_IPC:START_COLLECTING", ""},
               {">>DSA:DSA_STOP", ">>DSA_IPC:WRITE_FILE?", ""},
               {">>DSA:DSA_ABORT", ">>DSA_IPC:STOP_COLLECTING", "DSA_ABORT>>OK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The temporary directory outlives every case, so the slot's data file path is the same each
    // time round.
    Session_Slot slot(false, dir.file("tmp_capture.9"));
    txtest::Port_Pair pair, next_client;
    const std::string next_data = dir.file("next.da");
    txtest::write_file(next_data, "the next client's data");
    // Copied so the script does not reach into slot.
    const size_t index = slot.index;
    // Copied out of agent_script so the lambda below can call it by reference. It writes real data
    // files, so a stop leaves a file that must be cleaned up.
    const Fake_Agent::Script serve = agent_script({.write_files = true});
    // The script captures c, index, next_client and next_data by reference. It stays valid because
    // agent is declared after them and is destroyed, joining its thread, first.
    Fake_Agent agent([&](const std::string& request) {
      // Runs on the agent thread while the command is blocked on this very request, which is what
      // puts the swap in the middle of the command.
      if (request.rfind(c.closes_on, 0) == 0) {
        capture_session next;
        next.in_use = 1;
        next.client_link = next_client.a;
        next.capture_location = dir.file("next");
        next.companion_file = next_data;
        capture_sessions()[index] = std::move(next);
      }
      return serve(request);
    });
    manager_owner m = manager_for(agent.port());
    // Two seconds back, so a stop asks for a range of at least two whole seconds.
    slot.get().dsa_start_time = trpc_time_now() - 2;
    EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), c.command), 1);

    // The record now belongs to the next client: its link and file are intact, and neither DSA
    // time was set for it.
    const capture_session& after = capture_sessions()[index];
    EXPECT_EQ(after.client_link, next_client.a);
    EXPECT_EQ(after.companion_file, next_data);
    EXPECT_EQ(after.dsa_start_time, 0);
    EXPECT_EQ(after.dsa_stop_time, 0);
    EXPECT_TRUE(txtest::file_exists(next_data));
    EXPECT_FALSE(txtest::file_exists(dir.file("tmp_capture.9.da")));
    // Whatever the command was, it ends by stopping collection, and the acknowledgement of that
    // stop is the last string the agent gets.
    EXPECT_EQ(agent.received().back(), ">>DSA_IPC:STOP_COLLECTING_ACK");
    // A marker sent from the session's own link: if the command answered the closed session's
    // client, that answer is read first; otherwise "end" is.
    ASSERT_TRUE(trpc_string_send(pair.a, "end"));
    // Only abort still answers the old client; spawn and stop send nothing once the session has
    // gone.
    EXPECT_EQ(next(pair.b), *c.answer ? c.answer : "end");
  }
}

TEST(DsaCommands, ContinuousCollectionRenewsItsMarkerAndWritesOnEnd) {
  txtest::Temp_Dir dir;
  const std::string capture = dir.path() + "/";
  Fake_Agent agent(agent_script({}));
  manager_owner m = manager_for(agent.port());
  Session_Slot slot(true, capture);

  // Without the marker the hooks leave the agent alone.
  dsa_manager_session_started(m.get(), slot.get());
  // Without the start marker, neither start nor end of a continuous session contacts the agent, as
  // the empty list shows.
  dsa_manager_session_ended(m.get(), slot.get());
  EXPECT_TRUE(agent.received().empty());

  // ">>DSA:CCAP_SPAWN_DSA": two strings from the client, then old data files go and the
  // marker records the start.
  txtest::write_file(capture + "1.0@2.0.da", "old");
  // Only data files (".da") are removed by the spawn; the packet file must survive it.
  txtest::write_file(capture + "keep.rbuf", "packets");
  txtest::Port_Pair pair;
  // Queued before the call because the command reads task and console from the client link before
  // answering.
  ASSERT_TRUE(trpc_string_send(pair.b, "task"));
  ASSERT_TRUE(trpc_string_send(pair.b, "console"));
  double before = trpc_time_now();
  EXPECT_EQ(dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), ">>DSA:CCAP_SPAWN_DSA"), 1);
  EXPECT_EQ(next(pair.b), "CCAP_SPAWN_DSA>>OK");
  // Old data files are dropped when collection starts anew.
  EXPECT_FALSE(txtest::file_exists(capture + "1.0@2.0.da"));
  EXPECT_TRUE(txtest::file_exists(capture + "keep.rbuf"));
  double marker = 0;
  ASSERT_TRUE(dsa_start_marker_read(capture, &marker));
  // The marker holds the start time, within 2 seconds of the call.
  EXPECT_NEAR(marker, before, 2);

  // The end of the session: the data file for [marker, now], then collection stops.
  txtest::write_file(capture + kDsaStartMarkerName, "start_time=1700000000.250000\nignored=1.1\n");
  // With the marker overwritten, the data file this writes is named and ranged from 1700000000.25.
  dsa_manager_session_ended(m.get(), slot.get());
  std::vector<std::string> got = agent.received();
  // Searched from the back because the earlier spawn also talked to the same agent.
  auto last_write = std::find_if(got.rbegin(), got.rend(),
                                 [](const std::string& r) { return r.rfind(">>DSA_IPC:WRITE_FILE?", 0) == 0; });
  ASSERT_NE(last_write, got.rend());
  const std::string write = *last_write;
  const std::string path = request_field(write, "file_name=");
  // The file name starts "<marker time>@" inside the capture directory and ends in ".da"; the end
  // time after "@" depends on the clock.
  EXPECT_EQ(path.rfind(capture + "1700000000.250000@", 0), 0u) << write;
  EXPECT_EQ(path.substr(path.size() - 3), ".da");
  EXPECT_EQ(request_field(write, "start_time="), "1700000000.250000");
  // The write comes before the stop, and the stop's acknowledgement is last.
  EXPECT_EQ(got.back(), ">>DSA_IPC:STOP_COLLECTING_ACK");

  // A restart with the marker present: collection again and the marker renewed; the data file
  // written when the capture last ended stays, whether or not the agent can collect.
  for (int version : {2, 1}) {
    // Version 2 is refused, so collection does not restart and the marker keeps "3.0"; version 1
    // restarts collection and renews the marker to now, well above 1e9.
    SCOPED_TRACE(version);
    Fake_Agent restarted(agent_script({.version = version}));
    manager_owner again = manager_for(restarted.port());
    // Stands for the file written when the capture last ended; a restart must leave it in place in
    // both versions.
    txtest::write_file(capture + "3.0@4.0.da", "stored");
    txtest::write_file(capture + kDsaStartMarkerName, "start_time=3.0\n");
    dsa_manager_session_started(again.get(), slot.get());
    ASSERT_TRUE(dsa_start_marker_read(capture, &marker));
    EXPECT_EQ(restarted.saw(">>DSA_IPC:START_COLLECTING_ACK"), version == 1);
    EXPECT_TRUE(txtest::file_exists(capture + "3.0@4.0.da"));
    EXPECT_EQ(marker > 1e9, version == 1);
  }
}

// The cases show how a marker is parsed: the key before '=' is not checked, the text must begin on
// the first line, and the part after the dot is read as a whole number of microseconds. "12.5"
// therefore reads as 12 seconds and 5 microseconds, 12.000005, while "7.250000" reads as 7.25. No
// '=' or no dot means no marker.
TEST(DsaCommands, MarkerReadingNeedsAnEqualsSignAndTwoNumbers) {
  txtest::Temp_Dir dir;
  const std::string capture = dir.path() + "/";
  const struct {
    const char* text;
    bool found;
    double time;
  } cases[] = {{"start_time=12.5\n", true, 12.000005},
               {"x=7.250000", true, 7.25},
               {"start_time 12.5\n", false, 0},
               {"start_time=12\n", false, 0},
               {"\nstart_time=12.5\n", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    txtest::write_file(capture + kDsaStartMarkerName, c.text);
    double time = 0;
    EXPECT_EQ(dsa_start_marker_read(capture, &time), c.found);
    if (c.found) {
      EXPECT_DOUBLE_EQ(time, c.time);
    }
  }
  // Writing prints seconds and microseconds as two integers: 1700000000.000042 becomes
  // "1700000000.42", which reads back as 1700000000 + 42 microseconds.
  ASSERT_TRUE(dsa_start_marker_write(capture, 1700000000.000042));
  EXPECT_EQ(txtest::read_file(capture + kDsaStartMarkerName), "start_time=1700000000.42\n");
}

// Data files for a running continuous capture are written by the agent on request, sent over the
// command's connection and then deleted.
TEST(DsaCommands, ActiveCaptureDataFileIsWrittenSentAndDeleted) {
  txtest::Temp_Dir dir;
  // continuous_directory builds from the capture path, so the capture lands in the temporary
  // directory.
  Capture_Path capture_path(dir.path());
  const std::string capture = continuous_directory("T", "C");
  fs::create_directories(capture);
  Fake_Agent agent(agent_script({.write_files = true}));
  manager_owner m = manager_for(agent.port());
  Session_Slot running(true, capture);
  running.get().task_name = "T";
  running.get().console_location = "C";
  // This process's pid is one that exists, so the capture counts as running; nothing in this test
  // stops it.
  running.get().agent_pid = getpid();  // counts as running; never stopped here

  txtest::Port_Pair pair;
  // Set by the command when the connection should stay open after its answer.
  bool keep_open = false;
  // The command asks the client for task and console pairs and then sends the file, so it needs
  // the client side answering on this thread at the same time.
  auto command = std::async(std::launch::async, [&] {
    dsa_manager_command(m.get(), pair.a, dir.path().c_str(), ">>DSA:DSA_CCAP_SEND_FILES 1700000010.0 1700000015.0",
                        &keep_open);
  });
  txtest::Temp_Dir client;
  // One pair, task and console separated by a tab, as trpc_task_console_list_serve reads them.
  txtest::write_file(client.file("pairs"), "T\tC");
  char error[256];
  // Answers the command's request for pairs from the file; 1 is success, and on failure error
  // holds the reason.
  ASSERT_EQ(trpc_task_console_list_serve(pair.b, client.file("pairs").c_str(), sizeof error, error), 1) << error;
  EXPECT_EQ(next(pair.b).rfind("CCAP_TRACE_FILE_SIZE>>", 0), 0u);
  // The file is named after the requested range, with both times kept as written in the command.
  EXPECT_EQ(next(pair.b), "CCAP_TRACE_FILE_NEXT>>1700000010.0@1700000015.0.da");
  ASSERT_GT(trpc_receive_file(pair.b, client.file("got.da").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  EXPECT_EQ(next(pair.b), "CCAP_TRACE_FILE>>DONE");
  command.get();
  EXPECT_TRUE(keep_open);
  perf_data_file got;
  ASSERT_EQ(perf_data_read(client.file("got.da").c_str(), &got, nullptr), 0);
  // 1700000010 through 1700000015 inclusive gives 6 sections.
  EXPECT_EQ(got.sections.size(), 6u);
  // The file written for sending is deleted once sent.
  EXPECT_FALSE(txtest::file_exists(capture + "1700000010.0@1700000015.0.da"));
}

// Files are served only from capture_files/<task>/<console>/, and only when the name does not lead
// out of it.
TEST(DsaCommands, ManageFileServesOnlyTheCaptureFileStore) {
  txtest::Temp_Dir dir;
  // The capture file store under the directory passed to the command.
  const std::string console = dir.path() + "/capture_files/T/C/";
  fs::create_directories(console);
  txtest::write_file(console + "T@a.quillet", "capture");
  txtest::write_file(console + "T@a.quillet.da", "data");
  txtest::write_file(dir.path() + "/secret", "outside");
  // A link inside the store pointing outside it; serving it would hand out "secret".
  fs::create_symlink(dir.path() + "/secret", console + "T@link.da");
  // Managing files needs no agent, so nothing listens on this port.
  manager_owner m = manager_for(txtest::free_port());
  Session_Slot slot(false, "");

  // The number before the tab-separated task, console and name picks the action: 1 sends the file,
  // 2 sends it and then deletes it with its data file, and 4 is refused. Links, "..", missing
  // files and unknown actions all get FAIL.
  const struct {
    const char* arguments;
    const char* answer;
    const char* sent;
  } cases[] = {
      {" 1 T\tC\tT@a.quillet.da", "DSA_MANAGE_FILE>>OK", "data"},
      {" 1 T\tC\tT@link.da", "DSA_MANAGE_FILE>>FAIL", nullptr},
      {" 1 T\tC\t../../secret", "DSA_MANAGE_FILE>>FAIL", nullptr},
      {" 1 ..\tC\tT@a.quillet", "DSA_MANAGE_FILE>>FAIL", nullptr},
      {" 1 T\tC\tT@none.da", "DSA_MANAGE_FILE>>FAIL", nullptr},
      {" 4 T\tC\tT@a.quillet", "DSA_MANAGE_FILE>>FAIL", nullptr},
      {" 2 T\tC\tT@a.quillet", "DSA_MANAGE_FILE>>OK", "capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    txtest::Port_Pair pair;
    const std::string command = std::string(">>DSA:DSA_MANAGE_FILE") + c.arguments;
    // The answer and the file transfer are read on this thread while the command writes them.
    auto running = std::async(std::launch::async, [&] {
      return dsa_manager_session_command(m.get(), slot.link(pair.a), pair.a, dir.path().c_str(), command.c_str());
    });
    EXPECT_EQ(next(pair.b), c.answer);
    if (c.sent) {
      txtest::Temp_Dir client;
      ASSERT_GE(trpc_receive_file(pair.b, client.file("got").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
      EXPECT_EQ(txtest::read_file(client.file("got")), c.sent);
    }
    // Even refused requests count as handled.
    EXPECT_EQ(running.get(), 1);
  }
  // Send-then-delete took the capture with its data file; nothing outside the store was touched.
  EXPECT_FALSE(txtest::file_exists(console + "T@a.quillet"));
  // Action 2 removed the capture together with its ".da", and the target of the link was never
  // touched.
  EXPECT_FALSE(txtest::file_exists(console + "T@a.quillet.da"));
  EXPECT_TRUE(txtest::file_exists(dir.path() + "/secret"));
}

// ---- Through the real server ----

// A stored continuous capture "T"/"C" whose data file spans [first, last].
constexpr uint32_t kStoredFirst = 1700000000;
// kStoredName must match these bounds, since the full-range case expects the stored file under its
// own name.
constexpr uint32_t kStoredLast = 1700000009;
const char* kStoredName = "1700000000.0@1700000009.0.da";

// A capture with a ccap_command is found as stored. The data-source port is free so no agent
// answers on it.
Server_Process::Options stored_capture_server() {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-dsa_host_port", std::to_string(txtest::free_port())};
  o.prepare = [](const std::string& root) {
    std::string dir = root + "/rolling_buffer/T/C/";
    fs::create_directories(dir);
    txtest::write_file(dir + "ccap_command", "/bin/false\n");
    // An ASSERT here leaves only this lambda, not the test.
    ASSERT_EQ(perf_data_write((dir + kStoredName).c_str(), data_file(kStoredFirst, kStoredLast)), 0);
  };
  return o;
}

TEST(DsaServer, StoredDataFileIsCutToTheRequestedRange) {
  Server_Process server(stored_capture_server());
  const std::string dir = server.dir() + "/rolling_buffer/T/C/";
  // file is the name announced for the file sent; first and last are the times of its first and
  // last sections.
  const struct {
    const char* range;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* file;  // announced name, or null when the answer is "MISSING"
    uint32_t first, last;
  } cases[] = {
      {"1700000002.500000 1700000005.250000", {{"T", "C"}}, "1700000002.500000@1700000005.250000.da_slice",
       1700000002, 1700000006},
      {"1699999990.0 1700000100.0", {{"X", "Y"}, {"T", "C"}}, kStoredName, kStoredFirst, kStoredLast},
      {"1700000100.0 1700000200.0", {{"T", "C"}}, nullptr, 0, 0},
      {"1700000005.0 1700000002.0", {{"T", "C"}}, nullptr, 0, 0},
      {"1700000002.0", {{"T", "C"}}, nullptr, 0, 0},
      {"1700000002.0 1700000005.0", {{"T", "other"}}, nullptr, 0, 0},
  };
  // In the first case the cut keeps whole seconds from the one at or before the start through the
  // first one after the end: 1700000002.5 to 1700000005.25 gives 1700000002 through 1700000006,
  // sent as a ".da_slice" copy. A range covering the whole file sends the stored file itself, and
  // the unknown pair X/Y before T/C is passed over. A range outside the file, a reversed range, a
  // single number or an unknown console all give MISSING.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto client = txtest::connect_plain(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(std::string(">>DSA:DSA_CCAP_SEND_FILES ") + c.range));
    // Answers the server's request for the task and console pairs.
    txtest::serve_pairs(*client, c.pairs);
    if (c.file == nullptr) {
      EXPECT_EQ(txtest::next_reply(*client), "CCAP_TRACE_FILE>>MISSING");
      continue;
    }
    EXPECT_EQ(txtest::next_reply(*client).rfind("CCAP_TRACE_FILE_SIZE>>", 0), 0u);
    EXPECT_EQ(txtest::next_reply(*client), std::string("CCAP_TRACE_FILE_NEXT>>") + c.file);
    txtest::Temp_Dir got;
    ASSERT_GT(trpc_receive_file(client->port(), got.file("f").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
    EXPECT_EQ(txtest::next_reply(*client), "CCAP_TRACE_FILE>>DONE");
    perf_data_file file;
    ASSERT_EQ(perf_data_read(got.file("f").c_str(), &file, nullptr), 0);
    ASSERT_FALSE(file.sections.empty());
    // Section times are whole seconds.
    EXPECT_EQ(file.sections.front().time, c.first);
    EXPECT_EQ(file.sections.back().time, c.last);
    // Without "KEEP_ALIVE" the connection ends after the answer.
    EXPECT_EQ(txtest::next_reply(*client), "<closed>");
  }
  // The cut copy went after sending; the stored file stays.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".da_slice") << e.path();
  // Only the cut copies are removed after sending; the stored data file stays.
  EXPECT_TRUE(fs::exists(dir + kStoredName));
}

TEST(DsaServer, RealAgentCollectsForASessionAndForFirstCommands) {
  // Skipped when the real agent binary is not there.
  if (!fs::exists(txtest::dsa_binary())) GTEST_SKIP() << "tx_dsa is not built";
  txtest::Temp_Dir data;
  const std::string pcap = data.file("in.pcap");
  txtest::write_pcap_file(pcap, {}, txtest::sample_packets_on(txtest::kLinkEthernet));
  Server_Process::Options o;
  const uint16_t dsa_port = txtest::free_port();
  o.args = {"-verbose_log", "-deny_secure", "-dsa_host_port", std::to_string(dsa_port)};
  // The capture agent replays this pcap, so ">>SPAWN" works without a network device.
  o.settings["TestAgentFromFile"] = pcap;
  Server_Process server(o);
  // Start-up alone does not start the agent.
  EXPECT_FALSE(server.log_contains("unable to start server process"));

  auto c = txtest::connect_plain(server);
  ASSERT_TRUE(c);
  // A capture session has to exist before the ">>DSA:" commands act on it.
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(txtest::next_reply(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(txtest::next_reply(*c), "SPAWN>>OK");
  const double start = trpc_time_now();
  ASSERT_TRUE(c->send(">>DSA:SPAWN_DSA"));
  ASSERT_EQ(txtest::next_reply(*c), "SPAWN_DSA>>OK") << server.log();
  // About two and a half seconds of collection, so the data file gets several sections.
  usleep(2500000);
  ASSERT_TRUE(c->send(">>DSA:DSA_STOP"));
  ASSERT_EQ(txtest::next_reply(*c), "DSA_STOP>>OK") << server.log();
  const double stop = trpc_time_now();
  // The file is sent straight after the command, with no reply string first.
  ASSERT_TRUE(c->send(">>DSA:DSA_SENDFILE"));
  ASSERT_GT(trpc_receive_file(c->port(), data.file("got.da").c_str(), kTrpcNoRateLimit, nullptr, nullptr), 0);
  perf_data_file file;
  std::string why;
  ASSERT_EQ(perf_data_read(data.file("got.da").c_str(), &file, &why), 0) << why;
  ASSERT_FALSE(file.sections.empty());
  // Sections are whole seconds, so each may fall up to one second outside the measured start and
  // stop.
  for (const perf_data_section& s : file.sections) {
    EXPECT_GE(s.time, static_cast<uint32_t>(start) - 1);
    EXPECT_LE(s.time, static_cast<uint32_t>(stop) + 1);
  }
  std::vector<std::string> data_files;
  for (const auto& e : fs::directory_iterator(server.dir()))
    if (e.path().extension() == ".da") data_files.push_back(e.path().string());
  // Exactly one data file was written next to the capture before completion.
  ASSERT_EQ(data_files.size(), 1u);
  // "LOCAL_TIME" is answered only after completion has been handled, so the check on the file
  // below comes after its deletion.
  ASSERT_TRUE(c->send(">>DSA:DSA_COMPLETE"));
  ASSERT_TRUE(c->send("LOCAL_TIME"));  // answered after the completion has been handled
  EXPECT_NE(txtest::next_reply(*c), "<closed>");
  EXPECT_FALSE(fs::exists(data_files[0]));
  ASSERT_TRUE(c->send(">>COMPLETE"));
  EXPECT_EQ(txtest::next_reply(*c), "<closed>");

  // As first commands: answered, and the connection stays only after "KEEP_ALIVE".
  auto once = txtest::connect_plain(server);
  // A ">>DSA:" command as the first thing on a connection: answered, then closed.
  ASSERT_TRUE(once->send(">>DSA:SPAWN_DSA"));
  EXPECT_EQ(txtest::next_reply(*once), "SPAWN_DSA>>OK");
  EXPECT_EQ(txtest::next_reply(*once), "<closed>");
  auto kept = txtest::connect_plain(server);
  // With "KEEP_ALIVE" first, the connection stays open after the answer until "DISCONNECT".
  ASSERT_TRUE(kept->send("KEEP_ALIVE"));
  ASSERT_TRUE(kept->send(">>DSA:DSA_ABORT"));
  EXPECT_EQ(txtest::next_reply(*kept), "DSA_ABORT>>OK");
  ASSERT_TRUE(kept->send("DISCONNECT"));
  EXPECT_EQ(txtest::next_reply(*kept), "<closed>");

  // The server's shutdown ends the agent it started.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Polls for up to 5 seconds until connecting to the agent port fails, which shows the agent the
  // server started has exited.
  double deadline = trpc_time_now() + 5;
  trpc_port* probe = nullptr;
  while ((probe = trpc_port_open("127.0.0.1", dsa_port, nullptr, 0)) != nullptr && trpc_time_now() < deadline) {
    trpc_port_close(probe);
    usleep(50000);
  }
  EXPECT_EQ(probe, nullptr) << "tx_dsa still listens after the server stopped";
  trpc_port_close(probe);
}

// The error_code overload turns a missing directory into an empty list instead of an exception.
std::vector<std::string> data_files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".da") out.push_back(e.path().string());
  return out;
}

// Polls every 50 ms. The condition is checked once more after the deadline, so a result that turns
// true at the last moment still counts.
bool wait_until(const std::function<bool()>& condition, double seconds = 15) {
  double deadline = trpc_time_now() + seconds;
  while (!condition() && trpc_time_now() < deadline) usleep(50000);
  return condition();
}

// A continuous capture's data file is written when the server stops. After a restart from the same
// files, collection starts again and the earlier file is kept.
TEST(DsaServer, ContinuousCaptureKeepsCollectingAcrossARestart) {
  if (!fs::exists(txtest::dsa_binary())) GTEST_SKIP() << "tx_dsa is not built";
  txtest::Temp_Dir data;
  const std::string pcap = data.file("in.pcap");
  txtest::write_pcap_file(pcap, {}, txtest::sample_packets_on(txtest::kLinkEthernet));
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-dsa_host_port", std::to_string(txtest::free_port())};
  o.settings["TestAgentFromFile"] = pcap;
  // Held by pointer so it can be destroyed later, after the second server has copied its files.
  auto first = std::make_unique<Server_Process>(o);
  const std::string dir = first->file("rolling_buffer/T/C/");

  auto c = txtest::connect_plain(*first);
  ASSERT_TRUE(c->send(">>CCAP_AGENT_STATUS"));
  ASSERT_EQ(txtest::next_reply(*c), "AGENT_AVAILABLE");
  // Task and console name the capture directory rolling_buffer/T/C/.
  ASSERT_TRUE(c->send("TASK_NAME>>T"));
  ASSERT_TRUE(c->send("CONSOLE_LOCATION>>C"));
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(txtest::next_reply(*c), "SPAWN>>OK");
  // An earlier data file that the collection's start must remove.
  txtest::write_file(dir + "0.0@1.0.da", "from an earlier collection");
  // The two strings after the command are the task and console that CCAP_SPAWN_DSA reads.
  ASSERT_TRUE(c->send(">>DSA:CCAP_SPAWN_DSA"));
  ASSERT_TRUE(c->send("T"));
  ASSERT_TRUE(c->send("C"));
  ASSERT_EQ(txtest::next_reply(*c), "CCAP_SPAWN_DSA>>OK") << first->log();
  // Ending the configuration disconnects the client; by then the spawn's file work is done, as the
  // check below relies on.
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  ASSERT_EQ(txtest::next_reply(*c), ">>DISCONNECT_CLIENT");
  // The answer goes first; the files are dealt with before the next command is read.
  EXPECT_TRUE(data_files_in(dir).empty());
  double started = 0;
  // The marker's time is used below to predict the name of the data file.
  ASSERT_TRUE(dsa_start_marker_read(dir, &started));
  usleep(2000000);

  // The server stops: the capture's session ends and its data file is written.
  ASSERT_EQ(first->stop(SIGTERM), 0);
  // Stopping the server ends the capture's session, which writes exactly one data file.
  std::vector<std::string> written = data_files_in(dir);
  ASSERT_EQ(written.size(), 1u) << first->log();
  perf_data_file file;
  std::string why;
  ASSERT_EQ(perf_data_read(written[0].c_str(), &file, &why), 0) << why;
  // The name begins with the marker's time as trpc_time_text prints it, followed by "@".
  EXPECT_EQ(fs::path(written[0]).filename().string().rfind(trpc_time_text(started) + "@", 0), 0u) << written[0];

  // Restarted with the marker in place: collection starts again for it.
  const std::string old_root = first->file("rolling_buffer");
  // The stored ccap_command contains absolute paths under the first server's directory, and they
  // must point at the new one.
  const std::string old_dir = first->dir();
  Server_Process::Options again = o;
  // The last argument is the data-source port's value; a new free port keeps the second server off
  // the first's agent port.
  again.args.back() = std::to_string(txtest::free_port());
  // Runs while the second server is built, so the first server's directory must still exist; first
  // is reset only afterwards.
  again.prepare = [&](const std::string& root) {
    fs::copy(old_root, root + "/rolling_buffer", fs::copy_options::recursive);
    std::string command = txtest::read_file(root + "/rolling_buffer/T/C/ccap_command");
    // Replaces every occurrence, since the old directory can appear in several arguments.
    for (size_t at; (at = command.find(old_dir)) != std::string::npos;) command.replace(at, old_dir.size(), root);
    txtest::write_file(root + "/rolling_buffer/T/C/ccap_command", command);
  };
  Server_Process second(again);
  first.reset();
  const std::string new_dir = second.file("rolling_buffer/T/C/");
  // The renewed marker is later than the first one, which shows collection restarted rather than
  // leaving the old marker.
  double restarted = 0;
  EXPECT_TRUE(wait_until([&] { return dsa_start_marker_read(new_dir, &restarted) && restarted > started; }))
      << second.log();
  // The data file written at the previous shutdown is kept.
  const std::vector<std::string> kept = data_files_in(new_dir);
  ASSERT_EQ(kept.size(), 1u) << second.log();
  // Same name as before the restart: the earlier file was neither removed nor rewritten.
  EXPECT_EQ(fs::path(kept[0]).filename(), fs::path(written[0]).filename());
  usleep(2000000);  // a few samples for the new collection

  // Stopped by a client: the data file of the new collection is written.
  auto s = txtest::connect_plain(second);
  // Stopping the capture from a client ends its session, so the new collection writes a second
  // data file.
  ASSERT_TRUE(s->send(">>CCAP_STOP"));
  txtest::serve_pairs(*s, {{"T", "C"}});
  EXPECT_EQ(txtest::next_reply(*s), "<closed>");
  // The file may appear after the connection closes, hence the wait.
  EXPECT_TRUE(wait_until([&] { return data_files_in(new_dir).size() == 2; })) << second.log();
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

// ---- Captures with performance data, through the console ----

// Runs tx_console against server; returns its exit status, output in *output.
int console_run(const Server_Process& server, const std::vector<std::string>& args, std::string* output) {
  // Connection, level, user and timeout are fixed; the test's own arguments follow them.
  std::vector<std::string> all{txtest::console_binary(), "--port", std::to_string(server.port()), "--level", "0",
                               "--user", "tester", "--timeout", "30"};
  all.insert(all.end(), args.begin(), args.end());
  // Returns the program's exit status and fills output.
  return txtest::run_program(all, output);
}

// A server with plain connections that replays input in its captures.
Server_Process::Options plain_server(const std::string& input) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  // The capture agent replays this file instead of reading a device.
  o.settings["TestAgentFromFile"] = input;
  return o;
}

// Records of a capture file (0 when it cannot be read).
size_t records_in(const std::string& path) {
  // An unreadable file counts as 0 records. Counting stops at the first result that is not a
  // record, so end of file and a read error both end it.
  pcap_reader reader;
  if (!reader.open(path)) return 0;
  size_t count = 0;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record) count++;
  return count;
}

// Two servers configured with the same data-source agent port (as every server on a host
// shares the default one): a capture with performance data on one is never disturbed by the
// other starting its own collection and shutting down meanwhile, again and again. The help's
// example of the dsa steps works on its own.
// Two workers ask for the agent at once while the program is slow to listen (it waits for a
// file the main thread makes once it holds the server lock again): the waiting worker lets the
// main thread in, only one agent is started, and both workers get it.
TEST(DsaServer, ConcurrentStartsShareOneAgentAndLetTheMainThreadRun) {
  // Needs the real agent, which the slow program execs once released.
  if (!fs::exists(txtest::dsa_binary())) GTEST_SKIP() << "tx_dsa is not built";
  txtest::Temp_Dir dir;
  const std::string launches = dir.file("launches");
  const std::string release = dir.file("release");
  // Appends its pid to launches, waits for the release file, then becomes the real agent with the
  // same arguments. The number of lines in launches is the number of launches.
  const std::string program = dir.file("slow_dsa");
  txtest::write_file(program, "#!/bin/sh\necho $$ >> '" + launches + "'\nwhile [ ! -e '" + release +
                                  "' ]; do sleep 0.05; done\nexec '" + txtest::dsa_binary() + "' \"$@\"\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // The remote client is used directly, without a server process.
  Csd_Dsa_Client_Remote client(program, dir.path(), "127.0.0.1", txtest::free_port(), dir.path());

  // Holds the server lock from here, as the main loop would.
  ASSERT_TRUE(workers_init());  // this thread now holds the server lock, as the main loop does
  std::atomic<int> ended{0};
  int results[2] = {-99, -99};
  for (int& result : results)
    workers_lend(nullptr, [&client, &result, &ended] { result = client.start(); ended++; }, nullptr);
  // Lets the workers run; one of them launches the slow program.
  server_lock_leave_main();
  // Goes on once the program has written its pid.
  EXPECT_TRUE(wait_until([&] { return txtest::file_exists(launches); }));
  // Can return only while the starting worker waits without holding the lock. The release file is
  // made only after that, so the start cannot complete before the main thread is back in.
  server_lock_enter_main();
  txtest::write_file(release, "");
  // Gives the lock away in short turns for up to 30 seconds, so the workers can finish while this
  // thread still acts as the main loop.
  for (double end = trpc_time_now() + 30; ended < 2 && trpc_time_now() < end;) {
    server_lock_leave_main();
    usleep(20000);
    server_lock_enter_main();
  }
  workers_shutdown(10);

  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  std::vector<pid_t> started;
  std::ifstream in(launches);
  for (pid_t pid; in >> pid;) started.push_back(pid);
  // Both starts succeeded with a single launch, so the second start used the first one's agent.
  EXPECT_EQ(started.size(), 1u);
  // Ends the agent so it does not outlive the test.
  for (pid_t pid : started) child_process_stop(pid, 0);
}

// Both servers are given the same agent port, so each shares one agent address with the other.
TEST(DsaServer, TwoServersOnOneHostKeepTheirOwnAgents) {
  txtest::Temp_Dir data;
  const std::string input = data.file("in.pcap");
  const std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  txtest::write_pcap_file(input, {}, packets);
  const std::string shared_port = std::to_string(txtest::free_port());
  Server_Process::Options o = plain_server(input);
  // The same shared port is used by both servers.
  o.args.insert(o.args.end(), {"-dsa_host_port", shared_port});
  Server_Process steady(o);
  // Several rounds, so the other server starts and shuts down more than once during steady's
  // captures.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    const std::string pcap = data.file("c" + std::to_string(round) + ".pcap");
    const std::string da = data.file("c" + std::to_string(round) + ".da");
    std::string capture_output;
    // The lambda captures round-local variables by reference; they stay alive because
    // capture.get() below waits for it.
    std::future<int> capture = std::async(std::launch::async, [&] {
      // Long enough for the other server's whole life below to fall inside it.
      return console_run(steady, {"capture", "-d", "7", "-w", pcap, "--dsa-file", da}, &capture_output);
    });
    {
      // Meanwhile another server starts, collects through the dsa steps, and shuts down.
      usleep(700000);
      // Starts 0.7 seconds into the 7-second capture, and its whole life falls within it.
      Server_Process other(o);
      std::string output;
      // "start", a 3-second collection, "stop", "sendfile" and "complete" run in one console call,
      // with the file written to other.da.
      EXPECT_EQ(console_run(other, {"dsa", "start", "--collect", "3", "stop", "sendfile", "complete", "-w",
                                    data.file("other.da")},
                            &output),
                0)
          << output;
      perf_data_file file;
      std::string why;
      EXPECT_EQ(perf_data_read(data.file("other.da").c_str(), &file, &why), 0) << why;
      // Shutting down the other server must not end steady's collection.
      EXPECT_EQ(other.stop(SIGTERM), 0);
    }
    ASSERT_EQ(capture.get(), 0) << capture_output;
    // Every packet replayed from the input arrived.
    EXPECT_EQ(records_in(pcap), packets.size());
    perf_data_file file;
    std::string why;
    EXPECT_EQ(perf_data_read(da.c_str(), &file, &why), 0) << why << capture_output;
  }
  EXPECT_EQ(steady.stop(SIGTERM), 0);
}

// Without a data-source agent program the capture still arrives whole: the console says
// what failed and exits with its refusal code.
TEST(DsaServer, MissingAgentProgramDoesNotCostTheCapture) {
  txtest::Temp_Dir data;
  const std::string input = data.file("in.pcap");
  const std::vector<txtest::Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  txtest::write_pcap_file(input, {}, packets);
  Server_Process::Options o = plain_server(input);
  o.args.insert(o.args.end(), {"-dsa_host_port", std::to_string(txtest::free_port())});
  // The server directory's tx_dsa is removed before start, so the server has no agent program.
  o.prepare = [](const std::string& dir) { fs::remove(dir + "/tx_dsa"); };
  Server_Process server(o);
  std::string output;
  // Exit status 4 is the console's refusal code here, yet the capture is still written.
  EXPECT_EQ(console_run(server, {"capture", "-d", "1", "-w", data.file("c.pcap"), "--dsa-file", data.file("c.da")},
                        &output),
            4)
      << output;
  EXPECT_EQ(records_in(data.file("c.pcap")), packets.size()) << output;
  EXPECT_NE(output.find("could not start the data-source agent"), std::string::npos) << output;
  EXPECT_NE(output.find("the capture was kept"), std::string::npos) << output;
  // No data file is created when the agent could not start.
  EXPECT_FALSE(fs::exists(data.file("c.da")));
}

}  // namespace

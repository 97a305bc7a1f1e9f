// agent_harness.h -- test support for the agent tests: plays the server side of one capture
// agent (listening port, the real tx_capture started with its options and a settings file,
// the call-back link, framed strings with deadlines), and reads capture files back with the
// capture library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace txtest {

// One record of a capture file as the capture library reads it.
struct Stored_Packet {
  uint32_t caplen = 0;
  uint32_t len = 0;
  timeval ts{};
  Bytes bytes;
};

struct Stored_File {
  bool opened = false;
  int link_type = -1;
  std::vector<Stored_Packet> packets;
};

inline Stored_File read_capture_file(const std::string& path) {
  Stored_File out;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << error;
    return out;
  }
  out.opened = true;
  out.link_type = pcap_datalink(p);
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &d)) == 1) {
    out.packets.push_back({h->caplen, h->len, h->ts, Bytes(d, d + h->caplen)});
  }
  EXPECT_EQ(rc, PCAP_ERROR_BREAK) << "damaged capture file " << path << ": " << pcap_geterr(p);
  pcap_close(p);
  return out;
}

// The server side of one agent run.
class Agent_Run {
 public:
  struct Options {
    std::vector<std::string> dialogue;  // sent after the call-back (add ">>CONFIG_END" yourself)
    std::string replay;                 // TestAgentFromFile
    std::vector<std::string> args;      // extra options
    std::map<std::string, std::string> settings;
  };

  explicit Agent_Run(const Options& o) {
    char error[256] = {};
    listener_ = trpc_port_open("", 0, error, sizeof error);
    if (listener_ == nullptr) throw std::runtime_error(std::string("listen: ") + error);
    std::string settings = "AgentLogPath=" + dir_.path() + "\n";
    if (!o.replay.empty()) settings += "TestAgentFromFile=" + o.replay + "\n";
    for (const auto& [k, v] : o.settings) settings += k + "=" + v + "\n";
    write_file(dir_.file("settings.conf"), settings);

    std::vector<std::string> args{agent_binary(), "-server_port",
                                  std::to_string(trpc_port_local_port(listener_)),
                                  "-capture_file", capture_file(), "-verbose_log"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    pid_ = spawn(args);
    link_ = accept_link(20);
    if (link_ == nullptr) throw std::runtime_error("the agent did not call back: " + log());
    for (const std::string& s : o.dialogue) send(s);
  }

  ~Agent_Run() {
    trpc_port_close(link_);
    trpc_port_close(listener_);
    if (pid_ > 0 && wait_exit(10) == kStillRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Agent_Run(const Agent_Run&) = delete;
  Agent_Run& operator=(const Agent_Run&) = delete;

  static constexpr int kStillRunning = -1000;

  std::string capture_file() const { return dir_.file("capture.pcap"); }
  pid_t pid() const { return pid_; }

  void send(const std::string& s) { ASSERT_EQ(trpc_string_send(link_, s.c_str()), 1) << s; }

  // The next framed string from the agent, or "<none>" when nothing came within seconds or the
  // link closed.
  std::string receive(double seconds = 20) {
    pollfd p{link_->socket, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return "<none>";
    std::vector<char> buffer(65536);
    if (trpc_string_receive(link_, buffer.data(), buffer.size()) != TRPC_RECV_OK) return "<none>";
    return buffer.data();
  }

  // Sends ">>STATS" until the answer is expected (or the time is up); returns the last answer.
  std::string stats_until(const std::string& expected, double seconds = 20) {
    const double deadline = trpc_time_now() + seconds;
    std::string answer;
    do {
      send(">>STATS");
      answer = receive();
      if (answer == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (trpc_time_now() < deadline);
    return answer;
  }

  // ">>STOP", then "STOP>>ACK" and ">>COMPLETE"; the agent then exits 0.
  void stop_and_complete() {
    send(">>STOP");
    EXPECT_EQ(receive(), "STOP>>ACK");
    send(">>COMPLETE");
    EXPECT_EQ(wait_exit(20), 0) << log();
  }

  void close_link() {
    trpc_port_close(link_);
    link_ = nullptr;
  }

  // Exit status, or kStillRunning when the agent did not end within seconds.
  int wait_exit(double seconds) {
    if (pid_ <= 0) return status_;
    const double deadline = trpc_time_now() + seconds;
    for (;;) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        return status_;
      }
      if (trpc_time_now() > deadline) return kStillRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The agent's main log (both files) and its standard error.
  std::string log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename();
      if (name.starts_with("tavex_capture_agent_log_")) text += read_file(entry.path());
    }
    return text;
  }
  bool log_has_line(const std::string& line) const {
    return log().find("\t" + line + "\n") != std::string::npos;
  }
  std::string error_output() const { return read_file(dir_.file("stderr.txt")); }

 private:
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (!std::string(*e).starts_with("TX_CAPTURE_SETTINGS=")) env.push_back(*e);
    env.push_back("TX_CAPTURE_SETTINGS=" + dir_.file("settings.conf"));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the agent");
    return pid;
  }

  trpc_port* accept_link(double seconds) {
    pollfd p{listener_->socket, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return nullptr;
    trpc_port* link = trpc_port_accept(listener_);
    if (link != nullptr) trpc_port_set_blocking(link, true);
    return link;
  }

  Temp_Dir dir_;
  trpc_port* listener_ = nullptr;
  trpc_port* link_ = nullptr;
  pid_t pid_ = -1;
  int status_ = kStillRunning;
};

}  // namespace txtest

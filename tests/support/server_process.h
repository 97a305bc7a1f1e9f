// server_process.h -- test support: the real tx_capture_server started in a temporary
// directory of its own (the program is linked there, so every default path beside the
// program points into it), with its own settings file and a free control port.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tls/handshake_client.h"
#include "tests/support/temp_dir.h"

namespace txtest {

class Server_Process {
 public:
  struct Options {
    std::vector<std::string> args;                  // extra options
    std::map<std::string, std::string> settings;    // the settings file's Name=Value lines
    std::map<std::string, std::string> files;       // files written beside the program first
    bool add_port = true;                           // pass -tcp_port with a free port
    bool wait_ready = true;                         // wait until the port accepts
    std::function<void(const std::string& dir)> prepare;  // runs on the directory before start
  };

  explicit Server_Process(const Options& options);
  ~Server_Process();
  Server_Process(const Server_Process&) = delete;
  Server_Process& operator=(const Server_Process&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Both files of the server's main log beside the program.
  std::string log() const;
  bool log_contains(const std::string& needle) const { return log().find(needle) != std::string::npos; }
  // Waits for the log to contain needle, up to seconds.
  bool wait_log(const std::string& needle, double seconds = 10) const;
  // Sends a signal and waits up to seconds for the exit; returns the exit status, or -1 when
  // it had to be killed (or had ended by a signal).
  int stop(int signo, double seconds = 15);
  // Waits for the process to end by itself; returns its exit status or -1.
  int wait_exit(double seconds);
  bool running();

 private:
  Temp_Dir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port nobody listens on right now.
uint16_t free_port();

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel's
// backlog. Closed when dropped.
class Idle_Listener {
 public:
  explicit Idle_Listener(int backlog);
  ~Idle_Listener();
  Idle_Listener(const Idle_Listener&) = delete;
  Idle_Listener& operator=(const Idle_Listener&) = delete;

  // True when the socket was bound and listens.
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // Stops listening now.
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// The children of process parent (a server's agents and probes), read from /proc.
std::vector<pid_t> children_of(pid_t parent);

// Runs a program with arguments and the given environment additions; returns its exit
// status and fills output with stdout+stderr.
int run_program(const std::vector<std::string>& argv, std::string* output,
                const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");

// A plain (level 0) authenticated client of server, or null (a test failure) when refused.
std::unique_ptr<trpc_client> connect_plain(const Server_Process& server, const std::string& user = "tester");
// The next reply on client, or "<closed>" when none arrives.
std::string next_reply(trpc_client& client);

// The task/console pair list exchange from the client's side: answers the server's request
// with pairs; asks the server for its list and returns "task@console" entries (code, when
// given, gets the request's result: 1, -2 for an empty list, -1).
void serve_pairs(trpc_client& client, const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::string> request_pairs(trpc_client& client, int* code = nullptr);

std::string server_binary();
std::string agent_binary();
std::string probe_binary();    // tools/tx_path_probe
std::string dsa_binary();      // tools/tx_dsa
std::string console_binary();  // tools/tx_console

}  // namespace txtest

// server_process.cc -- start, observe and stop the real server binary in a test directory.
#include "tests/support/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/services/clock.h"
#include "common/storage/catalogue.h"

extern char** environ;

namespace txtest {

// Each path is built from TX_BUILD_DIR, a compile-time macro, so tests always run the binaries of
// the build that compiled them.
std::string server_binary() { return std::string(TX_BUILD_DIR) + "/server/tx_capture_server"; }
std::string agent_binary() { return std::string(TX_BUILD_DIR) + "/server/tx_capture"; }
std::string probe_binary() { return std::string(TX_BUILD_DIR) + "/server/tx_path_probe"; }
std::string dsa_binary() { return std::string(TX_BUILD_DIR) + "/server/tx_dsa"; }
std::string console_binary() { return std::string(TX_BUILD_DIR) + "/tools/tx_console/tx_console"; }

// The port field stays zero from the value-initialised address, so bind lets the kernel pick a
// loopback port; getsockname reads the choice back. The socket is closed before returning, so
// nothing holds the port afterwards.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Idle_Listener::Idle_Listener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The && chain stops at the first failing step, so listen and getsockname are never tried on a
  // socket that did not bind; port_ stays 0 whenever ok_ is false.
  ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, backlog) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok_) port_ = ntohs(a.sin_port);
}

Idle_Listener::~Idle_Listener() { close(); }

std::string Idle_Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Setting fd_ to -1 makes a second call, such as the destructor's after an explicit close, do
// nothing; ::close names the system call rather than this member.
void Idle_Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Entries of /proc that are not process ids (for example "self") give 0 from atoi and are
    // skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The parent's id is the second field after the command name in parentheses.
    size_t close = line.rfind(')');
    char state;
    int ppid = 0;
    // A process that ended between readdir and the open leaves the line empty, so rfind finds
    // nothing and the entry is skipped.
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent)
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

namespace {

bool port_accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A single connect attempt; success means something is listening, which the constructor polls
  // for.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void place_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  // A hard link is tried first; when it fails (another filesystem, or the target already exists)
  // the file is copied over any existing target, and this copy throws on failure.
  if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

Server_Process::Server_Process(const Options& options) {
  std::string program = dir_.file("tx_capture_server");
  place_program(server_binary(), program);
  place_program(agent_binary(), dir_.file("tx_capture"));
  // The helper programs sit beside the server, where its defaults look for them.
  for (const auto& [from, name] : {std::pair{probe_binary(), "tx_path_probe"},
                                   std::pair{dsa_binary(), "tx_dsa"}}) {
    if (std::filesystem::exists(from)) place_program(from, dir_.file(name));
  }
  // Order matters: programs are placed first, then the given files, then prepare runs on the
  // directory, and settings.conf is written last, so a settings.conf supplied through files or
  // prepare is replaced.
  for (const auto& [name, contents] : options.files) write_file(dir_.file(name), contents);
  if (options.prepare) options.prepare(dir_.path());
  std::string settings;
  for (const auto& [name, value] : options.settings) settings += name + "=" + value + "\n";
  write_file(dir_.file("settings.conf"), settings);

  std::vector<std::string> args{program};
  if (options.add_port) {
    port_ = free_port();
    args.push_back("-tcp_port");
    args.push_back(std::to_string(port_));
  }
  for (const auto& a : options.args) args.push_back(a);
  std::vector<char*> argv;
  // The char pointers point into args, which must stay alive until posix_spawn has copied them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++)
    if (std::string(*e).rfind("TX_CAPTURE_SETTINGS=", 0) != 0) env_strings.push_back(*e);
  env_strings.push_back("TX_CAPTURE_SETTINGS=" + dir_.file("settings.conf"));
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The working directory becomes the test directory, so relative paths of the server resolve
  // inside it.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the server");

  // Polling every 20 ms for up to 20 s; an exit of the server ends the wait early, and the error
  // then carries its log and stderr.
  if (options.wait_ready && options.add_port) {
    double deadline = trpc_time_now() + 20;
    while (!port_accepts(port_)) {
      if (!running() || trpc_time_now() > deadline)
        throw std::runtime_error("server did not start listening: " + log() +
                                 read_file(dir_.file("stderr.txt")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Server_Process::~Server_Process() {
  // The server is stopped before stderr is read, so reports written at exit, such as leak reports,
  // are included.
  if (pid_ > 0 && running()) stop(SIGTERM, 10);
  // A sanitizer report of the server (a race, a leak, undefined behaviour) fails the test
  // that ran it, even when every answer looked right.
  const std::string errors = read_file(dir_.file("stderr.txt"));
  for (const char* mark : {"ThreadSanitizer:", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (errors.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the server reported:\n" << errors;
      // One failure per server, however many markers appear.
      break;
    }
}

std::string Server_Process::log() const {
  return read_file(dir_.file("tavex_capture_server_log_1")) +
         read_file(dir_.file("tavex_capture_server_log_2"));
}

// After the deadline one more check runs, so text written during the last sleep still counts; with
// seconds at most 0 only that check happens.
bool Server_Process::wait_log(const std::string& needle, double seconds) const {
  double deadline = trpc_time_now() + seconds;
  while (trpc_time_now() < deadline) {
    if (log_contains(needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log_contains(needle);
}

bool Server_Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // When the child has been reaped its status is kept (the exit code, or -1 after a signal) and
  // pid_ becomes -1, so later calls return status_ without calling waitpid again.
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int Server_Process::wait_exit(double seconds) {
  double deadline = trpc_time_now() + seconds;
  while (running()) {
    // -2 marks a timeout; stop relies on it to escalate to SIGKILL.
    if (trpc_time_now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Server_Process::stop(int signo, double seconds) {
  // A process that has already ended is not signalled; its stored status is returned.
  if (!running()) return status_;
  kill(pid_, signo);
  int status = wait_exit(seconds);
  if (status == -2) {
    kill(pid_, SIGKILL);
    int raw = 0;
    // A blocking wait reaps the killed child so no zombie remains.
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    return -1;
  }
  return status;
}

std::unique_ptr<trpc_client> connect_plain(const Server_Process& server, const std::string& user) {
  trpc_client_options o;
  o.port = server.port();
  o.min_level = 0;
  o.max_level = 0;
  o.user = user;
  std::string error;
  auto c = trpc_client_connect(o, &error);
  // EXPECT_TRUE records the failure but still returns the null client to the caller.
  EXPECT_TRUE(c) << error;
  return c;
}

std::string next_reply(trpc_client& client) {
  std::string s;
  return client.receive(&s) ? s : "<closed>";
}

void serve_pairs(trpc_client& client, const std::vector<std::pair<std::string, std::string>>& pairs) {
  Temp_Dir dir;
  std::string text;
  // The pairs become tab-separated lines without a final newline: {{"t1","c1"},{"t2","c2"}} gives
  // "t1\tc1\nt2\tc2".
  for (size_t i = 0; i < pairs.size(); i++) text += (i ? "\n" : "") + pairs[i].first + "\t" + pairs[i].second;
  write_file(dir.file("pairs.lst"), text);
  char error[256];
  ASSERT_EQ(trpc_task_console_list_serve(client.port(), dir.file("pairs.lst").c_str(), sizeof error, error), 1)
      << error;
}

std::vector<std::string> request_pairs(trpc_client& client, int* code) {
  Temp_Dir dir;
  char error[256];
  std::vector<std::string> out;
  int r = trpc_task_console_list_request(client.port(), dir.file("got.lst").c_str(), sizeof error, error);
  if (code) *code = r;
  if (r != 1) return out;
  // A lambda without captures converts to a plain function pointer; out reaches it through the
  // void* argument.
  auto handler = [](void* argument, const char* task, const char* console) {
    static_cast<std::vector<std::string>*>(argument)->push_back(std::string(task) + "@" + console);
  };
  trpc_task_console_list_read(dir.file("got.lst").c_str(), handler, &out, sizeof error, error);
  return out;
}

int run_program(const std::vector<std::string>& args, std::string* output,
                const std::map<std::string, std::string>& env, const std::string& cwd) {
  Temp_Dir scratch;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++) env_strings.push_back(*e);
  // The additions follow the inherited entries, so an inherited name can appear twice in envp.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out_path = scratch.file("out.txt");
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The file is opened on descriptor 1 first and then duplicated onto 2, so stderr and stdout
  // share one file and its offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // -1000 marks a failed start, distinct from -1, which means the program ended by a signal.
  if (rc != 0) return -1000;
  int status = 0;
  // The wait is repeated when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = read_file(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace txtest

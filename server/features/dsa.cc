// dsa.cc -- the data-source agent client: the request table and its exchange, the remote
// client (one connection per operation, starting tx_dsa when none answers), the manager, the
// ">>DSA:" commands of clients, and the data files and start marker of capture directories.
#include "server/features/dsa.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/messaging/download_messages.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/perf_data/perf_data.h"
#include "common/services/clock.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_cells.h"
#include "common/storage/file_util.h"

#include "server/agents/agent_link.h"
#include "server/core/child_process.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/features/continuous.h"
#include "server/features/packet_download.h"

namespace {

constexpr const char* kDefaultHost = "localhost";
// A reply from the agent is awaited this long; an agent that hangs must not stop the server.
constexpr int32_t kAgentReplyTimeoutSeconds = 30;
// After starting the agent, its port is tried this often for this long.
constexpr int kStartRetryIntervalMs = 100;
constexpr int kStartRetryLimitMs = 5000;
// The started agent is given this long to end after a good shutdown request.
constexpr int kShutdownWaitMs = 1000;
// A client of a ">>DSA:" command that owes more data is waited for at most this long.
constexpr int32_t kClientReceiveTimeoutSeconds = 60;
constexpr size_t kClientStringCapacity = 2048;
constexpr size_t kVersionTextCapacity = 64;

constexpr const char* kCommandPrefix = ">>DSA:";

constexpr dsa_request_row kRows[] = {
    {">>DSA_IPC:GET_VERSION", "DSA_IPC:GET_VERSION>>?version=", ">>DSA_IPC:GET_VERSION_ACK"},
    {">>DSA_IPC:GET_STATUS", "DSA_IPC:GET_STATUS>>", ">>DSA_IPC:GET_STATUS_ACK"},
    {">>DSA_IPC:START_COLLECTING", "DSA_IPC:START_COLLECTING>>ACK", ">>DSA_IPC:START_COLLECTING_ACK"},
    {">>DSA_IPC:STOP_COLLECTING", "DSA_IPC:STOP_COLLECTING>>ACK", ">>DSA_IPC:STOP_COLLECTING_ACK"},
    {">>DSA_IPC:SHUTDOWN", "DSA_IPC:SHUTODOWN", nullptr},
    {">>DSA_IPC:WRITE_FILE?da_name=%s&file_name=%s&start_time=%f&stop_time=%f", "DSA_IPC:WRITE_FILE>>ACK",
     nullptr},
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Restores a port's receive time-out when it goes; meanwhile the time-out is at most limit.
class receive_timeout_guard {
 public:
  receive_timeout_guard(trpc_port* port, int32_t limit) : port_(port), saved_(port ? port->timeout : -1) {
    if (port_ != nullptr && (saved_ < 0 || saved_ > limit)) trpc_port_set_timeout(port_, limit);
  }
  ~receive_timeout_guard() {
    if (port_ != nullptr) trpc_port_set_timeout(port_, saved_);
  }
  receive_timeout_guard(const receive_timeout_guard&) = delete;
  receive_timeout_guard& operator=(const receive_timeout_guard&) = delete;

 private:
  trpc_port* port_;
  int32_t saved_;
};

// Deletes the file it names when it goes (an empty name deletes nothing).
struct file_remover {
  std::string path;
  ~file_remover() {
    if (!path.empty()) trpc_file_delete(path.c_str());
  }
};

// True when a process of ours with this id has ended (it is then reaped).
bool child_has_ended(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// True for a host name that is this machine: the data-source agent there is started here.
bool local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

// True when a listener could bind 127.0.0.1:port now (nobody listens there).
bool local_port_free(int32_t port) {
  if (port <= 0 || port > 65535) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// A loopback port nobody listened on just now, or 0.
int32_t local_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int32_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string data_file_name(trpc_time_pair start, trpc_time_pair end, const char* extension) {
  File_Info_Cell cell;
  cell.start = start;
  cell.end = end;
  return trpc_file_cell_name(&cell, extension);
}

// The regular files of directory whose extension is exactly extension.
std::vector<std::string> files_with_extension(const std::string& directory, const char* extension) {
  std::vector<std::string> paths;
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) != 0) return paths;
  while (Trpc_Iterate_Dir_Next(&walk) == 0)
    if (walk.is_file && std::strcmp(walk.extension(), extension) == 0) paths.emplace_back(walk.path);
  return paths;
}

void delete_data_files(const std::string& directory) {
  for (const std::string& path : files_with_extension(directory, kDsaDataExtension)) trpc_file_delete(path.c_str());
}

// "<seconds>.<microseconds> <seconds>.<microseconds>" (blanks around either), start not after end.
bool parse_time_range(const char* text, trpc_time_pair* start, trpc_time_pair* end) {
  return trace_time_range_parse(text, start, end) && !(*end < *start);
}

}  // namespace

// ---- The exchange ----

const dsa_request_row& dsa_request_row_of(dsa_request request) { return kRows[static_cast<int>(request)]; }

int dsa_exchange(trpc_port* connection, size_t result_size, char* result, const dsa_request_row* row, ...) {
  if (connection == nullptr || row == nullptr) return DSA_EXCHANGE_NOT_CONNECTED;
  std::vector<char> request(kDsaMessageCapacity);
  va_list arguments;
  va_start(arguments, row);
  const int length = std::vsnprintf(request.data(), request.size(), row->request, arguments);
  va_end(arguments);
  // A request cut to fit would ask for something else: it is not sent.
  if (length < 0 || static_cast<size_t>(length) >= request.size() || !trpc_string_send(connection, request.data())) {
    trpc_log_verbose("could not send [%s]", request.data());
    return DSA_EXCHANGE_SEND_FAILED;
  }
  if (row->reply_prefix == nullptr) return 0;

  std::vector<char> reply(kDsaMessageCapacity);
  if (!trpc_string_receive_ok(connection, reply.data(), reply.size())) {
    trpc_log_verbose("Could not receive ack to [%s].", request.data());
    return DSA_EXCHANGE_NO_REPLY;
  }
  if (!starts_with(reply.data(), row->reply_prefix)) {
    trpc_log_verbose("Did not receive the response to cmd [%s]; response=[%s].", request.data(), reply.data());
    return DSA_EXCHANGE_WRONG_REPLY;
  }
  if (result != nullptr && result_size > 0)
    trpc_snprintf(result, result_size, "%s", reply.data() + std::strlen(row->reply_prefix));
  if (row->acknowledgement != nullptr) trpc_string_send(connection, row->acknowledgement);
  return 0;
}

// ---- The remote client ----

Csd_Dsa_Client_Remote::Csd_Dsa_Client_Remote(std::string program_path, std::string capture_path, std::string host,
                                             int32_t port, std::string da_root_path)
    : program_path_(std::move(program_path)),
      capture_path_(std::move(capture_path)),
      host_(host.empty() ? std::string(kDefaultHost) : std::move(host)),
      port_(port),
      configured_port_(port),
      da_root_path_(std::move(da_root_path)) {}

trpc_port* Csd_Dsa_Client_Remote::connect(bool log_failure) {
  trpc_port* port = nullptr;
  if (port_ > 0 && port_ <= 65535) port = trpc_port_open(host_.c_str(), static_cast<uint16_t>(port_), nullptr, 0);
  if (port == nullptr) {
    if (log_failure) trpc_log_verbose("unable to connect to host: [%s:%d]", host_.c_str(), port_);
    return nullptr;
  }
  trpc_port_set_blocking(port, true);
  trpc_port_set_timeout(port, kAgentReplyTimeoutSeconds);
  return port;
}

int Csd_Dsa_Client_Remote::simple_request(dsa_request request, size_t size, char* text, int failure_code) {
  trpc_port_owner connection(connect());
  if (!connection) return failure_code;
  return dsa_exchange(connection.get(), size, text, &dsa_request_row_of(request));
}

int Csd_Dsa_Client_Remote::is_running() {
  trpc_port_owner connection(connect(false));
  return connection ? 1 : 0;
}

int Csd_Dsa_Client_Remote::wait_links(std::vector<trpc_port*>&) { return 0; }

int Csd_Dsa_Client_Remote::on_ready(trpc_port*, int) { return 0; }

int Csd_Dsa_Client_Remote::get_version(int* version) {
  char text[kVersionTextCapacity] = "";
  int r = simple_request(dsa_request::get_version, sizeof text, text, -1);
  if (r != 0) return r;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // A reply that holds no number cannot name our version.
  if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX) value = 0;
  if (version) *version = static_cast<int>(value);
  return 0;
}

int Csd_Dsa_Client_Remote::start() {
  // One start at a time: another one waiting here while this one waits for its agent would
  // find it not yet listening and start a second agent. A worker waits for the turn outside
  // the server lock, which the one starting needs back after each of its waits.
  std::unique_lock<std::mutex> one_at_a_time(start_mutex_, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) {
    trpc_blocking_section section;
    one_at_a_time.lock();
  }
  trpc_port_owner probe;
  if (local_host(host_)) {
    // On this host the server uses only an agent it started itself: an agent another server
    // started (every server's default port is the same) collects, stops and ends at that
    // server's word. Its own agent keeps its port while it runs.
    if (started_pid_ > 0 && child_has_ended(started_pid_)) started_pid_ = -1;
    if (started_pid_ > 0) {
      probe.reset(connect(false));
    } else {
      port_ = configured_port_;
      if (!local_port_free(port_)) {
        const int32_t own = local_free_port();
        trpc_log("The data-source agent port %d is taken (another server's agent?); this server starts its own on port %d",
                 port_, own);
        if (own > 0) port_ = own;
      }
    }
  } else {
    probe.reset(connect(false));
  }
  if (!probe) {
    std::vector<std::string> args{"-tcp_port", std::to_string(port_), "-capture_path", capture_path_,
                                  "-da_root_path", da_root_path_};
    const pid_t pid = agent_start_process(program_path_, args, false);
    if (pid > 0) {
      started_pid_ = pid;
      // The new process needs a moment before it listens: its port is tried for a while.
      for (int waited = 0; !probe && waited < kStartRetryLimitMs; waited += kStartRetryIntervalMs) {
        {
          trpc_blocking_section section;  // a worker lets the main loop go on meanwhile
          usleep(kStartRetryIntervalMs * 1000);
        }
        bool ended = child_has_ended(pid);
        probe.reset(connect(false));
        if (ended) break;
      }
      if (!probe) {
        trpc_log_verbose("unable to connect to host: [%s:%d]", host_.c_str(), port_);
        return -1;
      }
    } else {
      trpc_log_verbose("unable to start server process [%s]", program_path_.c_str());
      // Without a program of its own, an agent already listening on the configured port (run
      // by the operator) is used; this server never shuts it down.
      if (local_host(host_)) {
        port_ = configured_port_;
        probe.reset(connect(false));
      }
      if (!probe) return DSA_START_SPAWN_FAILED;
      trpc_log("Using the data-source agent listening on port %d, which this server did not start", port_);
    }
  }
  probe.reset();
  int version = 0;
  int r = get_version(&version);
  if (r != 0) return r;
  if (version != kDsaClientVersion) {
    trpc_log_verbose("Dsa host [version=%d] is incompatible with client [version=%d]", version, kDsaClientVersion);
    return DSA_START_INCOMPATIBLE;
  }
  return 0;
}

int Csd_Dsa_Client_Remote::shutdown() {
  // Only an agent this server started is ever told to end: another one serves someone else.
  if (started_pid_ <= 0 || child_has_ended(started_pid_)) {
    started_pid_ = -1;
    trpc_log_verbose("no data-source agent of this server is running: none is shut down");
    return 0;
  }
  return simple_request(dsa_request::shutdown, 0, nullptr, -1);
}

int Csd_Dsa_Client_Remote::get_status(size_t size, char* text) {
  return simple_request(dsa_request::get_status, size, text, 0) == 0 ? 1 : 0;
}

int Csd_Dsa_Client_Remote::write_file(const char* da_name, const char* file_path, double start, double stop,
                                      size_t size, char* text) {
  const char* name = da_name ? da_name : "";
  const char* path = file_path ? file_path : "";
  // The agent splits the request at '&': a name holding one would name another file.
  if (std::strchr(name, '&') != nullptr || std::strchr(path, '&') != nullptr) {
    trpc_log_verbose("data file path [%s] cannot be passed to the data-source agent", path);
    return -1;
  }
  trpc_port_owner connection(connect());
  if (!connection) return -1;
  return dsa_exchange(connection.get(), size, text, &dsa_request_row_of(dsa_request::write_file), name, path, start,
                      stop);
}

int Csd_Dsa_Client_Remote::start_collecting() { return simple_request(dsa_request::start_collecting, 0, nullptr, -1); }

int Csd_Dsa_Client_Remote::stop_collecting() { return simple_request(dsa_request::stop_collecting, 0, nullptr, -1); }

// ---- Capture directory files ----

bool dsa_start_marker_write(const std::string& directory, double time) {
  trpc_time_pair t = trpc_time_from_double(time);
  FILE* f = std::fopen((directory + kDsaStartMarkerName).c_str(), "w");
  if (f == nullptr) {
    trpc_log_verbose("unable to write [%s%s]", directory.c_str(), kDsaStartMarkerName);
    return false;
  }
  std::fprintf(f, "start_time=%lu.%lu\n", static_cast<unsigned long>(t.seconds),
               static_cast<unsigned long>(t.microseconds));
  return std::fclose(f) == 0;
}

bool dsa_start_marker_read(const std::string& directory, double* time) {
  std::ifstream in(directory + kDsaStartMarkerName, std::ios::binary);
  if (!in) return false;
  // Only the first line counts; it is short, so a long one is read no further than needed.
  char buffer[256] = "";
  in.getline(buffer, sizeof buffer);
  const std::string line = buffer;
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  unsigned long seconds = 0, microseconds = 0;
  if (std::sscanf(line.c_str() + equals + 1, "%lu.%lu", &seconds, &microseconds) != 2) return false;
  *time = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
  return true;
}

// ---- The manager ----

struct dsa_manager {
  std::unique_ptr<Csd_Dsa_Client> client;
  std::string name;
  // The record of ">>DSA:" commands sent as first commands: collection times and data file.
  capture_session standalone;
};

dsa_manager* dsa_manager_create(const char* program, const char* name, const char* capture_path, const char* host,
                                int32_t port, const char* da_root) {
  auto* manager = new dsa_manager;
  manager->client = std::make_unique<Csd_Dsa_Client_Remote>(program ? program : "", capture_path ? capture_path : "",
                                                            host ? host : "", port, da_root ? da_root : "");
  manager->name = name ? name : "";
  return manager;
}

void dsa_manager_destroy(dsa_manager* manager) { delete manager; }

int dsa_manager_shutdown(dsa_manager* manager) {
  if (manager == nullptr) return -1;
  int r = manager->client->shutdown();
  // The process this server started is ended and reaped whatever its answer.
  if (auto* remote = dynamic_cast<Csd_Dsa_Client_Remote*>(manager->client.get()))
    if (remote->started_pid() > 0) child_process_stop(remote->started_pid(), kShutdownWaitMs);
  return r;
}

dsa_manager*& dsa_manager_server() {
  static dsa_manager* manager = nullptr;
  return manager;
}

int dsa_manager_wait_links(dsa_manager* manager, std::vector<trpc_port*>& wait_list) {
  return manager ? manager->client->wait_links(wait_list) : 0;
}

int dsa_manager_on_ready(dsa_manager* manager, trpc_port* port, int ready) {
  return manager ? manager->client->on_ready(port, ready) : 0;
}

// ---- The ">>DSA:" commands ----

namespace {

enum class outcome { served, client_failed };

struct command_context {
  Csd_Dsa_Client& client;
  capture_session* standalone;  // the record of first commands, or null for a capture session
  int index;                    // the capture session's index (without a standalone record)
  trpc_port* port;              // the client's connection
  std::string capture_path;
};

// The open capture session at index whose client link is port, or null.
capture_session* open_session(int index, const trpc_port* port) {
  auto& table = capture_sessions();
  if (index < 0 || static_cast<size_t>(index) >= table.size()) return nullptr;
  capture_session& s = table[static_cast<size_t>(index)];
  return s.in_use && s.client_link == port ? &s : nullptr;
}

// The record the command serves, looked up again after every wait: the capture session may
// have been closed meanwhile by another worker (and its slot given to another client), and
// then this is null.
capture_session* session_of(const command_context& c) {
  return c.standalone != nullptr ? c.standalone : open_session(c.index, c.port);
}

// The capture session closed while the command waited: collection this command started (or
// was about to stop) stops, and the client, whose connection is closing, gets no answer.
outcome session_gone(command_context& c, bool collecting) {
  trpc_log_verbose("DSA: the capture session was closed while its command waited.");
  if (collecting) c.client.stop_collecting();
  return outcome::client_failed;
}

outcome answer(command_context& c, const char* text) {
  return trpc_string_send(c.port, text) == 1 ? outcome::served : outcome::client_failed;
}

// The directory of a continuous capture session ("" for any other session).
std::string session_directory(const capture_session& s) {
  if (!s.continuous || s.capture_location.empty() || s.capture_location.back() != '/') return "";
  return s.capture_location;
}

outcome spawn_dsa(command_context& c, const char*) {
  int r = c.client.start();
  if (r == 0) r = c.client.start_collecting();
  capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, r == 0);
  if (r != 0) return answer(c, "SPAWN_DSA>>FAILED");
  s->dsa_start_time = trpc_time_now();
  s->dsa_stop_time = 0;
  return answer(c, "SPAWN_DSA>>OK");
}

outcome ccap_spawn_dsa(command_context& c, const char*) {
  char text[kClientStringCapacity];
  {
    receive_timeout_guard bounded(c.port, kClientReceiveTimeoutSeconds);
    for (int i = 0; i < 2; i++)
      if (!trpc_string_receive_ok(c.port, text, sizeof text)) {
        trpc_log_verbose("Unable to receive command from the client.");
        return outcome::client_failed;
      }
  }
  const capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, false);
  const std::string directory = session_directory(*s);
  if (directory.empty()) {
    trpc_log_verbose("DSA: no continuous capture directory for this session.");
    return answer(c, "CCAP_SPAWN_DSA>>FAILED");
  }
  int r = c.client.start();
  if (r == 0) r = c.client.start_collecting();
  if (session_of(c) == nullptr) return session_gone(c, r == 0);
  if (r != 0) return answer(c, "CCAP_SPAWN_DSA>>FAILED");
  if (answer(c, "CCAP_SPAWN_DSA>>OK") != outcome::served) {
    c.client.stop_collecting();
    return outcome::client_failed;
  }
  // A capture that ended meanwhile gets no marker: nothing would collect for it.
  if (session_of(c) == nullptr) return session_gone(c, true);
  delete_data_files(directory);
  dsa_start_marker_write(directory, trpc_time_now());
  return outcome::served;
}

outcome dsa_stop(command_context& c, const char*) {
  capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, false);
  s->dsa_stop_time = trpc_time_now();
  // A session without a capture of its own (only ">>DSA:" steps) gets a temporary data file in
  // the capture path, deleted with the session like a capture's.
  std::string path = s->capture_location + ".da";
  if (s->capture_location.empty()) {
    const std::string name = "tmp_dsa." + std::to_string(server_state_get().temp_counter++) + ".da";
    path = c.capture_path.empty() ? name : trpc_path_join(c.capture_path, name);
  }
  const bool continuous = s->continuous != 0;
  int r = c.client.write_file("", path.c_str(), s->dsa_start_time, s->dsa_stop_time, 0, nullptr);
  s = session_of(c);
  if (s == nullptr) {
    // The close removed the session's files; the data file written for it meanwhile goes as
    // they did (a continuous capture keeps its files).
    if (r == 0 && !continuous) trpc_file_delete(path.c_str());
    return session_gone(c, r == 0);
  }
  if (r != 0) {
    // The path is kept only for a file the agent wrote: a stored capture must never wait for
    // a data file that does not exist.
    trpc_log_verbose("Unable [%d] to save dsa file [%s]", r, path.c_str());
    return answer(c, "DSA_STOP>>FAIL");
  }
  s->companion_file = path;
  c.client.stop_collecting();
  return answer(c, "DSA_STOP>>OK");
}

outcome dsa_abort(command_context& c, const char*) {
  c.client.stop_collecting();
  outcome result = answer(c, "DSA_ABORT>>OK");
  // A session closed meanwhile took its data file with it.
  capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, false);
  // The data file of an on-demand capture is a temporary of this session: it goes with its path.
  if (!s->continuous && !s->companion_file.empty()) trpc_file_delete(s->companion_file.c_str());
  s->companion_file.clear();
  s->dsa_start_time = 0;
  s->dsa_stop_time = 0;
  return result;
}

outcome dsa_delete(command_context&, const char*) {
  trpc_log_verbose("DSA: handle_delete_cmd not yet implemented");
  return outcome::served;
}

outcome dsa_sendfile(command_context& c, const char*) {
  const capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, false);
  // A copy: the session's record may be cleared while the transfer waits.
  const std::string path = s->companion_file;
  if (path.empty()) {
    trpc_log_verbose("Internal error: dsa path is not defined.");
    return outcome::served;
  }
  if (trpc_file_send(c.port, path.c_str()) != 1) {
    trpc_log_verbose("unable to send over server (dsa) file data");
    return outcome::client_failed;
  }
  return outcome::served;
}

outcome dsa_complete(command_context& c, const char*) {
  capture_session* s = session_of(c);
  if (s == nullptr) return session_gone(c, false);
  if (s->continuous || s->companion_file.empty()) return outcome::served;
  trpc_file_delete(s->companion_file.c_str());
  s->companion_file.clear();
  s->dsa_start_time = 0;
  s->dsa_stop_time = 0;
  return outcome::served;
}

// Sends the listed files of directory as the trace-file download does. Returns the outcome;
// the closing string goes out unless a send failed.
outcome send_data_files(command_context& c, const std::string& directory, const File_Info_List& files,
                        const char* extension) {
  double total = 0;
  for (const File_Info_Cell* cell = files.head(); cell != nullptr; cell = cell->next) total += cell->size;
  if (!(total > 0)) return answer(c, kTraceFileFail);
  const std::string size_line = trpc_format("%s%f", kTraceFileSizePrefix, total);
  if (!trpc_string_send(c.port, size_line.c_str())) {
    trpc_log_verbose("Error sending header for the trace file: %s", size_line.c_str());
    return outcome::client_failed;
  }
  int sent = 0;
  for (const File_Info_Cell* cell = files.head(); cell != nullptr; cell = cell->next) {
    const std::string name = trpc_file_cell_name(cell, extension);
    if (!trpc_string_send(c.port, (kTraceFileNextPrefix + name).c_str())) {
      trpc_log_verbose("Error sending header for the trace file: %s", name.c_str());
      return outcome::client_failed;
    }
    if (trpc_file_send(c.port, (directory + name).c_str()) != 1) {
      trpc_log_verbose("Error sending trace file: %s", name.c_str());
      return outcome::client_failed;
    }
    sent++;
  }
  return answer(c, sent > 0 ? kTraceFileDone : kTraceFileFail);
}

outcome ccap_send_files(command_context& c, const char* argument) {
  std::pair<std::string, std::string> last;
  std::string error;
  int received = 0;
  {
    receive_timeout_guard bounded(c.port, kClientReceiveTimeoutSeconds);
    received = trace_request_pair_receive(c.port, c.capture_path, &last, &error);
  }
  bool ok = received == 1;
  if (received == -1) trpc_log_verbose("%s", error.c_str());
  trpc_time_pair start, end;
  if (ok && !parse_time_range(argument, &start, &end)) {
    trpc_log_verbose("Unable to parse start time, end time, or both for data file download");
    ok = false;
  }
  const std::string task = session_name_sanitise(last.first.c_str());
  const std::string console = session_name_sanitise(last.second.c_str());
  if (!ok || task.empty() || console.empty()) return answer(c, kTraceFileMissing);

  const int running = continuous_find_running(task, console);
  std::string directory;
  if (running >= 0) {
    directory = capture_sessions()[static_cast<size_t>(running)].capture_location;
  } else if (inactive_capture* stored = continuous_find_inactive(task, console)) {
    directory = stored->directory;
  }
  // Only a capture directory under the rolling-buffer root is ever read or written.
  if (directory.empty() || directory.back() != '/' || !starts_with(directory, continuous_root()) ||
      directory.find("/../") != std::string::npos)
    return answer(c, kTraceFileMissing);

  const double start_seconds = trpc_time_to_double(start);
  const double end_seconds = trpc_time_to_double(end);
  file_remover made;  // a file written or cut for this request goes when the request ends
  const char* extension = kDsaDataExtension;
  if (running >= 0) {
    const std::string path = directory + data_file_name(start, end, kDsaDataExtension);
    made.path = path;
    int r = c.client.write_file("", path.c_str(), start_seconds, end_seconds, 0, nullptr);
    if (r != 0) {
      trpc_log_verbose("Unable [%d] to save dsa file [%s]", r, path.c_str());
      return answer(c, kTraceFileMissing);
    }
  } else {
    File_Info_List stored;
    if (trpc_file_list_time_range(directory.c_str(), kDsaDataExtension, trpc_time_pair{}, trpc_time_pair{},
                                  &stored) != 1 ||
        stored.empty()) {
      trpc_log_verbose("Unable to find inactive file for ccapture. Task path =[%s]", directory.c_str());
      return answer(c, kTraceFileMissing);
    }
    const File_Info_Cell& file = *stored.head();
    if (file.end < start || end < file.start) {
      trpc_log_verbose("The server data and the continuous capture data do NOT intersect. Task path =[%s]",
                       directory.c_str());
      return answer(c, kTraceFileMissing);
    }
    // A file within the request goes unchanged; one reaching outside it is cut.
    if (file.start < start || end < file.end) {
      const std::string source = directory + trpc_file_cell_name(&file, kDsaDataExtension);
      const std::string target = directory + data_file_name(start, end, kDsaSliceExtension);
      made.path = target;
      int r = perf_data_cut(source.c_str(), start_seconds, end_seconds, 1, target.c_str());
      if (r != 0) {
        trpc_log_verbose("Unable [%d] to cut dsa file [%s] into [%s]", r, source.c_str(), target.c_str());
        return answer(c, kTraceFileMissing);
      }
      extension = kDsaSliceExtension;
    }
  }

  File_Info_List files;
  if (trpc_file_list_time_range(directory.c_str(), extension, start, end, &files) != 1 || files.empty())
    return answer(c, kTraceFileMissing);
  return send_data_files(c, directory, files, extension);
}

outcome manage_file(command_context& c, const char* argument) {
  auto refuse = [&c](const char* reason) {
    trpc_log_verbose("%s", reason);
    return answer(c, "DSA_MANAGE_FILE>>FAIL");
  };
  const char* text = argument ? argument : "";
  if (*text == ' ' || *text == '\t') text++;  // the one separator after the command word
  catalogue_manage_request request;
  if (c.capture_path.empty() || !catalogue_parse_manage(text, &request)) return refuse("invalid file path");
  const std::string root = trpc_path_join(c.capture_path, kCatalogueRootName);
  const std::string task_directory = root + "/" + request.task;
  const std::string path = task_directory + "/" + request.console + "/" + request.file_name;
  if (path.size() >= TRPC_CATALOGUE_PATH_SIZE) return refuse("invalid file path");

  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return refuse(errno == ENOENT || errno == ENOTDIR ? "requested file does not exist" : "invalid file path");
  // Only a regular file that is inside the store once every link on the way is resolved.
  std::unique_ptr<char, decltype(&std::free)> real_root(realpath(root.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> real_path(realpath(path.c_str(), nullptr), &std::free);
  if (!S_ISREG(st.st_mode) || !real_root || !real_path ||
      !starts_with(real_path.get(), std::string(real_root.get()) + "/"))
    return refuse("invalid file path");

  if (answer(c, "DSA_MANAGE_FILE>>OK") != outcome::served) return outcome::client_failed;
  if (request.operation != 3 && trpc_file_send(c.port, path.c_str()) != 1) {
    trpc_log_verbose("unable to send the requested file (%s)", path.c_str());
    return outcome::client_failed;
  }
  if (request.operation == 1) return outcome::served;
  if (trpc_file_delete(path.c_str()) != 1) return outcome::served;
  const std::string companion = path + kCatalogueCompanionSuffix;
  if (lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode)) trpc_file_delete(companion.c_str());
  trpc_file_remove_tree(task_directory.c_str(), false);
  return outcome::served;
}

using command_handler = outcome (*)(command_context&, const char* argument);

// Matched by prefix, in this order; the text after the prefix is the argument.
constexpr struct {
  const char* prefix;
  command_handler handler;
} kCommands[] = {
    {">>DSA:SPAWN_DSA", spawn_dsa},
    {">>DSA:CCAP_SPAWN_DSA", ccap_spawn_dsa},
    {">>DSA:DSA_STOP", dsa_stop},
    {">>DSA:DSA_ABORT", dsa_abort},
    {">>DSA:DSA_DELETE", dsa_delete},
    {">>DSA:DSA_SENDFILE", dsa_sendfile},
    {">>DSA:DSA_COMPLETE", dsa_complete},
    {">>DSA:DSA_CCAP_SEND_FILES", ccap_send_files},
    {">>DSA:DSA_MANAGE_FILE", manage_file},
};

// Runs the command: its outcome, or nothing for a command that matches no row (logged).
std::optional<outcome> run_command(command_context& c, const char* command) {
  for (const auto& row : kCommands)
    if (starts_with(command, row.prefix)) return row.handler(c, command + std::strlen(row.prefix));
  trpc_log_verbose("DSA: unknown command [%s]", command);
  return std::nullopt;
}

}  // namespace

void dsa_manager_command(dsa_manager* manager, trpc_port* connection, const char* capture_path, const char* command,
                         bool* keep_open) {
  bool open = false;
  if (manager != nullptr && connection != nullptr && command != nullptr) {
    capture_session& s = manager->standalone;
    // The record's "capture directory" is the capture path, so its data file is "<path>/.da".
    const std::string path = capture_path ? capture_path : "";
    s.capture_location = path.empty() ? std::string() : trpc_path_join(path, "");
    s.continuous = 0;
    command_context c{*manager->client, &s, -1, connection, path};
    std::optional<outcome> result = run_command(c, command);
    open = result == outcome::served;
  } else if (manager == nullptr) {
    trpc_log_verbose("DSA: no data-source agent client for [%s]", command ? command : "");
  }
  if (keep_open) *keep_open = open;
}

int dsa_manager_session_command(dsa_manager* manager, int index, trpc_port* client, const char* capture_path,
                                const char* command) {
  if (open_session(index, client) == nullptr) return -1;
  if (manager == nullptr || command == nullptr || !starts_with(command, kCommandPrefix)) {
    trpc_log_verbose("DSA: no data-source agent client for [%s]", command ? command : "");
    return -1;
  }
  command_context c{*manager->client, nullptr, index, client, capture_path ? capture_path : ""};
  return run_command(c, command) ? 1 : -1;
}

void dsa_manager_session_started(dsa_manager* manager, capture_session& session) {
  const std::string directory = session_directory(session);
  if (manager == nullptr || directory.empty() ||
      !trpc_file_exists((directory + kDsaStartMarkerName).c_str()))
    return;
  int r = manager->client->start();
  if (r == 0) r = manager->client->start_collecting();
  if (r != 0) {
    // The stored data file stays: nothing collects the time that would replace it.
    trpc_log_verbose("Unable [%d] to restart data collection for [%s]", r, directory.c_str());
    return;
  }
  // The data file written when the capture last ended stays: it holds the time before this
  // start, and the new collection's file is named after its own range.
  dsa_start_marker_write(directory, trpc_time_now());
}

void dsa_manager_session_ended(dsa_manager* manager, capture_session& session) {
  const std::string directory = session_directory(session);
  double start = 0;
  if (manager == nullptr || directory.empty() || !dsa_start_marker_read(directory, &start)) return;
  const double now = trpc_time_now();
  const std::string path =
      directory + data_file_name(trpc_time_from_double(start), trpc_time_from_double(now), kDsaDataExtension);
  int r = manager->client->write_file("", path.c_str(), start, now, 0, nullptr);
  if (r != 0) trpc_log_verbose("Unable [%d] to save dsa file [%s]", r, path.c_str());
  manager->client->stop_collecting();
}

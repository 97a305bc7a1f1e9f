// dsa.h -- the server's client of the data-source agent (tx_dsa): the client classes that
// talk to the agent over framed strings (one connection per operation), the server-wide
// manager that owns the client, and the ">>DSA:" commands with their data files (".da",
// ".da_slice") and the "ccap.da.start" marker of continuous capture directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/messaging/port.h"

struct capture_session;

// ---- The exchange with the agent ----

// Version this client speaks; an agent reporting another one is incompatible.
inline constexpr int kDsaClientVersion = 1;
// Longest request and reply, in bytes with the terminator.
inline constexpr size_t kDsaMessageCapacity = 20480;

// dsa_exchange results besides 0.
enum : int {
  DSA_EXCHANGE_NOT_CONNECTED = 500,
  DSA_EXCHANGE_SEND_FAILED = -10,
  DSA_EXCHANGE_NO_REPLY = -11,
  DSA_EXCHANGE_WRONG_REPLY = -12,
};
// start() results besides 0 and the connect failure -1.
enum : int {
  DSA_START_SPAWN_FAILED = -60,
  DSA_START_INCOMPATIBLE = 200,
};

// One request of the agent protocol: the request (a printf format for its arguments), the
// prefix the reply must start with (null: no reply is read) and the acknowledgement sent
// after a good reply (null: none).
struct dsa_request_row {
  const char* request;
  const char* reply_prefix;
  const char* acknowledgement;
};

enum class dsa_request { get_version, get_status, start_collecting, stop_collecting, shutdown, write_file };

// The row of a request.
const dsa_request_row& dsa_request_row_of(dsa_request request);

// Formats row.request with the arguments, sends it, and when the row has a reply prefix
// receives one reply (up to 20480 bytes), copies its remainder after the prefix into result
// (cut to result_size - 1; result may be null when result_size is 0) and sends the row's
// acknowledgement. Returns 0; 500 without a connection (or row); -10 when the request does not fit
// 20480 bytes or cannot be sent ("could not send [%s]"); -11 when no reply arrives ("Could
// not receive ack to [%s]."); -12 when the reply lacks the prefix ("Did not receive the
// response to cmd [%s]; response=[%s].").
int dsa_exchange(trpc_port* connection, size_t result_size, char* result, const dsa_request_row* row, ...);

// ---- The client classes ----

// A data-source agent as the server drives it. Codes are 0 for success unless noted.
class Csd_Dsa_Client {
 public:
  virtual ~Csd_Dsa_Client() = default;
  // 1 when a connection to the agent can be opened now, else 0.
  virtual int is_running() = 0;
  // Adds the client's own connections to the server's wait list; returns 0.
  virtual int wait_links(std::vector<trpc_port*>& wait_list) = 0;
  // Readiness of one of those connections; returns 0.
  virtual int on_ready(trpc_port* port, int ready) = 0;
  // The agent's version into *version: 0, -1 when the agent cannot be reached, or a
  // dsa_exchange code.
  virtual int get_version(int* version) = 0;
  // Makes sure a compatible agent runs, starting the program when none answers: 0, -1 when
  // it cannot be reached even after starting it, -60 when it cannot be started, 200 when
  // its version is not ours, or a dsa_exchange code. Calls from several workers run one
  // after the other; the main thread calls it only while no worker runs (at start-up).
  virtual int start() = 0;
  // Asks the agent to end: 0, -1 when it cannot be reached, or a dsa_exchange code.
  virtual int shutdown() = 0;
  // The agent's status text into text (size bytes): 1, or 0 on any failure.
  virtual int get_status(size_t size, char* text) = 0;
  // Asks the agent to write the data file at file_path for [start, stop] (seconds); the
  // agent's result text goes into text (size bytes, may be 0). 0, -1 or a dsa_exchange code.
  virtual int write_file(const char* da_name, const char* file_path, double start, double stop, size_t size,
                         char* text) = 0;
  virtual int start_collecting() = 0;
  virtual int stop_collecting() = 0;
};

// The agent as a separate process reached over TCP; every operation opens its own connection
// and closes it when done. A failed connect logs "unable to connect to host: [%s:%d]".
class Csd_Dsa_Client_Remote : public Csd_Dsa_Client {
 public:
  // An empty host means "localhost". Nothing is started or connected here.
  Csd_Dsa_Client_Remote(std::string program_path, std::string capture_path, std::string host, int32_t port,
                        std::string da_root_path);
  ~Csd_Dsa_Client_Remote() override = default;

  int is_running() override;
  int wait_links(std::vector<trpc_port*>& wait_list) override;
  int on_ready(trpc_port* port, int ready) override;
  int get_version(int* version) override;
  int start() override;
  int shutdown() override;
  int get_status(size_t size, char* text) override;
  int write_file(const char* da_name, const char* file_path, double start, double stop, size_t size,
                 char* text) override;
  int start_collecting() override;
  int stop_collecting() override;

  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  // Process id of the agent this client started (-1 when it started none).
  pid_t started_pid() const { return started_pid_; }

 private:
  // A new connection to the agent, or null after logging.
  trpc_port* connect(bool log_failure = true);
  // connect, the row's exchange, close: the exchange's code, or failure_code when the agent
  // cannot be reached.
  int simple_request(dsa_request request, size_t size, char* text, int failure_code);

  std::string program_path_;
  std::string capture_path_;
  std::string host_;
  int32_t port_ = 0;             // where the agent is reached now
  int32_t configured_port_ = 0;  // the configured port, tried first for an agent started here
  std::string da_root_path_;
  pid_t started_pid_ = -1;
  std::mutex start_mutex_;  // held across start(), taken outside the server lock
};

// ---- The server-wide manager ----

struct dsa_manager;

// A manager owning a remote client for the agent program; name is the agent's display name
// (the server passes ""). Starts and connects nothing. Never returns null.
dsa_manager* dsa_manager_create(const char* program, const char* name, const char* capture_path, const char* host,
                                int32_t port, const char* da_root);
// Frees the manager (null is ignored).
void dsa_manager_destroy(dsa_manager* manager);
// The client's shutdown (asks the agent to end): its code, or -1 without a manager. When
// this server started the agent, it is reaped (killed after 1000 ms if it does not end).
int dsa_manager_shutdown(dsa_manager* manager);

// The manager of the running server (null until start-up creates it).
dsa_manager*& dsa_manager_server();

// A ">>DSA:" command sent as a first command on connection. Such commands share one
// server-wide record (collection times, data file in capture_path) across connections.
// *keep_open is set when the command was served and the connection is still usable, and
// cleared when it failed or the command is unknown.
void dsa_manager_command(dsa_manager* manager, trpc_port* connection, const char* capture_path, const char* command,
                         bool* keep_open);

// A ">>DSA:" command within the capture session at index, whose client link is client. The
// session is looked up again after every wait; when it was closed meanwhile the command stops
// there without an answer. Returns 1 (the connection table is unchanged), or -1 for a command
// that is not a ">>DSA:" command or no manager (logged; nothing is answered), or when no open
// session at index has client as its link.
int dsa_manager_session_command(dsa_manager* manager, int index, trpc_port* client, const char* capture_path,
                                const char* command);

// A continuous capture's agent was configured: when its directory holds "ccap.da.start",
// collection starts again and the marker is renewed (the data files already there are kept).
void dsa_manager_session_started(dsa_manager* manager, capture_session& session);
// A capture session ends: when its directory holds "ccap.da.start", the agent writes the
// data file for [marker time, now] and collection stops.
void dsa_manager_session_ended(dsa_manager* manager, capture_session& session);

// The client's connections for the wait list (none for the remote client); 0.
int dsa_manager_wait_links(dsa_manager* manager, std::vector<trpc_port*>& wait_list);
int dsa_manager_on_ready(dsa_manager* manager, trpc_port* port, int ready);

// ---- Capture directory files ----

inline constexpr const char* kDsaStartMarkerName = "ccap.da.start";
inline constexpr const char* kDsaDataExtension = "da";
inline constexpr const char* kDsaSliceExtension = "da_slice";

// Writes "<directory>ccap.da.start" with "start_time=%lu.%lu\n" of time. True when written.
bool dsa_start_marker_write(const std::string& directory, double time);
// The start time in "<directory>ccap.da.start": the first line's text after its first '='
// as "%lu.%lu". False when the file, the '=' or the two numbers are missing.
bool dsa_start_marker_read(const std::string& directory, double* time);

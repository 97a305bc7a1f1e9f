// sessions.h -- the capture and probe session tables: records that outlive one command,
// opened from a first command and served by the session handler (server/commands) whenever
// their client link is readable. Tables grow and never shrink; a port's user data is its
// session index.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/messaging/port.h"

struct capture_session {
  std::string client_host;  // dotted quad, from authentication
  std::string client_user;
  trpc_port* client_link = nullptr;
  trpc_port* agent_link = nullptr;
  pid_t agent_pid = -1;
  int show_agent_console = 0;
  int agent_log = 0;
  int agent_verbose_log = 0;
  std::string capture_location;  // temporary file, or the capture directory ending in '/'
  int continuous = 0;
  std::string console_location;  // letters, digits and '_' only
  std::string task_name;
  int32_t min_rbuf_size_mb = 0;
  int32_t requested_min_rbuf_size_mb = 0;
  int in_use = 0;
  uint64_t max_saved_size = 0;
  std::string companion_file;  // also the data file of the collection (">>DSA:DSA_STOP")
  double dsa_start_time = 0;    // collection start and stop, seconds; 0 when unset
  double dsa_stop_time = 0;
  std::string agent_info;
  int32_t max_packets = 0;
  int32_t requested_max_packets = 0;
  int64_t partial_since = 0;  // ticks when the client link's buffered partial frame began
  std::string device;      // from the ">>DEVICE" option, for the operator's log
  std::string last_stats;  // the agent's last packet counts, for the operator's log
  // A live capture (">>AGENT_STATUS_LIVE"): its records also go to the console's live feed
  // connection, which names the session by this token (see server/live_feed).
  bool live = false;
  std::string live_token;
  bool live_feed_attached = false;
  bool capture_final = false;  // the agent acknowledged the stop: its file is complete
};

struct probe_session {
  std::string client_host;
  std::string client_user;
  trpc_port* client_link = nullptr;
  trpc_port* probe_link = nullptr;
  pid_t probe_pid = -1;
  std::string temp_file;
  int in_use = 0;
  int64_t partial_since = 0;
};

inline constexpr uint64_t kDefaultMaxSavedSize = 104857600;

// Records never move while the table grows, so a reference stays valid across a wait.
std::deque<capture_session>& capture_sessions();
// The session at index while it is in use, else null.
capture_session* capture_session_at(int index);

// Names a capture for the operator's log: "task T console C on DEV for USER@HOST" (a
// capture without a task leaves that part out), with the last packet counts when known.
std::string capture_describe(const capture_session& s);

// Notes what the operator's log needs from an option sent to the agent (the device).
void capture_note_option(capture_session& s, const char* option);
std::deque<probe_session>& probe_sessions();

// Observers of the capture sessions, set once at start-up by the layers above (server/main.cc).
// One left empty is not called.
struct session_observers {
  // A capture session ends: its record is out of the table and its client link is closed, its
  // agent not yet stopped (the data-source agent manager writes the session's data file here).
  std::function<void(capture_session&)> capture_ended;
};
session_observers& session_observers_get();

// Tells the observers that the capture session s (already out of the table) ends.
void capture_session_ended(capture_session& s);

// Closes the client link, stops the agent, removes an on-demand capture's temporary files
// and frees the record.
void capture_session_close(int index);

// Stops the session's agent: closes its link, waits up to 1000 ms for the process, then kills
// it; every process is reaped, so none is left running afterwards.
void agent_stop(capture_session& session);
void capture_sessions_close_all();
void probe_session_close(int index);
void probe_sessions_close_all();

// Adds every session's links to the wait list, in table order; links lent to a worker are
// left out, and so is the agent link of a session whose client link is lent (its messages
// wait until the client's transfer is over, as they would on one thread).
void sessions_add_to_wait_list(std::vector<trpc_port*>& wait_list);
// Closes the sessions whose client sent part of a frame and not the rest within the frame
// time-out. Main loop, once a pass.
void sessions_sweep();
// Number of sessions that hold a client connection.
size_t server_session_connection_count();

// Reduces a task name or console location to ASCII letters, digits and '_' (every other
// character becomes '_'), at most 511 characters.
std::string session_name_sanitise(const char* text);

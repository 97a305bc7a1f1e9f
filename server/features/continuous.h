// continuous.h -- continuous captures that outlive their clients and the server: the control
// files in each capture directory, the list of stored (inactive) captures, the restart pass at
// start-up, stopping and forgetting, and the client commands that manage them.
#pragma once

#include <string>
#include <deque>
#include <functional>
#include <vector>

#include "common/messaging/port.h"

struct capture_session;

// Observers of continuous captures, set once at start-up (server/main.cc); one left empty is
// not called.
struct continuous_observers {
  // A stored capture was restarted at start-up and its agent configured (the data-source agent
  // manager resumes the capture's collection here).
  std::function<void(capture_session&)> restarted;
};
continuous_observers& continuous_observers_get();

struct inactive_capture {
  std::string console_location;
  std::string task_name;
  std::string directory;  // ends in '/'
  int available = 0;      // 1: stored, no running agent
};

std::deque<inactive_capture>& inactive_captures();

// The rolling-buffer root ("rolling_buffer" in the capture path), ending in '/'.
std::string continuous_root();
// root + task + "/" + console + "/" (names sanitised first).
std::string continuous_directory(const std::string& task, const std::string& console);

// Session index of the running continuous capture of task and console (compared exactly, as
// the file system names their directory), or -1.
int continuous_find_running(const std::string& task, const std::string& console, int exclude = -1);
// The available stored capture of task and console, or null (logged).
inactive_capture* continuous_find_inactive(const std::string& task, const std::string& console);
// The capture directory of the running capture, else of the stored one, else "".
std::string continuous_capture_directory(const std::string& task, const std::string& console);

// Start of the main loop: the inactive list from the directories on disk, then the restart
// of every stored capture that has both "ccap_options" and "ccap_command".
void continuous_build_inactive_list();
void continuous_restart_stored();

// Stops the running capture of task and console: records it as inactive, asks its agent to
// stop, deletes the control files, recovers a rolling file the agent left open and frees the
// session. Nothing happens without one.
void continuous_stop(const std::string& task, const std::string& console);
// ">>AGENT_STOP": stops every running continuous capture's agent (its files closed) and lists
// the capture as stopped (inactive, data served), keeping its control files so that the next
// start of the server restarts it.
void continuous_stop_all_agents();
// Recovers the rolling files an ended agent left open in directory (as the next run there
// would), so that their packets are listed and served; logged. Returns how many.
int continuous_recover_open_files(const std::string& directory);
// Deletes a stored capture's directory (and its task directory when emptied).
void continuous_forget(const std::string& task, const std::string& console);
// Deletes the three control files of a capture directory.
void continuous_delete_control_files(const std::string& directory);

// Writes "ccap_server_options" for a spawn; appends one relayed command to "ccap_options".
bool continuous_write_server_options(const std::string& directory, uint64_t max_saved_size);
bool continuous_append_option(const std::string& directory, const char* command);
// Writes the agent information text to "ccap_agent_info" when it can be opened.
void continuous_write_agent_info(const std::string& directory, const std::string& text);

// First commands. Each answers the client and returns whether the connection stays (it never
// does for these).
void ccap_stop_command(trpc_port* port);
void ccap_delete_command(trpc_port* port);
void ccap_send_list_command(trpc_port* port, const char* mode);
void ccap_preview_time_range_command(trpc_port* port);
void ccap_get_agent_info_command(trpc_port* port, const char* arguments);
void ccap_mark_command(trpc_port* port, const char* arguments);
void ccap_release_command(trpc_port* port, const char* arguments);
void ccap_lock_send_command(trpc_port* port, const char* arguments);

// first_commands.cc -- the answers to the commands of a freshly authenticated connection.
#include "server/commands/first_commands.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "common/capture/interface_list.h"
#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/clock.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/disk_space.h"

#include "server/commands/session_commands.h"
#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/features/continuous.h"
#include "server/features/dsa.h"
#include "server/features/live_feed.h"
#include "server/features/packet_download.h"
#include "server/features/preview_download.h"
#include "server/features/probe.h"

namespace {

// Compares only the first strlen(prefix) characters, so the command may carry any text after the
// prefix.
bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Builds the version text from the kernel release reported by uname. A release of "1.2.3-x" gives
// "1.2 Build 3", and "4.9" gives "4.9 Build 0" because patch keeps its zero. A failed uname, or
// fewer than two leading numbers, gives the placeholder text.
std::string system_version() {
  utsname name{};
  unsigned major = 0, minor = 0, patch = 0;
  if (uname(&name) != 0 || std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch) < 2)
    return "<No system information available>";
  return trpc_format("%u.%u Build %u", major, minor, patch);
}

// A failed send always closes the connection. After a sent answer, the connection is read again
// only when "KEEP_ALIVE" came earlier.
first_command_result answer_then(first_command_context& c, bool sent) {
  if (!sent) return first_command_result::close;
  return c.keep_alive ? first_command_result::read_next : first_command_result::close;
}

// The two numbers follow the prefix with no blank between them, so 10 and 500 give
// "CONFIG_GET>>OK10 500". The connection closes even after "KEEP_ALIVE".
first_command_result config_get(first_command_context& c) {
  server_config& config = server_config_get();
  char text[128];
  trpc_snprintf(text, sizeof text, "%s%d %d", "CONFIG_GET>>OK", config.max_saved_files,
                config.min_free_space_mb);
  if (!trpc_string_send(c.port, text)) trpc_log_verbose("unable to send agent configuration");
  return first_command_result::close;
}

// Every refusal answers "CONFIG_SET>>FAILED". The in-memory limits change only after the file
// write returns 1, so the running values and the stored file stay the same.
first_command_result config_set(first_command_context& c, const char* arguments) {
  server_config& config = server_config_get();
  int max_files = 0, min_free = 0;
  uint64_t volume = 0;
  std::string reason;
  bool parsed = false;
  // Without the volume size there is no bound to check the requested values against, so the
  // request is refused before parsing.
  if (!disk_space_total_bytes(config.capture_path.c_str(), &volume)) {
    trpc_log_verbose("CONFIG_SET refused: the size of the capture volume is unknown (%s)",
                     trpc_system_error_text(errno));
  } else if (!agent_config_parse_set(arguments, volume / 1048576, &max_files, &min_free, &reason)) {
    // %.80s logs at most 80 characters of the client's text.
    trpc_log_verbose("CONFIG_SET refused (%.80s): %s", arguments, reason.c_str());
  } else {
    parsed = true;
  }
  // The file is written only for values that parsed; a parse failure skips the write.
  if (parsed &&
      trpc_file_agent_config_write(config.capture_path.c_str(), max_files, min_free) == 1) {
    config.max_saved_files = max_files;
    config.min_free_space_mb = min_free;
    trpc_string_send(c.port, "CONFIG_SET>>OK");
  } else {
    if (parsed) trpc_log_verbose("unable to write agent configuration file");
    trpc_string_send(c.port, "CONFIG_SET>>FAILED");
  }
  return first_command_result::close;
}

}  // namespace

// A notice left by the agent link, such as disk space running short or files that cannot be
// written, is returned once in place of the usual answer and then cleared. The next call gives the
// tab-separated address, system version, platform and version line.
std::string first_command_server_info(trpc_port* port) {
  server_state& state = server_state_get();
  if (!state.pending_notice.empty()) {
    std::string notice = state.pending_notice;
    state.pending_notice.clear();
    return notice;
  }
  std::string address = trpc_port_local_address(port);
  return address + "\t" + system_version() + "\t" + "Linux" + "\t" + trpc_version_text(true);
}

// Checks each command in a fixed order of exact names and prefixes. It returns read_next to read
// another command on this port, close, or handed_off when a session or parked request now owns the
// port.
first_command_result first_command_dispatch(first_command_context& c, const char* command) {
  // No answer is sent; the flag only lets later answered commands keep the connection open.
  if (std::strcmp(command, "KEEP_ALIVE") == 0) {
    c.keep_alive = true;
    return first_command_result::read_next;
  }
  if (std::strcmp(command, "DISCONNECT") == 0) return first_command_result::close;
  if (std::strcmp(command, "LOCAL_TIME") == 0) return answer_then(c, send_local_time(c.port) == 1);
  if (std::strcmp(command, "SERVER_INFO") == 0) {
    std::string info = first_command_server_info(c.port);
    return answer_then(c, trpc_string_send(c.port, info.c_str()) == 1);
  }
  // The six characters compared are exactly ">>DSA:".
  if (std::strncmp(command, ">>DSA:", 6) == 0) {
    // The data-source agent client says whether the connection is still usable; like the
    // other answered commands, it is read again only after "KEEP_ALIVE".
    bool keep_open = false;
    dsa_manager_command(dsa_manager_server(), c.port, server_config_get().capture_path.c_str(), command, &keep_open);
    return keep_open && c.keep_alive ? first_command_result::read_next : first_command_result::close;
  }
  if (std::strcmp(command, "LIST_IF") == 0) {
    interface_list_answer(c.port);
    return first_command_result::close;
  }
  // Continuous agents are stopped before every capture session is closed, and then the
  // acknowledgement is sent.
  if (std::strcmp(command, ">>AGENT_STOP") == 0) {
    continuous_stop_all_agents();
    capture_sessions_close_all();
    trpc_string_send(c.port, "AGENT_STOP>>ACK");
    trpc_log_verbose("server: Terminated agent process(es) at client request.");
    return first_command_result::close;
  }
  if (std::strcmp(command, ">>PROBE_STOP") == 0) {
    probe_sessions_close_all();
    trpc_string_send(c.port, "PROBE_STOP>>ACK");
    trpc_log_verbose("server: Terminated probe process(es) at client request.");
    return first_command_result::close;
  }
  // A negative result means the probe session was not set up; otherwise the port belongs to that
  // session.
  if (std::strcmp(command, ">>PROBE_INITIATE") == 0) {
    if (probe_session_open(c.port, c.host, c.user) < 0) return first_command_result::close;
    return first_command_result::handed_off;
  }
  if (std::strcmp(command, ">>CCAP_STOP") == 0) {
    ccap_stop_command(c.port);
    return first_command_result::close;
  }
  if (std::strcmp(command, ">>CCAP_DELETE") == 0) {
    ccap_delete_command(c.port);
    return first_command_result::close;
  }
  if (starts_with(command, ">>CCAP_SEND_LIST")) {
    ccap_send_list_command(c.port, command + std::strlen(">>CCAP_SEND_LIST"));
    return first_command_result::close;
  }
  if (std::strcmp(command, ">>CCAP_PREVIEW_TIME_RANGE") == 0) {
    ccap_preview_time_range_command(c.port);
    return first_command_result::close;
  }
  // One character after the command word is skipped as a separator, whatever it is. For example,
  // ">>GET_AGENT_INFO x" passes "x", and a bare ">>GET_AGENT_INFO" passes an empty string.
  if (starts_with(command, ">>GET_AGENT_INFO")) {
    const char* rest = command + std::strlen(">>GET_AGENT_INFO");
    ccap_get_agent_info_command(c.port, *rest ? rest + 1 : rest);
    return first_command_result::close;
  }
  if (starts_with(command, ">>CCAP_MARK")) {
    const char* rest = command + std::strlen(">>CCAP_MARK");
    ccap_mark_command(c.port, *rest ? rest + 1 : rest);
    return first_command_result::close;
  }
  if (starts_with(command, ">>CCAP_RELEASE")) {
    const char* rest = command + std::strlen(">>CCAP_RELEASE");
    ccap_release_command(c.port, *rest ? rest + 1 : rest);
    return first_command_result::close;
  }
  if (starts_with(command, ">>CCAP_LOCK_SEND")) {
    const char* rest = command + std::strlen(">>CCAP_LOCK_SEND");
    ccap_lock_send_command(c.port, *rest ? rest + 1 : rest);
    return first_command_result::close;
  }
  // A true result means the request was parked with its session, which now owns the port.
  if (std::strcmp(command, ">>CCAP_SEND_PREVIEW") == 0)
    return ccap_send_preview_command(c.port) ? first_command_result::handed_off : first_command_result::close;
  if (starts_with(command, ">>CCAP_SEND_TRACE_FILES")) {
    const char* rest = command + std::strlen(">>CCAP_SEND_TRACE_FILES");
    trace_files_command(c.port, *rest ? rest + 1 : rest);
    return first_command_result::close;
  }
  // The download commands: the acknowledgement first, the handler only when it went out.
  static const struct {
    const char* name;
    const char* acknowledgement;
  } kDownloads[] = {{"get_preview", "get_preview_ok"}, {"peek_preview", "peek_preview_ok"},
                    {"get_packets", "get_packets_ok"}};
  for (const auto& d : kDownloads) {
    if (std::strcmp(command, d.name) != 0) continue;
    if (!trpc_string_send(c.port, d.acknowledgement)) return first_command_result::close;
    // The packet download finishes before returning, so the port is then closed here.
    if (std::strcmp(d.name, "get_packets") == 0) {
      packet_download_command(c.port);
      return first_command_result::close;
    }
    // d.name[0] == 'p' is true only for "peek_preview", which selects the peek form. A parked
    // preview hands the port to its session.
    bool parked = preview_download_command(c.port, d.name[0] == 'p');
    return parked ? first_command_result::handed_off : first_command_result::close;
  }
  if (starts_with(command, ">>SEND_FILELIST")) {
    catalogue_send_filelist(c.port, server_config_get().capture_path.c_str(),
                            command + std::strlen(">>SEND_FILELIST"));
    return first_command_result::close;
  }
  if (starts_with(command, "MANAGE_FILE>>")) {
    catalogue_manage_file(c.port, server_config_get().capture_path.c_str(),
                          command + std::strlen("MANAGE_FILE>>"));
    return first_command_result::close;
  }
  if (starts_with(command, "CONFIG_GET>>")) return config_get(c);
  if (starts_with(command, "CONFIG_SET>>")) return config_set(c, command + std::strlen("CONFIG_SET>>"));
  // The live commands match only when live capture is configured; otherwise they fall through to
  // the unexpected-command log.
  const bool live = server_config_get().live_capture;
  if (live && std::strcmp(command, ">>AGENT_STATUS_LIVE") == 0) {
    if (capture_session_open(c.port, false, c.host, c.user, true) < 0) return first_command_result::close;
    return first_command_result::handed_off;
  }
  if (live && starts_with(command, ">>LIVE_FEED ")) {
    live_feed_command(c.port, c.user, command + std::strlen(">>LIVE_FEED "));
    return first_command_result::close;
  }
  // command[2] is 'C' only in ">>CCAP_AGENT_STATUS" and 'A' in ">>AGENT_STATUS", so it picks a
  // continuous session.
  if (std::strcmp(command, ">>AGENT_STATUS") == 0 || std::strcmp(command, ">>CCAP_AGENT_STATUS") == 0) {
    bool continuous = command[2] == 'C';
    if (capture_session_open(c.port, continuous, c.host, c.user) < 0) return first_command_result::close;
    return first_command_result::handed_off;
  }
  // Any other command is logged and the connection is closed without an answer.
  trpc_log_verbose("Unexpected initial command (%s) where (%s) was expected.", command, ">>AGENT_STATUS");
  return first_command_result::close;
}

// agent_config.cc -- the agent's command line, its settings, the configuration dialogue it
// receives from the server, and the connection back to the server.
#include "agent/agent_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/rotating_log.h"
#include "common/services/settings.h"
#include "common/services/text.h"

namespace {

// Whole-string and prefix matches of dialogue strings.
bool is(const char* text, std::string_view word) { return std::string_view(text) == word; }
bool starts(const char* text, std::string_view prefix) {
  return std::string_view(text).starts_with(prefix);
}

// The decimal number at text (leading blanks and a sign allowed, conversion stopping at the
// first non-digit), saturated to int. Returns nothing when no digit follows.
std::optional<int> number_at(const char* text) {
  char* end = nullptr;
  // errno is cleared first so that an ERANGE seen after the call comes from this strtol alone;
  // strtol saturates to LONG_MAX or LONG_MIN when it sets ERANGE.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // No digit after the optional blanks and sign leaves end at text, so ">>KERNELSIZE" with nothing
  // behind it yields nothing and the field keeps its value.
  if (end == text) return std::nullopt;
  // Results outside int saturate, whether long is wider than int or strtol itself overflowed:
  // "99999999999" gives INT_MAX.
  if (value > INT_MAX || (errno == ERANGE && value > 0)) return INT_MAX;
  if (value < INT_MIN || (errno == ERANGE && value < 0)) return INT_MIN;
  return static_cast<int>(value);
}

// Sets *field from the number behind prefix when there is one.
void number_after(const char* text, std::string_view prefix, int* field) {
  // The number is read just past the prefix, so ">>USERSIZE 4096" stores 4096 and ">>USERSIZEx"
  // changes nothing.
  if (std::optional<int> value = number_at(text + prefix.size())) *field = *value;
}

// Saturating narrowing: 3000000000 becomes INT_MAX and -3000000000 becomes INT_MIN.
int clamp_to_int(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A rolling size option in megabytes as bytes: below 10 becomes 10.
uint64_t rolling_megabytes(const char* text) {
  constexpr uint64_t kMegabyte = 1048576;
  const long value = trpc_atol(text);
  // Anything below the minimum, negatives included, is raised to it: "5" gives 10 MB, which is
  // 10485760 bytes.
  uint64_t megabytes = value < static_cast<long>(kAgentRollingMinMb)
                           ? kAgentRollingMinMb
                           : static_cast<uint64_t>(value);
  // Capping the megabytes first keeps the multiplication below from wrapping around uint64_t.
  megabytes = std::min<uint64_t>(megabytes, std::numeric_limits<uint64_t>::max() / kMegabyte);
  return megabytes * kMegabyte;
}

// Keeps at most limit bytes of text, as measured by trpc_strnlen, so an overlong argument is
// truncated rather than rejected.
std::string cut(const char* text, size_t limit) {
  return std::string(text, trpc_strnlen(text, limit));
}

// Logs a failed receive of the dialogue, prints console_line, closes the connection and the
// logs.
void dialogue_failed(trpc_port* port, const char* log_line, const char* console_line) {
  trpc_log_verbose("%s", log_line);
  // An empty console line also writes an empty log line after log_line.
  if (console_line[0] == '\0') trpc_log_verbose("%s", "");
  std::fprintf(stderr, "%s\n", console_line);
  // exit_flag 0 keeps the process alive; the caller returns null and decides the exit.
  agent_shutdown(port, 0, 1);
}

}  // namespace

void agent_settings_read(agent_options* options, capture_config* config) {
  // The defaults here apply only until agent_options_parse overrides them from the command line.
  options->log_mode = clamp_to_int(trpc_settings_read_long("AgentLog", 0, true));
  config->test_file = trpc_settings_read("TestAgentFromFile", true).value_or("");
  long cap_mb = trpc_settings_read_long("KernelBufferMaxMB", kAgentKernelBufferMaxDefaultMb, true);
  // A setting of 0 or less falls back to 256 MB.
  if (cap_mb <= 0) cap_mb = kAgentKernelBufferMaxDefaultMb;
  // The bytes are computed only below INT_MAX / 1048576 (2047), so the int product cannot
  // overflow: 256 gives 268435456, and 4096 gives INT_MAX.
  config->kernel_size_max = cap_mb >= INT_MAX / 1048576 ? INT_MAX : static_cast<int>(cap_mb) * 1048576;
  const long flush_ms = trpc_settings_read_long("RollingFlushMs", static_cast<long>(kAgentDefaultFlushMs), true);
  // A negative setting becomes 0, so the rolling file is flushed only when the write buffer fills.
  options->flush_interval_ms = flush_ms < 0 ? 0 : static_cast<uint64_t>(flush_ms);
}

std::optional<int> agent_options_parse(int argc, const char* const* argv, agent_options* options,
                                       capture_config* config) {
  // "/a/b/agent" yields "agent"; without any slash, argv[0] is kept whole.
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    options->program_name = slash != nullptr ? slash + 1 : argv[0];
  }
  for (int i = 1; i < argc; i++) {
    const std::string_view option = argv[i];
    // The value of an option that takes one; nothing when it stands last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (option == "-version" || option == "-v") {
      trpc_banner_print(trpc_program::agent, options->no_payload, false);
      return 0;
    } else if (option == "-help" || option == "-h") {
      trpc_banner_print(trpc_program::agent, options->no_payload, true);
      return 0;
    } else if (option == "-log") {
      options->log_mode = 1;
    } else if (option == "-verbose_log") {
      options->log_mode = 2;
    } else if (option == "-disable_cc_log") {
      options->cc_log_enabled = 0;
    } else if (option == "-continuous") {
      options->continuous = true;
    } else if (option == "-restarted_continuous") {
      options->restarted = true;
    } else if (option == "-server_port") {
      if ((v = value()) == nullptr) return -1;
      // The cast keeps the low 16 bits: 70000 becomes 4464.
      options->server_port = static_cast<uint16_t>(trpc_atol(v));
    } else if (option == "-capture_file") {
      if ((v = value()) == nullptr) return -1;
      options->capture_file = cut(v, kAgentCaptureFileMax);
    } else if (option == "-log_size_kb") {
      if ((v = value()) == nullptr) return -1;
      options->log_size_kb = clamp_to_int(trpc_atol(v));
      // Only 0 means the default; a negative size is kept as given.
      if (options->log_size_kb == 0) options->log_size_kb = kAgentDefaultLogSizeKb;
    } else if (option == "-r_buf_path") {
      if ((v = value()) == nullptr) return -1;
      options->rolling_directory = cut(v, kAgentRollingPathMax);
    } else if (option == "-r_buf_max_fsize") {
      if ((v = value()) == nullptr) return -1;
      options->rolling_max_file_size = rolling_megabytes(v);
    } else if (option == "-r_buf_min_bsize") {
      if ((v = value()) == nullptr) return -1;
      options->rolling_buffer_size = rolling_megabytes(v);
    } else if (option == "-windows_write_buffer") {
      if ((v = value()) == nullptr) return -1;
      options->write_buffer_text = cut(v, kAgentWriteBufferTextMax);
    } else if (option == "-live_flush_ms") {
      if ((v = value()) == nullptr) return -1;
      const long ms = trpc_atol(v);
      // The value is clamped to 0..10000 ms: 25000 gives 10000 and -5 gives 0 (not live).
      options->live_flush_ms = ms <= 0 ? 0 : static_cast<uint64_t>(std::min(ms, 10000L));
      // A later "-live_flush_ms 0" clears immediate again, because the last occurrence wins.
      config->immediate = options->live_flush_ms > 0;
    } else if (option == "-throttle_id") {
      if ((v = value()) == nullptr) return -1;
      config->write_throttle_id = clamp_to_int(trpc_atol(v));
    }
  }
  return std::nullopt;
}

dialogue_step capture_config_apply(capture_config* config, const char* text) {
  // Flags and ">>Filter" must match the whole string; the numeric keys match by prefix, so
  // ">>KERNELSIZE 1048576" sets 1048576 because strtol skips the blank.
  if (is(text, ">>PROMISCUOUS_ON")) {
    config->promisc = 1;
  } else if (is(text, ">>PROMISCUOUS_OFF")) {
    config->promisc = 0;
  } else if (is(text, ">>Filter")) {
    return dialogue_step::filter;
  } else if (starts(text, ">>KERNELSIZE")) {
    number_after(text, ">>KERNELSIZE", &config->kernel_size);
    // With the 256 MB default cap, a request of 536870912 is lowered to 268435456 and logged.
    if (config->kernel_size > config->kernel_size_max) {
      trpc_log_verbose(
          "Kernel buffer of %d bytes requested; lowered to %d bytes (setting KernelBufferMaxMB).",
          config->kernel_size, config->kernel_size_max);
      config->kernel_size = config->kernel_size_max;
    }
  } else if (starts(text, ">>USERSIZE")) {
    number_after(text, ">>USERSIZE", &config->user_size);
  } else if (starts(text, ">>MAXPKCAPTURE")) {
    number_after(text, ">>MAXPKCAPTURE", &config->max_packets);
  } else if (starts(text, ">>SNAP_LEN")) {
    number_after(text, ">>SNAP_LEN", &config->snap_len);
  } else if (starts(text, ">>DEVICE ")) {
    // Only the text after ">>DEVICE " is kept, cut to the device name limit.
    config->device = cut(text + std::strlen(">>DEVICE "), TRPC_CAPTURE_DEVICE_NAME_MAX);
  } else if (is(text, ">>CONFIG_END")) {
    return dialogue_step::end;
  }
  // Unknown strings fall through to next, so the dialogue simply continues.
  return dialogue_step::next;
}

trpc_port* trpc_capture_server_connect(capture_config* config, uint16_t port, int* exit_status) {
  *exit_status = 1;
  // Port 0 would make the port layer listen instead of connecting.
  trpc_port* link = port != 0 ? trpc_port_open("127.0.0.1", port, nullptr, 0) : nullptr;
  // Null here means either port 0 or a failed open, and both are reported the same way.
  if (link == nullptr) {
    const char* text = "trpc_capture_server_connect: unable to connect to the parent process.";
    trpc_log_verbose("%s", text);
    std::fprintf(stderr, "%s\n", text);
    trpc_banner_print(trpc_program::agent, true, true);
    // Passing no port only closes the logs; the process is not ended here.
    agent_shutdown(nullptr, 0, 1);
    return nullptr;
  }
  // Blocking mode makes each receive below wait for a whole string.
  trpc_port_set_blocking(link, true);

  // The buffer is sized for the larger filter string; dialogue strings are received with the
  // smaller limit into the same buffer.
  std::string buffer(kAgentFilterStringMax + 1, '\0');
  for (;;) {
    if (!trpc_string_receive_ok(link, buffer.data(), kAgentDialogueStringMax + 1)) {
      dialogue_failed(link, "Can't get config prompt", "");
      return nullptr;
    }
    const dialogue_step step = capture_config_apply(config, buffer.c_str());
    if (step == dialogue_step::end) break;
    if (step == dialogue_step::filter) {
      if (!trpc_string_receive_ok(link, buffer.data(), kAgentFilterStringMax + 1)) {
        dialogue_failed(link, "Can't receive filter string", "Can't receive filter string");
        return nullptr;
      }
      // The filter is copied out before the next receive overwrites the buffer.
      config->filter = buffer.c_str();
      trpc_log_verbose("Received filter string: %s", config->filter.c_str());
    }
  }
  trpc_log_verbose("trpc_capture_server_connect: server [%d] connection opened.",
                   static_cast<int>(getpid()));
  *exit_status = 0;
  return link;
}

void agent_shutdown(trpc_port* port, int exit_flag, int status) {
  // The logs are disabled before the port is closed, and the process ends only when exit_flag is
  // 1.
  trpc_log_disable();
  trpc_cc_log_disable();
  trpc_port_close(port);
  if (exit_flag == 1) std::exit(status);
}

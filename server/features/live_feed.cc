// live_feed.cc -- follows a live on-demand capture's temporary file and streams every whole
// record to the console's feed connection as it appears.
#include "server/features/live_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/capture/pcap_record_cutter.h"
#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/clock.h"
#include "common/services/file_io.h"
#include "common/services/rotating_log.h"

#include "server/core/server_state.h"
#include "server/core/sessions.h"

namespace {

constexpr size_t kTokenBytes = 16;
constexpr int kIdleWaitMs = 20;
constexpr size_t kReadBytes = 1 << 20;

// The live session of token (index found by the first look-up, checked again every time).
capture_session* session_of(const std::string& token, int* index) {
  auto& table = capture_sessions();
  if (*index >= 0) {
    if (static_cast<size_t>(*index) < table.size() && table[*index].in_use && table[*index].live &&
        table[*index].live_token == token)
      return &table[*index];
    return nullptr;
  }
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].in_use && table[i].live && !table[i].live_token.empty() && table[i].live_token == token) {
      *index = static_cast<int>(i);
      return &table[i];
    }
  return nullptr;
}

// Waits a moment off the server lock; false when the console closed the feed connection or
// the connection was ended (shutdown, watchdog).
bool idle_wait(trpc_port* port) {
  pollfd p{port->socket, POLLRDHUP, 0};
  int ready = 0;
  {
    trpc_blocking_section section;
    ready = poll(&p, 1, kIdleWaitMs);
  }
  return !(ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

void refuse(trpc_port* port, const char* reason) {
  trpc_log_verbose("Live feed refused: %s", reason);
  trpc_string_send(port, (std::string("LIVE_FEED>>REFUSED ") + reason).c_str());
}

}  // namespace

std::string live_feed_token_new() {
  uint8_t bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

void live_feed_command(trpc_port* port, const char* user, const char* token_text) {
  const std::string token = token_text;
  int index = -1;
  capture_session* s = session_of(token, &index);
  if (token.size() != 2 * kTokenBytes || s == nullptr) return refuse(port, "no live capture has this token");
  if (s->client_user != (user ? user : "")) return refuse(port, "the capture belongs to another user");
  if (s->live_feed_attached) return refuse(port, "the capture already has its live feed");
  s->live_feed_attached = true;
  std::string path = s->capture_location;  // known once the agent was spawned
  s = nullptr;  // looked up again after every wait
  // The feed may be silent for as long as nothing is captured; it never times out by itself.
  port->deadline.store(0);
  trpc_port_set_timeout(port, -1);
  if (!trpc_string_send(port, "LIVE_FEED>>OK")) return;
  trpc_log_verbose("Live feed started for token %.8s...", token.c_str());

  trpc_stream_sender* stream = trpc_stream_open(port, "live capture", nullptr);
  pcap_record_cutter cutter;
  std::vector<uint8_t> read_buffer(kReadBytes), whole;
  unique_fd file;
  off_t offset = 0;
  std::string failure;
  bool final_seen = false;
  for (;;) {
    // What the session says before the read: a file acknowledged as complete is read to its end.
    s = session_of(token, &index);
    const bool final = s != nullptr && s->capture_final;
    const bool ended = s == nullptr || server_state_get().stop_flag != 0;
    if (s != nullptr && path.empty()) path = s->capture_location;
    s = nullptr;
    if (file.get() < 0 && !path.empty()) file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    bool read_any = false;
    while (file.get() >= 0) {
      ssize_t n = 0;
      {
        trpc_blocking_section section;
        n = pread(file.get(), read_buffer.data(), read_buffer.size(), offset);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset += n;
      read_any = true;
      if (!cutter.append(read_buffer.data(), static_cast<size_t>(n))) {
        failure = "the capture file is damaged: " + cutter.error();
        break;
      }
      if (cutter.take_whole(&whole) > 0 &&
          trpc_stream_write(stream, whole.data(), static_cast<uint32_t>(whole.size())) < 0) {
        failure = "the console stopped taking the feed";
        break;
      }
      if (static_cast<size_t>(n) < read_buffer.size()) break;
    }
    if (!failure.empty()) break;
    if (read_any && trpc_stream_flush(stream) != 0) {
      failure = "the console stopped taking the feed";
      break;
    }
    port->last_progress.store(trpc_ticks());
    if (final) {
      final_seen = true;
      break;
    }
    if (ended) {
      failure = "the capture session ended before its agent acknowledged the stop";
      break;
    }
    if (!idle_wait(port)) {
      failure = "the console closed the feed";
      break;
    }
  }
  if (final_seen && cutter.held() > 0) failure = "the capture file ends inside a record";
  const bool sent = trpc_stream_finish(stream) == 0;
  trpc_stream_close(stream);
  if (!sent) {
    trpc_log_verbose("Live feed of %s ended: %s", path.c_str(), failure.empty() ? "the console left" : failure.c_str());
    return;
  }
  std::string closing = failure.empty() ? "LIVE_FEED>>END " + std::to_string(cutter.taken()) : "LIVE_FEED>>FAILED " + failure;
  trpc_log_verbose("Live feed of %s: %s", path.c_str(), closing.c_str());
  trpc_string_send(port, closing.c_str());
}

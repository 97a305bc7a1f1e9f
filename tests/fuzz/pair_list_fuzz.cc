// pair_list_fuzz.cc -- feeds arbitrary bytes, as a client would answer the server's request for
// its task/console pair list, through a real socket pair: the reply string, then the transfer
// of the list. The upload must stay within its byte cap (one chunk past it at most), leave
// nothing behind when refused, and read back as at most the allowed number of pairs of clean
// names.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "common/messaging/transfer.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"

namespace {

constexpr uint64_t kMaxBytes = 4096;
constexpr int kMaxPairs = 64;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

const std::string& target() {
  static const std::string path = [] {
    char dir[] = "/tmp/pair_list_fuzz.XXXXXX";
    require(mkdtemp(dir) != nullptr);
    return std::string(dir) + "/task_console.lst";
  }();
  return path;
}

int64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void check_name(const char* name) {
  const std::string text(name);
  require(!text.empty() && text.size() < TRPC_TASK_CONSOLE_NAME_SIZE);
  for (char c : text) require(trpc_is_name_char(static_cast<unsigned char>(c)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Socket buffers hold at least this much without a reader.
  if (size < 1 || size > 100000) return 0;
  const uint8_t flags = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Flag bits 2 and 4 put the usual start before the bytes (the "OK" reply, then the total
  // of a streamed list), so that the fuzzer reaches the transfer and the reading.
  std::string start;
  if (flags & 2) {
    const std::string ok = "TASK_CONSOLE_PAIR_LIST>>OK";
    start += static_cast<char>((ok.size() + 1) & 0xFF);
    start += static_cast<char>((ok.size() + 1) >> 8);
    start += ok;
    start += '\0';
    if (flags & 4) start += std::string(4, '\xFF');
  }
  std::string input = start + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = send(sv[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The client's side writes nothing more but reads the request and every acknowledgement,
  // so the server's side never blocks on a full socket buffer.
  shutdown(sv[1], SHUT_WR);
  std::thread drain([fd = sv[1]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });

  const std::string& path = target();
  unlink(path.c_str());
  trpc_port* port = trpc_port_from_socket(sv[0], TRPC_ROLE_CONNECTED);
  port->peer_version = (flags & 1) ? 17 : 8;  // 4-byte or 2-byte chunk sizes
  const uint32_t capacity = trpc_transfer_chunk_capacity(port);
  char error[512];
  const int received =
      trpc_task_console_list_request(port, path.c_str(), sizeof error, error, kMaxBytes);
  require(received == 1 || received == -1 || received == -2);
  const int64_t stored = size_of(path);
  if (received == 1) {
    require(stored >= 0 && static_cast<uint64_t>(stored) <= kMaxBytes + capacity);
    int pairs_seen = 0;
    auto handler = [](void* argument, const char* task, const char* console) {
      check_name(task);
      check_name(console);
      ++*static_cast<int*>(argument);
    };
    const int pairs = trpc_task_console_list_read(path.c_str(), handler, &pairs_seen,
                                                  sizeof error, error, kMaxPairs);
    require(pairs_seen <= kMaxPairs);
    require(pairs < 0 ? pairs == -1 || pairs == kPairListTooManyPairs : pairs == pairs_seen);
  } else {
    // A refused or broken upload leaves nothing, or the empty file of a transfer that never
    // announced its size.
    require(stored <= 0);
  }
  unlink(path.c_str());
  trpc_port_close(port);  // the drain sees the end
  drain.join();
  close(sv[1]);
  return 0;
}

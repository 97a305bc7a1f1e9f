// interface_list.cc -- the interface list file (parser and program-wide list) and the two
// kinds of "LIST_IF" answer: from that list, or live from the capture library's devices.
#include "common/capture/interface_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/capture/capture_device.h"
#include "common/messaging/framing.h"
#include "common/services/rotating_log.h"

namespace {

// The three answer tokens: OK opens a listing, END closes it, and FAILED is followed by one line
// of error text.
constexpr const char* kListOk = "LIST_IF>>OK";
constexpr const char* kListEnd = "LIST_IF>>END";
constexpr const char* kListFailed = "LIST_IF>>FAILED";
// This text is sent after kListFailed when capture_library_start does not return 1.
constexpr const char* kLibraryStartFailed =
    "Unable to initialize WinPcap Professional.  Please try again.";
// The file is read in blocks of this size; a block may end in the middle of a line, which the
// parser carries over to the next feed.
constexpr size_t kReadBlock = 65536;

std::mutex g_list_lock;               // guards g_list
// An empty vector means no list is loaded, so trpc_interface_list_init never stores an empty
// result and interface_list_send answers -1 on empty.
std::vector<interface_entry> g_list;  // the loaded list; empty = none loaded

// Owner of a file descriptor.
class file_descriptor {
 public:
  // fd may be negative after a failed open; the destructor then closes nothing.
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to length bytes, retrying on EINTR: bytes read, 0 at the end, -1 on error.
ssize_t read_some(int fd, char* buffer, size_t length) {
  for (;;) {
    const ssize_t n = read(fd, buffer, length);
    // Only an EINTR failure is retried; any other error and every successful read, including 0 at
    // the end, is returned as it is.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Device list of the capture library, freed on scope exit.
struct device_list_deleter {
  void operator()(pcap_if_t* list) const { pcap_freealldevs(list); }
};
using device_list = std::unique_ptr<pcap_if_t, device_list_deleter>;

// "[<first IPv4 address>] " when the device has one, then its own description when it has
// one, cut to TRPC_INTERFACE_DESCRIPTION_MAX characters.
std::string live_description(const pcap_if_t& device) {
  std::string text;
  // Only the first address that is IPv4 and that inet_ntop can format is used; the break stops the
  // loop there.
  for (const pcap_addr_t* address = device.addresses; address != nullptr; address = address->next) {
    if (address->addr == nullptr || address->addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address->addr);
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) == nullptr) continue;
    text.append("[").append(dotted).append("] ");
    break;
  }
  if (device.description != nullptr) text.append(device.description);
  // The cut applies to the joined text, so the bracketed address comes first and the end of a long
  // description is what gets dropped.
  if (text.size() > TRPC_INTERFACE_DESCRIPTION_MAX) text.resize(TRPC_INTERFACE_DESCRIPTION_MAX);
  return text;
}

}  // namespace

void interface_list_parser::feed(std::string_view bytes) {
  // Each pass takes the bytes up to the next newline, or all that remain when there is none; then
  // the line stays open for the next feed.
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    std::string_view part = bytes.substr(0, newline);
    // This records that an unterminated last line exists, so finish still ends it; an empty line
    // ended by its newline never sets the flag.
    if (!part.empty()) line_open_ = true;
    // After a NUL, the rest of the line is skipped until its newline, even across feeds.
    if (!line_cut_) {
      const size_t nul = part.find('\0');
      if (nul != std::string_view::npos) {
        part = part.substr(0, nul);
        line_cut_ = true;
      }
      // line_ keeps at most TRPC_INTERFACE_LINE_MAX + 1 characters, so room never underflows. For
      // example, 1023 characters followed by "\r\n" fill exactly 1024 and are not long, and
      // end_line strips the '\r' back to 1023. With 1024 characters and a '\r', the line is cut
      // and marked long.
      const size_t room = TRPC_INTERFACE_LINE_MAX + 1 - line_.size();
      if (part.size() > room) {
        part = part.substr(0, room);
        line_long_ = true;
      }
      line_.append(part);
    }
    if (newline == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(newline + 1);
  }
}

void interface_list_parser::end_line() {
  line_number_++;
  std::string_view text(line_);
  // A '\r' is only stripped from a line that was not cut, because the last kept character of a cut
  // line is not its real end.
  if (!line_long_ && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  // A line of exactly 1024 characters with no '\r' is not marked long, but it is still over.
  const bool over = line_long_ || text.size() > TRPC_INTERFACE_LINE_MAX;
  if (over) text = text.substr(0, TRPC_INTERFACE_LINE_MAX);

  const size_t start = text.find_first_not_of(" \t");
  // A blank line (start is npos), a '#' line, or any line after the limit was reached adds
  // nothing, though it is still counted.
  if (!full_ && start != std::string_view::npos && text[start] != '#') {
    text.remove_prefix(start);
    // A field that reaches the end of a line cut at TRPC_INTERFACE_LINE_MAX is incomplete,
    // and so longer than the line allows.
    const size_t name_end = text.find('\t');
    const std::string_view name = text.substr(0, name_end);
    const bool name_whole = name_end != std::string_view::npos || !over;
    if (!name.empty()) {
      if (name.size() > TRPC_INTERFACE_FIELD_MAX || !name_whole) {
        trpc_log_verbose(
            "Warning: Interface list file line %lld: device name too long, line ignored.",
            line_number_);
      } else if (name_end != std::string_view::npos) {
        const std::string_view rest = text.substr(name_end + 1);
        const size_t description_end = rest.find('\t');
        const std::string_view description = rest.substr(0, description_end);
        const bool description_whole = description_end != std::string_view::npos || !over;
        if (description.size() > TRPC_INTERFACE_FIELD_MAX || !description_whole) {
          trpc_log_verbose(
              "Warning: Interface list file line %lld: device description too long, line "
              "ignored.",
              line_number_);
        } else if (!description.empty()) {
          // The limit is checked only for a line that would be accepted, so the warning names the
          // first line beyond it; full_ then silences every later line.
          if (entries_.size() >= TRPC_INTERFACE_ENTRIES_MAX) {
            trpc_log_verbose(
                "Warning: Interface list file line %lld: too many entries, rest of file "
                "ignored.",
                line_number_);
            full_ = true;
          } else {
            entries_.push_back(interface_entry{std::string(name), std::string(description)});
          }
        }
      }
    }
  }
  // Per-line state is reset, while line_number_ keeps counting across comments and rejected lines.
  line_.clear();
  line_open_ = false;
  line_long_ = false;
  line_cut_ = false;
}

std::vector<interface_entry> interface_list_parser::finish() {
  if (line_open_) end_line();
  return std::move(entries_);
}

std::vector<interface_entry> trpc_interface_list_parse(std::string_view text) {
  interface_list_parser parser;
  parser.feed(text);
  return parser.finish();
}

int trpc_interface_list_init(const char* path) {
  // The old list is freed first, so every -1 return leaves no list loaded; while the file is read,
  // LIST_IF answers fall back to the live listing.
  trpc_interface_list_free();
  if (path == nullptr || path[0] == '\0') return -1;

  // Non-blocking, so that a path naming a FIFO cannot stall the server; it is refused below.
  file_descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // errno is saved straight after open, before fstat can change it. Only a missing path is silent;
  // a fstat failure or a file that is not regular logs with open_error 0.
  const int open_error = fd.get() < 0 ? errno : 0;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (open_error != ENOENT && open_error != ENOTDIR) {
      trpc_log_verbose(
          "trpc_interface_list_init: Error opening interface list file %s. Please check file "
          "premissions",
          path);
    }
    return -1;
  }

  std::vector<interface_entry> entries;
  try {
    interface_list_parser parser;
    // The block is on the heap; a bad_alloc from it or from the parser is caught below.
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    for (;;) {
      const ssize_t n = read_some(fd.get(), block.get(), kReadBlock);
      if (n < 0) {
        trpc_log_verbose("trpc_interface_list_init: Error reading interface list file %s.", path);
        // A read error discards everything parsed so far.
        return -1;
      }
      if (n == 0) break;
      parser.feed(std::string_view(block.get(), static_cast<size_t>(n)));
    }
    entries = parser.finish();
  } catch (const std::bad_alloc&) {
    trpc_log_verbose("trpc_interface_list_init: Memory allocation failed");
    return -1;
  }
  if (entries.empty()) return -1;

  // The lock is taken only to store the result; parsing and file I/O run without it.
  std::lock_guard<std::mutex> lock(g_list_lock);
  g_list = std::move(entries);
  return 1;
}

void trpc_interface_list_free() {
  // old is declared before the lock, so it is destroyed after the lock is released, and the
  // entries are freed outside it.
  std::vector<interface_entry> old;
  std::lock_guard<std::mutex> lock(g_list_lock);
  old.swap(g_list);
}

std::vector<interface_entry> trpc_interface_list_entries() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  // The copy is made under the lock, so the caller gets a stable list.
  return g_list;
}

int interface_list_send(trpc_port* port) {
  // The lock is held for the whole send, so a reload waits for a slow port and the list cannot
  // change partway through an answer.
  std::lock_guard<std::mutex> lock(g_list_lock);
  if (g_list.empty()) return -1;
  if (trpc_string_send(port, kListOk) != 1) return 0;
  for (const interface_entry& entry : g_list) {
    if (trpc_string_send(port, entry.name.c_str()) != 1) return 0;
    if (trpc_string_send(port, entry.description.c_str()) != 1) return 0;
  }
  return trpc_string_send(port, kListEnd) == 1 ? 1 : 0;
}

int interface_live_send(trpc_port* port) {
  char error_text[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* first = nullptr;
  if (pcap_findalldevs(&first, error_text) == PCAP_ERROR) {
    // The last byte is forced to NUL in case the library filled the buffer completely.
    error_text[sizeof error_text - 1] = '\0';
    if (trpc_string_send(port, kListFailed) != 1) return 0;
    // -1 is returned only when both failure lines went out; a failed send returns 0.
    return trpc_string_send(port, error_text) == 1 ? -1 : 0;
  }
  // From here on, devices frees the list on every return.
  const device_list devices(first);
  if (trpc_string_send(port, kListOk) != 1) return 0;
  for (const pcap_if_t* device = devices.get(); device != nullptr; device = device->next) {
    if ((device->flags & PCAP_IF_LOOPBACK) != 0) continue;
    const std::string description = live_description(*device);
    // A device with a null name is sent as an empty string, so names and descriptions stay paired.
    if (trpc_string_send(port, device->name != nullptr ? device->name : "") != 1) return 0;
    if (trpc_string_send(port, description.c_str()) != 1) return 0;
  }
  return trpc_string_send(port, kListEnd) == 1 ? 1 : 0;
}

int interface_list_answer(trpc_port* port) {
  const int from_file = interface_list_send(port);
  // A send failure (0) from the loaded list is returned as it is; only "no list loaded" falls back
  // to the live listing.
  if (from_file != -1) return from_file;
  if (capture_library_start() != 1) {
    if (trpc_string_send(port, kListFailed) != 1) return 0;
    return trpc_string_send(port, kLibraryStartFailed) == 1 ? -1 : 0;
  }
  return interface_live_send(port);
}

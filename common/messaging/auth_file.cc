// auth_file.cc -- the authentication list: reading the file line by line (the first 510
// characters of each line), the per-client check against the file as it stands on disk, and the "AUTH>>" dialogue.
#include "common/messaging/auth_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/messaging/framing.h"
#include "common/services/operator_log.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

constexpr size_t kDialogueCapacity = 256;  // "AUTH>>" and the user name
constexpr size_t kStatusCapacity = 128;    // the server's answer
constexpr size_t kUserNameMax = 255;       // what the client side sends at most

// Process-wide: the path, the list and the modification time of the last read. Used by the
// thread that serves client sessions; the lock only guards against a second caller.
struct Auth_State {
  std::mutex lock;
  std::string path;
  std::vector<trpc_auth_entry> entries;
  timespec mtime{};
  bool have_mtime = false;
};

Auth_State& auth_state() {
  static Auth_State state;
  return state;
}

// The whitespace of the C locale's scan: blank, tab, newline, vertical tab, form feed, return.
bool is_scan_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next whitespace-delimited word at or after pos (empty when none); pos moves past it.
std::string_view next_word(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_scan_space(text[pos])) pos++;
  size_t start = pos;
  while (pos < text.size() && !is_scan_space(text[pos])) pos++;
  return text.substr(start, pos - start);
}

// Turns lines into entries, counting lines from 1. Only the first 510 characters of a line are
// read: a longer line is one line all the same (its start read, logged), so no part of it can
// become a rule of its own.
class Piece_Parser {
 public:
  explicit Piece_Parser(std::vector<trpc_auth_entry>& out) : out_(out) {}

  // Handles the start of one line (at most 510 characters); longer tells that the line went on
  // past it. Returns false when the entry limit was reached and the rest of the file is to be
  // ignored. Throws std::bad_alloc when memory runs out.
  bool add(std::string_view piece, bool longer = false) {
    line_++;
    if (longer && !(piece.size() > 0 && piece[0] == '#')) {
      trpc_log("Warning: Authentication file line %d: longer than %d characters, only its start "
               "is read.",
               line_, static_cast<int>(TRPC_AUTH_PIECE_MAX));
    }
    // A piece is a C string: an embedded NUL ends it.
    if (size_t nul = piece.find('\0'); nul != std::string_view::npos) piece = piece.substr(0, nul);
    if (piece.empty() || piece[0] == '#') return true;
    size_t pos = 0;
    std::string_view host = next_word(piece, pos);
    std::string_view user = next_word(piece, pos);
    if (host.size() > TRPC_AUTH_FIELD_MAX) {
      trpc_log("Warning: Authentication file line %d: hostname too long, line ignored.", line_);
      return true;
    }
    if (user.size() > TRPC_AUTH_FIELD_MAX) {
      trpc_log("Warning: Authentication file line %d: username too long, line ignored.", line_);
      return true;
    }
    if (out_.size() >= TRPC_AUTH_ENTRIES_MAX) {
      trpc_log("Warning: Authentication file line %d: too many entries, rest of file ignored.",
               line_);
      return false;
    }
    out_.push_back(trpc_auth_entry{std::string(host), std::string(user)});
    return true;
  }

 private:
  std::vector<trpc_auth_entry>& out_;
  int line_ = 0;
};

struct File_Closer {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool no_such_file(int e) {
  return e == ENOENT || e == ENOTDIR;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void forget_file(Auth_State& s) {
  s.entries.clear();
  s.have_mtime = false;
  s.mtime = timespec{};
}

// Reads the stored path into the list (which is emptied first). Returns 1, 0 or -1 as
// trpc_authentication_init does. Caller holds the lock.
int read_file_locked(Auth_State& s) {
  forget_file(s);
  if (s.path.empty()) return 0;
  // Opened without blocking, so a FIFO or a device put in the file's place cannot hang the
  // server; anything but a regular file is refused like an unreadable one.
  const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (no_such_file(errno)) return 0;
    trpc_log("Unable to open authentication file (%s).", s.path.c_str());
    return -1;
  }
  std::unique_ptr<FILE, File_Closer> file(fdopen(fd, "r"));
  if (!file) {
    close(fd);
    trpc_log("Unable to open authentication file (%s).", s.path.c_str());
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    trpc_log("Unable to access authentication file (%s)", s.path.c_str());
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    trpc_log("Unable to open authentication file (%s): not a regular file.", s.path.c_str());
    return -1;
  }
  char piece[TRPC_AUTH_PIECE_MAX + 1];
  Piece_Parser parser(s.entries);
  try {
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
      const size_t length = std::strlen(piece);
      // A piece that fills the buffer without its newline: the rest of the line is passed over.
      bool longer = false;
      if (length == TRPC_AUTH_PIECE_MAX && piece[length - 1] != '\n') {
        int c;
        while ((c = std::fgetc(file.get())) != EOF && c != '\n') longer = true;
      }
      if (!parser.add(std::string_view(piece, length), longer)) break;
    }
  } catch (const std::bad_alloc&) {
    trpc_log("trpc_authentication init: Internal error; unable to allocate memory");
    return -1;
  }
  if (std::ferror(file.get())) {
    trpc_log("Unable to read authentication file (%s).", s.path.c_str());
    return -1;
  }
  // Recorded only after a complete read, so a failed read is retried by the next check instead
  // of leaving an empty list that would admit everyone.
  s.mtime = status.st_mtim;
  s.have_mtime = true;
  return 1;
}

// The name of the user the process runs as, at most 255 characters; empty when unknown.
std::string current_user_name() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 && suggested < (1 << 20) ? static_cast<size_t>(suggested)
                                                                  : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1 << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return {};
    return std::string(found->pw_name, trpc_strnlen(found->pw_name, kUserNameMax));
  }
}

}  // namespace

bool trpc_authentication_parse(std::string_view text, std::vector<trpc_auth_entry>& out) {
  Piece_Parser parser(out);
  try {
    size_t pos = 0;
    while (pos < text.size()) {
      // One line, up to and including its newline; its first 510 characters are read.
      size_t newline = text.find('\n', pos);
      size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
      std::string_view line = text.substr(pos, end - pos);
      const bool longer = line.size() - (newline == std::string_view::npos ? 0 : 1) > TRPC_AUTH_PIECE_MAX;
      if (!parser.add(line.substr(0, TRPC_AUTH_PIECE_MAX), longer)) break;
      pos = end;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int trpc_authentication_init(const char* path) {
  Auth_State& s = auth_state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (path != nullptr) {
    if (std::strlen(path) > TRPC_AUTH_PATH_MAX) {
      trpc_log("Name of authentication file (%.80s...) is too long.", path);
      return -1;
    }
    try {
      s.path = path;
    } catch (const std::bad_alloc&) {
      trpc_log("trpc_authentication init: Internal error; unable to allocate memory");
      return -1;
    }
  }
  return read_file_locked(s);
}

void trpc_authentication_free() {
  Auth_State& s = auth_state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.entries.clear();
}

int trpc_authentication_check(const char* host, const char* user) {
  if (host == nullptr) host = "";
  if (user == nullptr) user = "";
  Auth_State& s = auth_state();
  std::lock_guard<std::mutex> hold(s.lock);
  struct stat status {};
  if (s.path.empty() || stat(s.path.c_str(), &status) != 0) {
    if (!s.path.empty() && !no_such_file(errno)) {
      trpc_log("Unable to access authentication file (%s)", s.path.c_str());
      return -1;
    }
    forget_file(s);
  } else if (!s.have_mtime || !same_time(s.mtime, status.st_mtim)) {
    // A file that changed but can no longer be read must not open the door to everyone.
    if (read_file_locked(s) < 0) return -1;
  }
  if (s.entries.empty()) return 1;
  for (const trpc_auth_entry& entry : s.entries) {
    bool user_matches = entry.user == "+" || entry.user == user;
    bool host_matches = entry.host == "+" || entry.host == host;
    if (user_matches && host_matches) {
      trpc_log("Connection request authorized for host %s, user %s", host, user);
      return 1;
    }
  }
  trpc_log_verbose("Unauthorized connection request from host %s, user %s", host, user);
  return 0;
}

int trpc_authentication_receive(trpc_port* port, char* host, size_t host_size, char* user,
                                size_t user_size) {
  if (port == nullptr) return 0;
  char text[kDialogueCapacity];
  if (!trpc_string_receive_ok(port, text, sizeof text) || std::strcmp(text, "AUTH>>") != 0)
    return 0;
  char name[kDialogueCapacity];
  if (!trpc_string_receive_ok(port, name, sizeof name)) return 0;
  uint32_t address = 0;
  if (trpc_port_peer_address(port, &address) != 1) return 0;
  if (user == nullptr || std::strlen(name) + 1 > user_size) {
    trpc_log("Authentication receive: User name is too long. Not authorized.");
    trpc_string_send(port, ">>AUTH_FAIL");
    return 0;
  }
  std::memcpy(user, name, std::strlen(name) + 1);
  char dotted[16];
  trpc_snprintf(dotted, sizeof dotted, "%ld.%ld.%ld.%ld", long{(address >> 24) & 255},
                long{(address >> 16) & 255}, long{(address >> 8) & 255}, long{address & 255});
  if (host == nullptr || std::strlen(dotted) + 1 > host_size) {
    trpc_log("Authentication receive: Host buffer is too small. Not authorized.");
    trpc_string_send(port, ">>AUTH_FAIL");
    return 0;
  }
  std::memcpy(host, dotted, std::strlen(dotted) + 1);
  const int admitted = trpc_authentication_check(host, user);
  if (admitted < 1) {
    operator_log(operator_priority::notice, "refused %s user \"%s\" at level %d: %s", host, user,
                 port->encryption_level,
                 admitted == 0 ? "not admitted by the authentication file" : "authentication file unreadable");
    trpc_string_send(port, ">>AUTH_FAIL");
    return 0;
  }
  operator_log(operator_priority::info, "admitted %s user \"%s\" at level %d", host, user,
               port->encryption_level);
  return trpc_string_send(port, ">>AUTH_SUCCESS") == 1 ? 1 : 0;
}

int trpc_authentication_send(trpc_port* port) {
  if (port == nullptr || trpc_string_send(port, "AUTH>>") != 1) return 0;
  std::string name = current_user_name();
  if (trpc_string_send(port, name.c_str()) != 1) {
    trpc_log("Unable to send user name authentication information.");
    return 0;
  }
  char status[kStatusCapacity];
  if (!trpc_string_receive_ok(port, status, sizeof status)) {
    trpc_log("trpc_authentication_send: Unable to receive authentication status.");
    return 0;
  }
  if (std::strcmp(status, ">>AUTH_SUCCESS") == 0) {
    trpc_log("Authentication check succeeded.");
    return 1;
  }
  trpc_log("Authentication check failed.");
  return 0;
}

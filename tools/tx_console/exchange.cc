// exchange.cc -- replies, received transfers, pair lists, wire times and listings shared by
// the tx_console subcommands.
#include "tools/tx_console/exchange.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "common/messaging/port.h"
#include "common/messaging/stream_receive.h"
#include "common/messaging/transfer.h"
#include "common/services/file_io.h"
#include "common/storage/catalogue.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/quantity.h"

namespace {

// The request console_request_pairs sends; the server answers with one of three
// TASK_CONSOLE_PAIR_LIST replies before any list is transferred.
constexpr const char* kPairRequest = ">>SEND_TASK_CONSOLE_PAIR_LIST";
// A received list with more pairs than this counts as damaged, bounding the vector alongside the
// 16 MiB limit on the list text.
constexpr size_t kMaxPairs = 100000;

// A private directory for the list files the pair exchange reads and writes; removed with
// everything in it when dropped.
class scratch_directory {
 public:
  // mkdtemp replaces the XXXXXX in place, so the pattern is copied into a writable, NUL-terminated
  // buffer; on failure path_ stays empty and ok() is false, so callers must check ok() before
  // using file().
  scratch_directory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tx_console.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  // remove_all takes the whole tree, list files included; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~scratch_directory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time when dropped, so copying is refused.
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Process-wide settings, each changed only through its setter below.
bool g_quiet = false;
bool g_utc = false;
// Set once a write to the output failed with EPIPE and never cleared, so later steps can tell that
// the reader went away.
bool g_reader_gone = false;
// Whether the last reply wait ended because the time-out ran out.
bool g_last_timed_out = false;

// A stream that drops everything (quiet mode).
class null_buffer : public std::streambuf {
 protected:
  // Both overrides report success without storing anything, so the discarding stream never enters
  // a failed state.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

// ---- What the user sees ----------------------------------------------------------------

void console_set_quiet(bool quiet) { g_quiet = quiet; }
bool console_quiet() { return g_quiet; }

// Quiet mode is checked at each call, so a later console_set_quiet applies to notes already being
// written through a fetched reference only from the next call on.
std::ostream& console_note() {
  static null_buffer nothing;
  static std::ostream discard(&nothing);
  return g_quiet ? discard : std::cerr;
}

void console_set_reader_gone() { g_reader_gone = true; }
bool console_reader_gone() { return g_reader_gone; }

// ---- Commands and replies ----------------------------------------------------------------

int console_fail(int code, const std::string& message) {
  console_error(message);
  return code;
}

// A send failure always maps to kExitConnection, with the command quoted in the message.
int console_send(trpc_client& client, const std::string& command) {
  if (client.send(command)) return kExitOk;
  return console_fail(kExitConnection, "the connection to the server broke while sending \"" + command + "\"");
}

// The flag is reset before each wait so console_silence describes only the latest one. With a 60 s
// time-out, a failure after 59.8 s counts as timed out (59.8 >= 59.75), one after 2 s as a closed
// connection; without a port the time-out is -1 and nothing counts as timed out.
std::optional<std::string> console_reply(trpc_client& client) {
  std::string text;
  const double started = console_now();
  g_last_timed_out = false;
  if (client.receive(&text)) return text;
  // The port gives up after its time-out without saying so; a failure that took that long
  // is the time-out (a closed connection is seen at once).
  const int32_t timeout = client.port() ? client.port()->timeout : -1;
  g_last_timed_out = timeout > 0 && console_now() - started >= timeout - 0.25;
  return std::nullopt;
}

bool console_reply_timed_out() { return g_last_timed_out; }

// Meant for use after console_reply failed; it reads the port's time-out only when the wait timed
// out, which already required a port.
std::string console_silence(trpc_client& client) {
  if (!g_last_timed_out) return "the server closed the connection";
  return "no answer within " + std::to_string(client.port()->timeout) + " s (--timeout sets the wait)";
}

// *reply is left untouched on any failure; both a failed send and a missing reply give
// kExitConnection.
int console_ask(trpc_client& client, const std::string& command, std::string* reply) {
  if (int r = console_send(client, command); r != kExitOk) return r;
  std::optional<std::string> answer = console_reply(client);
  if (!answer) return console_fail(kExitConnection, console_silence(client) + " after \"" + command + "\"");
  *reply = *answer;
  return kExitOk;
}

// Only an exact match succeeds; any other reply is a refusal and is quoted in the message.
int console_expect(trpc_client& client, const std::string& command, const std::string& expected) {
  std::string reply;
  if (int r = console_ask(client, command, &reply); r != kExitOk) return r;
  if (reply == expected) return kExitOk;
  return console_fail(kExitRefused, "the server answered \"" + command + "\" with \"" + reply + "\"");
}

// ---- Transfers ---------------------------------------------------------------------------

console_output::~console_output() {
  // Standard output is never closed here; a regular file that was never finished is removed, so a
  // broken transfer leaves no partial file behind.
  if (fd_ >= 0 && !is_stdout_) {
    ::close(fd_);
    if (!finished_ && regular_) ::unlink(path_.c_str());
  }
}

bool console_output::open(const std::string& path, std::string* error) {
  path_ = path;
  // "-" selects standard output, refused when it is a terminal so binary data is not written to
  // the screen.
  if (path == "-") {
    if (isatty(STDOUT_FILENO)) {
      *error = "standard output is a terminal; redirect it or give -w FILE";
      return false;
    }
    is_stdout_ = true;
    fd_ = STDOUT_FILENO;
    return true;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "cannot write \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  // A FIFO (a viewer reading the capture as it comes) or a device is never removed again.
  struct stat st {};
  // regular_ alone decides whether a failure later unlinks the path.
  regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

bool console_output::finish(std::string* error) {
  // finished_ is set first so the destructor never unlinks after this call; fd_ is cleared before
  // close so the destructor cannot close the descriptor again, and close can still report a
  // delayed write error.
  finished_ = true;
  if (is_stdout_ || fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    *error = "cannot write \"" + path_ + "\": " + std::strerror(errno);
    if (regular_) ::unlink(path_.c_str());
    return false;
  }
  return true;
}

console_transfer_result console_receive_transfer(trpc_port* port, const console_chunk_sink& sink,
                                                 const std::string& label, bool progress_fields) {
  // The bar is created at the first progress report with the total known then; the unknown-total
  // marker becomes 0. The observer always returns true, so progress never stops a transfer.
  std::optional<console_progress> bar;  // drawn from the first chunk on, once the total is known
  bool sink_refused = false;
  int sink_errno = 0;
  trpc_stream_receive_options options;
  options.mode = progress_fields ? trpc_stream_mode::progress : trpc_stream_mode::plain;
  options.observer = [&](const trpc_receive_status& st) {
    if (!bar) bar.emplace(label, st.total == kTrpcStreamTotal ? 0 : st.total);
    bar->update(st.received, st.percent);
    return true;
  };
  const trpc_stream_receive_result r = trpc_stream_receive(
      port,
      [&](std::span<const uint8_t> chunk) {
        // errno is cleared before the sink runs so a stale value is not taken as the sink's reason
        // for refusing.
        errno = 0;
        if (sink(chunk.data(), chunk.size())) return true;
        sink_refused = true;
        sink_errno = errno;
        return false;
      },
      options);
  if (bar) bar->finish();

  console_transfer_result result;
  // A failed transfer keeps a zero total only when the total itself never arrived (an
  // announced zero ends the transfer at once, successfully).
  result.began = r.ok() || r.total != 0;
  result.announced_empty = r.ok() && r.total == 0;
  switch (r.code) {
    case TRPC_STREAM_OK:
      result.bytes = static_cast<int64_t>(r.received);
      break;
    case TRPC_STREAM_READ_FAILED:
      result.error = result.began ? "the transfer broke off after " + console_size_text(r.received)
                                  : "the server closed the connection before the transfer began";
      break;
    case TRPC_STREAM_SINK_FAILED:
      // A refusing sink may leave errno to say why; otherwise the receiver itself gave up.
      result.error = "cannot store the received data";
      // An errno left by the sink wins; without one, the receiver's own error text is added only
      // when the sink itself did not refuse.
      if (sink_errno != 0)
        result.error += std::string(": ") + std::strerror(sink_errno);
      else if (!sink_refused)
        result.error += ": " + r.error;
      result.write_failed = true;
      break;
    case TRPC_STREAM_ACK_FAILED:
      result.error = "the connection broke while acknowledging the data";
      break;
    default:
      result.error = "the server sent a damaged transfer: " + r.error;
      break;
  }
  return result;
}

console_transfer_result console_receive_transfer(trpc_port* port, int fd, const std::string& label,
                                                 bool progress_fields) {
  // EPIPE means the reading side of the output went away; it is recorded both in the result and
  // process-wide.
  bool reader_gone = false;
  console_transfer_result r = console_receive_transfer(
      port,
      [fd, &reader_gone](const uint8_t* bytes, size_t length) {
        if (trpc_write_full(fd, bytes, length)) return true;
        reader_gone = errno == EPIPE;
        return false;
      },
      label, progress_fields);
  if (reader_gone) {
    r.reader_gone = true;
    console_set_reader_gone();
  }
  return r;
}

int console_transfer_fail(const console_transfer_result& r, const std::string& what) {
  // A vanished reader gives kExitError with no message; a local write failure gives kExitError,
  // any other failure kExitTransfer.
  if (r.reader_gone) return kExitError;
  return console_fail(r.write_failed ? kExitError : kExitTransfer, what + ": " + r.error);
}

int console_receive_to(trpc_client& client, const std::string& path, const std::string& label, int64_t* bytes) {
  console_output out;
  std::string error;
  if (!out.open(path, &error)) return console_fail(kExitError, error);
  console_transfer_result r = console_receive_transfer(client.port(), out.fd(), label);
  // Returning before finish lets out's destructor remove a partial regular file.
  if (r.bytes < 0) return console_transfer_fail(r, label);
  if (!out.finish(&error)) return console_fail(kExitError, error);
  if (bytes) *bytes = r.bytes;
  return kExitOk;
}

int console_receive_text(trpc_client& client, std::string* text, const std::string& label, size_t limit) {
  text->clear();
  bool too_long = false;
  auto sink = [&](const uint8_t* bytes, size_t length) {
    // The limit counts the text already held: with 10 bytes of room left, a 20-byte chunk is
    // refused whole and nothing of it is appended.
    if (text->size() + length > limit) {
      too_long = true;
      return false;
    }
    text->append(reinterpret_cast<const char*>(bytes), length);
    return true;
  };
  console_transfer_result r = console_receive_transfer(client.port(), sink, label);
  // Checked before the transfer result, because the refusing sink also fails the transfer and
  // would otherwise give only the generic storing error.
  if (too_long) return console_fail(kExitTransfer, label + ": the server sent more than " + console_size_text(limit));
  if (r.bytes < 0) return console_fail(kExitTransfer, label + ": " + r.error);
  return kExitOk;
}

// ---- Task/console pair lists -----------------------------------------------------------

std::string console_sanitise_name(const std::string& name) {
  // Names are cut to 511 bytes and every byte that is not an ASCII letter, digit or underscore
  // becomes '_': "tty-1 é" gives "tty_1___", since é is two bytes in UTF-8. The u < 128 test keeps
  // locale-dependent letters out.
  std::string out = name.substr(0, 511);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 128) && c != '_') c = '_';
  }
  return out;
}

int console_serve_pairs(trpc_client& client, const std::vector<console_pair>& pairs) {
  scratch_directory scratch;
  if (!scratch.ok()) return console_fail(kExitError, "cannot create a temporary directory");
  std::string text;
  // One "task<TAB>console" line per pair, joined by newlines with none at the end; sanitising
  // guarantees that no name holds a tab or newline.
  for (size_t i = 0; i < pairs.size(); i++) {
    if (i > 0) text += '\n';
    text += console_sanitise_name(pairs[i].first);
    text += '\t';
    text += console_sanitise_name(pairs[i].second);
  }
  std::string path = scratch.file(kTaskConsoleListFileName);
  FILE* f = std::fopen(path.c_str(), "wb");
  bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written) return console_fail(kExitError, "cannot write the task/console list");
  char error[512] = "";
  int r = trpc_task_console_list_serve(client.port(), path.c_str(), sizeof error, error);
  // A result of 1 is success; -2 is accepted only when the list had no pairs, and any other result
  // is reported with the error text.
  if (r == 1 || (r == -2 && pairs.empty())) return kExitOk;
  return console_fail(kExitTransfer, std::string("the task/console list could not be sent: ") + error);
}

int console_request_pairs(trpc_client& client, std::vector<console_pair>* pairs) {
  pairs->clear();
  std::string reply;
  if (int r = console_ask(client, kPairRequest, &reply); r != kExitOk) return r;
  if (reply == "TASK_CONSOLE_PAIR_LIST>>EMPTY") return kExitOk;
  if (reply == "TASK_CONSOLE_PAIR_LIST>>FAIL")
    return console_fail(kExitRefused, "the server failed to send its task/console list");
  if (reply != "TASK_CONSOLE_PAIR_LIST>>OK")
    return console_fail(kExitRefused, "unexpected answer to the task/console list request: \"" + reply + "\"");
  std::string text;
  if (int r = console_receive_text(client, &text, "list", 16u << 20); r != kExitOk) return r;
  std::istringstream words(text);
  std::string task, console;
  // The text is read as alternating task and console words; a lone task, a name over 511 bytes or
  // a pair beyond kMaxPairs rejects it, and pairs keeps what was read before that point.
  while (words >> task) {
    if (!(words >> console) || task.size() > 511 || console.size() > 511 || pairs->size() >= kMaxPairs)
      return console_fail(kExitTransfer, "the server's task/console list is damaged");
    pairs->emplace_back(task, console);
  }
  return kExitOk;
}

// ---- Times -------------------------------------------------------------------------------

double console_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string console_wire_time(double seconds) {
  // Zero, negative and NaN all give "0.0".
  if (!(seconds > 0)) return "0.0";
  auto whole = static_cast<unsigned long>(seconds);
  auto micro = static_cast<unsigned long>(std::llround((seconds - static_cast<double>(whole)) * 1e6));
  // Rounding can reach a full second: 2.9999996 gives micro 1000000, carried into "3.0". Micro is
  // printed without padding, so 1.000001 gives "1.1", which console_parse_wire_time reads back as
  // 1.000001.
  if (micro >= 1000000) {
    whole++;
    micro -= 1000000;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%lu.%lu", whole, micro);
  return text;
}

bool console_parse_wire_time(const std::string& text, double* seconds) {
  unsigned long s = 0, us = 0;
  int used = 0;
  // Both numbers must be present and the whole text consumed; the '-' test is needed because %lu
  // accepts a leading minus sign.
  if (std::sscanf(text.c_str(), "%lu.%lu%n", &s, &us, &used) != 2 || used != static_cast<int>(text.size()) ||
      us >= 1000000 || text.find('-') != std::string::npos)
    return false;
  *seconds = static_cast<double>(s) + static_cast<double>(us) / 1e6;
  return true;
}

void console_set_utc(bool utc) { g_utc = utc; }
bool console_utc() { return g_utc; }

std::string console_time_text(double seconds) {
  auto whole = static_cast<time_t>(std::floor(seconds));
  int millis = static_cast<int>(std::lround((seconds - std::floor(seconds)) * 1000));
  // Rounding to milliseconds can carry: 10.9996 gives 1000 ms, printed as 11.000.
  if (millis >= 1000) {
    whole++;
    millis -= 1000;
  }
  tm parts{};
  if (g_utc) gmtime_r(&whole, &parts);
  else localtime_r(&whole, &parts);
  char zone[32] = "Z";
  if (!g_utc) {
    const long offset = parts.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    // Local offsets are built from tm_gmtoff: -5400 s gives "-01:30"; UTC always prints "Z".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  }
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis, zone);
  return text;
}

bool console_parse_time_argument(const std::string& text, double now, double* seconds) {
  if (text.empty()) return false;
  // A leading '-' means a duration before now: with now at 1000 and 300 s back, the result is 700;
  // a result at or before zero is refused.
  if (text[0] == '-') {
    // Relative to now: any length of time the duration options take, before now.
    double back = 0;
    if (!console_parse_duration(text.substr(1), &back)) return false;
    *seconds = now - back;
    return *seconds > 0;
  }
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(start, &end);
  // An absolute time must be the whole text, finite and positive.
  if (end == start || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

// ---- Listings ----------------------------------------------------------------------------

void console_print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its longest cell; cells beyond the header count are ignored. Every
  // column but the last is padded to width plus two and trailing spaces are cut: headers ID and
  // NAME over a row 1234 and x print "ID    NAME" and "1234  x".
  std::vector<size_t> widths(headers.size());
  for (size_t i = 0; i < headers.size(); i++) widths[i] = headers[i].size();
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < widths.size(); i++) widths[i] = std::max(widths[i], row[i].size());
  auto print_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < widths.size(); i++) {
      std::string cell = i < row.size() ? row[i] : "";
      if (i + 1 < widths.size()) cell.resize(widths[i] + 2, ' ');
      line += cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  };
  print_row(headers);
  for (const auto& row : rows) print_row(row);
  std::cout.flush();
}

std::string console_json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---- Running a subcommand ----------------------------------------------------------------

int console_with_connection(const console_globals& globals, const std::function<int(trpc_client&)>& work) {
  int code = kExitOk;
  std::unique_ptr<trpc_client> client = console_connect(globals, &code);
  // A null client with the code still kExitOk is reported as a connection failure, so the caller
  // never sees success without a connection.
  if (!client) return code == kExitOk ? kExitConnection : code;
  return work(*client);
}

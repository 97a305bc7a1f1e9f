// exchange.h -- the small pieces every tx_console subcommand's dialogue is made of: replies
// with clear failures, received transfers into files or standard output, the task/console
// pair lists, time texts of the wire, and readable tables or JSON for listings.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/tls/handshake_client.h"
#include "tools/tx_console/console.h"

// ---- Commands and replies ----------------------------------------------------------------

// Sends one command: kExitOk, or kExitConnection after reporting that the connection broke.
int console_send(trpc_client& client, const std::string& command);
// The next reply, or nullopt when the connection closed or the wait timed out.
std::optional<std::string> console_reply(trpc_client& client);
// Sends command and returns its reply in *reply: kExitOk, or kExitConnection after reporting
// (what names the request in the message).
int console_ask(trpc_client& client, const std::string& command, std::string* reply);
// Sends command and checks that the reply is expected: kExitOk; kExitRefused when the server
// answered something else (its text is reported); kExitConnection when nothing came back.
int console_expect(trpc_client& client, const std::string& command, const std::string& expected);
// Reports "tx_console: <message>" and returns code.
int console_fail(int code, const std::string& message);
// Why the last console_reply (or console_ask) on client got nothing: "no answer within N s
// (--timeout sets the wait)" when the wait ran out, else "the server closed the connection".
std::string console_silence(trpc_client& client);
// True when the last console_reply got nothing because the wait ran out (not a close).
bool console_reply_timed_out();

// ---- What the user sees ----------------------------------------------------------------

// Quiet mode (-q): no statistics, progress bars or notes on standard error; errors still.
void console_set_quiet(bool quiet);
bool console_quiet();
// Where notes to the user go: standard error, or nowhere in quiet mode.
std::ostream& console_note();

// The reader of standard output went away (a closed pipe): the output stops quietly and the
// console ends as any program whose reader left does (by SIGPIPE) once its work is done.
void console_set_reader_gone();
bool console_reader_gone();

// ---- Transfers ---------------------------------------------------------------------------

// Where a received transfer goes: a file (created or truncated), or standard output for "-".
// A file that was not finished is removed again when the output is dropped.
class console_output {
 public:
  console_output() = default;
  ~console_output();
  console_output(const console_output&) = delete;
  console_output& operator=(const console_output&) = delete;

  // Opens path: true, or false with *error set. Standard output that is a terminal is
  // refused (binary data would garble it).
  bool open(const std::string& path, std::string* error);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes a file for good (it is kept): true, or false with *error when the close failed.
  bool finish(std::string* error);

 private:
  int fd_ = -1;
  bool is_stdout_ = false;
  bool finished_ = false;
  bool regular_ = false;  // a regular file (removed when not finished)
  std::string path_;
};

// The outcome of one received transfer.
struct console_transfer_result {
  int64_t bytes = -1;  // bytes stored; -1 when the transfer failed
  bool began = false;  // the total size arrived (false: the server sent no transfer at all)
  bool announced_empty = false;
  std::string error;   // the reason of a failure
  bool write_failed = false;  // the local side failed (the sender was told to stop)
  bool reader_gone = false;   // standard output was a pipe whose reader went away
};

// The failure of a transfer into what: reported with its exit code (kExitError for a local
// write failure, kExitTransfer otherwise), or kExitError without a message when the reader of
// standard output went away.
int console_transfer_fail(const console_transfer_result& result, const std::string& what);

// Takes each received chunk in order: true to go on, false when it cannot be stored (errno
// or the caller's own state says why).
using console_chunk_sink = std::function<bool(const uint8_t* bytes, size_t length)>;

// Receives one chunked transfer with trpc_stream_receive (total size, acknowledged chunks,
// end marker; with progress_fields also the sender's progress fields after each chunk) and
// hands each chunk to sink. A progress bar labelled label is shown on a terminal. A chunk
// above the connection's capacity, malformed progress fields or a size other than the
// announced one fail the transfer; a chunk the sink refuses sends the abort acknowledgement,
// so the sender stops.
console_transfer_result console_receive_transfer(trpc_port* port, const console_chunk_sink& sink,
                                                 const std::string& label, bool progress_fields = false);
// The same into a file descriptor (written in full, retried on EINTR).
console_transfer_result console_receive_transfer(trpc_port* port, int fd, const std::string& label,
                                                 bool progress_fields = false);

// Receives one transfer into a file or "-": kExitOk, kExitError (the output could not be
// opened or written) or kExitTransfer (the transfer broke), each reported. *bytes (when
// given) receives the size.
int console_receive_to(trpc_client& client, const std::string& path, const std::string& label,
                       int64_t* bytes = nullptr);
// Receives one transfer into memory (lists and small files, at most limit bytes): kExitOk or
// kExitTransfer (reported).
int console_receive_text(trpc_client& client, std::string* text, const std::string& label,
                         size_t limit = 64u << 20);

// ---- Task/console pair lists -----------------------------------------------------------

using console_pair = std::pair<std::string, std::string>;  // task, console

// Answers the server's request for a pair list with pairs: kExitOk or kExitTransfer.
int console_serve_pairs(trpc_client& client, const std::vector<console_pair>& pairs);
// Asks the server for a pair list (after a command that sends one): kExitOk with *pairs filled
// (empty for an empty list), or kExitTransfer / kExitRefused (reported).
int console_request_pairs(trpc_client& client, std::vector<console_pair>* pairs);
// The names the server will use: every character other than ASCII letters, digits and '_'
// becomes '_'.
std::string console_sanitise_name(const std::string& name);

// ---- Times -------------------------------------------------------------------------------

// Seconds since 1970 of the wall clock.
double console_now();
// "%lu.%lu" with the microseconds unpadded (1.000001 s is "1.1"), as the wire writes times.
std::string console_wire_time(double seconds);
// Reads a wire time "S.U" (U in microseconds, unpadded); false when it is not one.
bool console_parse_wire_time(const std::string& text, double* seconds);
// Times shown in UTC (--utc) instead of the local time zone (TZ).
void console_set_utc(bool utc);
bool console_utc();
// The one form every time is shown in, to the millisecond: local time with its offset
// ("2026-12-13T04:57:30.250+02:00"), or with --utc "2026-12-13T02:57:30.250Z". It reads back
// as a time option.
std::string console_time_text(double seconds);
// A time given on the command line: seconds since 1970 ("1714564800.5"), or relative to now
// with a leading '-' and a length of time as the duration options take it ("-90", "-5m",
// "-500ms", "-2h"). False when it is neither (retrieval_parse_time adds ISO 8601).
bool console_parse_time_argument(const std::string& text, double now, double* seconds);

// ---- Listings ----------------------------------------------------------------------------

// Prints rows under headers as aligned columns on standard output.
void console_print_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);
// text as a JSON string literal (quotes and escapes included).
std::string console_json_string(const std::string& text);

// ---- Running a subcommand ----------------------------------------------------------------

// Connects with the global options and runs work on the connection: work's exit code, or the
// connection's failure code (already reported).
int console_with_connection(const console_globals& globals, const std::function<int(trpc_client&)>& work);

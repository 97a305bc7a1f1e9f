// retrieval.cc -- the tx_console subcommands that fetch stored data of a capture: "preview"
// (traffic per host pair as a table, CSV, JSON or SVG chart), "packets" (a filtered pcap
// stream into a file or standard output) and "trace-files" (whole and trimmed capture files
// of a continuous capture into a directory).
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/messaging/download_messages.h"
#include "common/messaging/download_request.h"
#include "common/messaging/stream_receive.h"
#include "common/services/file_io.h"
#include "common/services/record_codec.h"
#include "common/storage/file_util.h"
#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/interrupt.h"
#include "tools/tx_console/progress.h"
#include "tools/tx_console/retrieval_preview.h"
#include "tools/tx_console/retrieval_request.h"

namespace {

// The largest single preview this console holds in memory.
constexpr uint64_t kMaxPreviewBytes = 256ull << 20;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names the capture in messages by its task and console, both quoted.
std::string capture_name(const retrieval_selection& s) {
  return "task \"" + s.task + "\", console \"" + s.console + "\"";
}

// Connects and sends the download command, which the server acknowledges with
// "<command>_ok". Returns the client, or null with *code set (reported).
std::unique_ptr<trpc_client> open_download(const console_globals& g, const std::string& command, int* code) {
  // console_connect may return no client with *code still kExitOk; that case becomes
  // kExitConnection, so callers never get a null client with a success code.
  std::unique_ptr<trpc_client> client = console_connect(g, code);
  if (!client) {
    if (*code == kExitOk) *code = kExitConnection;
    return nullptr;
  }
  std::string reply;
  if ((*code = console_ask(*client, command, &reply)) != kExitOk) return nullptr;
  // Any answer except the command with "_ok" appended counts as a refusal: "get_preview" must be
  // answered with "get_preview_ok".
  if (reply != command + "_ok") {
    *code = console_fail(kExitRefused, "the server answered \"" + command + "\" with \"" + reply + "\"");
    return nullptr;
  }
  return client;
}

// Sends the request headers: kExitOk, or kExitConnection (reported).
int send_request(trpc_client& client, const download_request* request) {
  // download_request_send reports success with 1; any other result is treated as a broken
  // connection.
  if (download_request_send(client.port(), request) == 1) return kExitOk;
  return console_fail(kExitConnection, "the connection to the server broke while sending the download request");
}

// The failure of a received transfer as an exit code, reported with what was being received.
int transfer_failure(const trpc_stream_receive_result& r, const std::string& what) {
  // Cancelled means an observer returned false because of an interrupt; a failed sink is a local
  // write error, shown with errno when it is set; every other code is a transfer failure with the
  // amount received.
  if (r.code == TRPC_STREAM_CANCELLED) return console_fail(kExitTransfer, what + ": interrupted");
  if (r.code == TRPC_STREAM_SINK_FAILED)
    return console_fail(kExitError, what + ": " + r.error + (errno ? std::string(": ") + std::strerror(errno) : ""));
  return console_fail(kExitTransfer, what + " broke off after " + console_size_text(r.received) + " (" +
                                         trpc_stream_receive_code_text(r.code) + ": " + r.error + ")");
}

// ---- preview -------------------------------------------------------------------------------

struct preview_options {
  retrieval_selection selection;
  bool csv = false;
  std::string svg;  // output file of the chart; "-" for standard output
  int top = -1;     // -1: 10 for the table and the chart, every pair for CSV and JSON
  bool peek = false;
};

// Asks only whether preview data exists, without downloading any: after the request, the server
// answers >>HAVE_PREVIEW with yes, no, or a refusal when the agent is busy.
int run_peek(const console_globals& g, const download_request* request) {
  int code = kExitOk;
  std::unique_ptr<trpc_client> client = open_download(g, "peek_preview", &code);
  if (!client) return code;
  if ((code = send_request(*client, request)) != kExitOk) return code;
  std::string reply;
  if ((code = console_ask(*client, ">>HAVE_PREVIEW", &reply)) != kExitOk) return code;
  if (reply == kHavePreviewFail)
    return console_fail(kExitRefused, "the server refused the preview request (" + reply +
                                          "): the capture's agent is busy with another preview");
  if (reply != kHavePreviewYes && reply != kHavePreviewNo)
    return console_fail(kExitRefused, "unexpected answer to the preview request: \"" + reply + "\"");
  const bool yes = reply == kHavePreviewYes;
  // JSON output is an object with one boolean; the plain output is a single word on standard
  // output.
  if (g.json)
    std::cout << "{\"has_preview\":" << (yes ? "true" : "false") << "}\n";
  else
    std::cout << (yes ? "yes" : "no") << "\n";
  return kExitOk;
}

// A "..._SKIPPED>>" line (prefix) names a stored file the server could not read and left out:
// says so on standard error and returns true; false for any other line.
bool note_skipped(const std::string& line, const char* prefix) {
  // The rest of the line after prefix is the file name, optionally followed by a tab and the
  // reason; without a tab, the whole rest is the name.
  if (!starts_with(line, prefix)) return false;
  const std::string rest = line.substr(std::strlen(prefix));
  const size_t tab = rest.find('\t');
  std::cerr << "skipped the damaged stored file \"" << rest.substr(0, tab) << "\""
            << (tab == std::string::npos ? std::string() : ": " + rest.substr(tab + 1)) << "\n";
  return true;
}

// Receives the previews up to the closing string into collector: kExitOk or a failure code
// (reported).
int receive_previews(trpc_client& client, const retrieval_selection& s, preview_collector* collector) {
  // files counts the previews received and accepted, for the message when the connection closes
  // midway.
  size_t files = 0;
  for (;;) {
    std::optional<std::string> line = console_reply(client);
    if (!line)
      return console_fail(kExitTransfer, "the server closed the connection during the preview download (" +
                                             std::to_string(files) + " files received)");
    // Skipped-file notes may come between files and are reported without ending the loop; only the
    // done line ends it with success.
    if (note_skipped(*line, kPreviewFileSkippedPrefix)) continue;
    if (*line == kPreviewFileDone) return kExitOk;
    if (*line == kPreviewFileNone)
      return console_fail(kExitRefused, "no preview data for " + capture_name(s) + " in that range (" + *line + ")");
    if (*line == kPreviewFileFail)
      return console_fail(kExitRefused, "the server refused the preview request (" + *line +
                                            "): the capture's agent is busy with another preview");
    // Each file is announced by a line with the next-file prefix and its name, followed by its
    // bytes as one stream.
    if (!starts_with(*line, kPreviewFileNextPrefix))
      return console_fail(kExitRefused, "unexpected answer during the preview download: \"" + *line + "\"");

    const std::string name = line->substr(std::strlen(kPreviewFileNextPrefix));
    std::vector<uint8_t> bytes;
    // No total is given, so the bar shows the sender's own percentage from the observer.
    console_progress bar("preview " + name);
    trpc_stream_receive_options options;
    options.mode = trpc_stream_mode::progress;
    // Caps what one preview may hold in memory at kMaxPreviewBytes (256 MiB).
    options.max_bytes = kMaxPreviewBytes;
    options.observer = [&](const trpc_receive_status& st) {
      bar.update(st.received, st.percent);
      // Returning false on an interrupt cancels the stream, which transfer_failure then reports as
      // interrupted.
      return !console_interrupted();
    };
    const trpc_stream_receive_result r = trpc_stream_receive(
        client.port(),
        [&](std::span<const uint8_t> chunk) {
          bytes.insert(bytes.end(), chunk.begin(), chunk.end());
          return true;
        },
        options);
    // The bar's line is ended before any message about the result is printed.
    bar.finish();
    if (!r.ok()) return transfer_failure(r, "the preview \"" + name + "\"");
    std::string error;
    // The bytes go to the collector whole; if it refuses them, the download ends as a transfer
    // failure.
    if (!collector->add_file(bytes, &error))
      return console_fail(kExitTransfer, "the server sent a damaged preview \"" + name + "\": " + error);
    files++;
  }
}

// Writes text to path ("-": standard output): kExitOk or kExitError (reported).
int write_text(const std::string& path, const std::string& text) {
  // Text already buffered in std::cout is flushed first, so it stays ahead of the direct write to
  // the descriptor.
  if (path == "-") {
    std::cout.flush();
    if (trpc_write_full(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return kExitOk;
    // A closed pipe is not reported here: the reader-gone flag makes main end by SIGPIPE with no
    // message.
    if (errno == EPIPE) {
      console_set_reader_gone();
      return kExitError;
    }
    return console_fail(kExitError, std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Both the write and the flush must succeed; errno gives the reason in the message.
  if (!(out << text) || !out.flush())
    return console_fail(kExitError, "cannot write \"" + path + "\": " + std::strerror(errno));
  return kExitOk;
}

int run_preview(const console_globals& g, const preview_options& o) {
  // --json is a global flag, so it is counted here together with the subcommand's --csv and --svg;
  // only one output form may be chosen.
  const int formats = (o.csv ? 1 : 0) + (o.svg.empty() ? 0 : 1) + (g.json ? 1 : 0);
  if (formats > 1) return console_fail(kExitUsage, "choose one of --csv, --svg and --json");
  if (o.peek && (o.csv || !o.svg.empty()))
    return console_fail(kExitUsage, "--peek only answers yes or no; it takes neither --csv nor --svg");
  // -1 is the default (not given); any lower value is refused.
  if (o.top < -1) return console_fail(kExitUsage, "--top must not be negative");
  std::string error;
  // The request is built, and the selection checked, before any connection is made, so a bad range
  // or host fails as a usage error.
  download_request_ptr request = retrieval_build_request(o.selection, console_now(), &error);
  if (!request) return console_fail(kExitUsage, error);
  // The interrupt handler is installed before the network work, so Ctrl+C cancels a transfer
  // through the observers.
  console_interrupt_install();
  if (o.peek) return run_peek(g, request.get());

  int code = kExitOk;
  std::unique_ptr<trpc_client> client = open_download(g, "get_preview", &code);
  if (!client) return code;
  if ((code = send_request(*client, request.get())) != kExitOk) return code;
  if ((code = console_send(*client, ">>SEND_PREVIEW_FILES")) != kExitOk) return code;
  preview_collector collector;
  if ((code = receive_previews(*client, o.selection, &collector)) != kExitOk) return code;
  // The connection is closed once all files are in, before the output is rendered.
  client.reset();

  const preview_summary summary = collector.summary();
  preview_view view{o.selection.task, o.selection.console, 10};
  // The view's time span is the request's, so the output covers the range that was asked for.
  view.from = request->start_time;
  view.to = request->stop_time;
  const bool everything = o.csv || g.json;
  // Without --top, CSV and JSON get 0 (every pair) and the table and chart get 10; --top 5 gives 5
  // for each form.
  view.top = o.top >= 0 ? static_cast<size_t>(o.top) : everything ? 0 : 10;
  // --svg writes to its own target; the other forms go to standard output.
  if (!o.svg.empty()) return write_text(o.svg, preview_svg_text(summary, view));
  if (o.csv) return write_text("-", preview_csv_text(summary, view));
  if (g.json) return write_text("-", preview_json_text(summary, view));
  return write_text("-", preview_table_text(summary, view));
}

// ---- packets -------------------------------------------------------------------------------

struct packets_options {
  retrieval_selection selection;
  std::string output;
};

int run_packets(const console_globals& g, const packets_options& o) {
  std::string error;
  download_request_ptr request = retrieval_build_request(o.selection, console_now(), &error);
  if (!request) return console_fail(kExitUsage, error);
  // The sender's percentage is meaningful only when both ends of the range are set; see the
  // observer below.
  const bool bounded = request->start_time > 0 && request->stop_time > 0;
  console_output out;
  // The output is opened before connecting, so a path that cannot be written fails before the
  // server does any work.
  if (!out.open(o.output, &error)) return console_fail(kExitError, error);
  console_interrupt_install();

  int code = kExitOk;
  std::unique_ptr<trpc_client> client = open_download(g, "get_packets", &code);
  if (!client) return code;
  if ((code = send_request(*client, request.get())) != kExitOk) return code;
  // The first answer either refuses (missing, fail) or announces the size; a next-file line must
  // follow before the stream itself.
  std::optional<std::string> line = console_reply(*client);
  if (!line)
    return console_fail(kExitConnection, "the server closed the connection without answering the download request");
  if (*line == kTraceFileMissing)
    return console_fail(kExitRefused,
                        "no stored packets for " + capture_name(o.selection) + " in that range (" + *line + ")");
  if (*line == kTraceFileFail) return console_fail(kExitRefused, "the server refused the packet download (" + *line + ")");
  if (!starts_with(*line, kTraceFileSizePrefix))
    return console_fail(kExitRefused, "unexpected answer to the packet download: \"" + *line + "\"");
  line = console_reply(*client);
  if (!line || !starts_with(*line, kTraceFileNextPrefix))
    return console_fail(kExitTransfer, "the packet download did not start: " + (line ? "\"" + *line + "\"" : "connection closed"));

  console_progress bar("packets");
  trpc_stream_receive_options options;
  options.mode = trpc_stream_mode::progress;
  options.observer = [&](const trpc_receive_status& st) {
    // Without both ends of the range the sender's percentage stays 0: show bytes only.
    bar.update(st.received, bounded ? st.percent : -1);
    return !console_interrupted();
  };
  // errno is taken inside the sink, right after the failing write, so later calls cannot change it
  // before it is reported.
  int write_errno = 0;
  const trpc_stream_receive_result r = trpc_stream_receive(
      client->port(),
      [&](std::span<const uint8_t> chunk) {
        if (trpc_write_full(out.fd(), chunk)) return true;
        write_errno = errno;
        return false;
      },
      options);
  bar.finish();
  if (!r.ok()) {
    // EPIPE on standard output means the reader left: no message is printed, and the reader-gone
    // flag makes main end by SIGPIPE.
    if (r.code == TRPC_STREAM_SINK_FAILED && write_errno == EPIPE && o.output == "-") {
      // The reader of standard output went away (| head): the download ends quietly.
      console_set_reader_gone();
      return kExitError;
    }
    if (r.code == TRPC_STREAM_SINK_FAILED)
      return console_fail(kExitError, "cannot write \"" + o.output + "\": " +
                                          (write_errno ? std::strerror(write_errno) : r.error.c_str()));
    return transfer_failure(r, "the packet download");
  }
  // After the stream, the server may report skipped files before its final line, and that final
  // line decides the outcome.
  do {
    line = console_reply(*client);
  } while (line && note_skipped(*line, kTraceFileSkippedPrefix));
  // The output is finished before the outcome is decided, so on a fail line what arrived stays
  // written, as the message says.
  if (!out.finish(&error)) return console_fail(kExitError, error);
  if (line && *line == kTraceFileDone) return kExitOk;
  if (line && *line == kTraceFileFail)
    return console_fail(kExitTransfer, "the server could not read every stored file and ended the download with " +
                                           *line + "; " + (o.output == "-" ? "standard output" : "\"" + o.output + "\"") +
                                           " holds the " + console_size_text(r.received) + " that arrived");
  return console_fail(kExitTransfer, "the packet download was not confirmed: " +
                                         (line ? "\"" + *line + "\"" : std::string("connection closed")));
}

// ---- trace-files ---------------------------------------------------------------------------

struct trace_options {
  retrieval_selection selection;
  std::string directory;
  bool pcap_extension = false;  // add ".pcap" to every file name
};

// One received trace file.
struct trace_file {
  std::string name;
  uint64_t bytes = 0;
};

// A name not yet used in this download: name, else name_2, name_3, ... (before a ".pcap"
// ending, which stays last so that the file still opens by its name).
std::string unique_name(const std::string& name, std::set<std::string>* used) {
  // Only a name longer than ".pcap" itself keeps that ending last; with "x.pcap" already used, the
  // next is "x_2.pcap", then "x_3.pcap".
  const bool pcap = name.size() > 5 && name.compare(name.size() - 5, 5, ".pcap") == 0;
  const std::string stem = pcap ? name.substr(0, name.size() - 5) : name;
  std::string candidate = name;
  for (int n = 2; used->count(candidate) != 0; n++) candidate = stem + "_" + std::to_string(n) + (pcap ? ".pcap" : "");
  used->insert(candidate);
  return candidate;
}

int run_trace_files(const console_globals& g, const trace_options& o) {
  std::string error;
  retrieval_range range;
  if (!retrieval_resolve_range(o.selection, console_now(), &range, &error)) return console_fail(kExitUsage, error);
  std::error_code ec;
  // The error from create_directories is not checked; whether the path is a directory afterwards
  // decides, so an existing directory is fine.
  std::filesystem::create_directories(o.directory, ec);
  if (!std::filesystem::is_directory(o.directory, ec))
    return console_fail(kExitError, "cannot create the directory \"" + o.directory + "\"");
  console_interrupt_install();

  int code = kExitOk;
  std::unique_ptr<trpc_client> client = console_connect(g, &code);
  // A null client with a success code becomes kExitConnection, as in open_download.
  if (!client) return code == kExitOk ? kExitConnection : code;
  const std::string command =
      ">>CCAP_SEND_TRACE_FILES " + trpc_time_text(range.from) + " " + trpc_time_text(range.to);
  if ((code = console_send(*client, command)) != kExitOk) return code;
  if ((code = console_serve_pairs(*client, {{o.selection.task, o.selection.console}})) != kExitOk) return code;

  std::optional<std::string> line = console_reply(*client);
  if (!line) return console_fail(kExitConnection, "the server closed the connection without answering " + command);
  if (*line == kTraceFileMissing)
    return console_fail(kExitRefused,
                        "no stored capture files of " + capture_name(o.selection) + " in that range (" + *line + ")");
  if (*line == kTraceFileFail)
    return console_fail(kExitRefused, "the server has no packets of " + capture_name(o.selection) +
                                          " in that range, or could not cut its files (" + *line + ")");
  char* end = nullptr;
  const std::string size_text = starts_with(*line, kTraceFileSizePrefix) ? line->substr(std::strlen(kTraceFileSizePrefix)) : "";
  const double announced = std::strtod(size_text.c_str(), &end);
  // The first answer must be the size prefix followed by one finite, non-negative number and
  // nothing else; trailing text or a missing number is refused.
  if (size_text.empty() || end == size_text.c_str() || *end != '\0' || !std::isfinite(announced) || announced < 0)
    return console_fail(kExitRefused, "unexpected answer to the trace file request: \"" + *line + "\"");
  // A fractional announced size is truncated to whole bytes.
  const auto total = static_cast<uint64_t>(announced);

  // With the total known, the bar derives its percentage from the bytes received across all files.
  console_progress bar("trace files", total);
  std::vector<trace_file> written;
  std::set<std::string> used;
  // received sums the bytes of every file written so far; it feeds the bar and sets the limit for
  // the next file.
  uint64_t received = 0;
  for (;;) {
    do {
      line = console_reply(*client);
    } while (line && note_skipped(*line, kTraceFileSkippedPrefix));
    if (line && *line == kTraceFileDone) break;
    // Anything other than a next-file line or the done line ends the download; the files already
    // written stay in the directory, and the message counts them.
    if (!line || !starts_with(*line, kTraceFileNextPrefix)) {
      bar.finish();
      const std::string what = !line ? "the connection closed"
                               : *line == kTraceFileFail ? "the server failed (" + *line + ")"
                                                     : "unexpected answer \"" + *line + "\"";
      return console_fail(kExitTransfer, "the trace file download ended early: " + what + "; " +
                                             std::to_string(written.size()) + " files were written to \"" +
                                             o.directory + "\"");
    }
    std::string given = retrieval_safe_file_name(line->substr(std::strlen(kTraceFileNextPrefix)));
    // A name that already ends in ".pcap" is left as it is; otherwise the ending is added before
    // the name is made unique.
    if (o.pcap_extension && !(given.size() >= 5 && given.compare(given.size() - 5, 5, ".pcap") == 0)) given += ".pcap";
    const std::string name = unique_name(given, &used);
    const std::string path = (std::filesystem::path(o.directory) / name).string();
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link; O_TRUNC
    // replaces an existing file of that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return console_fail(kExitError, "cannot write \"" + path + "\": " + std::strerror(errno));
    trpc_stream_receive_options options;
    options.mode = trpc_stream_mode::plain;
    // Each file may take only what is left of the announced total: with 1000 announced and 600
    // received, at most 400 bytes; more is reported as too large below.
    options.max_bytes = total > received ? total - received : 0;
    options.observer = [&](const trpc_receive_status& st) {
      // The bar gets the bytes of earlier files plus this file's count so far.
      bar.update(received + st.received);
      return !console_interrupted();
    };
    // errno is cleared so that the value saved afterwards comes from this transfer's writes, not
    // from earlier calls.
    errno = 0;
    const trpc_stream_receive_result r = trpc_stream_receive(
        client->port(), [&](std::span<const uint8_t> chunk) { return trpc_write_full(fd, chunk); }, options);
    // Saved before close, which may set errno itself.
    const int saved_errno = errno;
    const bool closed = ::close(fd) == 0;
    // A file whose transfer or close failed is removed, so it is not left half-written in the
    // directory.
    if (!r.ok() || !closed) {
      ::unlink(path.c_str());
      bar.finish();
      if (r.code == TRPC_STREAM_TOO_LARGE)
        return console_fail(kExitTransfer, "the server sent more than the announced " + console_size_text(total));
      // A transfer that succeeded but whose close failed is also a local write error; EIO is named
      // when no errno was recorded.
      if (r.ok() || r.code == TRPC_STREAM_SINK_FAILED)
        return console_fail(kExitError, "cannot write \"" + path + "\": " + std::strerror(saved_errno ? saved_errno : EIO));
      return transfer_failure(r, "the trace file \"" + name + "\"");
    }
    received += r.received;
    written.push_back({name, r.received});
  }
  bar.finish();
  // The connection is closed before the list of files is printed.
  client.reset();
  // JSON lists the directory and each file with its name and size; the plain form prints one path
  // per line.
  if (g.json) {
    std::cout << "{\"directory\":" << console_json_string(o.directory) << ",\"files\":[";
    for (size_t i = 0; i < written.size(); i++)
      std::cout << (i ? "," : "") << "{\"name\":" << console_json_string(written[i].name)
                << ",\"bytes\":" << written[i].bytes << "}";
    std::cout << "]}\n";
  } else {
    for (const trace_file& f : written)
      std::cout << (std::filesystem::path(o.directory) / f.name).string() << "\n";
  }
  std::cout.flush();
  return kExitOk;
}

// ---- Registration ----------------------------------------------------------------------------

// The capture and time options shared by every retrieval subcommand.
void add_capture_options(CLI::App* sub, retrieval_selection* s) {
  // Task and console pick the capture and are required; --from and --to are kept as text and
  // resolved later against the current time.
  sub->add_option("--task", s->task, "task name of the capture")->required();
  sub->add_option("--console", s->console, "console location of the capture (the place it is taken for)")->required();
  sub->add_option("--from", s->from,
                  "start of the time range: ISO 8601 (2026-12-12T10:00:00Z; no zone: local time), seconds since "
                  "1970 or relative (-5m)");
  sub->add_option("--to", s->to, "end of the time range, in the same forms");
}

// The host selection options of preview and packets.
void add_host_options(CLI::App* sub, retrieval_selection* s) {
  // allow_extra_args(false) makes each --pair or --range take exactly one value, so several are
  // given by repeating the option.
  sub->add_option("--pair", s->pairs, "host pair A,B (repeatable)")->allow_extra_args(false);
  sub->add_option("--range", s->ranges, "address range LOW-HIGH or A.B.C.D/N (repeatable)")->allow_extra_args(false);
  sub->add_flag("--exclude", s->exclude, "everything except the given pairs and ranges");
}

}  // namespace

void console_add_retrieval_commands(CLI::App& app, console_globals& globals, console_action* action) {
  // Each subcommand's options sit in a shared_ptr held by its callbacks, so they outlive this
  // function; globals is captured by reference and must outlive the action.
  auto preview = std::make_shared<preview_options>();
  CLI::App* p = app.add_subcommand(
      "preview", "traffic per host pair of a capture from its previews: a table of the top pairs, --csv, "
                 "--json or an --svg chart");
  add_capture_options(p, &preview->selection);
  add_host_options(p, &preview->selection);
  p->add_flag("--csv", preview->csv, "print host_a,host_b,bytes lines");
  p->add_option("--svg", preview->svg, "write a chart of bytes over time per top pair to this file ('-': standard output)");
  p->add_option("--top", preview->top, "pairs to show (default 10 for the table and chart, all for CSV and JSON; 0: all)");
  p->add_flag("--peek", preview->peek, "only ask whether there is preview data: yes or no");
  // The callback runs only when "preview" was parsed, and it only stores the work in *action; main
  // calls that work after parsing.
  p->callback([&globals, action, preview] { *action = [&globals, preview] { return run_preview(globals, *preview); }; });

  auto packets = std::make_shared<packets_options>();
  CLI::App* k = app.add_subcommand(
      "packets", "stored packets of a capture as one pcap stream, cut to a time range and hosts");
  add_capture_options(k, &packets->selection);
  add_host_options(k, &packets->selection);
  k->add_flag("--headers-only", packets->selection.headers_only, "keep only the link, network and transport headers");
  k->add_option("--snaplen", packets->selection.snap_len, "cut every packet to at most N bytes (0: no cut)")
      ->check(CLI::NonNegativeNumber);
  // -w is required; "-" sends the pcap stream to standard output.
  k->add_option("-w,--write", packets->output, "output pcap file, '-' for standard output")->required();
  k->callback([&globals, action, packets] { *action = [&globals, packets] { return run_packets(globals, *packets); }; });

  auto trace = std::make_shared<trace_options>();
  CLI::App* t = app.add_subcommand(
      "trace-files", "the stored capture files of a continuous capture between two times, whole or trimmed, into a "
                     "directory");
  add_capture_options(t, &trace->selection);
  t->add_option("--dir", trace->directory, "directory to write the files into (created when missing)")->required();
  t->add_flag("--pcap-extension", trace->pcap_extension,
              "add .pcap to every file name (the files are pcap captures), so that packet tools open them by name");
  t->callback([&globals, action, trace] { *action = [&globals, trace] { return run_trace_files(globals, *trace); }; });
}

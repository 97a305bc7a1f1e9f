// packet_download.h -- packet downloads from the stored rolling files of a continuous capture:
// "get_packets" (packets cut to a time range and a host selection, optionally shortened, sent
// as one capture-file stream) and ">>CCAP_SEND_TRACE_FILES" (whole rolling files and trimmed
// ".slice" copies between two times).
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/capture/pcap_format.h"
#include "common/messaging/download_request.h"
#include "common/messaging/port.h"
#include "common/messaging/transfer.h"
#include "common/services/record_codec.h"
#include "common/storage/file_cells.h"

// ---- Server entry points ----

// "get_packets", run after "get_packets_ok" went out: receives the download request headers,
// has a running capture's agent close its open file when the range reaches past its newest
// closed file, lists the capture's rolling files that meet the range and streams the selected
// packets as one capture file ("packet_stream"). A file that cannot be read (or is damaged
// part way) is skipped and logged, and named after the stream in a
// "CCAP_TRACE_FILE_SKIPPED>><name>\t<why>" line. Closed by "CCAP_TRACE_FILE>>DONE", or
// "CCAP_TRACE_FILE>>FAIL" when the stream broke or no file could be read. Answers "CCAP_TRACE_FILE>>MISSING" when the capture or its files
// are not there, and nothing when the headers do not arrive. Never closes the connection
// (the caller does).
void packet_download_command(trpc_port* port);

// ">>CCAP_SEND_TRACE_FILES"; arguments is the text after the command: start and end as
// "%lu.%lu %lu.%lu". Text that does not parse is logged ("Unable to parse start time, end
// time, or both for trace file download") and answered with nothing; otherwise runs
// ccap_trace_files_send with the configured capture path. Never closes the connection.
void trace_files_command(trpc_port* port, const char* arguments);

// The same two procedures with their inputs given.
void packets_get_handler(trpc_port* port);
// Receives the task/console pair list into "task_console.lst" in capture_path (the current
// directory when it is empty); the last pair names the capture. Sends the whole files that
// lie within [start, end] and trimmed copies of those that reach outside it, each announced
// by "CCAP_TRACE_FILE_NEXT>>" and its name, after "CCAP_TRACE_FILE_SIZE>>" with the total;
// then "CCAP_TRACE_FILE>>DONE". Answers "CCAP_TRACE_FILE>>MISSING" when the capture or its
// files are not there and "CCAP_TRACE_FILE>>FAIL" (once) when nothing is left to send or a
// copy cannot be made. A zero start or end leaves that side of the range open. Every trimmed
// copy is deleted before this returns.
void ccap_trace_files_send(trpc_port* port, const std::string& capture_path, trpc_time_pair start,
                           trpc_time_pair end);

// ---- Pieces of the trace-file requests (also used by the data-source agent's file send) ----

// The capture a trace-file request names: receives the client's task/console pair list into
// "task_console.lst" in capture_path (the current directory when it is empty) and keeps its
// last pair (names as the list reader sanitises them); the list is held to the configured
// upload caps and deleted before this returns. Returns 1 with *last set, -2 when the client's
// list is empty (*last empty), or -1 when the list did not arrive, was over a cap, the client
// answered "FAIL" or the received file cannot be read. *error holds the list's error text
// whenever there is one (always with -1; "" when none).
int trace_request_pair_receive(trpc_port* port, const std::string& capture_path,
                               std::pair<std::string, std::string>* last, std::string* error);
// Reads "<seconds>.<microseconds> <seconds>.<microseconds>" (blanks around either) into
// *start and *end; false when text (null included) is not exactly two such times. The order
// of the two is not checked.
bool trace_time_range_parse(const char* text, trpc_time_pair* start, trpc_time_pair* end);

// ---- The packet iterator ----

// Header of the stream a download writes before its first packet (fixed values, little-endian):
// magic 0xA1B2C3D4, version 2.4, time zone 0, accuracy 64, snap length 10000, Ethernet.
inline constexpr uint32_t kPacketStreamAccuracy = 64;
inline constexpr uint32_t kPacketStreamSnapLength = 10000;
inline constexpr uint32_t kPacketStreamLinkType = 1;
// The 24 header bytes.
std::array<uint8_t, pcap_format::kFileHeaderSize> packet_stream_header();

// Netmask the selection's filter is compiled with.
inline constexpr bpf_u_int32 kPacketFilterNetmask = 0xFFFFFF00;

// Reads the packets of a download from one capture file after another (in time order):
// passes over packets before the range's start and ends a file at the first packet after its
// end, keeps only the packets the selection's compiled filter accepts, and cuts each returned
// packet (header-only rule or cut length). The filter is compiled once, on the first file
// opened, and applied to every file.
class packet_iterator {
 public:
  // Results of next().
  static constexpr int kPacket = 0;
  static constexpr int kEndOfFile = 1;
  static constexpr int kNotOpen = -2;

  // An iterator for selection (null: every host; not kept beyond this call) over [begin,
  // end] in seconds (a bound of 0 is open), with the header-only cut or, without it, the
  // cut length (0 or less: none). With a path that file is opened now. Returns null after
  // logging when the filter text cannot be built ("unable to create bpf buffer.") or the
  // path cannot be opened.
  static std::unique_ptr<packet_iterator> create(const char* path, const ip_filter* selection,
                                                 double begin, double end, bool headers_only,
                                                 int32_t cut_length);
  ~packet_iterator();
  packet_iterator(const packet_iterator&) = delete;
  packet_iterator& operator=(const packet_iterator&) = delete;

  // Closes the current file and opens path, compiling the filter on the first file. Returns
  // 0, or -1 after logging "unable to open pcap file [%s]; err=[%s]" (with *why, when given,
  // set to the library's reason). A filter that does not compile ("unable to compile bpf
  // filter for packet iterator") or does not fit this file's link type ("unable to set the
  // filter for packet iterator") leaves the file unfiltered.
  int open(const std::string& path, std::string* why = nullptr);
  // Why the current file ended early (damaged records), or "" when it read to its end.
  const std::string& damage() const { return damage_; }

  // The next packet of the current file: kPacket with *header (time stamp, cut captured
  // length, wire length) and *bytes (the cut bytes, valid until the next call) filled;
  // kEndOfFile at the end of the file, at the first packet after the range, or when the rest
  // of the file is damaged (logged); kNotOpen without an open file.
  int next(pcap_format::record_header* header, std::span<const uint8_t>* bytes);

  // Packets returned so far, over every file.
  uint32_t count() const { return count_; }
  // Time stamps of the first and the latest returned packet (zero before the first).
  trpc_time_pair first() const { return first_; }
  trpc_time_pair last() const { return last_; }
  // Tracks the time of the latest returned packet within [begin, end]; owned by the iterator.
  trpc_progress* progress() const { return progress_.get(); }
  // The filter expression of the selection ("" when every host is selected or the selection
  // was split).
  const std::string& filter_text() const { return filter_text_; }
  // The expressions of a selection too large for one (bpf_filter_split_texts), each compiled on
  // the first file and tried on every packet: any match selects it (none, for an excluding
  // selection). A part that does not compile leaves the download unfiltered, as above.
  const std::vector<std::string>& split_filter_texts() const { return split_texts_; }
  // Whether a compiled filter exists (compile attempted on the first file and succeeded).
  bool filter_compiled() const { return compiled_; }

 private:
  packet_iterator() = default;
  uint32_t cut(const pcap_pkthdr& header, const u_char* bytes) const;

  struct pcap_closer {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
  };
  struct progress_deleter {
    void operator()(trpc_progress* progress) const { trpc_progress_destroy(progress); }
  };

  // Whether a packet passes the split selection (true when there is none or it did not
  // compile).
  bool split_selects(const pcap_pkthdr* header, const u_char* bytes) const;
  void free_split_programs();

  std::string filter_text_;
  std::vector<std::string> split_texts_;
  std::vector<bpf_program> split_programs_;  // compiled, one per text, or none
  int split_link_type_ = -1;
  bool split_exclude_ = false;
  bpf_program program_{};
  bool compile_attempted_ = false;
  bool compiled_ = false;
  int compiled_link_type_ = -1;
  bool filter_installed_ = false;  // the program applies to the open file
  trpc_time_pair begin_;
  trpc_time_pair end_;
  bool begin_active_ = false;
  bool end_active_ = false;
  std::string path_;
  std::string damage_;
  std::unique_ptr<pcap_t, pcap_closer> handle_;
  int link_type_ = 0;
  uint32_t count_ = 0;
  trpc_time_pair first_;
  trpc_time_pair last_;
  bool headers_only_ = false;
  int32_t cut_length_ = 0;
  std::unique_ptr<trpc_progress, progress_deleter> progress_;
};

// Takes length bytes and returns how many it accepted (a negative number is a failure).
using packet_sink = std::function<int(const void* bytes, uint32_t length)>;

// Copies the current file's packets from the iterator to sink: the stream header first when
// write_header is set, then each packet's 16-byte record header and cut bytes. Returns 0 at
// the end of the file; -5 when the stream header, -6 when a record header and -1 when packet
// bytes were not all accepted (logged "write_cb was unable to copy packets."); an iterator
// error unchanged.
int packet_copy(packet_iterator& iterator, bool write_header, const packet_sink& sink);

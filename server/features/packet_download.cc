// packet_download.cc -- the packet iterator over stored rolling files (time range, compiled
// host filter, header-only cut or cut length), the "get_packets" stream built from it, and
// the trace-file download with its trimmed ".slice" copies.
#include "server/features/packet_download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kro_buffer.h"
#include "common/capture/bpf_filter_text.h"
#include "common/capture/header_cut.h"
#include "common/capture/pcap_writer.h"
#include "common/messaging/download_messages.h"
#include "common/messaging/framing.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/sys_error.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_util.h"
#include "common/storage/rolling_buffer.h"

#include "server/agents/agent_link.h"
#include "server/core/config.h"
#include "server/core/server_state.h"
#include "server/core/sessions.h"
#include "server/features/continuous.h"

namespace {

constexpr const char* kCaptureExtension = "rbuf";
constexpr const char* kSliceExtension = "slice";
// A trimmed copy is written under a hidden name (no directory walk lists it) and renamed
// into place once complete.
constexpr const char* kSliceOpenExtension = "slice_open";
// Catalogue name announced for the one stream of a filtered download.
constexpr const char* kStreamEntryExtension = "quillet";

// Ethernet and 802.1Q / 802.2 SNAP fields read to tell whether a frame carries IPv4.
constexpr size_t kEthernetTypeOffset = 12;
constexpr size_t kEthernetNetworkOffset = 14;
constexpr size_t kVlanTypeOffset = 16;
constexpr size_t kVlanNetworkOffset = 18;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint16_t kFirstEthernetType = 0x0600;  // below: an 802.3 length
constexpr uint32_t kLlcSnap = 0xAAAA03;
constexpr size_t kSnapTypeOffset = 6;

struct pcap_closer {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};
using pcap_handle = std::unique_ptr<pcap_t, pcap_closer>;

double time_seconds(trpc_time_pair time) { return trpc_time_to_double(time); }

trpc_time_pair packet_time(const pcap_pkthdr& header) {
  return trpc_time_pair{static_cast<uint32_t>(header.ts.tv_sec),
                        static_cast<uint32_t>(header.ts.tv_usec)};
}

// True when an Ethernet frame carries IPv4: type 0x0800 directly, behind one 802.1Q tag, or
// behind an 802.2 SNAP header with organisation code 0. Every field is read inside the frame.
bool ethernet_carries_ipv4(packet_view frame) {
  std::optional<uint16_t> type = frame.be16(kEthernetTypeOffset);
  if (!type) return false;
  size_t network = kEthernetNetworkOffset;
  if (*type == kTypeVlan) {
    type = frame.be16(kVlanTypeOffset);
    if (!type) return false;
    network = kVlanNetworkOffset;
  }
  if (*type == kTypeIpv4) return true;
  if (*type >= kFirstEthernetType) return false;
  const std::optional<packet_view> llc = frame.from(network);
  if (!llc) return false;
  const std::optional<uint32_t> header = llc->be24(0);
  const std::optional<uint32_t> organisation = llc->be24(3);
  const std::optional<uint16_t> snap_type = llc->be16(kSnapTypeOffset);
  return header && organisation && snap_type && *header == kLlcSnap && *organisation == 0 &&
         *snap_type == kTypeIpv4;
}

// True when the bytes of a packet of this link type carry IPv4 where the header-only rule
// can find it (an Ethernet frame, or a raw packet whose version is 4).
bool carries_ipv4(header_cut_front_end front_end, packet_view packet) {
  switch (front_end) {
    case header_cut_front_end::ethernet:
      return ethernet_carries_ipv4(packet);
    case header_cut_front_end::raw_ipv4: {
      const std::optional<uint8_t> first = packet.u8(0);
      return first && (*first >> 4) == 4;
    }
    case header_cut_front_end::zero_length:
      break;
  }
  return false;
}

struct stream_closer {
  void operator()(trpc_stream_sender* stream) const { trpc_stream_close(stream); }
};

}  // namespace

// ---- Packet iterator ----

std::array<uint8_t, pcap_format::kFileHeaderSize> packet_stream_header() {
  std::array<uint8_t, pcap_format::kFileHeaderSize> bytes{};
  uint8_t* out = bytes.data();
  pcap_format::put_le32(out + pcap_format::kFileMagicOffset, pcap_format::kMagic);
  pcap_format::put_le16(out + pcap_format::kFileVersionMajorOffset, pcap_format::kVersionMajor);
  pcap_format::put_le16(out + pcap_format::kFileVersionMinorOffset, pcap_format::kVersionMinor);
  pcap_format::put_le32(out + pcap_format::kFileThisZoneOffset, 0);
  pcap_format::put_le32(out + pcap_format::kFileSigFigsOffset, kPacketStreamAccuracy);
  pcap_format::put_le32(out + pcap_format::kFileSnapLengthOffset, kPacketStreamSnapLength);
  pcap_format::put_le32(out + pcap_format::kFileLinkTypeOffset, kPacketStreamLinkType);
  return bytes;
}

std::unique_ptr<packet_iterator> packet_iterator::create(const char* path,
                                                         const ip_filter* selection, double begin,
                                                         double end, bool headers_only,
                                                         int32_t cut_length) {
  std::unique_ptr<packet_iterator> iterator(new packet_iterator);
  if (selection != nullptr) {
    // A selection larger than one expression takes is split, so that every pair counts.
    iterator->split_texts_ = bpf_filter_split_texts(selection, true);
    iterator->split_exclude_ = selection->exclude_data;
  }
  if (selection != nullptr && iterator->split_texts_.empty()) {
    Kro_Buffer* buffer = Kro_Buffer_Create();
    if (buffer == nullptr || bpf_filter_text(selection, true, buffer) != 1) {
      Kro_Buffer_Destroy(buffer);
      trpc_log("unable to create bpf buffer.");
      return nullptr;
    }
    // The buffer holds the expression and its terminating NUL (nothing at all: no filter).
    const uint32_t size = Kro_Buffer_Size_Get(buffer);
    if (size > 1) {
      iterator->filter_text_.assign(reinterpret_cast<const char*>(Kro_Buffer_Data_Get(buffer)),
                                    size - 1);
    }
    Kro_Buffer_Destroy(buffer);
  }
  iterator->begin_ = trpc_time_from_double(begin);
  iterator->end_ = trpc_time_from_double(end);
  iterator->begin_active_ = !trpc_time_is_zero(iterator->begin_);
  iterator->end_active_ = !trpc_time_is_zero(iterator->end_);
  iterator->headers_only_ = headers_only;
  iterator->cut_length_ = cut_length;
  iterator->progress_.reset(trpc_progress_create(begin, end));
  if (path != nullptr && iterator->open(path) != 0) return nullptr;
  return iterator;
}

packet_iterator::~packet_iterator() {
  handle_.reset();
  if (compiled_) pcap_freecode(&program_);
  free_split_programs();
}

void packet_iterator::free_split_programs() {
  for (bpf_program& program : split_programs_) pcap_freecode(&program);
  split_programs_.clear();
}

bool packet_iterator::split_selects(const pcap_pkthdr* header, const u_char* bytes) const {
  // The programs read fields at offsets of the link type they were compiled for.
  if (split_programs_.empty() || link_type_ != split_link_type_) return true;
  bool any = false;
  for (const bpf_program& program : split_programs_) {
    if (pcap_offline_filter(&program, header, bytes) != 0) {
      any = true;
      break;
    }
  }
  return split_exclude_ ? !any : any;
}

int packet_iterator::open(const std::string& path, std::string* why) {
  handle_.reset();
  filter_installed_ = false;
  path_ = path;
  damage_.clear();
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) {
    trpc_log("unable to open pcap file [%s]; err=[%s]", path.c_str(), error);
    if (why != nullptr) *why = error[0] != '\0' ? error : "unable to open the file";
    return -1;
  }
  handle_.reset(handle);
  link_type_ = pcap_datalink(handle);

  if (!filter_text_.empty() && !compile_attempted_) {
    compile_attempted_ = true;
    if (pcap_compile(handle, &program_, filter_text_.c_str(), 1, kPacketFilterNetmask) == 0) {
      compiled_ = true;
      compiled_link_type_ = link_type_;
    } else {
      trpc_log("unable to compile bpf filter for packet iterator");
      trpc_log_verbose("filter [%s]: %s", filter_text_.c_str(), pcap_geterr(handle));
    }
  }
  if (!split_texts_.empty() && !compile_attempted_) {
    compile_attempted_ = true;
    split_link_type_ = link_type_;
    for (const std::string& text : split_texts_) {
      bpf_program program{};
      if (pcap_compile(handle, &program, text.c_str(), 1, kPacketFilterNetmask) != 0) {
        trpc_log("unable to compile bpf filter for packet iterator");
        trpc_log_verbose("filter [%s]: %s", text.c_str(), pcap_geterr(handle));
        free_split_programs();
        break;
      }
      split_programs_.push_back(program);
    }
    compiled_ = !split_programs_.empty();
  }
  if (!split_texts_.empty()) {
    if (compiled_ && link_type_ != split_link_type_)
      trpc_log("unable to set the filter for packet iterator");
    return 0;
  }
  if (compiled_) {
    // The program reads fields at offsets of the link type it was compiled for.
    if (link_type_ == compiled_link_type_ && pcap_setfilter(handle, &program_) == 0) {
      filter_installed_ = true;
    } else {
      trpc_log("unable to set the filter for packet iterator");
    }
  }
  return 0;
}

uint32_t packet_iterator::cut(const pcap_pkthdr& header, const u_char* bytes) const {
  const uint32_t captured = header.caplen;
  if (headers_only_) {
    const header_cut_front_end front_end = header_cut_front_end_for(link_type_);
    if (!carries_ipv4(front_end, packet_view(bytes, captured))) return captured;
    return header_cut_length(front_end, bytes, captured);
  }
  if (cut_length_ > 0) return std::min(captured, static_cast<uint32_t>(cut_length_));
  return captured;
}

int packet_iterator::next(pcap_format::record_header* header, std::span<const uint8_t>* bytes) {
  if (!handle_) return kNotOpen;
  for (;;) {
    pcap_pkthdr* packet = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_.get(), &packet, &data);
    if (result == 0) continue;
    if (result != 1) {
      if (result == PCAP_ERROR) {
        trpc_log("packet file [%s] is damaged; the rest of it is skipped: %s", path_.c_str(),
                 pcap_geterr(handle_.get()));
        damage_ = std::string("damaged; the rest of the file was skipped: ") + pcap_geterr(handle_.get());
      }
      return kEndOfFile;
    }
    if (!split_selects(packet, data)) continue;
    const trpc_time_pair time = packet_time(*packet);
    if (begin_active_) {
      if (time < begin_) continue;
      begin_active_ = false;  // files come in time order: no later packet is compared
    }
    if (end_active_ && time > end_) return kEndOfFile;

    const uint32_t length = cut(*packet, data);
    if (header != nullptr) {
      *header = pcap_format::record_header{time.seconds, time.microseconds, length, packet->len};
    }
    if (bytes != nullptr) *bytes = std::span<const uint8_t>(data, length);
    if (count_++ == 0) first_ = time;
    last_ = time;
    trpc_progress_set(progress_.get(), time_seconds(time));
    return kPacket;
  }
}

int packet_copy(packet_iterator& iterator, bool write_header, const packet_sink& sink) {
  if (write_header) {
    const auto header = packet_stream_header();
    if (sink(header.data(), static_cast<uint32_t>(header.size())) !=
        static_cast<int>(header.size())) {
      return -5;
    }
  }
  for (;;) {
    pcap_format::record_header record;
    std::span<const uint8_t> bytes;
    const int result = iterator.next(&record, &bytes);
    if (result == packet_iterator::kEndOfFile) return 0;
    if (result != packet_iterator::kPacket) return result;
    uint8_t fields[pcap_format::kRecordHeaderSize];
    pcap_format::put_record_header(fields, record, false);
    if (sink(fields, sizeof fields) != static_cast<int>(sizeof fields)) return -6;
    if (bytes.empty()) continue;
    if (sink(bytes.data(), static_cast<uint32_t>(bytes.size())) != static_cast<int>(bytes.size())) {
      trpc_log("write_cb was unable to copy packets.");
      return -1;
    }
  }
}

// ---- "get_packets" ----

namespace {

// How long a download waits for a running capture's agent to close its open file.
constexpr int kCloseOpenFileWaitMs = 5000;

// A running capture's newest packets are in its open rolling file, which no listing shows:
// when the request reaches past the newest closed file (an end of 0 is open), the agent is
// asked to close that file first, as a preview request does. A capture without an agent, or
// without an open file, is served as it is.
void close_open_file_first(const std::string& task, const std::string& console,
                           const std::string& directory, trpc_time_pair end) {
  const int running = continuous_find_running(task, console);
  if (running < 0) return;
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) != 0) return;
  bool open_file = false;
  trpc_time_pair newest;
  while (Trpc_Iterate_Dir_Next(&walk) == TRPC_ITERATE_DIR_RUNNING) {
    if (!walk.is_file) continue;
    File_Info_Cell cell;
    if (std::strcmp(walk.extension(), kRbufOpenExtension) == 0) {
      open_file = true;
    } else if (rbuf_parse_name(walk.name(), kRbufExtension, &cell)) {
      newest = std::max(newest, cell.end);
    }
  }
  Trpc_Iterate_Dir_Close(&walk);
  if (!open_file || (!trpc_time_is_zero(end) && !(newest < end))) return;
  if (!agent_close_open_file(running, kCloseOpenFileWaitMs)) {
    trpc_log("unable to have the agent of [%s, %s] close its open file; serving its closed files",
             task.c_str(), console.c_str());
  }
}

// Sends one "CCAP_TRACE_FILE_SKIPPED>>" line per file left out of a download: its name, a
// tab, and why. Returns false when a line could not be sent.
bool send_skipped(trpc_port* port, const std::vector<std::pair<std::string, std::string>>& skipped) {
  for (const auto& [name, why] : skipped) {
    const std::string line = kTraceFileSkippedPrefix + name + "\t" + why;
    if (trpc_string_send(port, line.c_str()) != 1) return false;
  }
  return true;
}

}  // namespace

void packets_get_handler(trpc_port* port) {
  download_request_ptr request = download_request_receive(port);
  if (!request) return;

  // Names from the request only ever name a directory below the rolling-buffer root.
  const std::string task = session_name_sanitise(request->task);
  const std::string console = session_name_sanitise(request->console);
  const std::string directory = continuous_capture_directory(task, console);
  if (!directory.empty()) close_open_file_first(task, console, directory, trpc_time_from_double(request->stop_time));
  File_Info_List files;
  if (directory.empty() ||
      trpc_file_list_time_range(directory.c_str(), kCaptureExtension,
                                trpc_time_from_double(request->start_time),
                                trpc_time_from_double(request->stop_time), &files) != 1 ||
      files.empty()) {
    trpc_log("unable to generate file list for [%s, %s]", task.c_str(), console.c_str());
    trpc_string_send(port, kTraceFileMissing);
    return;
  }

  std::unique_ptr<packet_iterator> iterator =
      packet_iterator::create(nullptr, request->filter, request->start_time, request->stop_time,
                              request->output.headers_only != 0, request->output.snap_len);
  std::unique_ptr<trpc_stream_sender, stream_closer> stream(
      iterator ? trpc_stream_open(port, "packet_stream", iterator->progress()) : nullptr);
  if (!iterator || !stream) {
    trpc_string_send(port, kTraceFileFail);
    trpc_log("send via packet_stream aborted; couldn't create necessary objects.");
    return;
  }

  const std::string size_line = trpc_format("%s%f", kTraceFileSizePrefix, 0.0);
  const std::string name_line =
      trpc_format("%s%u.%u@%u.%u.%s", kTraceFileNextPrefix, 0u, 0u, 0u, 0u, kStreamEntryExtension);
  if (!trpc_string_send(port, size_line.c_str()) || !trpc_string_send(port, name_line.c_str())) {
    trpc_log("unable to initialize transfer for filtered packet download");
    // Nothing of the stream went out: drop it without finishing it on a broken connection.
    delete stream.release();
    return;
  }

  const packet_sink sink = [&stream](const void* bytes, uint32_t length) {
    return trpc_stream_write(stream.get(), bytes, length);
  };
  bool failed = false;
  bool first = true;
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const File_Info_Cell* cell = files.head(); cell != nullptr; cell = cell->next) {
    const std::string name = trpc_file_cell_name(cell, kCaptureExtension);
    const std::string path = directory + name;
    std::string why;
    if (iterator->open(path, &why) != 0) {
      // One damaged file does not cost the others.
      trpc_log("packet file [%s] skipped: %s", path.c_str(), why.c_str());
      skipped.emplace_back(name, why);
      continue;
    }
    trpc_log_verbose("processing packet file [%s]", path.c_str());
    if (packet_copy(*iterator, first, sink) != 0) {
      trpc_log("error copying packets to sender; transfer aborted");
      failed = true;
      break;
    }
    first = false;
    if (!iterator->damage().empty()) skipped.emplace_back(name, iterator->damage());
    if (!trpc_port_is_alive(port)) {
      trpc_log("Client connection aborted;transfer aborted");
      failed = true;
      break;
    }
  }

  // No file could be read: the stream still begins with its header, so it is a capture file,
  // and the download fails.
  if (!failed && first) {
    const auto header = packet_stream_header();
    sink(header.data(), static_cast<uint32_t>(header.size()));
    failed = true;
  }
  // The stream ends cleanly whenever its sender is still sound, so the closing string
  // is read as a string and not as stream data.
  // A windowed sender learns of a client that left only when it waits for the
  // acknowledgements still due, at the finish.
  if (trpc_stream_finish(stream.get()) != 0) {
    if (!failed) trpc_log("error finishing the packet stream; transfer aborted");
    failed = true;
  }
  if (!send_skipped(port, skipped)) failed = true;
  trpc_string_send(port, failed ? kTraceFileFail : kTraceFileDone);
  trpc_log("CCAP packet download: %u packets returned", iterator->count());
}

void packet_download_command(trpc_port* port) { packets_get_handler(port); }

// ---- ">>CCAP_SEND_TRACE_FILES" ----

namespace {

// One file of a trace-file download: a whole rolling file or a trimmed copy.
struct trace_entry {
  File_Info_Cell cell;  // first and last packet times and size of what is sent
  std::string path;
  bool slice = false;
};

// Deletes the trimmed copies it holds when it goes out of scope.
class slice_cleanup {
 public:
  slice_cleanup() = default;
  ~slice_cleanup() {
    for (trace_entry* entry : entries_) remove(*entry);
  }
  slice_cleanup(const slice_cleanup&) = delete;
  slice_cleanup& operator=(const slice_cleanup&) = delete;

  void add(trace_entry* entry) { entries_.push_back(entry); }
  static void remove(trace_entry& entry) {
    if (!entry.slice || entry.path.empty()) return;
    trpc_file_delete(entry.path.c_str());
    entry.path.clear();
  }

 private:
  std::vector<trace_entry*> entries_;
};

// True when time lies within [start, end]; a zero bound is open.
bool within(trpc_time_pair time, trpc_time_pair start, trpc_time_pair end) {
  if (!trpc_time_is_zero(start) && time < start) return false;
  if (!trpc_time_is_zero(end) && time > end) return false;
  return true;
}

// Makes the trimmed copy of the capture file at source (named by cell) holding its packets
// within [start, end]. Returns true with *entry set: a slice named by its first and last
// packet times and its size, or size 0 (and nothing left on disk) when no packet was in
// range. Returns false with *why set, after logging the capture library's or the system's
// error text, when either file cannot be opened or the copy cannot be written (nothing is
// left on disk).
bool make_slice(const std::string& directory, const std::string& source, const File_Info_Cell& cell,
                trpc_time_pair start, trpc_time_pair end, trace_entry* entry, std::string* why) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_handle handle(pcap_open_offline(source.c_str(), error));
  if (!handle) {
    trpc_log("%s", error);
    *why = error[0] != '\0' ? error : "unable to open the file";
    return false;
  }
  *why = "unable to write its trimmed copy";
  const std::string temporary = directory + "." + trpc_file_cell_name(&cell, kSliceOpenExtension);
  std::string open_error;
  std::unique_ptr<capture_file> file = capture_file_open(
      handle.get(), temporary, capture_write_buffer{capture_write_mode::standard, 0, "Default"},
      &open_error);
  if (!file) {
    trpc_log("%s", open_error.c_str());
    trpc_file_delete(temporary.c_str());
    return false;
  }

  File_Info_Cell copied;
  uint64_t count = 0;
  bool write_failed = false;
  while (!server_state_get().stop_flag) {
    pcap_pkthdr* packet = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle.get(), &packet, &data);
    if (result == 0) continue;
    if (result != 1) {
      if (result == PCAP_ERROR) {
        trpc_log("packet file [%s] is damaged; the rest of it is skipped: %s", source.c_str(),
                 pcap_geterr(handle.get()));
      }
      break;
    }
    const trpc_time_pair time = packet_time(*packet);
    if (!within(time, start, end)) continue;
    if (capture_file_write(file.get(), packet, data) == 0) {
      write_failed = true;
      break;
    }
    if (count++ == 0) copied.start = time;
    copied.end = time;
  }
  const bool closed = capture_file_close(std::move(file));
  if (write_failed || !closed) {
    trpc_log("unable to write the trimmed copy [%s] of [%s]", temporary.c_str(), source.c_str());
    trpc_file_delete(temporary.c_str());
    return false;
  }

  const int64_t size = trpc_file_size(temporary.c_str());
  if (count == 0 || size <= 0) {
    trpc_file_delete(temporary.c_str());
    entry->cell.size = 0;
    return true;
  }
  const std::string final_path = directory + trpc_file_cell_name(&copied, kSliceExtension);
  if (std::rename(temporary.c_str(), final_path.c_str()) != 0) {
    trpc_log("unable to rename [%s] to [%s]: %s", temporary.c_str(), final_path.c_str(),
             trpc_system_error_text(errno));
    trpc_file_delete(temporary.c_str());
    return false;
  }
  copied.size = static_cast<uint32_t>(size);
  entry->cell = copied;
  entry->path = final_path;
  entry->slice = true;
  return true;
}

// Sends the entries with a size above 0: name line, then the file; a sent trimmed copy is
// deleted. Returns the number sent, or -1 after logging the first failure.
int send_entries(trpc_port* port, std::vector<trace_entry>& entries) {
  int sent = 0;
  for (trace_entry& entry : entries) {
    if (entry.cell.size == 0) continue;
    const std::string name =
        trpc_file_cell_name(&entry.cell, entry.slice ? kSliceExtension : kCaptureExtension);
    const std::string line = kTraceFileNextPrefix + name;
    if (!trpc_string_send(port, line.c_str())) {
      trpc_log("Error sending header for the trace file: %s", name.c_str());
      return -1;
    }
    const int result = trpc_file_send(port, entry.path.c_str());
    slice_cleanup::remove(entry);
    if (result != 1) {
      trpc_log("Error sending trace file: %s", name.c_str());
      return -1;
    }
    sent++;
  }
  return sent;
}

}  // namespace

int trace_request_pair_receive(trpc_port* port, const std::string& capture_path,
                               std::pair<std::string, std::string>* last, std::string* error) {
  *last = {};
  const std::string list_name = trpc_task_console_list_unique_name();
  const std::string list_path = capture_path.empty() ? list_name : trpc_path_join(capture_path, list_name);
  const server_config& config = server_config_get();
  char text[512] = "";
  const int received = trpc_task_console_list_request(port, list_path.c_str(), sizeof text, text,
                                                      config.pair_list_max_bytes);
  int result = -1;
  if (received == 1) {
    auto keep_last = [](void* argument, const char* task, const char* console) {
      *static_cast<std::pair<std::string, std::string>*>(argument) = {task, console};
    };
    if (trpc_task_console_list_read(list_path.c_str(), keep_last, last, sizeof text, text,
                                    config.pair_list_max_pairs) >= 0) {
      result = 1;
    } else {
      *last = {};
    }
  } else if (received != -1) {
    result = -2;
  }
  // Only the last pair is needed: the upload goes at once, whatever the outcome.
  unlink(list_path.c_str());
  *error = text;
  return result;
}

bool trace_time_range_parse(const char* text, trpc_time_pair* start, trpc_time_pair* end) {
  if (text == nullptr) return false;
  std::vector<std::string_view> words;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t length = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    words.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (words.size() != 2) return false;
  const std::optional<trpc_time_pair> first = trpc_time_parse(words[0]);
  const std::optional<trpc_time_pair> second = trpc_time_parse(words[1]);
  if (!first || !second) return false;
  *start = *first;
  *end = *second;
  return true;
}

void ccap_trace_files_send(trpc_port* port, const std::string& capture_path, trpc_time_pair start,
                           trpc_time_pair end) {
  std::pair<std::string, std::string> last;
  std::string error;
  if (trace_request_pair_receive(port, capture_path, &last, &error) == -1) {
    trpc_log("%s", error.c_str());
    return;
  }
  // An empty list names no capture.
  const std::string task = session_name_sanitise(last.first.c_str());
  const std::string console = session_name_sanitise(last.second.c_str());
  const std::string directory =
      task.empty() || console.empty() ? std::string() : continuous_capture_directory(task, console);
  if (!directory.empty()) close_open_file_first(task, console, directory, end);
  File_Info_List files;
  if (directory.empty() ||
      trpc_file_list_time_range(directory.c_str(), kCaptureExtension, start, end, &files) != 1 ||
      files.empty()) {
    trpc_string_send(port, kTraceFileMissing);
    return;
  }

  std::vector<trace_entry> whole;
  std::vector<trace_entry> slices;
  std::vector<std::pair<std::string, std::string>> skipped;
  whole.reserve(files.count());
  slices.reserve(files.count());
  slice_cleanup cleanup;
  double total = 0;
  for (const File_Info_Cell* cell = files.head(); cell != nullptr; cell = cell->next) {
    const std::string path = directory + trpc_file_cell_name(cell, kCaptureExtension);
    const bool inside = !(cell->start < start) && (trpc_time_is_zero(end) || !(cell->end > end));
    if (inside) {
      trace_entry& entry = whole.emplace_back();
      entry.cell = *cell;
      entry.cell.next = nullptr;
      entry.path = path;
      total += entry.cell.size;
      continue;
    }
    trace_entry& entry = slices.emplace_back();
    cleanup.add(&entry);  // slices never reallocates: capacity reserved above
    std::string why;
    if (!make_slice(directory, path, *cell, start, end, &entry, &why)) {
      // One file that cannot be cut does not cost the others.
      trpc_log("packet file [%s] skipped: %s", path.c_str(), why.c_str());
      skipped.emplace_back(trpc_file_cell_name(cell, kCaptureExtension), why);
      entry.cell.size = 0;
      continue;
    }
    total += entry.cell.size;
  }

  if (!(total > 0)) {
    send_skipped(port, skipped);
    trpc_string_send(port, kTraceFileFail);
    return;
  }
  const std::string size_line = trpc_format("%s%f", kTraceFileSizePrefix, total);
  if (!trpc_string_send(port, size_line.c_str())) {
    trpc_log("Error sending header for the trace file: %s", size_line.c_str());
    return;
  }
  int sent = send_entries(port, whole);
  if (sent >= 0) {
    const int sent_slices = send_entries(port, slices);
    sent = sent_slices < 0 ? -1 : sent + sent_slices;
  }
  if (sent >= 0 && !send_skipped(port, skipped)) sent = -1;
  if (sent >= 0) trpc_string_send(port, sent > 0 ? kTraceFileDone : kTraceFileFail);
}

void trace_files_command(trpc_port* port, const char* arguments) {
  trpc_time_pair start;
  trpc_time_pair end;
  if (!trace_time_range_parse(arguments, &start, &end)) {
    trpc_log("Unable to parse start time, end time, or both for trace file download");
    return;
  }
  ccap_trace_files_send(port, server_config_get().capture_path, start, end);
}

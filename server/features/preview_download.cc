// preview_download.cc -- the preview downloads: the iterator that re-encodes preview files
// through a host selection and a time range, the sending procedure over the chunked stream,
// the headed and header-less requests, and the request parked with a running agent until it
// reports its preview ready.
#include "server/features/preview_download.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/messaging/download_messages.h"
#include "common/messaging/framing.h"
#include "common/previews/preview_format.h"
#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/catalogue.h"
#include "common/storage/file_cells.h"
#include "common/storage/file_util.h"

#include "server/core/config.h"
#include "server/core/sessions.h"
#include "server/core/workers.h"
#include "server/features/continuous.h"
#include "server/features/packet_download.h"

namespace pf = preview_format;

namespace {

// Output files are version 2 in this machine's order (little-endian, as the agent writes).
constexpr uint32_t kOutputVersion = pf::kVersion2;
constexpr size_t kOutputWidth = pf::count_width(kOutputVersion);
constexpr bool kOutputBigEndian = false;
// Tier pairs one request may gather across its files; more is taken as a damaged file.
constexpr size_t kMaxOutputPairs = size_t{1} << 24;
// Bytes gathered before they go to the sink while the tier-pair table is written.
constexpr size_t kTableBlock = 65536;
// A request line or preview request from the client: up to 512 characters.
constexpr size_t kRequestLineCapacity = 513;

constexpr const char* kAgentPreviewRequest = ">>SEND_PREVIEW_FILES";

// The strings of one request kind.
struct dialogue {
  const char* request_line;
  const char* some_data;
  const char* no_data;
  const char* refusal;
};
constexpr dialogue kGetDialogue{">>SEND_PREVIEW_FILES", kPreviewFileDone, kPreviewFileNone, kPreviewFileFail};
constexpr dialogue kPeekDialogue{">>HAVE_PREVIEW", kHavePreviewYes, kHavePreviewNo, kHavePreviewFail};

const dialogue& dialogue_for(preview_kind kind) {
  return kind == preview_kind::peek ? kPeekDialogue : kGetDialogue;
}

uint64_t pair_key(uint32_t lower, uint32_t higher) {
  return (static_cast<uint64_t>(lower) << 32) | higher;
}

void put_count(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  pf::put_count(bytes, value, kOutputWidth, kOutputBigEndian);
  out.insert(out.end(), bytes, bytes + kOutputWidth);
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  pf::put32(bytes, value, kOutputBigEndian);
  out.insert(out.end(), bytes, bytes + 4);
}

// Hands blocks to a sink, counting the stream offset; the first short write fails it.
class output_writer {
 public:
  explicit output_writer(preview_byte_sink& sink) : sink_(sink) {}
  uint64_t offset() const { return offset_; }
  // True when the sink took every byte.
  [[nodiscard]] bool write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    const size_t accepted = sink_.write(bytes);
    if (accepted != bytes.size()) {
      trpc_log_verbose("trpc preview writer encountered a write error. [%d != %d]",
                       static_cast<int>(bytes.size()), static_cast<int>(accepted));
      return false;
    }
    offset_ += bytes.size();
    return true;
  }

 private:
  preview_byte_sink& sink_;
  uint64_t offset_ = 0;
};

// The request's range end as a file-name time (whole seconds and microseconds); 0 stays 0.
trpc_time_pair range_end(double seconds) {
  return seconds == 0 ? trpc_time_pair{} : trpc_time_from_double(seconds);
}

std::string name_of(const char* field, size_t size) {
  return std::string(field, trpc_strnlen(field, size));
}

}  // namespace

// ---- The iterator ----

preview_iterator::preview_iterator(const download_request* request)
    : progress_(nullptr, trpc_progress_destroy) {
  if (request != nullptr) {
    selection_ = request->filter;
    start_time_ = request->start_time;
    stop_time_ = request->stop_time;
  }
  progress_.reset(trpc_progress_create(start_time_, stop_time_));
}

preview_iterator::~preview_iterator() = default;

bool preview_iterator::output_pair_for(uint32_t lower, uint32_t higher, uint32_t* position) {
  const uint64_t key = pair_key(lower, higher);
  auto found = pair_lookup_.find(key);
  if (found != pair_lookup_.end()) {
    *position = found->second;
    return true;
  }
  if (pairs_.size() >= kMaxOutputPairs) return false;
  *position = static_cast<uint32_t>(pairs_.size());
  pairs_.push_back(output_pair{lower, higher});
  pair_lookup_.emplace(key, *position);
  return true;
}

int preview_iterator::open_file(const std::string& path) {
  reader_ = std::make_unique<preview_reader>();
  file_map_.clear();
  records_.clear();
  buckets_ended_ = false;
  error_.clear();
  if (!reader_->open(path)) {
    error_ = reader_->error().empty() ? "unable to open the preview file" : reader_->error();
    trpc_log_verbose("unable to read preview file [%s]", path.c_str());
    trpc_log_verbose("%s", reader_->error().c_str());
    return PREVIEW_READ_FAILED;
  }

  if (!reader_->locate_tier_pairs()) {
    trpc_log_verbose("Unable to iterate preview information; error find tier pair table");
    error_ = "no tier pair table: " + reader_->error();
    return PREVIEW_READ_FAILED;
  }
  uint32_t count = 0;
  if (!reader_->read_tier_pair_count(&count)) {
    trpc_log_verbose("error reading tier pair record in preview file. cancelling operation");
    trpc_log_verbose("%s", reader_->error().c_str());
    error_ = "damaged tier pair table: " + reader_->error();
    return PREVIEW_READ_FAILED;
  }
  if (count == 0) trpc_log_verbose("Invalid number of tier pairs encountered in preview file");
  for (uint32_t i = 0; i < count; i++) {
    preview_pair_entry entry;
    if (!reader_->read_tier_pair(&entry)) {
      trpc_log_verbose("error reading tier pair record in preview file. cancelling operation");
      error_ = "damaged tier pair record: " + reader_->error();
      return PREVIEW_READ_FAILED;
    }
    const uint32_t lower = std::min(entry.lower, entry.higher);
    const uint32_t higher = std::max(entry.lower, entry.higher);
    if (selection_ != nullptr && !ip_filter_matches(selection_, lower, higher)) continue;
    uint32_t position = 0;
    if (!output_pair_for(lower, higher, &position)) {
      trpc_log_verbose("error reading tier pair record in preview file. cancelling operation");
      trpc_log_verbose("more than %zu tier pairs in one preview request", kMaxOutputPairs);
      error_ = "more tier pairs than one request can hold";
      return PREVIEW_READ_FAILED;
    }
    file_map_[entry.index] = position;
  }

  const double duration = reader_->bucket_duration();
  reader_->rewind_buckets();
  current_time_ = reader_->start_time();
  if (start_time_ != 0) {
    uint32_t passed = 0;
    while (!(start_time_ < current_time_ + duration)) {
      uint32_t n = 0;
      if (!reader_->read_bucket_count(&n) || n == pf::kAllOnes || !reader_->skip_records(n)) {
        trpc_log_verbose("preview reader: unable to find the target time in file. reached EOF");
        buckets_ended_ = true;
        break;
      }
      current_time_ += duration;
      passed++;
    }
    skipped_ += passed;
    trpc_log_verbose("preview iterator: skipped %u records; file_start_time=%f; target_start_time=%f",
                     passed, current_time_, start_time_);
  }
  return PREVIEW_OK;
}

bool preview_iterator::next_bucket(double* bucket_start) {
  const double duration = reader_->bucket_duration();
  while (!buckets_ended_) {
    if (stop_time_ != 0 && current_time_ > stop_time_) return false;
    uint32_t n = 0;
    if (!reader_->read_bucket_count(&n)) {
      trpc_log_verbose("Unable to read number of preview buckets");
      trpc_log_verbose("%s", reader_->error().c_str());
      return false;
    }
    if (n == pf::kAllOnes) return false;
    const double start = current_time_;
    current_time_ += duration;
    if (start_time_ > current_time_) {
      if (!reader_->skip_records(n)) return false;
      continue;
    }

    // One record per output pair: a pair named twice in a bucket (a damaged file) adds up.
    bucket_serial_++;
    records_.clear();
    for (uint32_t i = 0; i < n; i++) {
      preview_record record;
      if (!reader_->read_record(&record)) {
        trpc_log_verbose("Preview iterator encountered error [%d] reading preview file.", -1);
        trpc_log_verbose("%s", reader_->error().c_str());
        records_.clear();
        return false;
      }
      auto mapped = file_map_.find(record.index);
      if (mapped == file_map_.end()) continue;  // a pair outside the selection
      output_pair& pair = pairs_[mapped->second];
      if (!pair.indexed) {
        pair.indexed = true;
        pair.output_index = next_output_index_++;
      }
      pair.total += record.bytes;
      if (pair.bucket == bucket_serial_) {
        uint32_t& bytes = records_[pair.record].bytes;
        bytes = record.bytes > UINT32_MAX - bytes ? UINT32_MAX : bytes + record.bytes;
        continue;
      }
      pair.bucket = bucket_serial_;
      pair.record = static_cast<uint32_t>(records_.size());
      records_.push_back({pair.output_index, record.bytes});
      if (records_.size() == pairs_.size()) {
        // Every output pair has been seen: the rest of the bucket cannot add a record.
        if (!reader_->skip_records(n - i - 1)) return false;
        break;
      }
    }
    total_++;
    if (records_.empty()) empty_++;
    trpc_progress_set(progress_.get(), start);
    *bucket_start = start;
    return true;
  }
  return false;
}

int preview_iterator::stream_file(const std::string& path, preview_byte_sink& sink) {
  int rc = open_file(path);
  if (rc != PREVIEW_OK) return rc;
  if (file_map_.empty()) {
    trpc_log_verbose("preview path [%s] doesn't contain any data for the tier pairs", path.c_str());
    return PREVIEW_OK;
  }

  output_writer out(sink);
  bool started = false;
  uint32_t buckets_written = 0;
  uint32_t bytes_written = 0;  // sum of the record byte counts, modulo 2^32 as in the format
  std::vector<uint8_t> block;
  double bucket_start = 0;
  while (next_bucket(&bucket_start)) {
    if (!started) {
      if (records_.empty()) continue;  // nothing is written before the first record
      if (!sink.begin()) {
        rc = PREVIEW_SETUP_FAILED;
        break;
      }
      started = true;
      pf::header header;
      header.big_endian = kOutputBigEndian;
      header.version = kOutputVersion;
      header.flags = pf::flags_for(kOutputVersion);
      header.start_time = bucket_start;
      header.bucket_duration = reader_->bucket_duration();
      block.assign(pf::kHeaderSize, 0);
      pf::put_header(block.data(), header);
      if (!out.write(block)) {
        rc = PREVIEW_WRITE_FAILED;
        break;
      }
    }
    block.clear();
    put_count(block, static_cast<uint32_t>(records_.size()));
    for (const preview_record& record : records_) {
      put_count(block, record.index);
      put_u32(block, record.bytes);
      bytes_written += record.bytes;
    }
    if (!out.write(block)) {
      rc = PREVIEW_WRITE_FAILED;
      break;
    }
    buckets_written++;
  }

  if (started && rc == PREVIEW_OK) {
    // The tier-pair table: every pair that has carried a record in the request, slot order.
    std::vector<uint32_t> listed;
    for (uint32_t i = 0; i < pairs_.size(); i++)
      if (pairs_[i].indexed) listed.push_back(i);
    std::stable_sort(listed.begin(), listed.end(), [this](uint32_t a, uint32_t b) {
      return pf::table_slot(pairs_[a].lower, pairs_[a].higher) <
             pf::table_slot(pairs_[b].lower, pairs_[b].higher);
    });
    const uint64_t marker = out.offset();
    block.clear();
    put_count(block, pf::kAllOnes);
    put_count(block, static_cast<uint32_t>(listed.size()));
    for (uint32_t position : listed) {
      put_count(block, pairs_[position].output_index);
      put_u32(block, pairs_[position].lower);
      put_u32(block, pairs_[position].higher);
      if (block.size() >= kTableBlock) {
        if (!out.write(block)) {
          rc = PREVIEW_WRITE_FAILED;
          break;
        }
        block.clear();
      }
    }
    const uint64_t table_length = out.offset() + block.size() - marker;
    if (rc == PREVIEW_OK && (marker > UINT32_MAX || table_length > UINT32_MAX)) {
      trpc_log_verbose("preview stream of [%s] is too large for its trailer", path.c_str());
      rc = PREVIEW_WRITE_FAILED;
    }
    if (rc == PREVIEW_OK) {
      pf::trailer trailer;
      trailer.marker_offset = static_cast<uint32_t>(marker);
      trailer.table_length = static_cast<uint32_t>(table_length);
      trailer.wire_total = bytes_written;
      trailer.captured_total = 0;
      trailer.bucket_count = buckets_written;
      const size_t at = block.size();
      block.resize(at + pf::kTrailerSize);
      pf::put_trailer(block.data() + at, trailer, kOutputBigEndian);
      if (!out.write(block)) rc = PREVIEW_WRITE_FAILED;
    }
  }
  trpc_log_verbose("preview was streamed; [skipped, empty, total] = [%u, %u, %u]", skipped_, empty_,
                   total_);
  return rc;
}

int preview_iterator::has_data(const std::string& path, bool wholly_inside, bool* has_data) {
  *has_data = false;
  int rc = open_file(path);
  if (rc != PREVIEW_OK) return rc;
  if (file_map_.empty()) return PREVIEW_OK;
  if (wholly_inside) {
    *has_data = true;
    return PREVIEW_OK;
  }
  double bucket_start = 0;
  while (next_bucket(&bucket_start)) {
    if (!records_.empty()) {
      *has_data = true;
      break;
    }
  }
  return PREVIEW_OK;
}

int preview_stream_file(const std::string& path, preview_iterator& iterator,
                        preview_byte_sink& sink) {
  return iterator.stream_file(path, sink);
}

int preview_has_data(const std::string& path, preview_iterator& iterator, bool wholly_inside,
                     bool* has_data) {
  return iterator.has_data(path, wholly_inside, has_data);
}

// ---- Sending ----

namespace {

// The sink of a streamed file: on its first bytes, the file's header line and a chunked data
// stream of unknown total size on the connection.
class stream_sink final : public preview_byte_sink {
 public:
  stream_sink(trpc_port* port, std::string name, trpc_progress* progress)
      : port_(port), name_(std::move(name)), progress_(progress) {}
  ~stream_sink() override { trpc_stream_close(stream_); }
  stream_sink(const stream_sink&) = delete;
  stream_sink& operator=(const stream_sink&) = delete;

  bool begin() override {
    const std::string header = kPreviewFileNextPrefix + name_;
    if (!trpc_string_send(port_, header.c_str())) return false;
    stream_ = trpc_stream_open(port_, "preview_stream", progress_);
    return stream_ != nullptr;
  }
  size_t write(std::span<const uint8_t> bytes) override {
    // Blocks stay far below the stream's INT32_MAX limit: one bucket or table block at most.
    const int sent = trpc_stream_write(stream_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return sent < 0 ? 0 : static_cast<size_t>(sent);
  }
  bool started() const { return stream_ != nullptr; }
  // Sends what remains and the end marker: 0 or a sender error.
  int finish() { return trpc_stream_finish(stream_); }

 private:
  trpc_port* port_;
  std::string name_;
  trpc_progress* progress_;
  trpc_stream_sender* stream_ = nullptr;
};

}  // namespace

void preview_send_files(trpc_port* port, const std::string& directory,
                        const download_request* request, preview_kind kind) {
  const dialogue& strings = dialogue_for(kind);
  const trpc_time_pair from = range_end(request ? request->start_time : 0);
  const trpc_time_pair to = range_end(request ? request->stop_time : 0);
  File_Info_List files;
  if (trpc_file_list_time_range(directory.c_str(), pf::kFinishedExtension, from, to, &files) != 1)
    trpc_log_verbose("unable to list the preview files of [%s]", directory.c_str());
  if (files.empty()) {
    trpc_string_send(port, strings.no_data);
    return;
  }

  int counted = 0;
  std::vector<std::pair<std::string, std::string>> skipped;
  preview_iterator iterator(request);
  for (const File_Info_Cell* cell = files.head(); cell != nullptr; cell = cell->next) {
    const std::string name = trpc_file_cell_name(cell, pf::kFinishedExtension);
    const std::string path = directory + name;
    if (request == nullptr && kind == preview_kind::get) {
      counted++;
      const std::string header = kPreviewFileNextPrefix + name;
      if (!trpc_string_send(port, header.c_str())) {
        trpc_log_verbose("Error sending preview header for preview file: %s", path.c_str());
        break;
      }
      if (trpc_file_send(port, path.c_str()) != 1) {
        trpc_log_verbose("Error sending preview file: %s", path.c_str());
        break;
      }
    } else if (kind == preview_kind::get) {
      stream_sink sink(port, name, iterator.progress());
      int rc = preview_stream_file(path, iterator, sink);
      if (rc == PREVIEW_OK && sink.started() && sink.finish() != 0) rc = PREVIEW_WRITE_FAILED;
      if (rc == PREVIEW_READ_FAILED && !sink.started()) {
        // A preview that cannot be read is left out; the others are still sent.
        trpc_log("preview file [%s] skipped: %s", path.c_str(), iterator.error().c_str());
        skipped.emplace_back(name, iterator.error());
        continue;
      }
      if (rc != PREVIEW_OK) {
        trpc_log_verbose("error sending preview file with a filter [%s]; rc=[%d]", path.c_str(), rc);
        break;
      }
      if (sink.started()) counted++;
    } else {
      const bool wholly_inside = !trpc_time_is_zero(from) && !trpc_time_is_zero(to) &&
                                 cell->start >= from && cell->end <= to;
      bool has_data = false;
      const int rc = preview_has_data(path, iterator, wholly_inside, &has_data);
      if (rc == PREVIEW_READ_FAILED) {
        trpc_log("preview file [%s] skipped: %s", path.c_str(), iterator.error().c_str());
        continue;
      }
      if (rc != PREVIEW_OK) {
        trpc_log_verbose("error sending preview file with a filter, rc=[%d]", rc);
        break;
      }
      if (has_data) {
        counted++;
        break;
      }
    }
  }
  if (kind == preview_kind::get) {
    for (const auto& [name, why] : skipped) {
      const std::string line = kPreviewFileSkippedPrefix + name + "\t" + why;
      if (trpc_string_send(port, line.c_str()) != 1) return;
    }
  }
  trpc_string_send(port, counted > 0 ? strings.some_data : strings.no_data);
}

// ---- Requests parked with a running agent ----

namespace {

// The parked link's user data: its session index with this tag, so a link is known as parked
// by its handler and its tag together.
constexpr uintptr_t kParkedTag = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 2);

struct parked_request {
  trpc_port* port = nullptr;
  download_request_ptr request;  // null: the request without headers
  preview_kind kind = preview_kind::get;
  // The agent answered while the worker that parked the request was still asking it: that
  // worker sends the files itself when it is back.
  bool ready = false;
};

// By session index; at most one per capture.
std::map<int, parked_request>& parked_requests() {
  static std::map<int, parked_request> table;
  return table;
}

int parked_link_handler(trpc_port* port);

// True while the entry's link is still the client link of its session and still parked.
bool parked_valid(int index, const parked_request& entry) {
  const capture_session* s = capture_session_at(index);
  return s != nullptr && s->client_link == entry.port && entry.port != nullptr &&
         entry.port->handler == parked_link_handler &&
         trpc_port_user_data(entry.port) == (kParkedTag | static_cast<uintptr_t>(index));
}

// Forgets entries whose session closed its link or ended meanwhile (the session's close path
// closed the link; only the request is left to release).
void forget_stale_requests() {
  auto& table = parked_requests();
  for (auto it = table.begin(); it != table.end();) {
    if (parked_valid(it->first, it->second)) ++it;
    else it = table.erase(it);
  }
}

// The parked link became readable: the client left (or broke the exchange by sending) before
// the preview was ready. Its request goes, the link is closed and leaves its session.
int parked_link_handler(trpc_port* port) {
  const int index = static_cast<int>(trpc_port_user_data(port) & ~kParkedTag);
  auto& table = parked_requests();
  auto found = table.find(index);
  if (found != table.end() && found->second.port == port) {
    trpc_log_verbose("preview request of a running capture abandoned by the client");
    table.erase(found);
  }
  for (capture_session& s : capture_sessions())
    if (s.client_link == port) s.client_link = nullptr;
  trpc_port_close(port);
  return -1;
}

// Parks port (and the request, when there is one) with the running capture at index: the
// session holds it as its client link, and only the parked handler watches it.
void park(int index, trpc_port* port, download_request_ptr request, preview_kind kind) {
  capture_session& s = capture_sessions()[static_cast<size_t>(index)];
  s.client_link = port;
  trpc_port_set_handler(port, parked_link_handler);
  trpc_port_set_user_data(port, kParkedTag | static_cast<uintptr_t>(index));
  parked_requests()[index] = parked_request{port, std::move(request), kind};
}

// What became of a request for a running capture: refused as the capture is busy, not sent
// to the agent, parked, dropped as the session let go of it, or answered from this worker.
enum class park_result { busy, not_sent, parked, dropped, served };

// Serves a request for the running capture at index. The request is parked before the agent
// is asked, so the lock left during the send cannot let the agent's answer go unmatched or a
// second request take the capture; the park is undone when the request cannot go out. When
// the agent answered during the send (read by another worker), the files go out from here.
park_result park_and_ask(int index, trpc_port* port, download_request_ptr request, preview_kind kind) {
  const capture_session& s = capture_sessions()[static_cast<size_t>(index)];
  if (s.client_link != nullptr || parked_requests().count(index) != 0) {
    trpc_log_verbose("agent is already processing another preview request");
    return park_result::busy;
  }
  trpc_port* agent = s.agent_link;
  if (agent == nullptr) return park_result::not_sent;
  const auto handler = port->handler;
  const uintptr_t user_data = trpc_port_user_data(port);
  park(index, port, std::move(request), kind);
  const bool sent = trpc_string_send_locked(agent, kAgentPreviewRequest) == 1;

  // The session may have let go of the link during the send (its close then waits for the
  // port's return).
  auto& table = parked_requests();
  auto found = table.find(index);
  const bool ours = found != table.end() && found->second.port == port;
  const bool still_parked = ours && parked_valid(index, found->second);
  if (sent && still_parked && !found->second.ready) return park_result::parked;
  parked_request entry;
  if (ours) {
    entry = std::move(found->second);
    table.erase(found);
  }
  capture_session& now = capture_sessions()[static_cast<size_t>(index)];
  const std::string directory = now.capture_location;
  if (still_parked) now.client_link = nullptr;
  trpc_port_set_handler(port, handler);
  trpc_port_set_user_data(port, user_data);
  if (!sent) return park_result::not_sent;
  if (!still_parked) return park_result::dropped;
  preview_send_files(port, directory, entry.request.get(), entry.kind);
  return park_result::served;
}

// The stored directory of a capture without a running agent, or "" (logged).
std::string stored_directory(const std::string& task, const std::string& console) {
  inactive_capture* stored = continuous_find_inactive(session_name_sanitise(task.c_str()),
                                                      session_name_sanitise(console.c_str()));
  if (stored == nullptr || stored->directory.empty()) {
    trpc_log_verbose("directory missing for inactive preview download; [task,console] = [%s, %s]",
                     task.c_str(), console.c_str());
    return "";
  }
  return stored->directory;
}

int running_capture(const std::string& task, const std::string& console) {
  return continuous_find_running(session_name_sanitise(task.c_str()),
                                 session_name_sanitise(console.c_str()));
}

}  // namespace

bool preview_download_command(trpc_port* port, bool peek) {
  forget_stale_requests();
  const preview_kind kind = peek ? preview_kind::peek : preview_kind::get;
  const dialogue& strings = dialogue_for(kind);
  download_request_ptr request = download_request_receive(port);
  if (request == nullptr) return false;
  char line[kRequestLineCapacity];
  if (!trpc_string_receive_ok(port, line, sizeof line) ||
      std::strcmp(line, strings.request_line) != 0) {
    trpc_log_verbose("Error receiving request. Not equal to [%s]", strings.request_line);
    return false;
  }

  const std::string task = name_of(request->task, sizeof request->task);
  const std::string console = name_of(request->console, sizeof request->console);
  const int running = running_capture(task, console);
  if (running >= 0) {
    const park_result result = park_and_ask(running, port, std::move(request), kind);
    if (result == park_result::busy || result == park_result::not_sent) trpc_string_send(port, strings.refusal);
    return result == park_result::parked;
  }

  const std::string directory = stored_directory(task, console);
  if (directory.empty()) {
    trpc_string_send(port, strings.no_data);
    return false;
  }
  preview_send_files(port, directory, request.get(), kind);
  return false;
}

bool preview_request_without_headers(trpc_port* port, const std::string& task,
                                     const std::string& console) {
  forget_stale_requests();
  char line[kRequestLineCapacity];
  if (!trpc_string_receive_ok(port, line, sizeof line)) {
    trpc_log_verbose("Error receiving the preview file request.");
    return false;
  }
  if (std::strcmp(line, kGetDialogue.request_line) != 0) {
    trpc_log_verbose("Unexpected request from peer, expecting request for preview file.");
    return false;
  }

  const int running = running_capture(task, console);
  if (running >= 0) {
    const park_result result = park_and_ask(running, port, nullptr, preview_kind::get);
    if (result == park_result::not_sent) trpc_log_verbose("Error sending preview request to child.");
    return result == park_result::parked;
  }

  const std::string directory = stored_directory(task, console);
  if (directory.empty()) {
    trpc_string_send(port, kGetDialogue.no_data);
    return false;
  }
  preview_send_files(port, directory, nullptr, preview_kind::get);
  return false;
}

bool ccap_send_preview_command(trpc_port* port) {
  std::pair<std::string, std::string> last;
  std::string error;
  const int received = trace_request_pair_receive(port, server_config_get().capture_path, &last, &error);
  if (received != 1 || last.first.empty()) {
    trpc_log_verbose("%s", !error.empty() ? error.c_str() : "no task/console pair for the preview request");
    return false;
  }
  return preview_request_without_headers(port, last.first, last.second);
}

void preview_download_agent_ready(int session_index) {
  forget_stale_requests();
  auto& table = parked_requests();
  auto found = table.find(session_index);
  if (found == table.end() || found->second.ready) return;
  if (found->second.port->lent) {
    // The worker that parked the request is still asking the agent (this answer is another
    // worker's read): it sends the files when it is back.
    found->second.ready = true;
    return;
  }
  parked_request entry = std::move(found->second);
  table.erase(found);
  capture_session& s = capture_sessions()[static_cast<size_t>(session_index)];
  const std::string directory = s.capture_location;
  s.client_link = nullptr;
  trpc_port_set_handler(entry.port, nullptr);
  // The files go out from a worker; the connection is closed when they are sent.
  trpc_port* port = entry.port;
  auto request = std::make_shared<parked_request>(std::move(entry));
  workers_lend(
      port,
      [port, directory, request] { preview_send_files(port, directory, request->request.get(), request->kind); },
      [port](bool closed) {
        if (!closed) trpc_port_close(port);
      });
}

bool preview_download_parked(int session_index) {
  forget_stale_requests();
  auto found = parked_requests().find(session_index);
  return found != parked_requests().end() && !found->second.ready;
}

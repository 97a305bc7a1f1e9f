// capture_target.cc -- the targets the capture loop stores into: the single capture file of a
// capture without rolling buffer, and the rolling buffer of a continuous capture with its
// take-over of an earlier run's files and the region-lock scan.
#include "agent/capture_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/region_lock.h"

std::unique_ptr<single_file_target> single_file_target::open(pcap_t* handle,
                                                             const std::string& path,
                                                             const capture_write_buffer& buffer,
                                                             std::string* error) {
  std::unique_ptr<capture_file> file = capture_file_open(handle, path, buffer, error);
  if (!file) return nullptr;
  return std::unique_ptr<single_file_target>(new single_file_target(std::move(file)));
}

namespace {

// Milliseconds of the coarse monotonic clock: cheap enough to read once a packet, and fine
// enough for flush intervals of tens of milliseconds and more.
int64_t coarse_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void single_file_target::tick() {
  if (flush_interval_ms_ == 0 || capture_file_pending_records(file_.get()) == 0) return;
  const int64_t now_ms = coarse_now_ms();
  if (now_ms - last_flush_ms_ < static_cast<int64_t>(flush_interval_ms_)) return;
  last_flush_ms_ = now_ms;
  // A failed write is kept by the file and reported again at its close.
  if (!capture_file_flush(file_.get())) trpc_log_verbose("The live capture file could not be written out.");
}

namespace {

// Logs text and hands it to the caller as the start-up error. Returns null.
std::nullptr_t rolling_failure(std::string* error, std::string text) {
  trpc_log_verbose("%s", text.c_str());
  *error = std::move(text);
  return nullptr;
}

}  // namespace

std::unique_ptr<rolling_target> rolling_target::create(pcap_t* handle,
                                                       const rolling_settings& settings,
                                                       std::string* error) {
  if (settings.directory.empty()) {
    return rolling_failure(error, "No rolling buffer directory was given (-r_buf_path).");
  }
  const std::string directory = rbuf_directory_prefix(settings.directory);
  struct stat st {};
  const int code = stat(directory.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (code != 0) {
    return rolling_failure(error,
                           trpc_format("Unable to use the rolling buffer directory \"%s\": %s",
                                       directory.c_str(), strerror(code)));
  }

  std::unique_ptr<rolling_target> target(new rolling_target());
  // Files left open by an earlier run get their closed names (and previews) before the list of
  // closed files is made, so that they take part in the budget.
  if (rbuf_recover_open_files(directory, &target->preview_) < 0) {
    return rolling_failure(error, trpc_format("Unable to read the rolling buffer directory \"%s\".",
                                              directory.c_str()));
  }
  File_Info_List existing;
  if (rbuf_list_existing(directory, &existing) != 1) {
    return rolling_failure(error, trpc_format("Unable to read the rolling buffer directory \"%s\".",
                                              directory.c_str()));
  }

  rbuf_context& ctx = target->context_;
  ctx.capture_handle = handle;
  ctx.write_buffer = settings.write_buffer;
  ctx.directory = directory;
  ctx.maximum_file_size = settings.maximum_file_size;
  ctx.budget = settings.budget;
  ctx.flush_interval_ms = settings.flush_interval_ms;
  ctx.preview = &target->preview_;
  if (rbuf_prepare(&ctx, std::move(existing), region_lock_scan_unlocked) != 1) {
    return rolling_failure(error, "Unable to prepare the rolling buffer: out of memory.");
  }
  return target;
}

bool rolling_target::close() {
  // A failed write out here is tried once more by the close, whose outcome is the answer.
  (void)rbuf_flush_current(&context_);
  const bool whole = rbuf_close_current(&context_);
  const size_t deleted = rbuf_delete_trimmed_now(&context_);
  if (deleted > 0) {
    trpc_log_verbose("Deleted %zu files past the rolling buffer size at the end of the capture",
                     deleted);
  }
  return whole;
}

void rolling_target::tick() { (void)rbuf_tick(&context_, coarse_now_ms()); }

void rolling_target::scan_regions() { rbuf_rescan_locks(&context_, region_lock_scan_unlocked); }

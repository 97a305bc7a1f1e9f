// quota.cc -- adds up what captures claim on disk and grants or refuses new requests.
#include "server/core/quota.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/services/program_dir.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/storage/dir_walk.h"
#include "common/storage/file_util.h"

#include "server/core/config.h"
#include "server/core/sessions.h"

namespace {

// Sum of the regular files directly in directory (with extension when given); a
// subdirectory is logged and not descended into.
uint64_t files_size(const std::string& directory, const char* extension) {
  Trpc_Iterate_Dir_Ctx walk;
  // A directory that cannot be opened, a missing one say, adds nothing, so a capture root without
  // its subdirectories reports zero bytes.
  if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) != 0) return 0;
  uint64_t total = 0;
  while (Trpc_Iterate_Dir_Next(&walk) == 0) {
    if (walk.is_directory) {
      trpc_log_verbose("Size of files under subdirectory %s is not handled.", walk.path);
      continue;
    }
    if (!walk.is_file) continue;
    // A null extension counts every regular file, while a given extension must match exactly.
    // Entries that are neither files nor directories were skipped just above.
    if (extension == nullptr || std::string(walk.extension()) == extension) total += walk.full_size;
  }
  return total;
}

// Calls visit with the path of each subdirectory directly inside directory, without descending
// further. A directory that cannot be opened gets no calls.
template <typename Visit>
void each_subdirectory(const std::string& directory, Visit visit) {
  Trpc_Iterate_Dir_Ctx walk;
  if (Trpc_Iterate_Dir_Init(directory.c_str(), &walk) != 0) return;
  while (Trpc_Iterate_Dir_Next(&walk) == 0)
    if (walk.is_directory) visit(std::string(walk.path));
}

// The capture path from the configuration when it is set, else the server directory.
std::string capture_root() {
  const server_config& c = server_config_get();
  return c.capture_path.empty() ? c.server_directory : c.capture_path;
}

// A console directory counts as stored continuous only when neither a ccap_options nor a
// ccap_command file is in it. Either file keeps its size out of stored_continuous.
bool is_stored_continuous(const std::string& console_dir) {
  return !trpc_file_exists((console_dir + "/ccap_options").c_str()) &&
         !trpc_file_exists((console_dir + "/ccap_command").c_str());
}

// A continuous request is its buffer in MB times 1048576, plus max_saved_size and the fixed
// overhead; 100 MB gives 104857600 + max_saved_size + 209715200. An on-demand request is 1500
// bytes a packet, so 10000 packets give 15000000.
uint64_t request_of(const capture_session& s) {
  if (s.continuous)
    return uint64_t(s.requested_min_rbuf_size_mb) * 1048576u + s.max_saved_size + kQuotaContinuousOverhead;
  return uint64_t(s.requested_max_packets) * kQuotaBytesPerPacket;
}

}  // namespace

// Picks the largest unit the value reaches: 1610612736 gives "1.50 GB", 500000 gives "488.28 KB".
std::string quota_size_text(uint64_t bytes) {
  char text[100];
  if (bytes >= 1073741824u) trpc_snprintf(text, sizeof text, "%4.2lf GB", bytes / 1073741824.0);
  else if (bytes >= 1048576u) trpc_snprintf(text, sizeof text, "%4.2lf MB", bytes / 1048576.0);
  else trpc_snprintf(text, sizeof text, "%4.2lf KB", bytes / 1024.0);
  return text;
}

// Stored space comes from the disk, under rolling_buffer/<task>/<console> and
// capture_files/<task>/<console>. Running space comes from the granted fields of the sessions in
// use (min_rbuf_size_mb, max_packets), never from their requested ones.
quota_in_use quota_compute_in_use() {
  quota_in_use u;
  std::string root = capture_root();
  each_subdirectory(trpc_path_join(root, "rolling_buffer"), [&](const std::string& task) {
    each_subdirectory(task, [&](const std::string& console) {
      if (is_stored_continuous(console)) u.stored_continuous += files_size(console, nullptr);
    });
  });
  each_subdirectory(trpc_path_join(root, "capture_files"), [&](const std::string& task) {
    each_subdirectory(task, [&](const std::string& console) { u.stored_on_demand += files_size(console, "quillet"); });
  });
  for (const capture_session& s : capture_sessions()) {
    if (!s.in_use) continue;
    if (s.continuous) {
      // A continuous session with no granted buffer yet claims nothing here.
      if (s.min_rbuf_size_mb >= 1)
        u.running_continuous += uint64_t(s.min_rbuf_size_mb) * 1048576u + s.max_saved_size + kQuotaContinuousOverhead;
    } else {
      u.running_on_demand += uint64_t(s.max_packets) * kQuotaBytesPerPacket;
    }
  }
  return u;
}

bool quota_check(capture_session& s, std::string* reason) {
  const uint64_t quota = server_config_get().disk_reservation_quota;
  // A zero quota returns at once: no disk walk, and the session's requested and granted fields are
  // left as they were.
  if (quota == 0) return true;
  uint64_t request = request_of(s);
  quota_in_use u = quota_compute_in_use();
  // The new request counts with the running captures of its kind.
  if (s.continuous) u.running_continuous += request;
  else u.running_on_demand += request;
  uint64_t total = u.total();
  trpc_log_verbose("Active on-demand capture (including new capture start request size, if any) in-use reservation size %s",
                   quota_size_text(u.running_on_demand).c_str());
  trpc_log_verbose("Inactive on-demand capture in-use reservation size %s", quota_size_text(u.stored_on_demand).c_str());
  trpc_log_verbose("Active continuous capture (including new capture start request size, if any) in-use reservation size %s",
                   quota_size_text(u.running_continuous).c_str());
  trpc_log_verbose("Inactive continuous capture in-use reservation size %s", quota_size_text(u.stored_continuous).c_str());
  trpc_log_verbose("Total in-use reservation size (including new capture start request size, if any) %s",
                   quota_size_text(total).c_str());
  trpc_log_verbose("Total reservation quota %s", quota_size_text(quota).c_str());
  // The logs above report the in-use total with the request added; from here on total is what is
  // already claimed.
  total -= request;  // the in-use total without the new request

  // When the stored directory of the same task and console exists, its bytes leave the in-use
  // total and the request grows to at least their size. That space is then counted once, as the
  // request. Example: total 5 GB with 2 GB stored there and a 1 GB request gives total 3 GB and
  // request 2 GB.
  if (s.continuous) {
    std::string dir = trpc_path_join(trpc_path_join(trpc_path_join(capture_root(), "rolling_buffer"), s.task_name),
                                     s.console_location);
    if (!s.task_name.empty() && !s.console_location.empty() && trpc_file_is_directory(dir.c_str()) &&
        is_stored_continuous(dir)) {
      uint64_t stored = files_size(dir, nullptr);
      // Clamped, so an unsigned subtraction never wraps below zero.
      total = total >= stored ? total - stored : 0;
      if (request < stored) request = stored;
    }
  }
  // quota - total is taken only once quota >= total, so it cannot wrap. With quota 10 GB, total 8
  // GB and request 2 GB the request fits exactly and is granted.
  if (quota >= total && quota - total >= request) {
    // Granting moves the requested value into the granted field and zeroes the request, so the
    // next in-use computation counts it as running.
    if (s.continuous) {
      s.min_rbuf_size_mb = s.requested_min_rbuf_size_mb;
      s.requested_min_rbuf_size_mb = 0;
    } else {
      s.max_packets = s.requested_max_packets;
      s.requested_max_packets = 0;
    }
    return true;
  }
  // Remaining is 0 when the claimed space already exceeds the quota.
  uint64_t remaining = quota >= total ? quota - total : 0;
  std::string text = "Requested capture size (" + quota_size_text(request) + ") exceeds the remaining " +
                     quota_size_text(remaining) + " (out of a total of " + quota_size_text(quota) + ")";
  trpc_log_verbose("%s", text.c_str());
  // reason may be null; the refusal is still logged.
  if (reason) *reason = text;
  return false;
}

// quota.h -- the disk reservation quota: what running and stored captures claim, and the
// check that grants or refuses a new capture's request.
#pragma once

#include <cstdint>
#include <string>

struct capture_session;

inline constexpr uint64_t kQuotaBytesPerPacket = 1500;
inline constexpr uint64_t kQuotaContinuousOverhead = 209715200;

// "%4.2lf GB" / "MB" / "KB" of bytes.
std::string quota_size_text(uint64_t bytes);

// The four categories of claimed space (computed afresh from the tables and the disk).
struct quota_in_use {
  uint64_t running_on_demand = 0;
  uint64_t stored_on_demand = 0;
  uint64_t running_continuous = 0;
  uint64_t stored_continuous = 0;
  uint64_t total() const {
    return running_on_demand + stored_on_demand + running_continuous + stored_continuous;
  }
};
quota_in_use quota_compute_in_use();

// Grants the session's held request (moving it to the granted value) or refuses it with
// the reason. Without a quota every request is granted and nothing is computed.
bool quota_check(capture_session& session, std::string* reason);

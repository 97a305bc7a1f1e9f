// token_bucket.cc -- the shared write-rate limit: bucket arithmetic, the 64-byte block in
// POSIX shared memory guarded by a flock() lock file (released by the kernel when its holder
// dies), the throttle configuration file, and the client throttle of the capture loop.
#include "common/services/token_bucket.h"

#include "common/services/record_codec.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <new>
#include <string_view>
#include <type_traits>

#include "common/services/file_io.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"
#include "common/services/token_bucket_format.h"

namespace block = token_bucket_block;

namespace {

// Limit on the mapping name and the lock file name that token_bucket_names builds.
constexpr size_t kNameMax = 511;
// One megabit is 125000 bytes, so a rate of 100 Mbit/s becomes 12,500,000 bytes per second.
constexpr double kBytesPerMegabit = 125000.0;
// A refused caller is told to come back no sooner than 0.1 s later, even when the bucket's own
// wake time is earlier.
constexpr double kRetryDelay = 0.1;
// The lock file path is this directory followed by the mutex name. For example, base "wt" with id
// 3 gives the mapping "/wt_3" and the lock file "/dev/shm/wt_3.mutex".
constexpr const char* kLockDirectory = "/dev/shm";

// Error numbers of the protected memory and of the bucket.
constexpr int kErrorMemory = -1;
// Returned when the names cannot be built from base and id.
constexpr int kErrorMapping = -2;
// Returned when the lock file cannot be opened or created, or is not a regular file of this user.
constexpr int kErrorMutex = -3;
// Returned when flock fails, and by locked() whenever fn could not run.
constexpr int kErrorLock = -6;
// Returned for any failure to open, check, size or map the shared memory object or to accept its
// header.
constexpr int kErrorView = -7;

// Holds the lock of a lock file for one scope.
class file_lock {
 public:
  // Retries flock only when a signal interrupts it. Any other failure, or a negative descriptor,
  // leaves held_ false, so callers must check held() before touching shared state.
  explicit file_lock(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    held_ = true;
  }
  ~file_lock() {
    if (held_) flock(fd_, LOCK_UN);
  }
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Inclusive range test that also rejects NaN and infinities, which plain comparisons would let
// through or reject unevenly.
bool finite_in(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// The object is ours to trust: a regular file (shared memory objects are) of the process
// user. Anything else in the shared directory may have been planted by another user.
bool owned_regular_file(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Reads the seven state fields from their fixed offsets in the block. The reserved word is not
// read.
token_bucket_state decode_state(block::const_bytes view) {
  token_bucket_state s;
  s.chunk = block::get_u32(view, block::kChunkOffset);
  s.sleep_period = block::get_f64(view, block::kSleepPeriodOffset);
  s.wake_time = block::get_f64(view, block::kWakeTimeOffset);
  s.tokens = block::get_f64(view, block::kTokensOffset);
  s.capacity = block::get_f64(view, block::kCapacityOffset);
  s.rate = block::get_f64(view, block::kRateOffset);
  s.last_refill = block::get_f64(view, block::kLastRefillOffset);
  return s;
}

// Writes every state field and zeroes the reserved word, so the block never keeps stale bytes
// there.
void encode_state(block::bytes view, const token_bucket_state& s) {
  block::put_u32(view, block::kChunkOffset, s.chunk);
  block::put_u32(view, block::kReservedOffset, 0);
  block::put_f64(view, block::kSleepPeriodOffset, s.sleep_period);
  block::put_f64(view, block::kWakeTimeOffset, s.wake_time);
  block::put_f64(view, block::kTokensOffset, s.tokens);
  block::put_f64(view, block::kCapacityOffset, s.capacity);
  block::put_f64(view, block::kRateOffset, s.rate);
  block::put_f64(view, block::kLastRefillOffset, s.last_refill);
}

}  // namespace

// ---- Bucket arithmetic ----

token_bucket_state token_bucket_state_from_config(const token_bucket_config& config) {
  double mbps = config.growth_rate_mbps;
  // A rate that is not positive, or is NaN or infinite, becomes 100 Mbit/s. The rate is then
  // capped at the maximum.
  if (!(mbps > 0) || !std::isfinite(mbps)) mbps = 100.0;
  mbps = std::min(mbps, kTokenBucketMaxGrowthRateMbps);
  // Zero chunks would make the chunk size undefined, so 10 is used instead.
  const uint32_t chunks = config.num_chunks == 0 ? 10 : config.num_chunks;
  double sleep = config.sleep_period_seconds;
  if (!(sleep > 0)) sleep = 0;  // also NaN
  sleep = std::min(sleep, kTokenBucketMaxSleepPeriod);

  token_bucket_state s;
  s.rate = mbps * kBytesPerMegabit;
  // The bucket starts full. For example, at 100 Mbit/s with 2 seconds available, the rate is
  // 12.5e6 bytes/s, the capacity and the starting tokens are 25e6, and with 10 chunks each grant
  // is trunc(12.5e6 / 10) = 1,250,000 bytes.
  s.capacity = static_cast<double>(config.num_seconds_available) * s.rate;
  s.tokens = s.capacity;
  s.sleep_period = sleep;
  s.wake_time = 0;
  s.last_refill = 0;
  const double chunk = std::trunc(s.rate / static_cast<double>(chunks));
  // The chunk is kept within 1 to UINT32_MAX, so a very low rate still grants at least one byte
  // per grant.
  s.chunk = chunk < 1 ? 1 : chunk > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(chunk);
  return s;
}

// Checked on every take before a state read from shared memory is used. The rate must be strictly
// positive and within the maximum. The capacity may reach UINT32_MAX seconds at the maximum rate.
// The tokens need only be finite.
bool token_bucket_state_valid(const token_bucket_state& s) {
  const double max_rate = kTokenBucketMaxGrowthRateMbps * kBytesPerMegabit;
  const double max_capacity = static_cast<double>(UINT32_MAX) * max_rate;
  return s.chunk >= 1 && finite_in(s.sleep_period, 0, kTokenBucketMaxSleepPeriod) &&
         finite_in(s.rate, 0, max_rate) && s.rate > 0 && finite_in(s.capacity, 0, max_capacity) &&
         std::isfinite(s.tokens) && finite_in(s.wake_time, 0, HUGE_VAL) &&
         finite_in(s.last_refill, 0, HUGE_VAL);
}

token_bucket_grant token_bucket_take_at(token_bucket_state& s, double now) {
  token_bucket_grant grant;
  // A wake time more than one sleep period ahead, as after the clock was set back, is pulled in to
  // now + sleep_period.
  if (s.wake_time > now + s.sleep_period) s.wake_time = now + s.sleep_period;
  // Until now passes the wake time, there is neither refill nor grant.
  if (now > s.wake_time) {
    // Time that appears to run backwards adds no tokens. The sum is clamped to [0, capacity], so
    // idle time never stores more than a full bucket.
    const double elapsed = now > s.last_refill ? now - s.last_refill : 0;
    s.tokens = std::clamp(s.tokens + elapsed * s.rate, 0.0, s.capacity);
    s.last_refill = now;
    // Too few tokens for one chunk starts a pause of one sleep period. For example, rate 12.5e6
    // bytes/s, chunk 1.25e6, 0.5e6 tokens refilled 0.04 s later reach 1.0e6 tokens and are
    // refused.
    if (static_cast<double>(s.chunk) > s.tokens) {
      s.wake_time = now + s.sleep_period;
    } else {
      // A grant is always exactly one chunk. Clearing the wake time lets the next caller refill at
      // once.
      grant.bytes = s.chunk;
      s.tokens -= s.chunk;
      s.wake_time = 0;
    }
  }
  // Continuing the refusal example with a sleep period of 0, the wake time equals now, so the
  // retry time is now + 0.1 s.
  if (grant.bytes == 0) grant.retry_time = std::max(s.wake_time, now + kRetryDelay);
  return grant;
}

// ---- Shared bucket ----

class protected_token_bucket {
 public:
  protected_token_bucket() = default;
  ~protected_token_bucket();
  protected_token_bucket(const protected_token_bucket&) = delete;
  protected_token_bucket& operator=(const protected_token_bucket&) = delete;

  // Builds the lock and the mapping (and, for the server, the initial state). Returns 0 or
  // an error number; on failure everything built is released.
  int open(const char* base, int id, const token_bucket_config* config);
  // Runs fn(view) with the lock held and a valid header: 0, or kErrorLock.
  template <typename Fn>
  int locked(Fn&& fn);

  bool is_server() const { return is_server_; }

 private:
  int open_mutex();
  int open_mapping();
  void release_mapping();

  // "/base_id", the name passed to shm_open and shm_unlink.
  std::string mapping_name_;
  std::string mutex_path_;
  // Descriptor of the lock file. It stays open for the object's life and is what every flock
  // takes.
  unique_fd mutex_;
  unique_fd mapping_;
  // Mapping of block::kSize bytes, or null before open succeeds and after teardown.
  uint8_t* view_ = nullptr;
  // Set once the server has opened the shared memory object, even one left by an earlier server.
  // It decides whether the name is unlinked on release.
  bool created_ = false;
  // Set when open received a configuration, meaning this side creates and initializes the block.
  bool is_server_ = false;
  // Set only after open succeeded. Without it the destructor does nothing, because a failed open
  // has already released everything.
  bool ready_ = false;
};

bool token_bucket_names(const char* base, int id, std::string* mapping_name,
                        std::string* mutex_path) {
  // The length is measured with a limit of 512, so an overlong base is rejected without scanning
  // all of it.
  if (base == nullptr || base[0] == '\0' || trpc_strnlen(base, kNameMax + 1) > kNameMax)
    return false;
  const std::string_view base_view(base);
  // A slash would make the base more than one component of the shm name and of the lock file path.
  if (base_view.find('/') != std::string_view::npos) return false;
  const std::string name = trpc_format("%s%s_%d", "/", base, id);
  if (name.size() > kNameMax) return false;
  const std::string mutex_name = trpc_format("%s.mutex", name.c_str());
  if (mutex_name.size() > kNameMax) return false;
  // The outputs are written only on success.
  if (mapping_name) *mapping_name = name;
  if (mutex_path) *mutex_path = std::string(kLockDirectory) + mutex_name;
  return true;
}

int protected_token_bucket::open_mutex() {
  // Only the server makes the lock file: a client without a server has nothing to lock.
  int fd = -1;
  if (is_server_)
    fd = ::open(mutex_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A client only opens. A server whose create found an existing file falls back to opening that
  // file.
  if (!is_server_ || (fd < 0 && errno == EEXIST)) {
    fd = ::open(mutex_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && is_server_) trpc_log_verbose("named mutex already existed. will reuse.");
  }
  // The descriptor is stored even when the ownership check fails, so the failure path in open
  // closes it.
  mutex_.reset(fd);
  if (fd < 0 || !owned_regular_file(fd)) return kErrorMutex;
  return 0;
}

// Called with the lock held.
int protected_token_bucket::open_mapping() {
  // Clients never create, so a client started before its server fails here.
  const int flags = is_server_ ? (O_RDWR | O_CREAT) : O_RDWR;
  const int fd = shm_open(mapping_name_.c_str(), flags, 0600);
  if (fd < 0) {
    if (!is_server_)
      trpc_log_verbose("ERROR: unable to get mmap; name=[%s]; rc=[%d]\n", mapping_name_.c_str(),
                       errno);
    return kErrorView;
  }
  mapping_.reset(fd);
  // Ownership is checked before the object is resized or mapped.
  if (!owned_regular_file(fd)) return kErrorView;
  if (is_server_) created_ = true;
  struct stat st {};
  if (fstat(fd, &st) != 0) return kErrorView;
  // The server forces the exact block size. A client accepts a larger object but not a smaller
  // one.
  if (is_server_) {
    if (st.st_size != static_cast<off_t>(block::kSize) &&
        ftruncate(fd, static_cast<off_t>(block::kSize)) != 0)
      return kErrorView;
  } else if (st.st_size < static_cast<off_t>(block::kSize)) {
    // Mapping past the end of a shorter object would fault on first access.
    return kErrorView;
  }
  void* view = mmap(nullptr, block::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    if (!is_server_)
      trpc_log_verbose("ERROR: unable to get mmap; name=[%s]; rc=[%d]\n", mapping_name_.c_str(),
                       errno);
    return kErrorView;
  }
  view_ = static_cast<uint8_t*>(view);
  const block::bytes bytes(view_, block::kSize);
  if (is_server_) {
    // The server zeroes the block and writes the header while holding the lock. Open then writes
    // the state under the same lock, so a client never sees a header without its state.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    block::put_u32(bytes, block::kMagicOffset, block::kMagic);
    block::put_u32(bytes, block::kStateSizeOffset, block::kStateSize);
  } else if (!block::header_valid(bytes)) {
    return kErrorView;
  }
  return 0;
}

// Used only on the failure paths of open. It unlinks the name only if this side opened it as the
// server.
void protected_token_bucket::release_mapping() {
  if (view_ != nullptr) munmap(view_, block::kSize);
  view_ = nullptr;
  mapping_.reset();
  if (created_) shm_unlink(mapping_name_.c_str());
  created_ = false;
}

// The steps run in this order: names, lock file, lock, mapping, and for the server the initial
// state. The lock is released when its scope ends, before any failure cleanup runs.
int protected_token_bucket::open(const char* base, int id, const token_bucket_config* config) {
  is_server_ = config != nullptr;
  if (!token_bucket_names(base, id, &mapping_name_, &mutex_path_)) return kErrorMapping;
  int rc = open_mutex();
  if (rc == 0) {
    file_lock lock(mutex_.get());
    if (!lock.held()) {
      rc = kErrorLock;
    } else {
      rc = open_mapping();
      if (rc == 0 && is_server_)
        encode_state(block::bytes(view_, block::kSize), token_bucket_state_from_config(*config));
    }
  }
  if (rc != 0) {
    release_mapping();
    mutex_.reset();
    return rc;
  }
  ready_ = true;
  return 0;
}

template <typename Fn>
int protected_token_bucket::locked(Fn&& fn) {
  // Each call takes the lock again and rechecks the header. A server that shut down zeroed the
  // header, so clients then get kErrorLock and fn does not run.
  if (mutex_.get() < 0) {
    trpc_log_verbose("attempt to acquire a NULL mutex");
    return kErrorLock;
  }
  file_lock lock(mutex_.get());
  if (!lock.held()) {
    trpc_log_verbose("unable to acquire mutex");
    return kErrorLock;
  }
  if (view_ == nullptr || !block::header_valid(block::const_bytes(view_, block::kSize)))
    return kErrorLock;
  fn(block::bytes(view_, block::kSize));
  return 0;
}

// The server first clears the header under the lock. If that lock could not be taken, the header
// is cleared below without it, and that is logged. After that comes unmapping, closing the
// mapping, unlinking the name and closing the lock file.
protected_token_bucket::~protected_token_bucket() {
  if (!ready_) return;
  trpc_log("Destroying protected token bucket; is_server=[%d] ...", is_server_ ? 1 : 0);
  if (is_server_) {
    locked([](block::bytes view) {
      block::put_u32(view, block::kMagicOffset, 0);
      block::put_u32(view, block::kStateSizeOffset, 0);
    });
  }
  if (view_ != nullptr) {
    const block::bytes view(view_, block::kSize);
    if (created_ && (block::get_u32(view, block::kMagicOffset) != 0 ||
                     block::get_u32(view, block::kStateSizeOffset) != 0)) {
      trpc_log_verbose("x improper server shutdown. the shared memory header was not reset\n");
      block::put_u32(view, block::kMagicOffset, 0);
      block::put_u32(view, block::kStateSizeOffset, 0);
    }
    munmap(view_, block::kSize);
    view_ = nullptr;
  }
  // A nonzero result from closing the mapping descriptor is only logged.
  const int error = mapping_.reset();
  if (error != 0) trpc_log_verbose("Error [%d] closing shared mmap handle.", error);
  // The name goes with the server; clients still attached keep their (reset) view. The lock
  // file stays: removing it while an agent may hold it open would let a restarted server
  // and that agent lock two different files.
  if (created_) shm_unlink(mapping_name_.c_str());
  mutex_.reset();
}

protected_token_bucket_ptr protected_token_bucket_create(const char* base, int id,
                                                         const token_bucket_config* config) {
  // nothrow new turns an allocation failure into a logged null result instead of an exception.
  protected_token_bucket_ptr bucket(new (std::nothrow) protected_token_bucket);
  if (!bucket) {
    trpc_log_verbose("unable [%d] to initialize trpc_protected_shmem_create.", kErrorMemory);
    trpc_log_verbose("unable [%d] to create protected_token_bucket", kErrorMemory);
    return nullptr;
  }
  // On failure open has already released what it built, so dropping the object here has nothing
  // left to tear down.
  const int rc = bucket->open(base, id, config);
  if (rc != 0) {
    trpc_log_verbose("unable [%d] to initialize trpc_protected_shmem_create.", rc);
    trpc_log_verbose("unable [%d] to create protected_token_bucket", kErrorMapping);
    return nullptr;
  }
  trpc_log("protected shared memory was initialized. is_server=[%d]", bucket->is_server() ? 1 : 0);
  return bucket;
}

// Takes ownership by value, so the deleter runs when the parameter is reset.
void protected_token_bucket_destroy(protected_token_bucket_ptr bucket) { bucket.reset(); }

void protected_token_bucket_deleter::operator()(protected_token_bucket* bucket) const {
  delete bucket;
}

token_bucket_grant token_bucket_take(protected_token_bucket* bucket, double now) {
  token_bucket_grant grant;
  bool usable = false;
  if (bucket != nullptr && std::isfinite(now)) {
    // Decode, validate, take and write back all happen under one lock, so two processes cannot
    // both spend the same tokens. An invalid state is left unwritten.
    bucket->locked([&](block::bytes view) {
      token_bucket_state state = decode_state(view);
      if (!token_bucket_state_valid(state)) return;
      usable = true;
      grant = token_bucket_take_at(state, now);
      encode_state(view, state);
    });
  }
  // A null bucket, a non-finite time, a failed lock or an invalid state all return a default
  // grant.
  if (!usable) {
    trpc_log_verbose("Unable to access shared token bucket.");
    return token_bucket_grant{};
  }
  return grant;
}

token_bucket_grant token_bucket_take(protected_token_bucket* bucket) {
  return token_bucket_take(bucket, trpc_time_now());
}

bool token_bucket_read_state(protected_token_bucket* bucket, token_bucket_state* state) {
  if (bucket == nullptr || state == nullptr) return false;
  // Copies the decoded state without validating it. The result is true only when the lock was held
  // and the header was valid.
  return bucket->locked([&](block::bytes view) { *state = decode_state(view); }) == 0;
}

// ---- Configuration file ----
// The file is a "key : value" text read with the record codec and the throttle's table.

void token_bucket_config_parse(const std::string& text, token_bucket_config* config,
                               const char* path_for_log) {
  if (config == nullptr) return;
  trpc_record_limits limits;
  // No line limit, and leading numbers are accepted. The reader's result is ignored, and fields
  // missing from the text keep their current values.
  limits.max_lines = INT_MAX;
  limits.leading_numbers = true;
  (void)trpc_record_read_text(text, ':', token_bucket_config_table(), nullptr, config, path_for_log, limits);
}

int token_bucket_config_read_file(const char* path, token_bucket_config* config) {
  if (path == nullptr || path[0] == '\0' || config == nullptr) return -1;
  const int rc = trpc_record_read_file(path, token_bucket_config_table(), config);
  // Gives -1 for bad arguments or a missing file, -2 for any other reader error, and 0 on success.
  if (rc == TRPC_RECORD_NO_FILE) return -1;
  return rc == 0 ? 0 : -2;
}

// ---- Client throttle ----

std::unique_ptr<write_throttle> write_throttle_create_server(const char* base, int id,
                                                             const char* config_path) {
  token_bucket_config config;
  const int rc = token_bucket_config_read_file(config_path, &config);
  if (rc != 0) {
    trpc_log_verbose("Error [%d] reading throttle config file [%s]", rc,
                     config_path ? config_path : "");
    return nullptr;
  }
  trpc_log("-- BEGIN token_bucket options");
  // Lists the options in effect, one log line per table row.
  trpc_record_write(':', token_bucket_config_table(), &config,
                    [](const std::string& line) { trpc_log("%s", line.c_str()); });
  trpc_log("-- END token_bucket options");

  auto throttle = std::make_unique<write_throttle>();
  throttle->location = "server";
  throttle->bucket = protected_token_bucket_create(base, id, &config);
  // A failed bucket discards the throttle. The creation failure has already been logged by
  // protected_token_bucket_create.
  if (!throttle->bucket) return nullptr;
  return throttle;
}

std::unique_ptr<write_throttle> write_throttle_create_client(int id, const char* location,
                                                             int* error_out) {
  if (error_out) *error_out = 0;
  // Id 0 means no throttle. The caller tells this apart from a failure because error_out stays 0.
  if (id == 0) return nullptr;
  auto throttle = std::make_unique<write_throttle>();
  if (location != nullptr && location[0] != '\0')
    throttle->location.assign(location, trpc_strnlen(location, 4096));
  // The client attaches to the block of kWriteThrottleBaseName with this id, so it finds a block
  // only where a server used the same base and id.
  throttle->bucket = protected_token_bucket_create(kWriteThrottleBaseName, id, nullptr);
  if (!throttle->bucket) {
    trpc_log_verbose("Error unable to create write throttle object");
    if (error_out) *error_out = -1;
    return nullptr;
  }
  trpc_log("Write throttle object was created. id=[%d]", id);
  return throttle;
}

namespace {

// One sleep step: clears wake once it has passed, else sleeps up to one slice in whole
// milliseconds (at least one, so a last fraction of a millisecond does not spin). A wake time
// further away than any pause the bucket can order (the clock was set back) is dropped, so
// the next check asks the bucket again.
void sleep_step(write_throttle* t) {
  const double d = t->wake - t->clock.now();
  // The one-second margin above the longest pause allows for rounding. A larger gap can only come
  // from a clock change.
  if (!(d > 0) || d > kTokenBucketMaxSleepPeriod + 1) {
    t->wake = 0;
    return;
  }
  const double slice = std::min(d, t->max_sleep_slice > 0 ? t->max_sleep_slice : 0.25);
  // For example, 0.6 s to wake sleeps one 0.25 s slice, while 0.0004 s rounds to 0 ms and is
  // raised to 1 ms.
  const long long ms = std::max(1LL, std::llround(slice * 1000));
  t->clock.sleep(static_cast<double>(ms) / 1000);
}

}  // namespace

bool write_throttle_must_wait(write_throttle* throttle, int* asked_out) {
  int asked = 0;
  if (throttle != nullptr) {
    // The bucket is asked only when no wake time is pending and the allowance is used up, so a
    // granted chunk is spent locally without taking the lock.
    if (throttle->wake == 0) {
      if (throttle->allowance == 0) {
        const token_bucket_grant grant =
            token_bucket_take(throttle->bucket.get(), throttle->clock.now());
        throttle->allowance = grant.bytes;
        throttle->wake = grant.retry_time;
        asked = 1;
      }
      // When refused, the first sleep step is taken in the same call.
      if (throttle->allowance == 0) sleep_step(throttle);
    } else {
      sleep_step(throttle);
    }
  }
  if (asked_out) *asked_out = asked;
  // True while a wake time is pending. The caller keeps calling until false, and a null throttle
  // never waits.
  return throttle != nullptr && throttle->wake != 0;
}

void write_throttle_consume(write_throttle* throttle, uint32_t bytes) {
  if (throttle == nullptr) return;
  // Writing more than the allowance drops it to 0 rather than wrapping around, and the next
  // must_wait then asks the bucket.
  throttle->allowance = bytes >= throttle->allowance ? 0 : throttle->allowance - bytes;
}

std::string write_throttle_message(const write_throttle* throttle) {
  if (throttle == nullptr) return std::string();
  struct tm local {};
  // A wake time that is not finite or lies outside [0, 1e15] is shown as the local time of second
  // 0, which keeps the conversion to time_t in range.
  const double wake = finite_in(throttle->wake, 0, 1e15) ? throttle->wake : 0;
  const time_t seconds = static_cast<time_t>(wake);
  if (localtime_r(&seconds, &local) == nullptr) local = tm{};
  const std::string clock =
      trpc_format("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return trpc_format("write throttle : sleeping until [%s] : [%s]", clock.c_str(),
                     throttle->location.c_str());
}

void write_throttle_destroy(std::unique_ptr<write_throttle> throttle) { throttle.reset(); }

// ---- Write throttle configuration ----

namespace {

// The bounds of the throttle's own reader: any rate up to 1 Tbit/s (0 or less stands for
// the default), a pause of 0 to an hour.
constexpr trpc_record_field kTokenBucketConfigRows[] = {
    {.name = kTokenBucketGrowthRateKey,
     .kind = TRPC_FIELD_DOUBLE,
     .offset = offsetof(token_bucket_config, growth_rate_mbps),
     .min_value = -DBL_MAX,
     .max_value = kTokenBucketMaxGrowthRateMbps},
    {.name = kTokenBucketSecondsKey,
     .kind = TRPC_FIELD_UINT,
     .offset = offsetof(token_bucket_config, num_seconds_available)},
    {.name = kTokenBucketChunksKey,
     .kind = TRPC_FIELD_UINT,
     .offset = offsetof(token_bucket_config, num_chunks)},
    {.name = kTokenBucketSleepKey,
     .kind = TRPC_FIELD_DOUBLE,
     .offset = offsetof(token_bucket_config, sleep_period_seconds),
     .min_value = 0.0,
     .max_value = kTokenBucketMaxSleepPeriod},
};

}  // namespace

// The four rows above, shared by the configuration parser, the file reader and the server's option
// listing.
trpc_record_table token_bucket_config_table() { return kTokenBucketConfigRows; }

// token_bucket.h -- the write throttle shared by the server and all its capture agents: one
// token bucket in named shared memory under a lock that dies with its holder, the throttle
// configuration file, and the per-process client throttle the capture loop asks before reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/services/clock.h"
#include "common/services/record_codec.h"

// Base name of the shared objects on both sides; the id is the server's control port.
inline constexpr const char* kWriteThrottleBaseName = "tx_capture_server";

// Configuration file keys.
inline constexpr const char* kTokenBucketGrowthRateKey = "token_bucket.growth_rate_mbps";
inline constexpr const char* kTokenBucketSecondsKey = "token_bucket.num_seconds_available";
inline constexpr const char* kTokenBucketChunksKey = "token_bucket.num_chunks";
inline constexpr const char* kTokenBucketSleepKey = "token_bucket.sleep_period_seconds";

// Bounds applied to every value from the configuration file and the shared block. A rate
// beyond 1 Tbit/s or a pause beyond an hour is taken for damage, not for a setting.
constexpr double kTokenBucketMaxGrowthRateMbps = 1000000.0;
constexpr double kTokenBucketMaxSleepPeriod = 3600.0;
// Longest configuration line; a file larger than kTokenBucketConfigMaxBytes is refused.
constexpr size_t kTokenBucketConfigLineMax = 10240;
constexpr size_t kTokenBucketConfigMaxBytes = 1024 * 1024;

struct token_bucket_config {
  double growth_rate_mbps = 100.0;  // <= 0 means 100.0
  uint32_t num_seconds_available = 30;
  uint32_t num_chunks = 10;  // 0 means 10
  double sleep_period_seconds = 30.0;
};

// The bucket state held in the shared block (decoded).
struct token_bucket_state {
  uint32_t chunk = 0;
  double sleep_period = 0;
  double wake_time = 0;
  double tokens = 0;
  double capacity = 0;
  double rate = 0;
  double last_refill = 0;
};

// Result of one take: bytes granted (0 or one chunk) and the time (seconds since 1970) before
// which the caller should not ask again (0 when something was granted).
struct token_bucket_grant {
  uint32_t bytes = 0;
  double retry_time = 0;
};

// ---- Bucket arithmetic (no shared memory; the shared bucket runs these under its lock) ----

// Initial state for a configuration: rate = Mbit/s x 125000, capacity = seconds x rate,
// tokens = capacity, chunk = rate / chunks (truncated, at least 1, at most 2^32-1). Values
// outside their bounds are replaced (rate and chunk count by their defaults, the pause
// clamped to 0..kTokenBucketMaxSleepPeriod), so the result always passes the check below.
token_bucket_state token_bucket_state_from_config(const token_bucket_config& config);

// True when every field is finite and within the bounds the server can have written; a
// state that fails is damaged and must not be used.
bool token_bucket_state_valid(const token_bucket_state& state);

// One take at time now: refill since the last refill (never negative, capped at capacity),
// then grant a chunk or start the sleep period; refuses without refilling before the wake
// time. A wake time beyond now + sleep period (a clock set back, or damage) is pulled in to
// now + sleep period, so no writer waits longer than one pause.
token_bucket_grant token_bucket_take_at(token_bucket_state& state, double now);

// ---- Shared bucket ----

class protected_token_bucket;
struct protected_token_bucket_deleter {
  void operator()(protected_token_bucket* bucket) const;
};
// Owning handle of a shared bucket; releasing it runs protected_token_bucket_destroy.
using protected_token_bucket_ptr =
    std::unique_ptr<protected_token_bucket, protected_token_bucket_deleter>;

// Name of the shared mapping ("/" + base + "_" + id) and path of the lock file beside it in
// /dev/shm (mapping name + ".mutex"). Returns false when base is empty, holds '/', or the
// names would pass 511 characters.
bool token_bucket_names(const char* base, int id, std::string* mapping_name,
                        std::string* mutex_path);

// With config: the server role -- creates (or takes over) the mapping and the lock file and
// initialises the state from config. Without: the client role -- opens the server's bucket
// and accepts it only when its header is valid. Returns the handle, or null after logging
// "unable [%d] to initialize trpc_protected_shmem_create." or "unable [%d] to create
// protected_token_bucket". Objects not owned by the process user are refused.
protected_token_bucket_ptr protected_token_bucket_create(const char* base, int id,
                                                         const token_bucket_config* config);

// Server: resets the header so every client stops getting grants, then removes the mapping's
// name. Both roles unmap and close. Null is ignored. (The destructor does the same.)
void protected_token_bucket_destroy(protected_token_bucket_ptr bucket);

// Takes from the shared bucket under its lock at time now. When the lock or the header
// check fails, or the state is damaged, logs "Unable to access shared token bucket." and
// returns nothing granted with retry time 0.
token_bucket_grant token_bucket_take(protected_token_bucket* bucket, double now);
token_bucket_grant token_bucket_take(protected_token_bucket* bucket);

// Copies the state out under the lock: true, or false when the bucket cannot be accessed.
bool token_bucket_read_state(protected_token_bucket* bucket, token_bucket_state* state);

// ---- Configuration file ----

// Reads "key : value" lines (blank lines and lines starting with '#' skipped, blanks around
// key and value trimmed, unknown keys and lines without ':' ignored) into config, which
// holds the defaults or earlier values. A value is read as a scan format reads it: the number
// it starts with counts and what follows is ignored ("50 # link", "50Mbps": 50). A value that
// does not start with a number of the key's type (a sign on an unsigned, an overflow), or lies
// outside its bounds, is logged and leaves the field unchanged; a line longer than
// kTokenBucketConfigLineMax is logged and skipped; the lines after either are still read. Returns 0, -1 when the file cannot be opened, -2
// when it cannot be read or is larger than kTokenBucketConfigMaxBytes.
int token_bucket_config_read_file(const char* path, token_bucket_config* config);

// The same over text already in memory (for tests and the fuzz target); never fails.
void token_bucket_config_parse(const std::string& text, token_bucket_config* config,
                               const char* path_for_log);

// ---- Client throttle ----

// Where a throttle reads the time and how it sleeps; tests replace both.
struct write_throttle_clock {
  std::function<double()> now = trpc_time_now;
  std::function<void(double)> sleep = trpc_sleep_seconds;
};

struct write_throttle {
  protected_token_bucket_ptr bucket;
  double wake = 0;         // seconds since 1970; 0 = not sleeping
  uint32_t allowance = 0;  // bytes left of the last grant
  double max_sleep_slice = 0.25;
  std::string location = "undefined";
  write_throttle_clock clock;
};

// Reads the configuration file, logs its options between "-- BEGIN token_bucket options"
// and "-- END token_bucket options", and creates the server's bucket (location "server").
// Returns null after logging "Error [%d] reading throttle config file [%s]", or when the
// bucket cannot be created.
std::unique_ptr<write_throttle> write_throttle_create_server(const char* base, int id,
                                                             const char* config_path);

// Id 0: returns null with *error_out = 0 (no throttling). Otherwise opens the server's
// bucket and logs "Write throttle object was created. id=[%d]" (*error_out = 0), or logs
// "Error unable to create write throttle object" and returns null with *error_out = -1.
// An empty or null location reads "undefined".
std::unique_ptr<write_throttle> write_throttle_create_client(int id, const char* location,
                                                             int* error_out);

// Called before every read of the capture loop: true while the caller must not write.
// *asked_out (optional) is 1 when this call asked the shared bucket. Sleeps at most
// max_sleep_slice per call.
bool write_throttle_must_wait(write_throttle* throttle, int* asked_out);

// Spends bytes of the allowance (never below 0).
void write_throttle_consume(write_throttle* throttle, uint32_t bytes);

// "write throttle : sleeping until [hh:mm:ss] : [location]" with the wake time in local time.
std::string write_throttle_message(const write_throttle* throttle);

// Closes the bucket and frees the throttle; null is ignored.
void write_throttle_destroy(std::unique_ptr<write_throttle> throttle);

// ---- Write throttle configuration ----

// Rows of token_bucket_config for its configuration file: the four
// "token_bucket." keys, with the bounds the throttle accepts.
trpc_record_table token_bucket_config_table();

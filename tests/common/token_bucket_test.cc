// token_bucket_test.cc -- the shared write throttle: bucket arithmetic at chosen instants,
// damaged states and blocks, the configuration file, the shared block across real processes,
// a lock holder that dies, server reset and removal, and the client throttle's waiting.
#include "common/services/token_bucket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "common/services/token_bucket_format.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Temp_Dir;
using txtest::write_file;

constexpr double kNow = 1700000000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

token_bucket_state defaults_state() {
  return token_bucket_state_from_config(token_bucket_config{});
}

// ---- Arithmetic ----

TEST(TokenBucketArithmetic, DefaultsHold375MBAndGrant1250000PerRequest) {
  // Default config is 100 Mbit/s, 30 s, 10 chunks. Rate is 100e6 / 8 = 12,500,000 B/s. Capacity is
  // 30 × that = 375,000,000. Chunk is rate / 10 = 1,250,000. The bucket starts full, with no pause
  // pending and no refill stamped yet.
  const token_bucket_state s = defaults_state();
  EXPECT_EQ(s.rate, 12500000.0);
  EXPECT_EQ(s.capacity, 375000000.0);
  EXPECT_EQ(s.tokens, 375000000.0);
  EXPECT_EQ(s.chunk, 1250000u);
  EXPECT_EQ(s.sleep_period, 30.0);
  EXPECT_EQ(s.wake_time, 0.0);
  // A last refill of 0 makes the first take refill straight to capacity, as the third row of the
  // take table shows.
  EXPECT_EQ(s.last_refill, 0.0);
}

TEST(TokenBucketArithmetic, ConfigurationValuesAreBoundedIntoAValidState) {
  // Config fields are in the order growth_rate_mbps, num_seconds_available, num_chunks,
  // sleep_period_seconds. The remaining fields are the bounded values expected in the state.
  const struct {
    const char* what;
    token_bucket_config config;
    double rate;
    uint32_t chunk;
    double sleep;
  } cases[] = {
      {"rate 0 is 100 Mbit/s", {0.0, 30, 10, 30.0}, 12500000.0, 1250000, 30.0},
      {"negative rate is 100 Mbit/s", {-5.0, 30, 10, 30.0}, 12500000.0, 1250000, 30.0},
      {"NaN rate is 100 Mbit/s", {kNaN, 30, 10, 30.0}, 12500000.0, 1250000, 30.0},
      {"0 chunks are 10", {100.0, 30, 0, 30.0}, 12500000.0, 1250000, 30.0},
      {"chunk truncated", {0.001, 30, 3, 30.0}, 125.0, 41, 30.0},
      {"tiny rate still grants a byte", {0.00001, 30, 10, 30.0}, 1.25, 1, 30.0},
      {"huge rate capped, chunk fits 32 bits", {1e12, 30, 1, 30.0}, 1.25e11, UINT32_MAX, 30.0},
      {"NaN sleep is no pause", {100.0, 30, 10, kNaN}, 12500000.0, 1250000, 0.0},
      {"huge sleep capped at an hour", {100.0, 30, 10, 1e12}, 12500000.0, 1250000, 3600.0},
  };
  for (const auto& c : cases) {
    // Chunk is the byte rate divided by num_chunks, truncated. For example, 0.001 Mbit/s is 125
    // B/s, and 125 / 3 is 41. A tiny rate of 1.25 B/s over 10 chunks rounds up to one byte. An
    // over-large rate is capped at 1.25e11 B/s, and its one chunk is clamped to UINT32_MAX.
    const token_bucket_state s = token_bucket_state_from_config(c.config);
    EXPECT_DOUBLE_EQ(s.rate, c.rate) << c.what;
    EXPECT_EQ(s.chunk, c.chunk) << c.what;
    EXPECT_EQ(s.sleep_period, c.sleep) << c.what;
    // Capacity is always num_seconds_available times the bounded rate. For example, 30 × 125 gives
    // 3750 for the truncated-chunk row.
    EXPECT_DOUBLE_EQ(s.capacity, c.config.num_seconds_available * s.rate) << c.what;
    // However odd the input, the state built from it must pass the same validity check that shared
    // blocks are held to.
    EXPECT_TRUE(token_bucket_state_valid(s)) << c.what;
  }
}

TEST(TokenBucketArithmetic, TakesFollowTheBucketRules) {
  const token_bucket_state base = defaults_state();  // chunk 1250000, rate 12500000, sleep 30
  // Kept as a double so rows can subtract it from token counts directly.
  const double chunk = base.chunk;
  struct Case {
    const char* what;
    double tokens, wake_time, last_refill, sleep_period;
    uint32_t granted;
    double retry, tokens_after, wake_after, last_refill_after;
  };
  // Each row: what; tokens, wake time, last refill, pause before the take at kNow; then the
  // bytes granted, retry time, and tokens, wake time, last refill after it.
  const Case cases[] = {
      {"exactly one chunk is granted and leaves 0", chunk, 0, kNow, 30, base.chunk, 0, 0, 0, kNow},
      {"an empty bucket at the same instant starts the pause", 0, 0, kNow, 30, 0, kNow + 30, 0,
       kNow + 30, kNow},
      {"first take after creation refills to capacity", 0, 0, 0, 30, base.chunk, 0,
       base.capacity - chunk, 0, kNow},
      {"half a second refills half a second of rate", 0, 0, kNow - 0.5, 30, base.chunk, 0,
       6250000 - chunk, 0, kNow},
      {"refill is capped at capacity", base.capacity - 1, 0, kNow - 100, 30, base.chunk, 0,
       base.capacity - chunk, 0, kNow},
      {"during the pause nothing is granted or refilled", base.capacity, kNow + 10, kNow - 50, 30,
       0, kNow + 10, base.capacity, kNow + 10, kNow - 50},
      {"at the wake instant itself still nothing", base.capacity, kNow, kNow - 50, 30, 0,
       kNow + 0.1, base.capacity, kNow, kNow - 50},
      {"a pause of 0 retries after 0.1 s", 0, 0, kNow, 0, 0, kNow + 0.1, 0, kNow, kNow},
      {"a last refill in the future (clock set back) loses no tokens", 2 * chunk, 0, kNow + 100, 30,
       base.chunk, 0, chunk, 0, kNow},
      {"a wake time far ahead is pulled in to one pause", base.capacity, kNow + 1e9, kNow, 30, 0,
       kNow + 30, base.capacity, kNow + 30, kNow},
  };
  // Each row starts from the default state with only tokens, wake time, last refill and pause
  // replaced. A row's outcome depends on those four fields alone.
  for (const Case& c : cases) {
    token_bucket_state s = base;
    s.tokens = c.tokens;
    s.wake_time = c.wake_time;
    s.last_refill = c.last_refill;
    s.sleep_period = c.sleep_period;
    // token_bucket_take_at updates s in place and returns the grant. Example: for half a second
    // since the last refill, it adds 0.5 × 12,500,000 = 6,250,000 tokens and takes one 1,250,000
    // chunk, leaving 5,000,000. A refusal with a pause sets the wake time to now + pause. A
    // refusal inside or at the end of a pause returns a retry 0.1 s ahead and changes nothing.
    const token_bucket_grant g = token_bucket_take_at(s, kNow);
    EXPECT_EQ(g.bytes, c.granted) << c.what;
    EXPECT_DOUBLE_EQ(g.retry_time, c.retry) << c.what;
    EXPECT_DOUBLE_EQ(s.tokens, c.tokens_after) << c.what;
    EXPECT_DOUBLE_EQ(s.wake_time, c.wake_after) << c.what;
    EXPECT_DOUBLE_EQ(s.last_refill, c.last_refill_after) << c.what;
  }
}

TEST(TokenBucketArithmetic, DamagedStatesAreRecognised) {
  const struct {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so each row mutates one field of
    // a fresh default state.
    void (*damage)(token_bucket_state&);
  } cases[] = {
      {"chunk 0", [](token_bucket_state& s) { s.chunk = 0; }},
      {"NaN tokens", [](token_bucket_state& s) { s.tokens = kNaN; }},
      {"infinite tokens", [](token_bucket_state& s) { s.tokens = kInf; }},
      {"rate 0", [](token_bucket_state& s) { s.rate = 0; }},
      {"infinite rate", [](token_bucket_state& s) { s.rate = kInf; }},
      {"rate beyond 1 Tbit/s", [](token_bucket_state& s) { s.rate = 1e12; }},
      {"negative capacity", [](token_bucket_state& s) { s.capacity = -1; }},
      {"negative pause", [](token_bucket_state& s) { s.sleep_period = -1; }},
      {"pause beyond an hour", [](token_bucket_state& s) { s.sleep_period = 3601; }},
      {"NaN wake time", [](token_bucket_state& s) { s.wake_time = kNaN; }},
      {"negative wake time", [](token_bucket_state& s) { s.wake_time = -5; }},
      {"infinite last refill", [](token_bucket_state& s) { s.last_refill = kInf; }},
  };
  // The undamaged defaults are checked first, so every failure below is caused by the single field
  // the row damages.
  EXPECT_TRUE(token_bucket_state_valid(defaults_state()));
  for (const auto& c : cases) {
    token_bucket_state s = defaults_state();
    c.damage(s);
    EXPECT_FALSE(token_bucket_state_valid(s)) << c.what;
  }
}

// ---- Configuration file ----

TEST(TokenBucketConfig, ReadsKeysAndKeepsDefaultsForWhatIsMissingOrInvalid) {
  // Captures log output for the whole test, so the overflow and long-line messages can be checked
  // after every row has run.
  Log_Capture log;
  // 26 characters of key plus 10,300 digits exceeds the 10,239-character line limit. The whole
  // line is skipped and the next line is still parsed.
  const std::string long_line = "token_bucket.num_chunks : " + std::string(10300, '7');
  const struct {
    const char* what;
    std::string text;
    token_bucket_config expected;
  } cases[] = {
      {"all keys",
       "token_bucket.growth_rate_mbps : 8.5\ntoken_bucket.num_seconds_available : 5\n"
       "token_bucket.num_chunks : 4\ntoken_bucket.sleep_period_seconds : 2.25\n",
       {8.5, 5, 4, 2.25}},
      {"missing keys keep defaults", "token_bucket.num_chunks : 20\n", {100.0, 30, 20, 30.0}},
      {"empty file", "", {}},
      {"blanks, tabs, CRLF, no blanks around ':'",
       "\t token_bucket.growth_rate_mbps\t:  42 \r\ntoken_bucket.num_chunks:3\r\n",
       {42.0, 30, 3, 30.0}},
      {"comments, blank lines, unknown keys, lines without ':' and empty values",
       "# token_bucket.num_chunks : 99\n\n   \n  # indented comment\nother.key : 5\n"
       "token_bucket.num_chunks 7\ntoken_bucket.num_chunks :\ngarbage\x01\x02\n",
       {}},
      {"later lines win",
       "token_bucket.num_chunks : 2\ntoken_bucket.num_chunks : 3",
       {100.0, 30, 3, 30.0}},
      {"key names are exact", "Token_Bucket.num_chunks : 2\ntoken_bucket.num_chunks2 : 3\n", {}},
      {"0 and negative rate are kept for the bucket to replace",
       "token_bucket.growth_rate_mbps : -1\n",
       {-1.0, 30, 10, 30.0}},
      {"a '+' sign is accepted",
       "token_bucket.num_seconds_available : +12\n",
       {100.0, 12, 10, 30.0}},
      {"unsigned overflow is refused", "token_bucket.num_seconds_available : 4294967296\n", {}},
      {"the largest unsigned fits",
       "token_bucket.num_seconds_available : 4294967295\n",
       {100.0, 4294967295u, 10, 30.0}},
      {"a huge number is refused", "token_bucket.num_chunks : 99999999999999999999999\n", {}},
      {"negative unsigned is refused (no wrap)", "token_bucket.num_chunks : -1\n", {}},
      {"a number followed by a comment or a unit counts",
       "token_bucket.growth_rate_mbps : 50 # link\ntoken_bucket.num_chunks : 12abc\n"
       "token_bucket.sleep_period_seconds : 2.5s\ntoken_bucket.num_seconds_available : 7 s\n",
       {50.0, 7, 12, 2.5}},
      {"50Mbps", "token_bucket.growth_rate_mbps : 50Mbps\n", {50.0, 30, 10, 30.0}},
      {"a value that starts with no number keeps its default, the next lines are read",
       "token_bucket.growth_rate_mbps : fast\ntoken_bucket.num_chunks : x5\n"
       "token_bucket.num_seconds_available : 9\n",
       {100.0, 9, 10, 30.0}},
      {"rate beyond 1 Tbit/s is refused", "token_bucket.growth_rate_mbps : 1e308\n", {}},
      {"infinite and NaN rates are refused",
       "token_bucket.growth_rate_mbps : inf\ntoken_bucket.growth_rate_mbps : nan\n",
       {}},
      {"a pause beyond an hour is refused", "token_bucket.sleep_period_seconds : 1e9\n", {}},
      {"a negative pause is refused", "token_bucket.sleep_period_seconds : -2\n", {}},
      {"an over-long line is ignored, the next one read",
       long_line + "\ntoken_bucket.num_seconds_available : 9\n",
       {100.0, 9, 10, 30.0}},
  };
  // Each row parses into a freshly defaulted config. Only keys whose value is accepted overwrite a
  // default. Values are read as a leading number, so "12abc" gives 12 and "fast" keeps the
  // default. Unsigned keys refuse a sign-wrapped -1 and anything above 4,294,967,295.
  for (const auto& c : cases) {
    token_bucket_config config;
    token_bucket_config_parse(c.text, &config, "test.conf");
    EXPECT_EQ(config.growth_rate_mbps, c.expected.growth_rate_mbps) << c.what;
    EXPECT_EQ(config.num_seconds_available, c.expected.num_seconds_available) << c.what;
    EXPECT_EQ(config.num_chunks, c.expected.num_chunks) << c.what;
    EXPECT_EQ(config.sleep_period_seconds, c.expected.sleep_period_seconds) << c.what;
  }
  // Refused numbers are logged with the raw text and the key name.
  EXPECT_TRUE(
      log.contains("ERROR parsing value [4294967296] for [token_bucket.num_seconds_available]"));
  EXPECT_TRUE(log.contains("is longer than 10239 characters; ignored"));
}

TEST(TokenBucketConfig, FileReadingRefusesWhatIsNotASmallRegularFile) {
  Temp_Dir dir;
  token_bucket_config config;
  // Return codes: -1 when the file cannot be opened. -2 for a directory, a device, or a file over
  // kTokenBucketConfigMaxBytes. 0 once the text is parsed.
  EXPECT_EQ(token_bucket_config_read_file(dir.file("missing").c_str(), &config), -1);
  EXPECT_EQ(token_bucket_config_read_file(dir.path().c_str(), &config), -2);
  // A character device yields endless zeros, so it must be refused by type rather than read.
  EXPECT_EQ(token_bucket_config_read_file("/dev/zero", &config), -2);
  const std::string big = dir.file("big");
  // One byte over the limit is enough to refuse the file.
  write_file(big, std::string(kTokenBucketConfigMaxBytes + 1, '#'));
  EXPECT_EQ(token_bucket_config_read_file(big.c_str(), &config), -2);
  const std::string good = dir.file("good");
  // The 20,000-digit rate line is over the line limit and is ignored. "5 # five" reads as 5. "bad"
  // leaves the pause at its default of 30. The later "50Mbps" sets the rate to 50.
  write_file(good, "token_bucket.growth_rate_mbps : " + std::string(20000, '9') +
                       "\ntoken_bucket.num_chunks : 5 # five\ntoken_bucket.sleep_period_seconds : "
                       "bad\ntoken_bucket.growth_rate_mbps : 50Mbps\n");
  EXPECT_EQ(token_bucket_config_read_file(good.c_str(), &config), 0);
  EXPECT_EQ(config.num_chunks, 5u);
  EXPECT_EQ(config.growth_rate_mbps, 50.0);
  EXPECT_EQ(config.sleep_period_seconds, 30.0);
}

// ---- Shared bucket ----

int next_test_id() {
  static int counter = 0;
  // Ids start at 10,000,000 and combine the pid (modulo 100000) times 100 with a per-process
  // counter. For example, pid 123456 gives 12,345,600, then 12,345,601. Concurrent test processes
  // get distinct shared names unless their pids match modulo 100000.
  return 10000000 + static_cast<int>(getpid() % 100000) * 100 + counter++;
}

class SharedBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = next_test_id();
    // Every test gets its own object name and lock path. TearDown removes both even when the test
    // fails. Unlink errors for already-removed files are ignored.
    ASSERT_TRUE(token_bucket_names(kWriteThrottleBaseName, id_, &name_, &mutex_path_));
  }
  void TearDown() override {
    shm_unlink(name_.c_str());
    unlink(mutex_path_.c_str());
  }
  // On Linux, POSIX shared memory objects appear as files under /dev/shm, so existence is checked
  // there.
  bool shm_exists() const { return access(("/dev/shm" + name_).c_str(), F_OK) == 0; }
  // Passing a config makes the bucket the server, which creates and initialises the block. A null
  // config opens an existing block as a client.
  protected_token_bucket_ptr server(const token_bucket_config& config = {}) {
    return protected_token_bucket_create(kWriteThrottleBaseName, id_, &config);
  }
  protected_token_bucket_ptr client() {
    return protected_token_bucket_create(kWriteThrottleBaseName, id_, nullptr);
  }
  // Writes raw bytes into the shared object behind the bucket's back.
  void poke(size_t offset, const void* bytes, size_t n) {
    // Opening the object by name reaches the same memory the buckets have mapped, so their next
    // take sees the poked bytes.
    const int fd = shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    close(fd);
  }

  Log_Capture log_;
  int id_ = 0;
  std::string name_;
  std::string mutex_path_;
};

TEST_F(SharedBucketTest, NamesFollowBaseAndId) {
  // The lock file sits next to the shared object under /dev/shm, with a ".mutex" suffix.
  EXPECT_EQ(name_, "/tx_capture_server_" + std::to_string(id_));
  EXPECT_EQ(mutex_path_, "/dev/shm/tx_capture_server_" + std::to_string(id_) + ".mutex");
  std::string name;
  EXPECT_TRUE(token_bucket_names("tx_capture_server", 27401, &name, nullptr));
  EXPECT_EQ(name, "/tx_capture_server_27401");
  // Bases containing a slash, empty or null bases, and a 505-character base are refused. A null
  // mutex-path output is allowed.
  EXPECT_FALSE(token_bucket_names("a/b", 1, &name, nullptr));
  EXPECT_FALSE(token_bucket_names("", 1, &name, nullptr));
  EXPECT_FALSE(token_bucket_names(nullptr, 1, &name, nullptr));
  EXPECT_FALSE(token_bucket_names(std::string(505, 'x').c_str(), 1, &name, nullptr));
}

TEST_F(SharedBucketTest, ServerWritesTheBindingLayoutAndClientsShareIt) {
  // 8 Mbit/s is 1e6 B/s, so capacity is 10 × 1e6 = 10e6. The chunk is 1e6 / 4 = 250,000, and the
  // pause is 2.5 s.
  const token_bucket_config config{8.0, 10, 4, 2.5};
  auto srv = server(config);
  ASSERT_TRUE(srv);
  EXPECT_TRUE(log_.contains("protected shared memory was initialized. is_server=[1]"));
  EXPECT_TRUE(shm_exists());

  // The raw bytes at their binding offsets, little-endian.
  const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // The block is exactly 64 bytes and is readable and writable by its owner only.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint8_t raw[64];
  ASSERT_EQ(pread(fd, raw, sizeof raw, 0), 64);
  close(fd);
  const uint8_t header[12] = {0x21, 0x43, 0x34, 0x12, 56, 0, 0, 0, 0x90, 0xD0, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(raw, header, sizeof header), 0);  // magic, 56, chunk 250000
  // get_u32 and get_f64 decode little-endian fields from the raw copy at fixed offsets. The fresh
  // block holds the 2.5 s pause, the 1e6 B/s rate, 10e6 twice (capacity and the full token count),
  // and zeros elsewhere.
  const token_bucket_block::const_bytes view(raw, 64);
  EXPECT_EQ(token_bucket_block::get_u32(view, 12), 0u);
  EXPECT_EQ(token_bucket_block::get_f64(view, 16), 2.5);
  EXPECT_EQ(token_bucket_block::get_f64(view, 24), 0.0);
  EXPECT_EQ(token_bucket_block::get_f64(view, 32), 10e6);
  EXPECT_EQ(token_bucket_block::get_f64(view, 40), 10e6);
  EXPECT_EQ(token_bucket_block::get_f64(view, 48), 1e6);
  EXPECT_EQ(token_bucket_block::get_f64(view, 56), 0.0);

  auto cli = client();
  ASSERT_TRUE(cli);
  EXPECT_TRUE(log_.contains("protected shared memory was initialized. is_server=[0]"));
  // The client's first take refills from a last refill of 0 to capacity, then grants one 250,000
  // chunk.
  EXPECT_EQ(token_bucket_take(cli.get(), kNow).bytes, 250000u);
  token_bucket_state seen;
  ASSERT_TRUE(token_bucket_read_state(srv.get(), &seen));
  // The server reads the client's take through the same mapping: 10,000,000 − 250,000 tokens,
  // stamped at kNow.
  EXPECT_EQ(seen.tokens, 10e6 - 250000);
  EXPECT_EQ(seen.last_refill, kNow);
}

TEST_F(SharedBucketTest, ServerDestroyResetsClientsAndRemovesTheObject) {
  auto srv = server();
  auto throttle = write_throttle_create_client(id_, "/captures/x/", nullptr);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(throttle);
  std::vector<double> sleeps;
  // The clock is a pair of now and sleep functions. Recording the sleeps proves the throttle never
  // waited after the reset.
  throttle->clock = {[] { return kNow; }, [&](double d) { sleeps.push_back(d); }};

  // Destroying the server bucket logs, resets the block and unlinks the object. An orderly
  // shutdown logs no improper-shutdown warning.
  protected_token_bucket_destroy(std::move(srv));
  EXPECT_TRUE(log_.contains("Destroying protected token bucket; is_server=[1] ..."));
  EXPECT_FALSE(shm_exists());
  EXPECT_FALSE(log_.contains("improper server shutdown"));

  // The client still maps the reset block: no grants, and no waiting either.
  const token_bucket_grant g = token_bucket_take(throttle->bucket.get(), kNow);
  EXPECT_EQ(g.bytes, 0u);
  EXPECT_EQ(g.retry_time, 0.0);
  EXPECT_TRUE(log_.contains("Unable to access shared token bucket."));
  int asked = -1;
  // One ask was made and nothing was granted. A retry time of 0 leaves no wake time, so the writer
  // is not held back.
  EXPECT_FALSE(write_throttle_must_wait(throttle.get(), &asked));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(throttle->wake, 0.0);
  EXPECT_TRUE(sleeps.empty());

  // A new client finds nothing to open.
  int error = 0;
  // With the object unlinked, a new client cannot open it and reports -1.
  EXPECT_FALSE(write_throttle_create_client(id_, "loc", &error));
  EXPECT_EQ(error, -1);
}

TEST_F(SharedBucketTest, ClientsRefuseMissingDamagedOrTruncatedBlocks) {
  int error = 5;
  // Id 0 means no throttle. The call returns nothing but sets error to 0, not a failure code.
  EXPECT_FALSE(write_throttle_create_client(0, "loc", &error));
  EXPECT_EQ(error, 0);  // id 0: no throttle, and that is no failure

  // With no server, opening fails with -3 from the create step, and the throttle creation reports
  // -1.
  EXPECT_FALSE(write_throttle_create_client(id_, "loc", &error));
  EXPECT_EQ(error, -1);
  EXPECT_TRUE(log_.contains("Error unable to create write throttle object"));
  EXPECT_TRUE(log_.contains("unable [-3] to initialize trpc_protected_shmem_create."));

  auto srv = server();
  ASSERT_TRUE(srv);
  // A magic value that differs from the one the server wrote makes clients refuse the block with
  // -7.
  const uint32_t bad_magic = 0x11111111;
  poke(0, &bad_magic, 4);
  EXPECT_FALSE(client());
  EXPECT_TRUE(log_.contains("unable [-7] to initialize trpc_protected_shmem_create."));

  // A block shorter than 64 bytes must be refused, not mapped (touching it would fault).
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The 8-byte header is valid, so only the size check can turn the client away.
  ASSERT_EQ(ftruncate(fd, 8), 0);
  const uint8_t header[8] = {0x21, 0x43, 0x34, 0x12, 56, 0, 0, 0};
  ASSERT_EQ(pwrite(fd, header, 8, 0), 8);
  EXPECT_FALSE(client());
  // Restored to full size before the server bucket is destroyed, so its reset of the block stays
  // within the object.
  ASSERT_EQ(ftruncate(fd, 64), 0);  // the server still maps it
  close(fd);
}

TEST_F(SharedBucketTest, DamagedStateGrantsNothingAndNeverOrdersLongWaits) {
  auto srv = server();
  auto cli = client();
  ASSERT_TRUE(srv && cli);

  const double far = 1e300;
  // An absurd wake time is clamped like in the arithmetic table. The retry is at most one pause
  // (30 s) ahead, never 1e300.
  poke(token_bucket_block::kWakeTimeOffset, &far, 8);
  const token_bucket_grant g = token_bucket_take(cli.get(), kNow);
  EXPECT_EQ(g.bytes, 0u);
  EXPECT_DOUBLE_EQ(g.retry_time, kNow + 30);

  const double nan = kNaN;
  poke(token_bucket_block::kTokensOffset, &nan, 8);
  // A NaN token count fails validation. The take grants nothing and returns retry 0, so the caller
  // is not told to wait.
  const token_bucket_grant n = token_bucket_take(cli.get(), kNow);
  EXPECT_EQ(n.bytes, 0u);
  EXPECT_EQ(n.retry_time, 0.0);

  const double tokens = 1e6;
  poke(token_bucket_block::kTokensOffset, &tokens, 8);
  const uint32_t zero_chunk = 0;
  // Tokens are valid again, but a zero chunk still fails validation and again yields retry 0.
  poke(token_bucket_block::kChunkOffset, &zero_chunk, 4);
  EXPECT_EQ(token_bucket_take(cli.get(), kNow).retry_time, 0.0);
}

TEST_F(SharedBucketTest, RestartedServerTakesOverTheMappingClientsHold) {
  auto first = server(token_bucket_config{8.0, 10, 4, 2.5});
  auto cli = client();
  ASSERT_TRUE(first && cli);
  EXPECT_EQ(token_bucket_take(cli.get(), kNow).bytes, 250000u);

  // A second server under the same id, the first never reset (it died).
  auto second = server(token_bucket_config{16.0, 10, 4, 2.5});
  ASSERT_TRUE(second);
  EXPECT_TRUE(log_.contains("named mutex already existed. will reuse."));
  token_bucket_state seen;
  ASSERT_TRUE(token_bucket_read_state(cli.get(), &seen));
  EXPECT_EQ(seen.chunk, 500000u);
  EXPECT_EQ(seen.tokens, 20e6);
  EXPECT_EQ(token_bucket_take(cli.get(), kNow).bytes, 500000u);
}

TEST_F(SharedBucketTest, ObjectsOfAnotherUserAreRefused) {
  // Giving files to another uid needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  // The server refuses an object owned by another user and does not unlink it.
  EXPECT_FALSE(server());
  EXPECT_TRUE(shm_exists());  // not ours to remove
  shm_unlink(name_.c_str());
  unlink(mutex_path_.c_str());

  const int lock_fd = open(mutex_path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(fchown(lock_fd, 65534, 65534), 0);
  close(lock_fd);
  // A lock file owned by another user makes the server fail at the create step with -3.
  EXPECT_FALSE(server());
  EXPECT_TRUE(log_.contains("unable [-3] to initialize trpc_protected_shmem_create."));
}

// Runs fn in a child process and returns its exit status (or -1).
template <typename Fn>
int run_child(Fn&& fn) {
  // The child leaves through _exit with fn's result, so it never returns into the test runner's
  // own teardown.
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child that did not exit normally. Only the low 8
  // bits of fn's result survive as the status.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SharedBucketTest, AChildProcessDrawsFromTheServersBucket) {
  auto srv = server(token_bucket_config{8.0, 10, 4, 2.5});  // chunk 250000, 40 chunks
  ASSERT_TRUE(srv);
  // The id is copied into a local so the lambda captures a plain int rather than the fixture.
  const int id = id_;
  const int granted = run_child([id] {
    int error = 0;
    auto t = write_throttle_create_client(id, "child", &error);
    if (!t) return 100;
    int n = 0;
    // All three takes happen at the same instant. The first refills from 0 to the 10e6 capacity,
    // and no later take adds tokens, so each one should get the full 250,000 chunk.
    for (int i = 0; i < 3; i++) n += token_bucket_take(t->bucket.get(), kNow).bytes == 250000;
    return n;
  });
  EXPECT_EQ(granted, 3);
  token_bucket_state seen;
  ASSERT_TRUE(token_bucket_read_state(srv.get(), &seen));
  // The child's three takes are visible to the parent through the shared block: 10e6 − 3 ×
  // 250,000.
  EXPECT_EQ(seen.tokens, 10e6 - 3 * 250000);
  EXPECT_EQ(seen.last_refill, kNow);
  EXPECT_EQ(seen.wake_time, 0.0);
}

TEST_F(SharedBucketTest, TwoProcessesTakingAtOnceNeverOverdrawTheBucket) {
  // 2000 chunks in the bucket, no refill at a fixed instant: exactly 2000 grants in total.
  auto srv = server(token_bucket_config{8.0, 200, 10, 30.0});
  ASSERT_TRUE(srv);
  // 3,000 takes between two processes exceed the 2,000 chunks. The grants total exactly 2,000 only
  // if each read-modify-write of the block runs under the shared lock.
  constexpr int kTakesEach = 1500;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int id = id_;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    auto cli = protected_token_bucket_create(kWriteThrottleBaseName, id, nullptr);
    int n = 0;
    for (int i = 0; cli && i < kTakesEach; i++) n += token_bucket_take(cli.get(), kNow).bytes > 0;
    // The child sends its grant count through the pipe. It exits 1 if it could not open the bucket
    // or the write was short.
    const ssize_t w = write(pipe_fds[1], &n, sizeof n);
    _exit(cli && w == sizeof n ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  close(pipe_fds[1]);
  auto cli = client();
  ASSERT_TRUE(cli);
  int mine = 0;
  for (int i = 0; i < kTakesEach; i++) mine += token_bucket_take(cli.get(), kNow).bytes > 0;
  int theirs = -1;
  // This read blocks until the child has finished its takes and written its count.
  EXPECT_EQ(read(pipe_fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mine + theirs, 2000);
  token_bucket_state seen;
  ASSERT_TRUE(token_bucket_read_state(srv.get(), &seen));
  // Every chunk was handed out and none refilled, so the bucket ends exactly empty.
  EXPECT_EQ(seen.tokens, 0.0);
}

TEST_F(SharedBucketTest, AHolderThatDiesDoesNotBlockTheNextLocker) {
  auto srv = server();
  ASSERT_TRUE(srv);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string lock_path = mutex_path_;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(lock_path.c_str(), O_RDWR);
    // The child takes an exclusive flock on the bucket's lock file. The kernel drops that lock
    // when the child's descriptors close at its death.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    const char ready = 'x';
    if (write(pipe_fds[1], &ready, 1) != 1) _exit(1);
    pause();  // holds the lock until killed
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(pipe_fds[1]);
  char ready = 0;
  // Waiting for the byte guarantees the child holds the lock before the take starts.
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  close(pipe_fds[0]);

  auto take = std::async(std::launch::async, [&] { return token_bucket_take(srv.get(), kNow); });
  // While the holder lives, the take waits on the same lock.
  EXPECT_EQ(take.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Once the killed child is reaped, its lock is gone, and the take must complete with the default
  // 1,250,000 chunk.
  ASSERT_EQ(take.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(take.get().bytes, 1250000u);
}

TEST_F(SharedBucketTest, ServerThrottleComesFromTheConfigurationFile) {
  Temp_Dir dir;
  const std::string missing = dir.file("none.conf");
  EXPECT_FALSE(write_throttle_create_server(kWriteThrottleBaseName, id_, missing.c_str()));
  // A missing file is reported with read code -1, and no shared object is created.
  EXPECT_TRUE(log_.contains("Error [-1] reading throttle config file [" + missing + "]"));
  EXPECT_FALSE(shm_exists());

  const std::string path = dir.file("throttle.conf");
  write_file(path,
             "token_bucket.growth_rate_mbps : 0\ntoken_bucket.num_chunks : 0\n"
             "token_bucket.sleep_period_seconds : 5\n");
  auto throttle = write_throttle_create_server(kWriteThrottleBaseName, id_, path.c_str());
  ASSERT_TRUE(throttle);
  EXPECT_EQ(throttle->location, "server");
  // The options are logged as read from the file, so 0 rate and 0 chunks appear unreplaced between
  // the BEGIN and END markers.
  const std::string text = log_.text();
  const size_t begin = text.find("-- BEGIN token_bucket options");
  const size_t end = text.find("-- END token_bucket options");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string options = text.substr(begin, end - begin);
  for (const char* line :
       {"\ttoken_bucket.growth_rate_mbps : 0.000000\n",
        "\ttoken_bucket.num_seconds_available : 30\n", "\ttoken_bucket.num_chunks : 0\n",
        "\ttoken_bucket.sleep_period_seconds : 5.000000\n"})
    EXPECT_NE(options.find(line), std::string::npos) << line;
  // Rate 0 and 0 chunks behave as 100 Mbit/s in 10 chunks.
  token_bucket_state seen;
  ASSERT_TRUE(token_bucket_read_state(throttle->bucket.get(), &seen));
  // The state replaces them: 1,250,000 chunk, and 30 s × 12,500,000 = 375,000,000 capacity. The
  // file's 5 s pause is kept.
  EXPECT_EQ(seen.chunk, 1250000u);
  EXPECT_EQ(seen.capacity, 375000000.0);
  EXPECT_EQ(seen.sleep_period, 5.0);
  write_throttle_destroy(std::move(throttle));
  EXPECT_FALSE(shm_exists());
}

// ---- Client throttle ----

struct Fake_Clock {
  // Each recorded sleep also advances now, so waiting moves fake time forward without real delay.
  double now = 1000.0;
  std::vector<double> sleeps;
  write_throttle_clock source() {
    return {[this] { return now; },
            [this](double d) {
              sleeps.push_back(d);
              now += d;
            }};
  }
};

TEST_F(SharedBucketTest, ClientWaitsInQuarterSecondSlicesUntilTheWakeTime) {
  // rate 1e6 B/s, capacity 1e6, chunk 500000, pause 1 s.
  auto srv = server(token_bucket_config{8.0, 1, 2, 1.0});
  int error = -1;
  auto t = write_throttle_create_client(id_, "/rb/web/lab/", &error);
  ASSERT_TRUE(srv && t);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(log_.contains("Write throttle object was created. id=[" + std::to_string(id_) + "]"));
  Fake_Clock clock;
  t->clock = clock.source();
  int asked = -1;

  // The first ask refills to capacity and grants 500,000 into the throttle's allowance, leaving
  // 500,000 in the bucket.
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));  // first grant
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t->allowance, 500000u);
  write_throttle_consume(t.get(), 300000);
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));  // allowance left: no ask
  EXPECT_EQ(asked, 0);
  // Consuming more than the 200,000 left clamps the allowance to 0 instead of wrapping.
  write_throttle_consume(t.get(), 500000);  // more than is left: stops at 0
  EXPECT_EQ(t->allowance, 0u);
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));  // second grant empties the bucket
  EXPECT_EQ(asked, 1);
  write_throttle_consume(t.get(), 500000);

  // The empty bucket refuses at 1000 and starts a 1 s pause, so the wake is 1001. Each call sleeps
  // at most 0.25 s and returns true, so the caller loops. Four slices bring now to exactly 1001.
  EXPECT_TRUE(write_throttle_must_wait(t.get(), &asked));  // refused: pause of 1 s
  EXPECT_EQ(asked, 1);
  EXPECT_DOUBLE_EQ(t->wake, 1001.0);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(write_throttle_must_wait(t.get(), &asked));
    EXPECT_EQ(asked, 0);
  }
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
  // Now equals the wake, so the throttle stops waiting and clears its wake time without asking.
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));  // the wake time has passed
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(t->wake, 0.0);
  // Asking exactly at the wake instant is still refused; 0.1 s later the refill grants.
  EXPECT_TRUE(write_throttle_must_wait(t.get(), &asked));
  EXPECT_EQ(asked, 1);
  EXPECT_NEAR(clock.sleeps.back(), 0.1, 1e-9);
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));
  // Refill counts from the last grant at 1000. At 1001.1 that is 1.1 s × 1e6, capped to the 1e6
  // capacity, so a full 500,000 chunk is granted.
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t->allowance, 500000u);
  EXPECT_EQ(clock.sleeps.size(), 5u);
}

TEST_F(SharedBucketTest, AWakeTimeBeyondAnyPauseIsDroppedAndTheBucketAskedAgain) {
  auto srv = server();
  auto t = write_throttle_create_client(id_, nullptr, nullptr);
  ASSERT_TRUE(srv && t);
  EXPECT_EQ(t->location, "undefined");
  Fake_Clock clock;
  t->clock = clock.source();
  // A wake time a day ahead exceeds any allowed pause (at most an hour), so it cannot have come
  // from the bucket.
  t->wake = clock.now + 86400;  // e.g. the clock was set back a day
  int asked = -1;
  // The throttle drops the wake time without sleeping. The next call asks the bucket and gets the
  // default 1,250,000 chunk.
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(write_throttle_must_wait(t.get(), &asked));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t->allowance, 1250000u);
}

TEST(WriteThrottle, MessageShowsTheWakeTimeInLocalTimeAndTheLocation) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // Fixing TZ to UTC makes the local-time rendering deterministic. The caller's TZ is restored at
  // the end.
  setenv("TZ", "UTC", 1);
  tzset();
  write_throttle t;
  t.location = "/rb/web/lab/";
  // 10 days plus 5 h 7 min 9.75 s prints as 05:07:09; the fraction is dropped.
  t.wake = 86400.0 * 10 + 5 * 3600 + 7 * 60 + 9.75;
  EXPECT_EQ(write_throttle_message(&t),
            "write throttle : sleeping until [05:07:09] : [/rb/web/lab/]");
  // A NaN wake time still yields a well-formed message, with the time shown as 00:00:00.
  t.wake = kNaN;
  EXPECT_EQ(write_throttle_message(&t),
            "write throttle : sleeping until [00:00:00] : [/rb/web/lab/]");
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

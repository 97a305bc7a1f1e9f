// rotating_log_test.cc -- the rotating log pair on real files in a temporary directory:
// size table, levels, line format, rotation at the exact limit, the current-file choice,
// clear, console echo, message cut, configuration from the settings file, file modes.
#include "common/services/rotating_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/services/program_dir.h"
#include "common/services/protected_file.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::file_exists;
using txtest::read_file;
using txtest::Temp_Dir;
using txtest::write_file;

// Width of the stamp including its tab. message_of and has_stamp cut at this offset, and
// fill_to_limit's per-line overhead of 21 is this plus the newline.
constexpr size_t kStampChars = 20;  // "YYYY MM DD HH:MM:SS\t"

// Splits a file into lines without their newlines. A final newline adds no empty entry, so
// "a\nb\n" gives two lines and an empty text gives none.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = read_file(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// True when line starts with the stamp "%04d %02d %02d %02d:%02d:%02d\t".
bool has_stamp(const std::string& line) {
  // Each 'd' position must hold a digit and every other position must match exactly, so the
  // spaces, colons and tab have to sit where the printf pattern above puts them.
  static const char kShape[] = "dddd dd dd dd:dd:dd\t";
  if (line.size() < kStampChars) return false;
  for (size_t i = 0; i < kStampChars; i++) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Parses one numeric field of the stamp. The offsets used below (0, 5, 8, 11, 14, 17) follow the
// layout that has_stamp checks.
int stamp_field(const std::string& line, size_t offset, size_t length) {
  return std::stoi(line.substr(offset, length));
}

// The message part of a log line (after the time stamp).
std::string message_of(const std::string& line) {
  return line.size() >= kStampChars ? line.substr(kStampChars) : std::string();
}

// Returns -1 for a missing path, which can never equal a real limit in the size assertions.
int64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sorted so a whole directory listing can be compared with a fixed vector whatever order the
// iterator yields.
std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with both logs off, echo off, default sizes, and an empty settings file found
// through TX_CAPTURE_SETTINGS.
class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trpc_log_disable();
    trpc_cc_log_disable();
    setenv("TX_CAPTURE_SETTINGS", settings_.c_str(), 1);
    write_file(settings_, "");
    trpc_log_set_console_echo(0);
    // A negative size selects the default 5242880-byte limit, as the size table shows for -5. That
    // is the limit the header lines in later tests report.
    trpc_log_set_size_kb(-1);
    trpc_cc_log_set_size_kb(-1);
  }
  // Turns both logs and the echo off again so no open log or echo setting carries into the next
  // test.
  void TearDown() override {
    trpc_log_disable();
    trpc_cc_log_disable();
    trpc_log_set_console_echo(0);
    unsetenv("TX_CAPTURE_SETTINGS");
  }

  // Declared before the path members because members are initialized in declaration order, and
  // those members call dir_.file.
  Temp_Dir dir_;
  std::string settings_ = dir_.file("settings.conf");
  std::string base_ = dir_.file("app_log");
  // The two files a log opened on base_ writes to, alternating at each rotation.
  std::string first_ = base_ + "_1";
  std::string second_ = base_ + "_2";
};

TEST(RotatingLogLimit, FollowsSizeTable) {
  const struct {
    int size_kb;
    int64_t limit;
  } cases[] = {{0, 5242880},      {-5, 5242880},     {1, 256000},    {100, 256000},
               {499, 256000},     {500, 256000},     {1000, 512000}, {51200, 26214400},
               {51201, 26214400}, {100000, 26214400}};
  // Zero and negative values give 5242880; 1 through 500 give the floor 256000; 1000 gives 512000;
  // 51200 and everything above give the cap 26214400.
  for (const auto& c : cases) EXPECT_EQ(trpc_log_limit_for_kb(c.size_kb), c.limit) << c.size_kb;
}

TEST_F(RotatingLogTest, LevelSelectsEntryPoints) {
  const struct {
    int level;
    bool routine;
    bool verbose;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Removed each round so the existence and content checks reflect only this level's open.
    std::filesystem::remove(first_);
    trpc_log_open(base_.c_str(), c.level);
    trpc_log("Sent>>routine");
    trpc_log_verbose("verbose detail");
    const char* no_format = nullptr;
    // Checks that the verbose entry point accepts a null format.
    trpc_log_verbose(no_format);
    const std::string text = read_file(first_);
    EXPECT_EQ(text.find("\tSent>>routine\n") != std::string::npos, c.routine);
    EXPECT_EQ(text.find("\tverbose detail\n") != std::string::npos, c.verbose);
    // The file exists exactly when routine lines are written, so an open at level 0 or 3 creates
    // no file at all.
    EXPECT_EQ(file_exists(first_), c.routine);

    // Disabling keeps the files and drops every later message.
    trpc_log_disable();
    trpc_log("after disable");
    EXPECT_EQ(read_file(first_), text);
  }
}

TEST_F(RotatingLogTest, LineCarriesLocalTimeStamp) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once because a later setenv may invalidate the pointer getenv returned.
  const std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "XST-05:30", 1);  // local time is UTC + 5:30
  tzset();
  const time_t before = time(nullptr);
  trpc_log_open(base_.c_str(), 1);
  trpc_log("hello %d", 42);
  // TZ is restored right after the write, before any assertion that could end the test early.
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const std::vector<std::string> lines = lines_of(first_);
  // The open writes a header line reporting the byte limit before the first message, hence two
  // lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]),
            "Log file size of each log file in rotating log : 5242880 (bytes).");
  ASSERT_TRUE(has_stamp(lines[1])) << lines[1];
  EXPECT_EQ(message_of(lines[1]), "hello 42");
  struct tm stamp {};
  stamp.tm_year = stamp_field(lines[1], 0, 4) - 1900;
  stamp.tm_mon = stamp_field(lines[1], 5, 2) - 1;
  stamp.tm_mday = stamp_field(lines[1], 8, 2);
  stamp.tm_hour = stamp_field(lines[1], 11, 2);
  stamp.tm_min = stamp_field(lines[1], 14, 2);
  stamp.tm_sec = stamp_field(lines[1], 17, 2);
  // timegm reads the stamp fields as if they were UTC. Subtracting the 19800-second offset turns
  // local time back into real time, which must fall within a minute after the time taken before
  // the write.
  const time_t as_utc = timegm(&stamp) - (5 * 3600 + 30 * 60);
  EXPECT_GE(as_utc, before);
  EXPECT_LE(as_utc, before + 60);
}

TEST_F(RotatingLogTest, RotatesAtTheExactLimitAndDeletesTheOtherFile) {
  trpc_log_set_size_kb(1);
  trpc_log_open(base_.c_str(), 1);
  // size_kb 1 maps to the 256000 floor of the size table.
  const int64_t limit = trpc_log_main()->size_limit;
  ASSERT_EQ(limit, 256000);

  // Fills the current file to exactly the limit: a line is stamp + message + newline.
  auto fill_to_limit = [&](const std::string& path) {
    // Each pass writes one line and re-measures the file, so the loop converges on zero remaining
    // bytes.
    int64_t remaining = limit - file_size(path);
    for (int writes = 0; remaining > 0 && writes < 10; writes++) {
      // With 70000 bytes left, 70000 > 60042, so 60000 characters are written as a 60021-byte
      // line, leaving 9979. Then 9958 characters make a line of exactly 9979 bytes. The 2 × 21
      // margin keeps a large chunk from leaving less than one line's overhead.
      const int64_t chunk = remaining > 60000 + 2 * 21 ? 60000 : remaining - 21;
      ASSERT_GE(chunk, 0);
      trpc_log("%s", std::string(static_cast<size_t>(chunk), 'f').c_str());
      remaining = limit - file_size(path);
    }
  };

  fill_to_limit(first_);
  ASSERT_EQ(file_size(first_), limit);
  EXPECT_FALSE(file_exists(second_));
  EXPECT_EQ(trpc_log_main()->current_first, 1);

  // With the file exactly at the limit, the next line goes to the other file and the first stays
  // byte-for-byte full. current_first 0 marks _2 as current.
  trpc_log("x");
  EXPECT_EQ(file_size(first_), limit);
  ASSERT_EQ(lines_of(second_).size(), 1u);
  EXPECT_EQ(message_of(lines_of(second_)[0]), "x");
  EXPECT_EQ(trpc_log_main()->current_first, 0);

  fill_to_limit(second_);
  ASSERT_EQ(file_size(second_), limit);
  trpc_log("y");
  // The full first file was deleted and started again with the new line.
  ASSERT_EQ(lines_of(first_).size(), 1u);
  EXPECT_EQ(message_of(lines_of(first_)[0]), "y");
  EXPECT_EQ(file_size(second_), limit);
  // current_first is back to 1 after the second rotation, so the two files simply alternate.
  EXPECT_EQ(trpc_log_main()->current_first, 1);
  trpc_log("z");
  ASSERT_EQ(lines_of(first_).size(), 2u);
  EXPECT_EQ(message_of(lines_of(first_)[1]), "z");
}

TEST_F(RotatingLogTest, LongRunKeepsTwoBoundedFilesWithTheNewestLines) {
  trpc_log_set_size_kb(1);
  trpc_log_open(base_.c_str(), 2);
  int rotations = 0;
  int current = trpc_log_main()->current_first;
  for (int i = 0; i < 400; i++) {
    trpc_log_verbose("line %d %s", i,
                     std::string(static_cast<size_t>(1000 + i * 37 % 4000), 'r').c_str());
    const std::string& current_path = trpc_log_main()->current_first ? first_ : second_;
    const std::vector<std::string> lines = lines_of(current_path);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(message_of(lines.back()).rfind("line " + std::to_string(i) + " ", 0), 0u);
    if (trpc_log_main()->current_first != current) {
      rotations++;
      current = trpc_log_main()->current_first;
      EXPECT_EQ(lines.size(), 1u) << "a switched-to file starts empty";
    }
    EXPECT_LE(file_size(first_), 256000);
    EXPECT_LE(file_size(second_), 256000);
  }
  EXPECT_GE(rotations, 4);
  // Rotation reuses the same two names and never creates a third file.
  EXPECT_EQ(directory_names(dir_.path()),
            (std::vector<std::string>{"app_log_1", "app_log_2", "settings.conf"}));
}

TEST_F(RotatingLogTest, ReopenContinuesInTheFileWrittenLast) {
  const struct {
    std::optional<time_t> first_mtime;
    std::optional<time_t> second_mtime;
    // A newer mtime wins and a tie picks _1. When only one file exists, _1 is chosen even if only
    // _2 was present.
    int current_first;
  } cases[] = {{100000, 200000, 0},
               {200000, 100000, 1},
               {150000, 150000, 1},
               {100000, std::nullopt, 1},
               {std::nullopt, 100000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.first_mtime.value_or(-1) << " " << c.second_mtime.value_or(-1));
    std::filesystem::remove(first_);
    std::filesystem::remove(second_);
    for (const auto& [path, mtime] :
         {std::pair{first_, c.first_mtime}, std::pair{second_, c.second_mtime}}) {
      if (!mtime) continue;
      write_file(path, "old\n");
      // With flags 0, utimensat sets both access and modification time to the case's value.
      const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    trpc_log_open(base_.c_str(), 1);
    EXPECT_EQ(trpc_log_main()->current_first, c.current_first);
    const std::string& expected = c.current_first ? first_ : second_;
    const std::string& other = c.current_first ? second_ : first_;
    // The header line written on open shows which file became current; the other holds only its
    // "old" line, if it exists at all.
    EXPECT_NE(read_file(expected).find("Log file size"), std::string::npos);
    EXPECT_EQ(read_file(other).find("Log file size"), std::string::npos);
  }
}

TEST_F(RotatingLogTest, ClearDeletesBothFilesAndStopsLogging) {
  // An older _2 exists before the open, so the checks show that clear removes both files and not
  // just the one written.
  write_file(second_, "older\n");
  trpc_log_open(base_.c_str(), 2);
  trpc_log("before clear");
  ASSERT_TRUE(file_exists(first_));
  trpc_log_clear();
  EXPECT_FALSE(file_exists(first_));
  EXPECT_FALSE(file_exists(second_));
  const trpc_rotating_log* log = trpc_log_main();
  EXPECT_EQ(log->level, 0);
  EXPECT_TRUE(log->first_name.empty());
  EXPECT_TRUE(log->second_name.empty());
  // Clear resets the level, both names and the limit, and the listing below shows that the calls
  // after it write nothing.
  EXPECT_EQ(log->size_limit, 0);
  trpc_log("after clear");
  trpc_log_verbose("after clear");
  EXPECT_EQ(directory_names(dir_.path()), std::vector<std::string>{"settings.conf"});

  // After clear, an open works like a fresh one.
  trpc_log_open(base_.c_str(), 1);
  trpc_log("reopened");
  EXPECT_NE(read_file(first_).find("\treopened\n"), std::string::npos);
}

TEST_F(RotatingLogTest, ConsoleEchoPrintsWrittenMessages) {
  const std::string capture = dir_.file("stdout.txt");
  // Flushing before each dup2 keeps bytes still buffered by stdio from landing in the wrong
  // target.
  std::fflush(stdout);
  // Keeps a duplicate of the real stdout so it can be put back after the capture.
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDOUT_FILENO);
  close(fd);

  trpc_log_set_console_echo(1);
  trpc_log_open(base_.c_str(), 1);
  trpc_log("hello echo");
  trpc_log_verbose("dropped at level 1");
  trpc_log_set_console_echo(0);
  trpc_log("not echoed");

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  // Echo prefixes "DBG: " and echoes only lines the log writes. The verbose line dropped at level
  // 1 is not echoed, and "not echoed" reaches the file but not stdout.
  EXPECT_EQ(read_file(capture),
            "DBG: Log file size of each log file in rotating log : 5242880 (bytes).\n"
            "DBG: hello echo\n");
  const std::vector<std::string> lines = lines_of(first_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[1]), "hello echo");
  EXPECT_EQ(message_of(lines[2]), "not echoed");
}

TEST_F(RotatingLogTest, LongMessagesAreCutAt65534Characters) {
  trpc_log_open(base_.c_str(), 1);
  // The lengths straddle 1024 and the 65534 cut.
  const size_t lengths[] = {1023, 1024, 1025, 65534, 65535, 70000};
  for (size_t length : lengths) trpc_log("%s", std::string(length, 'm').c_str());
  const std::vector<std::string> lines = lines_of(first_);
  ASSERT_EQ(lines.size(), 1 + std::size(lengths));
  for (size_t i = 0; i < std::size(lengths); i++) {
    // Messages up to 65534 characters are kept whole. Longer ones are truncated to exactly 65534
    // rather than dropped, so the line count stays one per call.
    EXPECT_EQ(message_of(lines[i + 1]), std::string(std::min<size_t>(lengths[i], 65534), 'm'));
  }
}

TEST_F(RotatingLogTest, NamesThatDoNotFit260BytesLogNothing) {
  const std::string prefix = dir_.path() + "/";
  const std::string fits = prefix + std::string(257 - prefix.size(), 'n');  // names of 259
  // Built one character longer than fits, so its file names come to 260 characters.
  const std::string too_long = prefix + std::string(258 - prefix.size(), 'n');

  // A refused name leaves both names empty, and later calls create no file.
  trpc_log_open(too_long.c_str(), 2);
  EXPECT_TRUE(trpc_log_main()->first_name.empty());
  EXPECT_TRUE(trpc_log_main()->second_name.empty());
  trpc_log("dropped");
  EXPECT_EQ(directory_names(dir_.path()), std::vector<std::string>{"settings.conf"});

  trpc_log_open(fits.c_str(), 2);
  EXPECT_EQ(trpc_log_main()->first_name, fits + "_1");
  trpc_log("kept");
  EXPECT_NE(read_file(fits + "_1").find("\tkept\n"), std::string::npos);
}

TEST_F(RotatingLogTest, ConfigureReadsLevelAndDirectoryFromSettings) {
  const std::string logs = dir_.file("logs");
  const std::string fallback = dir_.file("fallback");
  std::filesystem::create_directory(logs);
  std::filesystem::create_directory(fallback);
  // Spaces around '=' and a trailing slash on the path are accepted. A missing or empty path uses
  // the fallback directory, and a settings level of 0 gives way to a nonzero argument. With both
  // 0, or with a key in another case, the log stays as it was at level 1.
  const struct {
    std::string settings;
    int level_argument;
    std::string expected_first;  // empty: the previous log stays
    int expected_level;
  } cases[] = {
      {"AgentLog=1\nAgentLogPath=" + logs + "\n", 0, logs + "/agent_log_1", 1},
      {"AgentLog = 2\nAgentLogPath = " + logs + "/\n", 0, logs + "/agent_log_1", 2},
      {"AgentLog=1\n", 0, fallback + "/agent_log_1", 1},
      {"AgentLog=1\nAgentLogPath=\n", 0, fallback + "/agent_log_1", 1},
      {"AgentLog=0\nAgentLogPath=" + logs + "\n", 2, logs + "/agent_log_1", 2},
      {"AgentLog=0\nAgentLogPath=" + logs + "\n", 0, "", 1},
      {"agentlog=2\n", 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Gives each case a known current log at level 1 for the cases that leave it unchanged.
    trpc_log_open(base_.c_str(), 1);
    write_file(settings_, c.settings);
    trpc_log_configure(fallback.c_str(), "AgentLog", "AgentLogPath", "agent_log", c.level_argument);
    // An empty expectation means the base_ log opened above should still be current.
    const std::string expected = c.expected_first.empty() ? first_ : c.expected_first;
    EXPECT_EQ(trpc_log_main()->first_name, expected);
    EXPECT_EQ(trpc_log_main()->level, c.expected_level);
    EXPECT_NE(read_file(expected).find("Log file size"), std::string::npos);
  }
}

TEST_F(RotatingLogTest, ContinuousCaptureLogFollowsItsSettingAndLevel) {
  const std::string agent_dir = dir_.file("agent");
  std::filesystem::create_directory(agent_dir);
  const std::string cc_first = agent_dir + "/tavex_capture_log_1";

  write_file(settings_, "ContinuousCaptureLog=0\nAgentLogSizeInKB=1000\n");
  trpc_cc_log_enable(agent_dir.c_str(), 1);
  // With ContinuousCaptureLog=0, enable opens no file at either argument.
  trpc_cc_log_enable(agent_dir.c_str(), 0);
  EXPECT_FALSE(file_exists(cc_first));

  trpc_cc_log_set_size_kb(0);  // takes AgentLogSizeInKB
  EXPECT_EQ(trpc_cc_log_size_kb(), 1000);
  write_file(settings_, "ContinuousCaptureLog=1\n");
  trpc_log_open(base_.c_str(), 2);
  trpc_cc_log_enable((agent_dir + "/").c_str(), 1);
  ASSERT_NE(trpc_log_cc(), nullptr);
  EXPECT_EQ(trpc_log_cc()->first_name, cc_first);
  // The capture log reports level 2 although enable was passed 1.
  EXPECT_EQ(trpc_log_cc()->level, 2);
  trpc_cc_log("rolling buffer line");
  trpc_log("main line");
  const std::string cc_text = read_file(cc_first);
  // The capture log's header reports 512000, the size-table limit for 1000 KB.
  EXPECT_NE(cc_text.find("\tLog file size of each log file in rotating log : 512000 (bytes).\n"),
            std::string::npos);
  EXPECT_NE(cc_text.find("\trolling buffer line\n"), std::string::npos);
  // Each entry point writes only to its own log; neither file holds the other's line.
  EXPECT_EQ(cc_text.find("main line"), std::string::npos);
  EXPECT_EQ(read_file(first_).find("rolling buffer line"), std::string::npos);

  trpc_cc_log_disable();
  trpc_cc_log("after disable");
  // Disabling keeps the file and drops later capture lines.
  EXPECT_EQ(read_file(cc_first), cc_text);

  // A directory whose log path would pass 259 characters opens nothing.
  const std::string deep = agent_dir + "/" + std::string(250, 'd');
  trpc_cc_log_enable(deep.c_str(), 2);
  trpc_cc_log_enable(deep.c_str(), 1);
  // The refused directory leaves the earlier capture log in place.
  EXPECT_EQ(trpc_log_cc()->first_name, cc_first);
}

TEST_F(RotatingLogTest, FilesGetTheProtectedModeWhateverTheUmask) {
  // A umask of 0077 would strip the group and other bits, so getting 0644 shows the mode is set
  // explicitly.
  const mode_t old_umask = umask(0077);
  trpc_log_open(base_.c_str(), 1);
  struct stat st {};
  ASSERT_EQ(stat(first_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  chmod(first_.c_str(), 0600);
  // Writing a line applies the mode again, undoing the chmod to 0600.
  trpc_log("applied again");
  ASSERT_EQ(stat(first_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A umask of 0777 would leave no permission bits, so every expected mode must come from
  // trpc_protected_create itself.
  umask(0777);
  const struct {
    const char* name;
    trpc_object_type type;
    bool everyone_read;
    mode_t mode;
  } cases[] = {{"f644", trpc_object_type::file, true, 0644},
               {"f600", trpc_object_type::file, false, 0600},
               {"d755", trpc_object_type::directory, true, 0755},
               {"d700", trpc_object_type::directory, false, 0700}};
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.name);
    ASSERT_EQ(trpc_protected_create(path.c_str(), c.type, c.everyone_read, "test"), 1) << c.name;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    // Created again: an existing object is reset to the mode (and a file truncated).
    if (c.type == trpc_object_type::file) write_file(path, "data");
    // Mode 0 means the second create has to restore the mode itself, not inherit it.
    chmod(path.c_str(), 0);
    EXPECT_EQ(trpc_protected_create(path.c_str(), c.type, c.everyone_read, "test"), 1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    if (c.type == trpc_object_type::file) {
      EXPECT_EQ(st.st_size, 0);
    }
  }
  umask(old_umask);
}

TEST_F(RotatingLogTest, ProtectedCreationFailuresAreLogged) {
  // Level 2 so the failure messages reach the file. Each one carries the caller's label first.
  trpc_log_open(base_.c_str(), 2);
  const std::string missing_dir = dir_.file("missing/x");
  EXPECT_EQ(trpc_protected_create(missing_dir.c_str(), trpc_object_type::file, true, "List file"),
            0);
  EXPECT_EQ(trpc_protected_create(missing_dir.c_str(), trpc_object_type::directory, false, "Spool"),
            0);
  // An empty path fails at the directory-name step, before any create is tried.
  EXPECT_EQ(trpc_protected_create("", trpc_object_type::file, true, "Empty"), 0);
  EXPECT_EQ(trpc_protected_apply(missing_dir.c_str(), trpc_object_type::file, true, "Apply"), 0);
  // A plain file in the way makes the directory create fail.
  write_file(dir_.file("plain"), "x");
  EXPECT_EQ(
      trpc_protected_create(dir_.file("plain").c_str(), trpc_object_type::directory, true, "Clash"),
      0);
  const std::string text = read_file(first_);
  for (const std::string& line : std::vector<std::string>{
           "\tList file: Unable to create file. File not found (file " + missing_dir + ")\n",
           "\tSpool: Unable to create directory. File not found (file " + missing_dir + ")\n",
           "\tEmpty: Unable to get directory name. ",
           "\tApply: Unable to set security information. File not found (file " + missing_dir +
               ")\n",
           "\tClash: Unable to create directory. "}) {
    // The first four expectations pin the whole reason text. "Empty" and "Clash" match only a
    // prefix, leaving the reason after it unchecked.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(RotatingLogTest, TwoThreadsWriteWholeLines) {
  trpc_log_open(base_.c_str(), 2);
  // Writes to cc_log_1, counted below.
  trpc_cc_log_open(dir_.file("cc_log").c_str());
  auto writer = [](char tag) {
    for (int i = 0; i < 300; i++) {
      trpc_log_verbose("%c %d %s", tag, i, std::string(200, tag).c_str());
      trpc_cc_log("%c %d", tag, i);
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  int counts[2] = {0, 0};
  for (const std::string& line : lines_of(first_)) {
    ASSERT_TRUE(has_stamp(line)) << line;
    const std::string message = message_of(line);
    // Skips the header line from the open.
    if (message.rfind("Log file size", 0) == 0) continue;
    // "<tag> <i> <200 x tag>": one writer's whole message, nothing of the other's.
    const char tag = message[0];
    ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
    // The search starts at 2, past the tag and its space, and so finds the space after the
    // counter.
    const size_t space = message.find(' ', 2);
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(message.substr(space + 1), std::string(200, tag)) << line;
    counts[tag - 'a']++;
  }
  EXPECT_EQ(counts[0], 300);
  EXPECT_EQ(counts[1], 300);
  // 601 lines: the header plus 300 lines from each thread.
  EXPECT_EQ(lines_of(dir_.file("cc_log_1")).size(), 601u);
}

TEST(ProgramDirectory, NamesThisProgramsDirectoryAndJoinsWithOneSlash) {
  const std::string directory = trpc_program_directory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '/');
  // The directory holds this test's own binary.
  EXPECT_TRUE(file_exists(directory + "rotating_log_test"));

  const struct {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {{"/var/log", "x_log", "/var/log/x_log"},   {"/var/log/", "x_log", "/var/log/x_log"},
               {"/var/log//", "x_log", "/var/log/x_log"}, {"/", "x_log", "/x_log"},
               {"logs", "/x_log", "logs/x_log"},          {"", "x_log", "x_log"}};
  // The join leaves exactly one slash whatever trailing slashes the directory has or whether the
  // name starts with one. An empty directory returns the name unchanged, and "/" yields "/x_log".
  for (const auto& c : cases) EXPECT_EQ(trpc_path_join(c.directory, c.name), c.joined);
}

}  // namespace

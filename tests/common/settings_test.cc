// settings_test.cc -- the settings file that stands for the configuration key: exact-name
// lookup, trimming, comments, the section line, the 511-character value bound, the file
// location and the log lines for a missing file or value.
#include "common/services/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Temp_Dir;
using txtest::write_file;

// Key name written as the section line of the test files; every logged error line checked below
// must contain it.
const std::string kKey = "Software\\TAVEX Technologies\\Quillet3.9";

// Passes the string's own size, so the embedded NUL bytes in some cases below stay inside the text
// instead of ending it.
std::optional<std::string> parse(const std::string& text, const char* name) {
  return trpc_settings_parse(text.data(), text.size(), name);
}

// The table pins the lookup rules: names match whole and case-sensitively, blanks and CR around
// name and value are trimmed, a line starting with '#' after blanks is skipped, as is the section
// line, the value runs from the first '=' so 'a=b' survives, an empty value is found as an empty
// string, a line without '=' is ignored, the first of two equal names wins, an empty name never
// matches, and a NUL ends its line while the next line is still read.
TEST(SettingsParse, FindsValuesByExactName) {
  const struct {
    std::string text;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"AgentLog=1", "AgentLog", "1"},
      {"agentlog=1", "AgentLog", std::nullopt},
      {"AgentLog=1", "agentlog", std::nullopt},
      {"  AgentLog \t=  2 \t\r\n", "AgentLog", "2"},
      {"A=1\r\nB=two words\r\n", "B", "two words"},
      {"# AgentLog=1\nAgentLog=2\n", "AgentLog", "2"},
      {"   #AgentLog=1\n", "AgentLog", std::nullopt},
      {"[" + kKey + "]\nServerPort=27401\n", "ServerPort", "27401"},
      {"  [" + kKey + "]  \r\nServerPort=1\n", "ServerPort", "1"},
      {"LogPath=/var/log/a=b\n", "LogPath", "/var/log/a=b"},
      {"LogPath=\n", "LogPath", ""},
      {"LogPath\nLogPath = x", "LogPath", "x"},
      {"AgentLogSizeInKB=5\nAgentLog=1\n", "AgentLog", "1"},
      {"AgentLogSizeInKB=5\n", "AgentLog", std::nullopt},
      {"AgentLog=1\nAgentLog=2\n", "AgentLog", "1"},
      {"=5\n", "", std::nullopt},
      {"X=1", "", std::nullopt},
      {std::string("A=1\0 2\nB=3", 10), "A", "1"},
      {std::string("A=1\0 2\nB=3", 10), "B", "3"},
      {"", "A", std::nullopt},
      {"\n\n\n", "A", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, c.name), c.value) << "text: " << c.text << " name: " << c.name;
  }
  // A null text or a null name yields no value rather than a failure.
  EXPECT_EQ(trpc_settings_parse(nullptr, 0, "A"), std::nullopt);
  EXPECT_EQ(trpc_settings_parse("A=1", 3, nullptr), std::nullopt);
  // The length bounds the text: nothing past it is read.
  EXPECT_EQ(trpc_settings_parse("A=12345", 4, "A"), "12");
}

// A 511-character value is returned and a 512-character one reads as absent; the count is taken
// after trimming.
TEST(SettingsParse, ValuesLongerThan511CharactersCountAsMissing) {
  const std::string fits(511, 'v');
  const std::string too_long(512, 'v');
  EXPECT_EQ(parse("P=" + fits + "\n", "P"), fits);
  EXPECT_EQ(parse("P=" + too_long + "\n", "P"), std::nullopt);
  // Trimmed blanks do not count towards the bound.
  EXPECT_EQ(parse("P=   " + fits + "   \n", "P"), fits);
}

// Points TX_CAPTURE_SETTINGS at a file in a fresh temporary directory for each test and removes
// the variable afterwards, so later tests see the default location again.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TX_CAPTURE_SETTINGS", path_.c_str(), 1); }
  void TearDown() override { unsetenv("TX_CAPTURE_SETTINGS"); }

  Temp_Dir dir_;
  // Initialised after dir_ because members are built in declaration order; the file itself exists
  // only once a test writes it.
  std::string path_ = dir_.file("settings.conf");
};

// An unset variable and an empty one both fall back to the fixed default path.
TEST_F(SettingsFileTest, PathComesFromTheEnvironment) {
  EXPECT_EQ(trpc_settings_path(), path_);
  unsetenv("TX_CAPTURE_SETTINGS");
  EXPECT_EQ(trpc_settings_path(), "/etc/tx_capture/settings.conf");
  setenv("TX_CAPTURE_SETTINGS", "", 1);
  EXPECT_EQ(trpc_settings_path(), "/etc/tx_capture/settings.conf");
}

// read_long takes the leading digits of a value, so '42abc' gives 42, and returns the default when
// the value is missing; a true second argument keeps a miss out of the log, and a found value
// leaves no error line.
TEST_F(SettingsFileTest, ReadsValuesAndLogsMissingOnes) {
  Log_Capture log(2);
  write_file(path_, "[" + kKey +
                        "]\n# ports\nServerPort = 27401\nAgentLogSizeInKB=  42abc\n"
                        "Huge=" +
                        std::string(600, 'h') + "\n");
  EXPECT_EQ(trpc_settings_read("ServerPort"), "27401");
  EXPECT_EQ(trpc_settings_read_long("ServerPort", 5), 27401);
  EXPECT_EQ(trpc_settings_read_long("AgentLogSizeInKB", 5), 42);
  EXPECT_EQ(trpc_settings_read_long("Missing", 7), 7);
  EXPECT_EQ(trpc_settings_read("serverport"), std::nullopt);
  EXPECT_EQ(trpc_settings_read("QuietOne", true), std::nullopt);
  EXPECT_EQ(trpc_settings_read("Huge"), std::nullopt);

  const std::string text = log.text();
  for (const char* value : {"Missing", "serverport", "Huge"}) {
    const std::string line =
        "\tError enumerating registry key: " + kKey + " (value " + value + "); error = ";
    EXPECT_NE(text.find(line), std::string::npos) << value;
  }
  EXPECT_EQ(text.find("QuietOne"), std::string::npos);
  EXPECT_EQ(text.find("ServerPort)"), std::string::npos);
  EXPECT_EQ(text.find("Error opening registry key"), std::string::npos);
}

// Each unreadable file reads as a missing key and still logs the opening error with its cause,
// although the quiet flag is passed.
TEST_F(SettingsFileTest, UnreadableFilesAreAMissingKey) {
  Log_Capture log(2);
  // Missing file, a directory, and a file above the 1 MiB cap (its value near the start).
  const std::string big = "ServerPort=1\n" + std::string((1u << 20), '#');
  const struct {
    const char* name;
    bool create_directory;
    std::string contents;
    std::string error;
  } cases[] = {{"absent.conf", false, "", "File not found"},
               {"dir.conf", true, "", "Error 21 "},
               {"big.conf", false, big, "Error 27 "}};
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.name);
    if (c.create_directory) mkdir(path.c_str(), 0755);
    if (!c.contents.empty()) write_file(path, c.contents);
    setenv("TX_CAPTURE_SETTINGS", path.c_str(), 1);
    EXPECT_EQ(trpc_settings_read("ServerPort", true), std::nullopt) << c.name;
    EXPECT_EQ(trpc_settings_read_long("ServerPort", 27401, true), 27401);
    EXPECT_NE(log.text().find("\tError opening registry key: " + kKey + "; error = " + c.error),
              std::string::npos)
        << c.name;
  }
  // At the cap exactly the file is still read.
  const std::string at_cap = "ServerPort=2\n" + std::string((1u << 20) - 13, '#');
  // 13 + (2^20 - 13) bytes is exactly 2^20, so this file is within the cap and its value is read.
  write_file(dir_.file("cap.conf"), at_cap);
  setenv("TX_CAPTURE_SETTINGS", dir_.file("cap.conf").c_str(), 1);
  EXPECT_EQ(trpc_settings_read("ServerPort"), "2");
}

}  // namespace

// catalogue_test.cc -- "agent_config" in real temporary directories: the bytes written, the
// values read back, damaged files refused, the directory created, and the path length limit.
#include "common/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Temp_Dir;

TEST(Agent_Config, WrittenBytesReadBack) {
  Temp_Dir dir;
  const std::string capture_dir = dir.file("captures/nested");
  ASSERT_EQ(trpc_file_agent_config_write(capture_dir.c_str(), 50, 100), 1);
  EXPECT_EQ(txtest::read_file(capture_dir + "/agent_config"),
            "max_num_files_per_task_per_console : 50\nmin_free_disk_space : 100");
  int max_files = 0, min_free = 0;
  ASSERT_EQ(trpc_file_agent_config_read(capture_dir.c_str(), &max_files, &min_free), 1);
  EXPECT_EQ(max_files, 50);
  EXPECT_EQ(min_free, 100);

  // Rewriting replaces the file whole and leaves no temporary file beside it.
  ASSERT_EQ(trpc_file_agent_config_write((capture_dir + "/").c_str(), 7, -3), 1);
  ASSERT_EQ(trpc_file_agent_config_read(capture_dir.c_str(), &max_files, &min_free), 1);
  EXPECT_EQ(max_files, 7);
  EXPECT_EQ(min_free, -3);
  EXPECT_EQ(txtest::read_file(capture_dir + "/agent_config"),
            "max_num_files_per_task_per_console : 7\nmin_free_disk_space : -3");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(capture_dir)) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

struct Read_Case {
  const char* label;
  std::string contents;
  int result;
  int max_files;
  int min_free;
};

TEST(Agent_Config, FileContentsParsedOrRefused) {
  const std::string good = "max_num_files_per_task_per_console : 50\nmin_free_disk_space : 100";
  const Read_Case cases[] = {
      {"as written", good, 1, 50, 100},
      {"blanks optional, CRLF, text after the numbers, extra lines",
       "max_num_files_per_task_per_console:+8 files\r\nmin_free_disk_space :\t-2MB\r\nmore\n", 1, 8,
       -2},
      {"int limits",
       "max_num_files_per_task_per_console : 2147483647\nmin_free_disk_space : -2147483648", 1,
       2147483647, -2147483647 - 1},
      {"empty file", "", -1, 0, 0},
      {"second line missing", "max_num_files_per_task_per_console : 50\n", -1, 0, 0},
      {"one line only", "max_num_files_per_task_per_console : 50", -1, 0, 0},
      {"lines swapped", "min_free_disk_space : 100\nmax_num_files_per_task_per_console : 50", -1, 0,
       0},
      {"no number", "max_num_files_per_task_per_console : \nmin_free_disk_space : 100", -1, 0, 0},
      {"second number missing", "max_num_files_per_task_per_console : 5\nmin_free_disk_space : x",
       -1, 0, 0},
      {"number too large",
       "max_num_files_per_task_per_console : 2147483648\nmin_free_disk_space : 1", -1, 0, 0},
      {"huge number",
       "max_num_files_per_task_per_console : 5\nmin_free_disk_space : " + std::string(30, '9'), -1,
       0, 0},
      {"leading blank before the key",
       " max_num_files_per_task_per_console : 5\nmin_free_disk_space : 1", -1, 0, 0},
      {"binary garbage", std::string("\0\xff\n\0\x01", 5), -1, 0, 0},
      {"longer than any real file", good + "\n" + std::string(5000, '#'), -1, 0, 0},
  };
  for (const Read_Case& c : cases) {
    SCOPED_TRACE(c.label);
    Temp_Dir dir;
    Log_Capture log;
    txtest::write_file(dir.file("agent_config"), c.contents);
    int max_files = -77, min_free = -77;
    EXPECT_EQ(trpc_file_agent_config_read(dir.path().c_str(), &max_files, &min_free), c.result);
    EXPECT_EQ(max_files, c.result == 1 ? c.max_files : -77) << "no value is stored on failure";
    EXPECT_EQ(min_free, c.result == 1 ? c.min_free : -77);
    if (c.result == -1) {
      EXPECT_TRUE(log.contains("trpc_file_agent_config_read: error reading configuration file (" +
                               dir.file("agent_config") + ")."));
    }
  }
}

TEST(Agent_Config, MissingFileOrDirectory) {
  Temp_Dir dir;
  Log_Capture log;
  int max_files = 0, min_free = 0;
  EXPECT_EQ(trpc_file_agent_config_read(dir.path().c_str(), &max_files, &min_free), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_read: unable to open target file (" +
                           dir.file("agent_config") + ") to read."));
  EXPECT_EQ(trpc_file_agent_config_read(nullptr, &max_files, &min_free), -1);
  EXPECT_EQ(trpc_file_agent_config_read(dir.path().c_str(), nullptr, &min_free), -1);
  EXPECT_EQ(trpc_file_agent_config_write(nullptr, 1, 1), -1);

  // A capture directory that is a regular file cannot be created.
  txtest::write_file(dir.file("plain"), "x");
  EXPECT_EQ(trpc_file_agent_config_write(dir.file("plain").c_str(), 1, 1), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_write: unable to create directory (" +
                           dir.file("plain") + ")"));
}

TEST(Agent_Config, PathLengthLimit) {
  Temp_Dir dir;
  Log_Capture log;
  const std::string name = "/agent_config";
  // A capture directory whose config path has exactly 259 characters, and one more.
  const size_t fits = TRPC_CATALOGUE_PATH_SIZE - 1 - name.size();
  ASSERT_LT(dir.path().size() + 1, fits);
  const std::string at_limit = dir.path() + "/" + std::string(fits - dir.path().size() - 1, 'a');
  const std::string over = at_limit + "b";
  ASSERT_EQ((at_limit + name).size(), 259u);

  EXPECT_EQ(trpc_file_agent_config_write(at_limit.c_str(), 3, 4), 1);
  int max_files = 0, min_free = 0;
  EXPECT_EQ(trpc_file_agent_config_read(at_limit.c_str(), &max_files, &min_free), 1);
  EXPECT_EQ(max_files, 3);

  EXPECT_EQ(trpc_file_agent_config_write(over.c_str(), 3, 4), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_write: target directory name is too long (" +
                           over + ")."));
  EXPECT_FALSE(txtest::file_exists(over)) << "nothing is created for a path that does not fit";
  EXPECT_EQ(trpc_file_agent_config_read(over.c_str(), &max_files, &min_free), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_read: target file name too long (" +
                           (over + name).substr(0, 80) + "...)."));
}

}  // namespace

// catalogue_test.cc -- the capture catalogue in real temporary directories and over loopback
// sockets: listing, storing with the file limit and unique names, name sanitising, MANAGE_FILE
// with its refusal of paths outside the tree, the task/console pair list, and "agent_config".
#include "common/storage/catalogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/transfer.h"
#include "common/services/text.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;
using txtest::Temp_Dir;

TEST(Agent_Config, WrittenBytesReadBack) {
  Temp_Dir dir;
  const std::string capture_dir = dir.file("captures/nested");
  // The nested capture directory does not exist yet; the write creates it.
  ASSERT_EQ(trpc_file_agent_config_write(capture_dir.c_str(), 50, 100), 1);
  // Two "key : value" lines with no final newline.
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
  // The reader takes the first two lines in order: key, optional blanks, ':' and a signed int,
  // ignoring text after the number. A blank before the key, swapped lines, a value outside int, a
  // missing number and a file 5000 characters longer are refused.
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
    // -77 is a sentinel that must survive every refused file, showing outputs are stored only on
    // success.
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

// The arguments of "CONFIG_SET>>" on a volume of 1000 MB: values that do not fit their field,
// a negative limit and a minimum no capture could meet are refused; 0 files is a limit and a
// negative minimum means none.
TEST(Agent_Config, SetArgumentsReadStrictly) {
  struct Case {
    const char* text;
    bool accepted;
    int max_files, min_free;
  };
  // 1000 is the volume size: a minimum above it (1001) is refused, a negative minimum is stored as
  // 0, and a negative file count is refused. Only two decimal words with an optional sign pass;
  // hex, fractions, trailing letters and a third word do not.
  const Case cases[] = {
      {"50 100", true, 50, 100},
      {"  7\t 25  ", true, 7, 25},
      {"+3 +4", true, 3, 4},
      {"0 10", true, 0, 10},
      {"5 -20", true, 5, 0},
      {"5 -2147483648", true, 5, 0},
      {"2147483647 1000", true, 2147483647, 1000},
      {"5 1001", false, 0, 0},
      {"1 2147483647", false, 0, 0},
      {"99999999999999 10", false, 0, 0},
      {"2147483648 10", false, 0, 0},
      {"10 99999999999999", false, 0, 0},
      {"-1 10", false, 0, 0},
      {"fifty", false, 0, 0},
      {"50", false, 0, 0},
      {"", false, 0, 0},
      {"50 100 7", false, 0, 0},
      {"50 100abc", false, 0, 0},
      {"5x 100", false, 0, 0},
      {"50.5 100", false, 0, 0},
      {"- 5", false, 0, 0},
      {"0x10 5", false, 0, 0},
  };
  for (const Case& c : cases) {
    int max_files = -7, min_free = -7;
    std::string reason;
    EXPECT_EQ(agent_config_parse_set(c.text, 1000, &max_files, &min_free, &reason), c.accepted)
        << "[" << c.text << "] " << reason;
    if (c.accepted) {
      EXPECT_EQ(max_files, c.max_files) << c.text;
      EXPECT_EQ(min_free, c.min_free) << c.text;
    } else {
      // A refusal leaves max_files untouched and always fills reason.
      EXPECT_EQ(max_files, -7) << c.text;
      EXPECT_FALSE(reason.empty()) << c.text;
    }
  }
}

TEST(Agent_Config, MissingFileOrDirectory) {
  Temp_Dir dir;
  Log_Capture log;
  int max_files = 0, min_free = 0;
  // An empty directory fails on the missing file, and the log names its full path.
  EXPECT_EQ(trpc_file_agent_config_read(dir.path().c_str(), &max_files, &min_free), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_read: unable to open target file (" +
                           dir.file("agent_config") + ") to read."));
  EXPECT_EQ(trpc_file_agent_config_read(nullptr, &max_files, &min_free), -1);
  EXPECT_EQ(trpc_file_agent_config_read(dir.path().c_str(), nullptr, &min_free), -1);
  EXPECT_EQ(trpc_file_agent_config_write(nullptr, 1, 1), -1);

  // A capture directory that is a regular file cannot be created.
  txtest::write_file(dir.file("plain"), "x");
  // The write must create the capture directory, but a regular file already holds that name.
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
  // The temporary directory, a slash, then 'a's filling the room left.
  const std::string at_limit = dir.path() + "/" + std::string(fits - dir.path().size() - 1, 'a');
  const std::string over = at_limit + "b";
  ASSERT_EQ((at_limit + name).size(), 259u);

  EXPECT_EQ(trpc_file_agent_config_write(at_limit.c_str(), 3, 4), 1);
  int max_files = 0, min_free = 0;
  EXPECT_EQ(trpc_file_agent_config_read(at_limit.c_str(), &max_files, &min_free), 1);
  EXPECT_EQ(max_files, 3);

  // One more character is refused before anything is created.
  EXPECT_EQ(trpc_file_agent_config_write(over.c_str(), 3, 4), -1);
  EXPECT_TRUE(log.contains("trpc_file_agent_config_write: target directory name is too long (" +
                           over + ")."));
  EXPECT_FALSE(txtest::file_exists(over)) << "nothing is created for a path that does not fit";
  EXPECT_EQ(trpc_file_agent_config_read(over.c_str(), &max_files, &min_free), -1);
  // The read error shows the path cut to its first 80 characters and followed by "...".
  EXPECT_TRUE(log.contains("trpc_file_agent_config_read: target file name too long (" +
                           (over + name).substr(0, 80) + "...)."));
}

// ---- The catalogue tree ----

// A capture directory in a temporary directory, with helpers to lay out catalogue files.
class Catalogue : public ::testing::Test {
 protected:
  // The capture directory is the temporary directory itself; the catalogue tree lives under
  // capture_files inside it.
  std::string capture_dir() const { return dir_.path(); }
  std::string root() const { return dir_.file("capture_files"); }
  std::string at(const std::string& relative) const { return root() + "/" + relative; }

  // Writes a file (making its directories) and gives it a modification time when asked.
  void put(const std::string& path, const std::string& contents, time_t mtime = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    txtest::write_file(path, contents);
    if (mtime != 0) {
      // Sets both access and modification times; an mtime of 0 leaves the times as written, so
      // time 0 cannot be requested.
      const timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }

  // A session's temporary capture file (and companion) in the capture directory.
  std::string temp_capture(const std::string& contents, const std::string& name = "tmp_capture.1") {
    // Temporary captures sit in the capture directory, outside the catalogue root.
    put(dir_.file(name), contents);
    return dir_.file(name);
  }

  // The list file the list writer leaves in the catalogue root.
  std::string list() const { return txtest::read_file(at("quilfiles.lst")); }

  Temp_Dir dir_;
  Log_Capture log_;
};

// Sorted lines of a list file, so walks in any order compare equal.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Directory walks have no fixed order, so lines are compared after sorting.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Names in a directory (empty when it does not exist).
std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing directory into an empty set rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
    names.insert(entry.path().filename().string());
  return names;
}

TEST_F(Catalogue, EmptyCatalogueListsNothingAndCreatesTheRoot) {
  // Even with no catalogue, the list succeeds, creating capture_files and an empty quilfiles.lst.
  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "_ALL_TASKS_", "_ALL_CONSOLES_"),
            1);
  EXPECT_TRUE(std::filesystem::is_directory(root()));
  EXPECT_TRUE(txtest::file_exists(at("quilfiles.lst")));
  EXPECT_EQ(list(), "");

  // An earlier, longer list is replaced, not overwritten in place.
  put(at("quilfiles.lst"), std::string(100, 'x'));
  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "_ALL_TASKS_", "_ALL_CONSOLES_"),
            1);
  EXPECT_EQ(list(), "");
}

TEST_F(Catalogue, ConsoleDirectoryListsOnlyCaptureFiles) {
  // Only a.quillet counts in T1/lab: other extensions, companions, hidden names, a bare "quillet",
  // files in subdirectories and a directory named like a capture are all left out.
  put(at("T1/lab/a.quillet"), "12345");
  put(at("T1/lab/b.pcap"), "x");
  put(at("T1/lab/a.quillet.da"), "x");
  put(at("T1/lab/.hidden.quillet"), "x");
  put(at("T1/lab/quillet"), "x");
  put(at("T1/lab/sub/c.quillet"), "x");
  std::filesystem::create_directories(at("T1/lab/d.quillet"));  // a directory, not a file
  // 70000 bytes shows the size column is a plain decimal byte count.
  put(at("T1/ops/z.quillet"), std::string(70000, 'z'));
  put(at("T2/lab/y.quillet"), "");
  // A file at the task level is not taken for a task.
  put(at("loose.quillet"), "x");  // a file where a task directory would be

  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "T1", "lab"), 1);
  // Each line holds task, console, file name and byte size, tab-separated and newline-terminated.
  EXPECT_EQ(list(), "T1\tlab\ta.quillet\t5\n");

  // _ALL_CONSOLES_ and _ALL_TASKS_ act as wildcards for their level.
  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "T1", "_ALL_CONSOLES_"), 1);
  EXPECT_EQ(sorted_lines(list()),
            (std::vector<std::string>{"T1\tlab\ta.quillet\t5", "T1\tops\tz.quillet\t70000"}));

  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "_ALL_TASKS_", "lab"), 1);
  EXPECT_EQ(sorted_lines(list()),
            (std::vector<std::string>{"T1\tlab\ta.quillet\t5", "T2\tlab\ty.quillet\t0"}));

  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "_ALL_TASKS_", "_ALL_CONSOLES_"),
            1);
  EXPECT_EQ(sorted_lines(list()),
            (std::vector<std::string>{"T1\tlab\ta.quillet\t5", "T1\tops\tz.quillet\t70000",
                                      "T2\tlab\ty.quillet\t0"}));

  // Names that do not exist, or that would leave the tree, give an empty list.
  for (const char* task : {"T3", "..", ".", "../capture_files/T1"}) {
    SCOPED_TRACE(task);
    // A name that is missing or leads elsewhere still succeeds, with an empty list.
    ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), task, "lab"), 1);
    EXPECT_EQ(list(), "");
  }
  ASSERT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "T1", "../T1/lab"), 1);
  EXPECT_EQ(list(), "");
}

TEST_F(Catalogue, ListFailures) {
  // A missing capture directory fails before anything is written.
  EXPECT_EQ(trpc_file_capfile_list_write(dir_.file("missing").c_str(), "T1", "lab"), -1);
  EXPECT_TRUE(log_.contains("trpc_file_capfile_list_write: Invalid agent capture directory"));
  EXPECT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), nullptr, "lab"), -1);
  // An empty console is refused like a null one.
  EXPECT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), "T1", ""), -1);
  EXPECT_TRUE(log_.contains("trpc_file_capfile_list_write: Null task or console"));
  const std::string long_task(260, 't');
  // 260 characters is over the directory-name limit, and the whole name appears in the log.
  EXPECT_EQ(trpc_file_capfile_list_write(capture_dir().c_str(), long_task.c_str(), "lab"), -1);
  EXPECT_TRUE(log_.contains("trpc_file_capfile_list_write: Directory name for task '" + long_task +
                            "' is too long."));
  // A catalogue root that is a file cannot be created.
  Temp_Dir other;
  put(other.file("capture_files"), "x");
  // The root's name is taken by a regular file, so no directory can be made there.
  EXPECT_EQ(trpc_file_capfile_list_write(other.path().c_str(), "T1", "lab"), -1);
}

// A loopback pair whose receives give up in time, so that no fault can hang a test.
struct Link : Port_Pair {
  // Only a's timeout varies; the MANAGE refusal cases shorten it to 5.
  explicit Link(int a_timeout = 20) {
    trpc_port_set_timeout(a, a_timeout);
    trpc_port_set_timeout(b, 20);
  }
};

// Receives one framed string on port; "" when none arrives.
std::string receive_string(trpc_port* port) {
  char buffer[4096];
  // buffer is read only when a string arrived; otherwise the result is "".
  return trpc_string_receive_ok(port, buffer, sizeof buffer) ? buffer : "";
}

// True when the peer of port sent nothing more and closed.
bool nothing_more(trpc_port* port) {
  char byte;
  return trpc_recv_exact(port, &byte, 1, 0) == 0;
}

TEST_F(Catalogue, SendFilelistOverSocket) {
  put(at("T1/lab/a.quillet"), "12345");
  {
    Link pair;
    int result = 0;
    // The sender runs on its own thread, since it sends the reply and the file while this thread
    // receives them.
    std::thread server([&] {
      // A blank before the first word is tolerated.
      result =
          catalogue_send_filelist(pair.a, capture_dir().c_str(), " _ALL_TASKS_ _ALL_CONSOLES_");
    });
    EXPECT_EQ(receive_string(pair.b), "FILELIST>>OK");
    // 19 is the byte length of "T1\tlab\ta.quillet\t5\n": 2 + 1 + 3 + 1 + 9 + 1 + 1 + 1.
    EXPECT_EQ(trpc_receive_file(pair.b, dir_.file("got.lst").c_str(), 0, nullptr, nullptr), 19);
    server.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(txtest::read_file(dir_.file("got.lst")), "T1\tlab\ta.quillet\t5\n");
  }
  // An empty catalogue sends an empty list.
  Temp_Dir empty;
  {
    Link pair;
    std::thread server([&] {
      catalogue_send_filelist(pair.a, empty.path().c_str(), "_ALL_TASKS_ _ALL_CONSOLES_");
    });
    EXPECT_EQ(receive_string(pair.b), "FILELIST>>OK");
    // An empty catalogue still answers OK and sends a file of 0 bytes.
    EXPECT_EQ(trpc_receive_file(pair.b, dir_.file("empty.lst").c_str(), 0, nullptr, nullptr), 0);
    server.join();
  }
  // One word, or a capture directory that is not there: the refusal and nothing else.
  for (const auto& [directory, arguments] :
       {std::pair{capture_dir(), " T1"}, std::pair{dir_.file("missing"), " T1 lab"}}) {
    Link pair;
    // A refusal returns 0 without waiting on the peer, so no thread is needed.
    EXPECT_EQ(catalogue_send_filelist(pair.a, directory.c_str(), arguments), 0);
    // Closing a lets b read the end of the stream after FILELIST>>FAILED; a is then cleared.
    trpc_port_close(pair.a);
    pair.a = nullptr;
    EXPECT_EQ(receive_string(pair.b), "FILELIST>>FAILED");
    EXPECT_TRUE(nothing_more(pair.b));
  }
  EXPECT_TRUE(log_.contains("unable to create a file list"));
}

// ---- Storing captures ----

TEST_F(Catalogue, StoringTrimsToTheLimitWithCompanions) {
  struct Case {
    int existing;  // f1 (oldest) .. fN, each with a companion
    int max_files;
    int kept_from;  // first old file that stays
  };
  // A limit of 0 keeps only the new file, as 1 does.
  for (const Case& c :
       {Case{3, 3, 2}, Case{2, 3, 1}, Case{5, 3, 4}, Case{1, 1, 2}, Case{3, 0, 4}, Case{0, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.existing << " files, max " << c.max_files);
    std::filesystem::remove_all(root());
    // Modification times against the name order, so the oldest is not found by name.
    for (int i = 1; i <= c.existing; i++) {
      // Capture times rise with the index while companion times fall, so trimming by companion age
      // would remove the wrong files.
      put(at("T1/lab/f" + std::to_string(i) + ".quillet"), "old", 1000000 + i * 1000);
      put(at("T1/lab/f" + std::to_string(i) + ".quillet.da"), "old-da", 5000000 - i);
    }
    // notes.pcap is older than all, yet is neither counted nor removed.
    put(at("T1/lab/notes.pcap"), "x", 1);  // other files neither count nor go
    const std::string capture = temp_capture("new capture");
    const std::string data = temp_capture("new data", "tmp_capture.1.da");

    ASSERT_EQ(trpc_file_rename(nullptr, capture.c_str(), data.c_str(), capture_dir().c_str(),
                               "RENAMEFILE>>x@new.quillet T1 lab", c.max_files),
              1);
    std::set<std::string> expected = {"notes.pcap", "T1@new.quillet", "T1@new.quillet.da"};
    for (int i = c.kept_from; i <= c.existing; i++) {
      expected.insert("f" + std::to_string(i) + ".quillet");
      expected.insert("f" + std::to_string(i) + ".quillet.da");
    }
    EXPECT_EQ(names_in(at("T1/lab")), expected);
    EXPECT_EQ(txtest::read_file(at("T1/lab/T1@new.quillet")), "new capture");
    EXPECT_EQ(txtest::read_file(at("T1/lab/T1@new.quillet.da")), "new data");
    // Both temporary files are moved, not copied.
    EXPECT_FALSE(txtest::file_exists(capture));
    EXPECT_FALSE(txtest::file_exists(data));
  }
}

TEST_F(Catalogue, StoringTwiceGivesUniqueNames) {
  // Each store of the same name takes the next free suffix, y then y_0 then y_1; each file holds
  // its own name as contents so they can be told apart.
  for (const char* expected : {"T1@y.quillet", "T1@y_0.quillet", "T1@y_1.quillet"}) {
    const std::string capture = temp_capture(expected);
    ASSERT_EQ(trpc_file_rename(nullptr, capture.c_str(), "", capture_dir().c_str(),
                               "RENAMEFILE>>x@y.quillet T1 lab", 100),
              1);
    EXPECT_EQ(txtest::read_file(at(std::string("T1/lab/") + expected)), expected);
  }
  // With a companion, the capture name is chosen so that its companion name is free too:
  // a leftover companion of a deleted capture is never overwritten or mismatched.
  put(at("T1/lab/T1@z.quillet.da"), "leftover");
  const std::string capture = temp_capture("c");
  const std::string data = temp_capture("d", "tmp.da");
  ASSERT_EQ(trpc_file_rename(nullptr, capture.c_str(), data.c_str(), capture_dir().c_str(),
                             "RENAMEFILE>>x@z.quillet T1 lab", 100),
            1);
  EXPECT_EQ(txtest::read_file(at("T1/lab/T1@z_0.quillet")), "c");
  EXPECT_EQ(txtest::read_file(at("T1/lab/T1@z_0.quillet.da")), "d");
  EXPECT_EQ(txtest::read_file(at("T1/lab/T1@z.quillet.da")), "leftover");
}

TEST_F(Catalogue, StoredNamesAreSanitisedAndStayInTheTree) {
  struct Case {
    const char* command;
    const char* stored;  // relative to the catalogue root; "" when refused
  };
  // Directory names turn '-', '/' and '.' into '_', while the stored file name keeps '-', so
  // "my-task/1" gives directory my_task_1 and prefix my-task_1. A command without "RENAMEFILE>>"
  // and with tab separators is accepted, and '%' becomes '_'.
  const Case cases[] = {
      {"RENAMEFILE>>x@y.quillet my-task/1 lab", "my_task_1/lab/my-task_1@y.quillet"},
      {"RENAMEFILE>>a@b@c.quillet T1 ../../up", "T1/______up/T1@b@c.quillet"},
      {"RENAMEFILE>>x@../../etc.quillet .. ..", "__/__/_.@_.__._etc.quillet"},
      {"x@p%20q.quillet\tT1\tlab", "T1/lab/T1@p_20q.quillet"},
      // Words split at blanks: the task "b..c.quillet" makes the name "b..c.quillet@a".
      {"RENAMEFILE>>x@a b..c.quillet lab extra", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::filesystem::remove_all(root());
    const std::string capture = temp_capture("data");
    const int result =
        trpc_file_rename(nullptr, capture.c_str(), nullptr, capture_dir().c_str(), c.command, 10);
    // A refusal returns 0 and leaves the temporary capture in place, with no catalogue root made.
    if (c.stored[0] == '\0') {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(names_in(capture_dir()), std::set<std::string>{"tmp_capture.1"});
      continue;
    }
    ASSERT_EQ(result, 1);
    EXPECT_EQ(txtest::read_file(at(c.stored)), "data");
    // Nothing appeared outside the one task directory of the catalogue.
    EXPECT_EQ(names_in(capture_dir()), std::set<std::string>{"capture_files"});
    EXPECT_EQ(names_in(root()).size(), 1u);
  }
}

TEST_F(Catalogue, RefusedCommandsChangeNothing) {
  struct Case {
    std::string command;
    const char* log;
  };
  // Only names with '@' ending in .quillet, with no trailing dot, are accepted. A missing console,
  // an overlong name word or a 260-character console is ill-formed; 259 characters parses but
  // exceeds the 257-character path limit.
  const Case cases[] = {
      {"RENAMEFILE>>x@y.pcap T1 lab", "Invalid filename received from client."},
      {"RENAMEFILE>>xy.quillet T1 lab", "Invalid filename received from client."},
      {"RENAMEFILE>>x@y.quillet. T1 lab", "Invalid filename received from client."},
      {"RENAMEFILE>>x@y.quillet T1", "Ill-formed command received RENAMEFILE>>x@y.quillet T1..."},
      {"RENAMEFILE>>", "Ill-formed command received"},
      {"RENAMEFILE>>x@" + std::string(4092, 'y') + " T1 lab", "Ill-formed command received"},
      {"RENAMEFILE>>x@y.quillet T1 " + std::string(260, 'c'), "Ill-formed command received"},
      {"RENAMEFILE>>x@y.quillet T1 " + std::string(259, 'c'), "exceeds limit of 257 char"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 60));
    // old.quillet is reset each round; with a limit of 1 any store carried out would trim it.
    put(at("T1/lab/old.quillet"), "old", 1000);
    const std::string capture = temp_capture("data");
    EXPECT_EQ(trpc_file_rename(nullptr, capture.c_str(), nullptr, capture_dir().c_str(),
                               c.command.c_str(), 1),
              0);
    EXPECT_TRUE(log_.contains(c.log));
    EXPECT_EQ(names_in(at("T1/lab")), std::set<std::string>{"old.quillet"})
        << "the limit is applied only to a command that can be carried out";
    // The temporary capture stays where it was.
    EXPECT_EQ(txtest::read_file(capture), "data");
  }
  // A session without its capture file (or with a companion path that is gone) trims nothing.
  EXPECT_EQ(trpc_file_rename(nullptr, dir_.file("gone").c_str(), nullptr, capture_dir().c_str(),
                             "RENAMEFILE>>x@y.quillet T1 lab", 1),
            0);
  const std::string capture = temp_capture("data");
  EXPECT_EQ(trpc_file_rename(nullptr, capture.c_str(), dir_.file("gone.da").c_str(),
                             capture_dir().c_str(), "RENAMEFILE>>x@y.quillet T1 lab", 1),
            0);
  EXPECT_EQ(names_in(at("T1/lab")), std::set<std::string>{"old.quillet"});
}

TEST(Catalogue_Plan, TaskShortenedUntilThePathFits) {
  Log_Capture log;
  const std::string capture_dir = "/srv/" + std::string(100, 'd');  // 105 characters
  const std::string root = capture_dir + "/capture_files";          // 119
  struct Case {
    size_t task_length;
    size_t rest_length;  // of the part after '@', ".quillet" included
    bool companion;
    size_t stored_task;  // 0: refused
  };
  // Path: root + '/' + task + '/' + "lab" + '/' + task + '@' + rest (+ ".da"), at most 257.
  const Case cases[] = {
      {10, 20, false, 10},   // 119+1+10+1+3+1+10+1+20 = 166
      {100, 20, false, 55},  // 257 - (119+1+1+3+1+1+20) = 111, / 2
      {100, 21, false, 55},  // 110 / 2
      {100, 22, false, 54},  // 109 / 2
      {100, 20, true, 54},   // 108 / 2
      {300, 20, false, 55},  // cut to 259 first, then shortened the same way
      {10, 129, false, 1},   // 257 - 255 = 2: one character each
      {10, 130, false, 0},   // not even one character fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.task_length << " " << c.rest_length << " " << c.companion);
    // A task of exactly task_length characters, "T" then 'k's.
    const std::string task = "T" + std::string(c.task_length - 1, 'k');
    // rest has exactly rest_length characters, ".quillet" included.
    const std::string rest = std::string(c.rest_length - 8, 'r') + ".quillet";
    const std::string command = "RENAMEFILE>>x@" + rest + " " + task + " lab";
    catalogue_store_names names;
    // catalogue_plan_store only works out names, so the /srv path need not exist.
    ASSERT_EQ(catalogue_plan_store(capture_dir.c_str(), command.c_str(), c.companion, &names),
              c.stored_task > 0 ? 1 : 0);
    if (c.stored_task == 0) {
      EXPECT_TRUE(
          log.contains("New file name <" + capture_dir.substr(0, 30) + ".../capture_files/"));
      continue;
    }
    EXPECT_EQ(names.task, task.substr(0, c.stored_task));
    EXPECT_EQ(names.file_name, names.task + "@" + rest);
    const size_t length =
        (root + "/" + names.task + "/lab/" + names.file_name).size() + (c.companion ? 3 : 0);
    // TRPC_CATALOGUE_MOVE_LIMIT is the 257 of the case comments.
    EXPECT_LE(length, TRPC_CATALOGUE_MOVE_LIMIT);
    if (c.stored_task < c.task_length) {
      // The task appears twice in the path, so each cut character saves two and a shortened path
      // ends at the limit or one below: 109 free characters give a task of 54 and a path of 256.
      EXPECT_GE(length, TRPC_CATALOGUE_MOVE_LIMIT - 1) << "shortened no more than needed";
    }
  }
}

TEST_F(Catalogue, MoveAcrossFileSystems) {
  // /dev/shm is a separate file system on most hosts; elsewhere there is nothing to test.
  struct stat shm {
  }, tmp{};
  // Equal st_dev means the same file system, where the move needs no copy and the case is not
  // tested.
  if (stat("/dev/shm", &shm) != 0 || stat(capture_dir().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system";
  // The process id keeps parallel runs from sharing a file.
  const std::string capture = "/dev/shm/catalogue_test_" + std::to_string(getpid());
  txtest::write_file(capture, std::string(100000, 'm'));
  // The 100000 bytes are copied across, and the source is removed afterwards.
  ASSERT_EQ(trpc_file_rename(nullptr, capture.c_str(), nullptr, capture_dir().c_str(),
                             "RENAMEFILE>>x@far.quillet T1 lab", 5),
            1);
  EXPECT_EQ(txtest::read_file(at("T1/lab/T1@far.quillet")), std::string(100000, 'm'));
  EXPECT_FALSE(txtest::file_exists(capture));
}

TEST_F(Catalogue, UniqueName) {
  struct Case {
    std::vector<std::string> existing;  // names in the directory
    std::string path;                   // relative to the directory
    size_t extra_room;                  // buffer size beyond the path and its terminator
    std::string expected;               // "" when the search fails
  };
  const std::string long_extension = "a." + std::string(32, 'e');
  // "_N" goes before the last extension, so one digit needs two characters of room: extra_room 1
  // fails and 2 succeeds. A name with no extension, or one over 31 characters (long_extension has
  // 32), fails.
  const Case cases[] = {
      {{}, "f.quillet", 0, "f.quillet"},  // free: used as it is, even without room
      {{"f.quillet"}, "f.quillet", 10, "f_0.quillet"},
      {{"f.quillet", "f_0.quillet", "f_1.quillet"}, "f.quillet", 10, "f_2.quillet"},
      {{"f.x.quillet"}, "f.x.quillet", 10, "f.x_0.quillet"},
      {{"f"}, "f", 10, ""},                        // no extension
      {{long_extension}, long_extension, 10, ""},  // extension over 31 characters
      {{"f.quillet"}, "f.quillet", 1, ""},         // no room for a digit
      {{"f.quillet"}, "f.quillet", 2, "f_0.quillet"},
      {{"f.quillet", "f_0.quillet", "f_1.quillet", "f_2.quillet", "f_3.quillet", "f_4.quillet",
        "f_5.quillet", "f_6.quillet", "f_7.quillet", "f_8.quillet", "f_9.quillet"},
       "f.quillet",
       2,
       ""},  // one digit, all ten taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " room " + std::to_string(c.extra_room));
    Temp_Dir d;
    for (const std::string& name : c.existing) txtest::write_file(d.file(name), "");
    const std::string path = d.file(c.path);
    // The buffer holds the path, its terminator and extra_room spare bytes.
    std::vector<char> buffer(path.size() + 1 + c.extra_room, '\0');
    std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
    const int result = trpc_file_unique_name(buffer.data(), buffer.size());
    if (c.expected.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(std::string(buffer.data()), path) << "the path is restored";
      EXPECT_TRUE(log_.contains("Unable to create a unique file name. File " + path +
                                " cannot be written out"));
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(std::string(buffer.data()), d.file(c.expected));
    }
  }
  // A dot in a directory name is no extension, and a dangling link is a taken name.
  Temp_Dir d;
  std::filesystem::create_directories(d.file("dir.d"));
  txtest::write_file(d.file("dir.d/file"), "");
  std::string path = d.file("dir.d/file");
  // resize pads with NULs; the size passed includes the string's own terminator.
  path.resize(path.size() + 10);
  // A dot only in the directory part leaves the file without an extension, so the search fails.
  EXPECT_EQ(trpc_file_unique_name(path.data(), path.size() + 1), -1);
  ASSERT_EQ(symlink(d.file("nowhere").c_str(), d.file("l.quillet").c_str()), 0);
  path = d.file("l.quillet");
  path.resize(path.size() + 10);
  // The link points nowhere, yet its name counts as taken.
  EXPECT_EQ(trpc_file_unique_name(path.data(), path.size() + 1), 1);
  EXPECT_EQ(std::string(path.c_str()), d.file("l_0.quillet"));
  // A null buffer is refused.
  EXPECT_EQ(trpc_file_unique_name(nullptr, 10), -1);
}

// ---- MANAGE_FILE ----

TEST_F(Catalogue, ManageRefusesPathsOutsideTheTree) {
  Temp_Dir outside;
  txtest::write_file(outside.file("secret.quillet"), "secret");
  put(dir_.file("agent_config"), "config");
  put(at("T/lab/a.quillet"), "kept");
  // Links inside the tree to a file, a directory and, as a task, a directory outside it.
  ASSERT_EQ(symlink(outside.file("secret.quillet").c_str(), at("T/lab/evil.quillet").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), at("T/far").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), at("up").c_str()), 0);
  std::filesystem::create_directories(outside.file("lab"));
  txtest::write_file(outside.file("lab/s.quillet"), "secret too");

  // Arguments are an operation digit, a blank, then task, console and file separated by tabs. Only
  // 1 to 3 are operations, and every part must be present, non-empty, without slashes, traversal,
  // a leading dot or a link out of the tree; a well-formed path that is absent gets its own
  // message.
  const std::pair<const char*, const char*> cases[] = {
      {"2 ..\t..\tetc\tpasswd", "invalid file path"},
      {"2 /etc/passwd", "invalid file path"},
      {"3 T\t..\t..\tagent_config", "invalid file path"},
      {"3 T\t..\tagent_config", "invalid file path"},
      {"2 T\tlab\t../../../agent_config", "invalid file path"},
      {"2 T\tlab\tevil.quillet", "invalid file path"},    // link to a file outside
      {"2 T\tfar\tsecret.quillet", "invalid file path"},  // link to a directory outside
      {"2 up\tlab\ts.quillet", "invalid file path"},      // a task directory linked outside
      {"2 up\t.\tsecret.quillet", "invalid file path"},
      {"2 T\tlab", "invalid file path"},
      {"2 T\tlab\ta.quillet\t", "invalid file path"},
      {"2 T\tlab\t", "invalid file path"},
      {"2 T\t\ta.quillet", "invalid file path"},
      {"2 T\tlab\t.a.quillet", "invalid file path"},
      {"2 T/lab\tx\ta.quillet", "invalid file path"},
      {"4 T\tlab\ta.quillet", "invalid file path"},
      {"0 T\tlab\ta.quillet", "invalid file path"},
      {"2", "invalid file path"},
      {"", "invalid file path"},
      {"2 T\tlab\tmissing.quillet", "requested file does not exist"},
      {"2 Q\tlab\ta.quillet", "requested file does not exist"},
  };
  for (const auto& [arguments, reason] : cases) {
    SCOPED_TRACE(arguments);
    Log_Capture log;
    // a's timeout is shortened to 5.
    Link pair(5);  // a wrongly started transfer fails quickly
    EXPECT_EQ(catalogue_manage_file(pair.a, capture_dir().c_str(), arguments), 0);
    trpc_port_close(pair.a);
    pair.a = nullptr;
    EXPECT_EQ(receive_string(pair.b), "MANAGE>>FAILED");
    EXPECT_TRUE(nothing_more(pair.b)) << "nothing is sent after the refusal";
    EXPECT_TRUE(log.contains(reason));
  }
  EXPECT_EQ(txtest::read_file(outside.file("secret.quillet")), "secret");
  EXPECT_EQ(txtest::read_file(outside.file("lab/s.quillet")), "secret too");
  EXPECT_EQ(txtest::read_file(dir_.file("agent_config")), "config");
  EXPECT_EQ(txtest::read_file(at("T/lab/a.quillet")), "kept");
  // The link itself is not removed either.
  EXPECT_TRUE(std::filesystem::is_symlink(at("T/lab/evil.quillet")));
}

TEST_F(Catalogue, ManageOperations) {
  struct Case {
    char operation;
    bool sent;
    bool deleted;
  };
  // 1 sends the capture, 2 sends and then deletes it, 3 deletes without sending; deletion takes
  // the companion too.
  for (const Case& c : {Case{'1', true, false}, Case{'2', true, true}, Case{'3', false, true}}) {
    SCOPED_TRACE(c.operation);
    std::filesystem::remove_all(root());
    put(at("T1/lab/a.quillet"), "capture bytes");
    put(at("T1/lab/a.quillet.da"), "companion");
    // T1/empty holds no file, so it does not keep T1.
    std::filesystem::create_directories(at("T1/empty"));
    put(at("T2/lab/b.quillet"), "other task");

    Link pair;
    int result = 0;
    std::thread server([&] {
      const std::string arguments = std::string(1, c.operation) + " T1\tlab\ta.quillet";
      result = catalogue_manage_file(pair.a, capture_dir().c_str(), arguments.c_str());
      // Closing a on the server thread ends the stream, so nothing_more can see the close.
      trpc_port_close(pair.a);
      pair.a = nullptr;
    });
    EXPECT_EQ(receive_string(pair.b), "MANAGE>>OK");
    if (c.sent) {
      // 13 is the length of "capture bytes".
      EXPECT_EQ(trpc_receive_file(pair.b, dir_.file("got").c_str(), 0, nullptr, nullptr), 13);
      EXPECT_EQ(txtest::read_file(dir_.file("got")), "capture bytes");
    }
    server.join();
    EXPECT_TRUE(nothing_more(pair.b));
    EXPECT_EQ(result, 1);
    if (c.deleted) {
      EXPECT_FALSE(txtest::file_exists(at("T1"))) << "the emptied task directory goes";
    } else {
      EXPECT_EQ(names_in(at("T1/lab")), (std::set<std::string>{"a.quillet", "a.quillet.da"}));
    }
    EXPECT_EQ(txtest::read_file(at("T2/lab/b.quillet")), "other task");
  }

  // A task directory that still holds a file stays; the emptied console goes.
  put(at("T1/lab/a.quillet"), "a");
  put(at("T1/ops/c.quillet"), "c");
  Link pair;
  // A tab after the digit is accepted too; a plain delete sends nothing, so no thread is needed.
  EXPECT_EQ(catalogue_manage_file(pair.a, capture_dir().c_str(), "3\tT1\tlab\ta.quillet"), 1);
  // ops still holds a file, so T1 stays; the emptied lab goes.
  EXPECT_EQ(names_in(at("T1")), std::set<std::string>{"ops"});
}

TEST_F(Catalogue, ManageSendFailureKeepsTheFile) {
  put(at("T1/lab/a.quillet"), std::string(300000, 'a'));
  Link pair;
  trpc_port_close(pair.b);  // the client is gone before the transfer
  pair.b = nullptr;
  // With the peer gone the send fails, the call returns -1, and operation 2 keeps the file.
  EXPECT_EQ(catalogue_manage_file(pair.a, capture_dir().c_str(), "2 T1\tlab\ta.quillet"), -1);
  EXPECT_TRUE(txtest::file_exists(at("T1/lab/a.quillet"))) << "not deleted after a failed send";
}

// ---- The task/console pair list ----

struct Pair_Source {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t next = 0;
  // Hands out the next pair on each call, cut to the given buffer sizes, and returns 0 once all
  // are given.
  static int produce(void* argument, size_t task_size, char* task, size_t console_size,
                     char* console) {
    auto* self = static_cast<Pair_Source*>(argument);
    if (self->next == self->pairs.size()) return 0;
    const auto& [t, c] = self->pairs[self->next++];
    trpc_snprintf(task, task_size, "%s", t.c_str());
    trpc_snprintf(console, console_size, "%s", c.c_str());
    return 1;
  }
};

struct Pair_Sink {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Appends each pair the reader delivers, in order.
  static void take(void* argument, const char* task, const char* console) {
    static_cast<Pair_Sink*>(argument)->pairs.emplace_back(task, console);
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(Catalogue, PairListRoundTripOverSocket) {
  const std::string list = dir_.file("task_console.lst");
  Pair_Source source{{{"T1", "lab"}, {"T2", "ops"}, {"my-task", "../c"}}};
  // "stale" shows a success clears the error text.
  char error[256] = "stale";
  ASSERT_EQ(trpc_task_console_list_write(list.c_str(), Pair_Source::produce, &source, sizeof error,
                                         error),
            1);
  EXPECT_STREQ(error, "");
  // Names are sanitised on writing, '-', '.' and '/' each becoming '_', and the last pair has no
  // newline after it.
  EXPECT_EQ(txtest::read_file(list), "T1\tlab\nT2\tops\nmy_task\t___c");

  Link pair;
  char serve_error[256] = "";
  int served = 0;
  std::thread server([&] {
    // The serving side runs on its own thread while this one requests.
    served = trpc_task_console_list_serve(pair.a, list.c_str(), sizeof serve_error, serve_error);
  });
  const std::string received = dir_.file("received.lst");
  EXPECT_EQ(trpc_task_console_list_request(pair.b, received.c_str(), sizeof error, error), 1);
  server.join();
  EXPECT_EQ(served, 1);
  EXPECT_STREQ(serve_error, "");

  Pair_Sink sink;
  EXPECT_EQ(
      trpc_task_console_list_read(received.c_str(), Pair_Sink::take, &sink, sizeof error, error),
      3);
  EXPECT_EQ(sink.pairs, (Pairs{{"T1", "lab"}, {"T2", "ops"}, {"my_task", "___c"}}));
}

TEST_F(Catalogue, PairListEmptyMissingAndUnexpected) {
  txtest::write_file(dir_.file("empty.lst"), "");
  std::filesystem::create_directories(dir_.file("a_directory.lst"));
  struct Case {
    std::string list;
    int serve_result;
    const char* serve_text;
    int request_result;
    const char* request_text;
  };
  // An empty list gives -2 on both sides; a missing file or a directory gives -1. In every case
  // the target file is not created.
  const Case cases[] = {
      {dir_.file("empty.lst"), -2, "Zero length task/console file.", -2,
       "The task name/console location pairs list is empty."},
      {dir_.file("missing.lst"), -1, "Cannot find task/console file.", -1,
       "The peer failed to send the task name/console location pairs list."},
      {dir_.file("a_directory.lst"), -1, "Cannot find task/console file.", -1,
       "The peer failed to send the task name/console location pairs list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Link pair;
    char serve_error[256] = "";
    int served = 0;
    std::thread server([&] {
      served =
          trpc_task_console_list_serve(pair.a, c.list.c_str(), sizeof serve_error, serve_error);
    });
    char error[256] = "";
    const std::string target = dir_.file("target.lst");
    EXPECT_EQ(trpc_task_console_list_request(pair.b, target.c_str(), sizeof error, error),
              c.request_result);
    server.join();
    EXPECT_EQ(served, c.serve_result);
    EXPECT_STREQ(serve_error, c.serve_text);
    EXPECT_STREQ(error, c.request_text);
    EXPECT_FALSE(txtest::file_exists(target));
  }

  // Each side faced with a peer that does not follow the exchange.
  {
    Link pair;
    // The serving side receives something other than the request it waits for.
    ASSERT_EQ(trpc_string_send(pair.a, "SOMETHING>>ELSE"), 1);
    char error[256] = "";
    EXPECT_EQ(
        trpc_task_console_list_serve(pair.b, dir_.file("empty.lst").c_str(), sizeof error, error),
        -1);
    EXPECT_STREQ(error, "Unexpected request from peer, expecting request for task/console");
  }
  {
    Link pair;
    // The requester sends its request first, then refuses a reply with the wrong ending; the
    // request can still be read on a.
    ASSERT_EQ(trpc_string_send(pair.a, "TASK_CONSOLE_PAIR_LIST>>MAYBE"), 1);
    char error[256] = "";
    EXPECT_EQ(
        trpc_task_console_list_request(pair.b, dir_.file("t.lst").c_str(), sizeof error, error),
        -1);
    EXPECT_STREQ(error, "Unexpected response from peer, expecting response for task/console");
    EXPECT_EQ(receive_string(pair.a), ">>SEND_TASK_CONSOLE_PAIR_LIST");
  }
  {
    Link pair;
    // With the peer closed, both sides fail at their first receive.
    trpc_port_close(pair.a);
    pair.a = nullptr;
    char error[256] = "";
    EXPECT_EQ(
        trpc_task_console_list_request(pair.b, dir_.file("t.lst").c_str(), sizeof error, error),
        -1);
    EXPECT_STREQ(error, "Error receiving task name/console location pairs response.");
    EXPECT_EQ(trpc_task_console_list_serve(pair.b, dir_.file("t.lst").c_str(), sizeof error, error),
              -1);
    EXPECT_STREQ(error, "Error receiving the task name/console location request.");
  }
}

TEST_F(Catalogue, PairListFileContents) {
  struct Case {
    const char* label;
    std::string contents;
    int result;
    Pairs pairs;  // handled, also before a failure
  };
  // Words split at any whitespace and pair up in order. Pairs read before a failure are still
  // delivered, as with the odd word count; a 512-character word fails while 511 passes, and a NUL
  // inside a word becomes '_'.
  const Case cases[] = {
      {"empty", "", 0, {}},
      {"one pair without newline", "a\tb", 1, {{"a", "b"}}},
      {"blanks of every kind", " a b\r\n\n\tc \v d \f\n", 2, {{"a", "b"}, {"c", "d"}}},
      {"names sanitised", "a.b ../c", 1, {{"a_b", "___c"}}},
      {"odd word count", "a b c", -1, {{"a", "b"}}},
      {"511-character word", std::string(511, 'w') + " x", 1, {{std::string(511, 'w'), "x"}}},
      {"512-character word", std::string(512, 'w') + " x", -1, {}},
      {"binary", std::string("a\0b c", 5), 1, {{"a_b", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("pairs.lst");
    txtest::write_file(path, c.contents);
    Pair_Sink sink;
    char error[512] = "stale";
    EXPECT_EQ(
        trpc_task_console_list_read(path.c_str(), Pair_Sink::take, &sink, sizeof error, error),
        c.result);
    EXPECT_EQ(sink.pairs, c.pairs);
    // A success leaves the error text empty.
    EXPECT_EQ(std::string(error),
              c.result < 0 ? "Error reading from task/console pair list file: " + path : "");
  }

  char error[512] = "";
  Pair_Sink sink;
  // A null callback is refused with its own message.
  EXPECT_EQ(trpc_task_console_list_read(dir_.file("pairs.lst").c_str(), nullptr, &sink,
                                        sizeof error, error),
            -1);
  EXPECT_STREQ(error, "Uninitialized task/console proc");
  EXPECT_EQ(trpc_task_console_list_read(dir_.file("none").c_str(), Pair_Sink::take, &sink,
                                        sizeof error, error),
            -1);
  EXPECT_EQ(std::string(error),
            "Unable to open task/console pair list file (" + dir_.file("none") + ") for reading");

  // The writer reports failure with 0 rather than -1.
  EXPECT_EQ(trpc_task_console_list_write(dir_.file("w.lst").c_str(), nullptr, nullptr, sizeof error,
                                         error),
            0);
  EXPECT_STREQ(error, "Uninitialized task/console proc");
  Pair_Source source{{{"T1", "lab"}}};
  EXPECT_EQ(trpc_task_console_list_write(dir_.file("no/such/dir.lst").c_str(), Pair_Source::produce,
                                         &source, sizeof error, error),
            0);
  EXPECT_EQ(std::string(error), "Unable to open task/console pair list file (" +
                                    dir_.file("no/such/dir.lst") + ") for writing");
  // An empty task name makes the write fail.
  Pair_Source empty_name{{{"T1", "lab"}, {"", "lab"}}};
  EXPECT_EQ(trpc_task_console_list_write(dir_.file("w.lst").c_str(), Pair_Source::produce,
                                         &empty_name, sizeof error, error),
            0);
  EXPECT_EQ(std::string(error),
            "Error writing to task/console pair list file: " + dir_.file("w.lst"));
  // A small error buffer gets a cut, terminated text.
  char small[8];
  // The null-callback check precedes opening the file, so the cut text is that message: seven
  // characters and a terminator in eight bytes.
  EXPECT_EQ(
      trpc_task_console_list_read(dir_.file("none").c_str(), nullptr, nullptr, sizeof small, small),
      -1);
  EXPECT_STREQ(small, "Uniniti");
}

}  // namespace

// auth_file_test.cc -- the authentication file (what it admits, its line rules and warnings,
// edits and deletion while running) and the "AUTH>>" dialogue over a loopback connection.
#include "common/messaging/auth_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;
using txtest::Temp_Dir;

// Each test gets its own directory, log capture and file path; TearDown re-initialises with an
// empty path so the next test does not start from this test's file.
class Auth_File : public ::testing::Test {
 protected:
  void TearDown() override { trpc_authentication_init(""); }

  // Writes the file and gives it an explicit modification time, so a rewrite within the same
  // second is still seen as a change.
  void write(const std::string& contents, time_t mtime) {
    txtest::write_file(path, contents);
    // Access and modification times are both set to mtime seconds with zero nanoseconds.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  Temp_Dir dir;
  Log_Capture log;
  // The file is absent until a test writes it.
  std::string path = dir.file("capture_auth");
};

struct Admission_Case {
  const char* name;
  // expected is the result of trpc_authentication_check for host and user.
  const char* contents;  // null: no file at all
  const char* host;
  const char* user;
  int expected;
};

TEST_F(Auth_File, AdmitsWhatTheFileAllows) {
  const std::string long_line = "1.1.1.1" + std::string(503, ' ') + "bob\n";  // 514 characters
  // A comment of 509 characters and more: its tail must never become a rule.
  const std::string long_comment = "#" + std::string(509, 'c') + " + +\n10.0.0.5 carol\n";
  // 14 + 600 characters precede "+ +", so an admit-all rule sits wholly past the 510-character
  // limit.
  const std::string long_rule = "10.0.0.5 carol" + std::string(600, ' ') + "+ +\n";
  // 13 + 497 = 510 characters exactly, so the next line must still be read as its own entry.
  const std::string exact_line = "10.0.0.7 dave" + std::string(497, ' ') + "\n10.0.0.8 erin\n";
  const std::string very_long_comment = "#" + std::string(5000, 'c') + " + +\n10.0.0.5 carol\n";
  // The cases show that a file of comments admits all, like no file at all, while a single blank
  // line already makes it refuse everyone.
  const Admission_Case cases[] = {
      {"no file admits all", nullptr, "10.1.2.3", "anyone", 1},
      {"comments only admit all", "# first\n#second\n", "10.1.2.3", "anyone", 1},
      {"one blank line admits none", "\n", "10.1.2.3", "anyone", 0},
      {"blank line, empty user", "\n", "10.1.2.3", "", 0},
      {"+ + admits all", "+ +\n", "192.168.7.7", "mallory", 1},
      {"host with any user", "10.0.0.5 +\n", "10.0.0.5", "bob", 1},
      {"host with any user, other host", "10.0.0.5 +\n", "10.0.0.6", "bob", 0},
      {"user from any host", "+ alice\n", "172.16.0.9", "alice", 1},
      {"user names are case-sensitive", "+ alice\n", "172.16.0.9", "Alice", 0},
      {"exact host and user", "# hosts\n10.0.0.5 carol\n", "10.0.0.5", "carol", 1},
      {"exact host, other user", "10.0.0.5 carol\n", "10.0.0.5", "dave", 0},
      {"host names never match", "localhost +\n", "127.0.0.1", "bob", 0},
      {"later line matches", "10.0.0.1 a\n\t10.0.0.2   b  extra words\n", "10.0.0.2", "b", 1},
      {"indented '#' is no comment", "  # note\n", "10.1.2.3", "anyone", 0},
      // A line longer than 510 characters is one line: only its start is read.
      {"long line, its start", long_line.c_str(), "1.1.1.1", "", 1},
      {"long line, no joined entry", long_line.c_str(), "1.1.1.1", "bob", 0},
      {"long line, its tail is no entry", long_line.c_str(), "bob", "", 0},
      {"long comment stays a comment", long_comment.c_str(), "192.168.7.7", "mallory", 0},
      {"long comment, the next line", long_comment.c_str(), "10.0.0.5", "carol", 1},
      {"very long comment", very_long_comment.c_str(), "192.168.7.7", "mallory", 0},
      {"long rule, its tail is no rule", long_rule.c_str(), "192.168.7.7", "mallory", 0},
      {"long rule, its start", long_rule.c_str(), "10.0.0.5", "carol", 1},
      {"a line of exactly 510 characters", exact_line.c_str(), "10.0.0.7", "dave", 1},
      {"the line after it", exact_line.c_str(), "10.0.0.8", "erin", 1},
  };
  for (const Admission_Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.contents != nullptr) txtest::write_file(path, c.contents);
    // init returns 1 when a file was read and 0 when none exists.
    EXPECT_EQ(trpc_authentication_init(path.c_str()), c.contents != nullptr ? 1 : 0);
    EXPECT_EQ(trpc_authentication_check(c.host, c.user), c.expected);
  }
}

TEST_F(Auth_File, FieldLimitsWarnWithTheLineNumber) {
  const std::string host126(126, 'h');
  const std::string host127(127, 'h');
  const std::string user127(127, 'u');
  txtest::write_file(
      path, "# limits\n" + host126 + " +\n" + host127 + " +\n+ " + user127 + "\n10.9.9.9 nobody\n");
  ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
  EXPECT_EQ(trpc_authentication_check(host126.c_str(), "x"), 1);
  EXPECT_EQ(trpc_authentication_check(host127.c_str(), "x"), 0);
  EXPECT_EQ(trpc_authentication_check("10.1.1.1", user127.c_str()), 0);
  EXPECT_TRUE(
      log.contains("Warning: Authentication file line 3: hostname too long, line ignored."));
  EXPECT_TRUE(
      log.contains("Warning: Authentication file line 4: username too long, line ignored."));
  EXPECT_FALSE(log.contains("line 2:"));
}

TEST_F(Auth_File, EditsAndDeletionTakeEffectAtTheNextCheck) {
  // Times 100 seconds apart make each rewrite visible as a change.
  write("+ alice\n", 1000000000);
  ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), 0);

  write("+ bob\n", 1000000100);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), 1);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "alice"), 0);
  EXPECT_TRUE(log.contains("Connection request authorized for host 10.0.0.1, user bob"));
  EXPECT_TRUE(log.contains("Unauthorized connection request from host 10.0.0.1, user alice"));

  std::filesystem::remove(path);
  // Once the file is deleted, the check admits everyone, as if no file had ever been set.
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "carol"), 1);

  // Back again, even with the time it had before it was deleted.
  write("+ bob\n", 1000000100);
  // The same time as before the deletion still counts as a change, so the file reappearing is
  // enough to trigger a reread.
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "carol"), 0);
}

TEST_F(Auth_File, BadPathsAndUnreadableFilesRefuse) {
  std::string too_long = "/" + std::string(260, 'p');  // 261 characters
  // A 261-character path returns -1, and the log shows only a shortened form of the name.
  EXPECT_EQ(trpc_authentication_init(too_long.c_str()), -1);
  EXPECT_TRUE(log.contains("Name of authentication file (/ppp"));
  EXPECT_TRUE(log.contains("...) is too long."));
  // 1 + 200 + 1 + 58 = 260 characters is accepted; it returns 0 because no such file exists.
  std::string longest = "/" + std::string(200, 'p') + "/" + std::string(58, 'q');  // 260
  EXPECT_EQ(trpc_authentication_init(longest.c_str()), 0);

  // A "file" that exists but cannot be read refuses every client, also after a first read.
  std::string unreadable = dir.file("not_a_file");
  std::filesystem::create_directory(unreadable);
  // A directory exists but cannot be read as a file: init returns -1, and so does every check.
  EXPECT_EQ(trpc_authentication_init(unreadable.c_str()), -1);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), -1);

  txtest::write_file(path, "+ +\n");
  ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
  // Replacing a file that was read with a directory makes later checks return -1; the second call
  // shows that the refusal persists.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), -1);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), -1);
}

// A FIFO (no writer) in the file's place is refused at once, like an unreadable file, at the
// first read and when it replaces a file that was read.
TEST_F(Auth_File, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir.file("fifo_auth");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO that has no writer could block, so the test requires -1 and a "not a regular
  // file" message instead of hanging.
  EXPECT_EQ(trpc_authentication_init(fifo.c_str()), -1);
  EXPECT_TRUE(log.contains("not a regular file"));
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), -1);

  write("+ bob\n", 1000000000);
  ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), 1);
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(trpc_authentication_check("10.0.0.1", "bob"), -1);
}

TEST(Auth_File_Parse, PiecesAndFieldsStayBounded) {
  std::vector<trpc_auth_entry> entries;
  // The first line is 16 bytes with a NUL after "al", then a 1200-character word, the
  // 514-character line, and a final "+" without a newline.
  std::string text = std::string("10.0.0.1 al\0ice\n", 16) + std::string(1200, 'z') + "\n" +
                     "1.1.1.1" + std::string(503, ' ') + "bob\n+";
  ASSERT_TRUE(trpc_authentication_parse(text, entries));
  // The 1200-character word is one line with an overlong host; the 514-character line one
  // entry from its start.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].host, "10.0.0.1");
  EXPECT_EQ(entries[0].user, "al");  // an embedded NUL ends the line's text
  EXPECT_EQ(entries[1].host, "1.1.1.1");
  EXPECT_EQ(entries[1].user, "");
  EXPECT_EQ(entries[2].host, "+");
  EXPECT_EQ(entries[2].user, "");

  // Lines of exactly 510 characters are read whole; one character more is logged.
  Log_Capture log;
  entries.clear();
  // 8 + 502 = 510 characters, the longest line that is read whole without a warning.
  const std::string at_limit = "2.2.2.2 " + std::string(502, 'u');  // 510 characters
  ASSERT_TRUE(trpc_authentication_parse(at_limit + "\n" + at_limit + "\n", entries));
  EXPECT_FALSE(log.contains("only its start is read"));
  ASSERT_TRUE(trpc_authentication_parse(at_limit + "v\n", entries));
  EXPECT_TRUE(log.contains("line 1: longer than 510 characters, only its start is read."));
}

// ---- The dialogue ----------------------------------------------------------------------

std::string current_user() {
  // Gives the effective user's name, or an empty string when it has none.
  passwd* entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

struct Dialogue_Case {
  const char* name;
  std::vector<std::string> client_sends;
  size_t user_size;
  int expected;
  // expected is the result of trpc_authentication_receive.
  const char* answer;  // null: the server must not answer
};

// The client's messages are already queued on pair.a before the server reads on pair.b. A wrong
// opening or a name past the receive limit gets no reply at all, while a name longer than the
// caller's 8-byte buffer is answered with a failure and logged.
TEST_F(Auth_File, ServerSideOfTheDialogue) {
  const Dialogue_Case cases[] = {
      {"admitted", {"AUTH>>", "alice"}, 256, 1, ">>AUTH_SUCCESS"},
      {"refused", {"AUTH>>", "bob"}, 256, 0, ">>AUTH_FAIL"},
      {"wrong opening gets no answer", {"AUTH", "alice"}, 256, 0, nullptr},
      {"name beyond the receive limit", {"AUTH>>", std::string(300, 'x')}, 256, 0, nullptr},
      {"name too long for the caller", {"AUTH>>", "alice_the_long"}, 8, 0, ">>AUTH_FAIL"},
  };
  txtest::write_file(path, "127.0.0.1 alice\n127.0.0.1 alice_the_long\n");
  ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
  for (const Dialogue_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port_Pair pair;
    trpc_port_set_timeout(pair.a, 20);
    trpc_port_set_timeout(pair.b, 20);
    for (const std::string& message : c.client_sends)
      ASSERT_EQ(trpc_string_send(pair.a, message.c_str()), 1);
    char host[256] = "";
    std::vector<char> user(c.user_size, '\0');
    EXPECT_EQ(trpc_authentication_receive(pair.b, host, sizeof host, user.data(), user.size()),
              c.expected);
    // Closing the server's end shows whether anything was answered before.
    trpc_port_close(pair.b);
    pair.b = nullptr;
    char answer[128];
    // Reading at the client after the server end is closed shows whether a reply was sent.
    bool answered = trpc_string_receive_ok(pair.a, answer, sizeof answer);
    EXPECT_EQ(answered, c.answer != nullptr);
    if (answered && c.answer != nullptr) {
      EXPECT_STREQ(answer, c.answer);
    }
    if (c.expected == 1) {
      EXPECT_STREQ(host, "127.0.0.1");
      EXPECT_STREQ(user.data(), "alice");
    }
  }
  EXPECT_TRUE(log.contains("Authentication receive: User name is too long. Not authorized."));
}

TEST_F(Auth_File, BothSidesOfTheDialogue) {
  const std::string me = current_user();
  struct Case {
    std::string file;
    int expected;
  } cases[] = {{"127.0.0.1 " + (me.empty() ? std::string("+") : me) + "\n", 1},
               {"10.0.0.1 +\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    txtest::write_file(path, c.file);
    ASSERT_EQ(trpc_authentication_init(path.c_str()), 1);
    Port_Pair pair;
    trpc_port_set_timeout(pair.a, 20);
    trpc_port_set_timeout(pair.b, 20);
    char host[256] = "";
    char user[256] = "";
    int server_result = -1;
    // The server runs on its own thread because send and receive each wait for the other side's
    // messages.
    std::thread server([&] {
      server_result = trpc_authentication_receive(pair.b, host, sizeof host, user, sizeof user);
    });
    EXPECT_EQ(trpc_authentication_send(pair.a), c.expected);
    server.join();
    EXPECT_EQ(server_result, c.expected);
    EXPECT_STREQ(host, "127.0.0.1");
    // Host and user are checked in both cases, so the server fills them in even when it refuses.
    EXPECT_EQ(user, me);
  }
  EXPECT_TRUE(log.contains("Authentication check succeeded."));
  EXPECT_TRUE(log.contains("Authentication check failed."));
}

}  // namespace

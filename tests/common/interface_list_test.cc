// interface_list_test.cc -- the interface list file (accepted and rejected lines, warnings and
// their line numbers, limits) and the "LIST_IF" answers received over loopback connections:
// from a loaded list, live from the capture library, and when the library cannot start.
#include "common/capture/interface_list.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/capture/capture_device.h"
#include "common/messaging/framing.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;
using txtest::Temp_Dir;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Every warning the list loader logs starts with this prefix, so counting it shows whether any
// warning appeared that the case did not expect.
constexpr const char* kWarning = "Warning: Interface list file ";

// Copies the loaded list into name/description pairs, so a whole list compares with one EXPECT_EQ
// and prints readably when it differs.
Entries loaded() {
  Entries out;
  for (const interface_entry& e : trpc_interface_list_entries())
    out.emplace_back(e.name, e.description);
  return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Each search restarts one character past the last match, so overlapping matches are counted
  // too; an empty text gives 0.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Receives framed strings until "LIST_IF>>END", the second string after "LIST_IF>>FAILED",
// a failed receive, or a safety cap.
std::vector<std::string> receive_answer(trpc_port* port) {
  std::vector<std::string> out;
  // Each string is received into this 64 KB buffer and then copied out up to its terminator.
  std::vector<char> buffer(65536);
  trpc_port_set_timeout(port, 10);
  // The cap of 10000 strings keeps a runaway answer from looping forever. A receive that fails or
  // times out also ends the loop, so the caller gets whatever arrived.
  while (out.size() < 10000 && trpc_string_receive_ok(port, buffer.data(), buffer.size())) {
    out.emplace_back(buffer.data());
    if (out.back() == "LIST_IF>>END") break;
    // A failure answer is its marker plus one error text. Reading stops after that text instead of
    // waiting for an end marker that is never sent.
    if (out.size() == 2 && out[0] == "LIST_IF>>FAILED") break;
  }
  return out;
}

bool nothing_pending(trpc_port* port) {
  char c;
  // Peeks one byte without waiting. Only "would block" counts as nothing pending, so both a
  // readable byte and a closed peer (recv returns 0) give false.
  return recv(port->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class Interface_List : public testing::Test {
 protected:
  // Freeing after every test means a list loaded by one test never answers for the next.
  void TearDown() override { trpc_interface_list_free(); }
  // Writes text to a file and loads it.
  int load(const std::string& text) {
    txtest::write_file(dir_.file("interfaces"), text);
    // The file name is the same for every call, so each load overwrites the text of the previous
    // one.
    return trpc_interface_list_init(dir_.file("interfaces").c_str());
  }
  Temp_Dir dir_;
};

struct Parse_Case {
  const char* label;
  std::string text;
  Entries entries;
  std::vector<std::string> warnings;  // each expected once; no other warning may appear
};

TEST_F(Interface_List, FileLinesAcceptedAndRejected) {
  // Names and descriptions of 510 characters are kept and 511 are rejected. The case table builds
  // its long lines from these four strings.
  const std::string n510(510, 'n'), n511(511, 'n'), d510(510, 'd'), d511(511, 'd');
  const Parse_Case cases[] = {
      {"only comments and blank lines", "# first\n\n   \n\t# indented\n \t \n", {}, {}},
      {"blanks skipped, extra fields ignored, CRLF, last line without newline",
       " \teth0\tFirst card\textra\tmore\r\n# x\neth1\tSecond card",
       {{"eth0", "First card"}, {"eth1", "Second card"}},
       {}},
      {"no description: dropped without a message",
       "eth0\neth1\t\neth2\t\tdesc\neth3\tkept\n",
       {{"eth3", "kept"}},
       {}},
      {"510 characters accepted, 511 rejected; numbers count comments and blanks",
       n510 + "\td\n# comment\n\n" + n511 + "\td\nn\t" + d510 + "\nn\t" + d511 + "\n",
       {{n510, "d"}, {"n", d510}},
       {"line 4: device name too long, line ignored.",
        "line 6: device description too long, line ignored."}},
      {"a name too long is reported even without a description",
       "\n" + n511 + "\n",
       {},
       {"line 2: device name too long, line ignored."}},
      {"the rest of a line past 1023 characters is not a line of its own",
       "eth0\tdesc\t" + std::string(1100, 'x') + "\tfake\tentry\neth1\tok\n" + n511 + "\tx\n",
       {{"eth0", "desc"}, {"eth1", "ok"}},
       {"line 3: device name too long, line ignored."}},
      {"a field cut by the 1023-character limit is too long",
       std::string(600, ' ') + "eth0\t" + std::string(500, 'd') + "\n" + std::string(1020, '\t') +
           "eth0\tdesc\n",
       {},
       {"line 1: device description too long, line ignored.",
        "line 2: device name too long, line ignored."}},
      {"a NUL ends the line",
       std::string("eth0\tde\0sc\tx\n", 13) + "eth1\tok",
       {{"eth0", "de"}, {"eth1", "ok"}},
       {}},
  };
  for (const Parse_Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log_Capture log;
    // Init returns 1 when at least one entry was kept, and -1 when none was, even though the file
    // itself was read.
    EXPECT_EQ(load(c.text), c.entries.empty() ? -1 : 1);
    EXPECT_EQ(loaded(), c.entries);
    const std::string text = log.text();
    // Each expected warning must appear exactly once with its line number. The total count checked
    // next rules out any extra warning.
    for (const std::string& w : c.warnings) EXPECT_EQ(count_of(text, kWarning + w), 1u) << w;
    EXPECT_EQ(count_of(text, kWarning), c.warnings.size());
  }
}

// The file is read in blocks: a line split across pieces must parse as when read whole.
TEST_F(Interface_List, PiecewiseFeedParsesAsWhole) {
  // The text mixes CRLF, a comment, a 511-character name and a 1500-character description (both
  // rejected), and a last line ending in a bare carriage return. A whole parse keeps only eth0 and
  // "last", the latter with the description "line".
  const std::string text = "# c\r\n eth0\tone\r\n" + std::string(511, 'n') + "\tx\nq\t" +
                           std::string(1500, 'y') + "\nlast\tline\twith\tfields\r";
  const std::vector<interface_entry> whole = trpc_interface_list_parse(text);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1].description, "line");
  auto same = [&](const std::vector<interface_entry>& got) {
    if (got.size() != whole.size()) return false;
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i].name != whole[i].name || got[i].description != whole[i].description) return false;
    }
    return true;
  };
  // Every split point from 0 to the full length is tried, including an empty first or second
  // piece. A line, a field or a CRLF cut at any byte must parse the same.
  for (size_t split = 0; split <= text.size(); split++) {
    interface_list_parser parser;
    parser.feed(std::string_view(text).substr(0, split));
    parser.feed(std::string_view(text).substr(split));
    ASSERT_TRUE(same(parser.finish())) << "split at " << split;
  }
  interface_list_parser bytewise;
  // Feeding one byte at a time is the extreme case of the same rule.
  for (char c : text) bytewise.feed(std::string_view(&c, 1));
  EXPECT_TRUE(same(bytewise.finish()));
}

TEST_F(Interface_List, EntryCountIsBounded) {
  std::string text;
  for (size_t i = 0; i <= TRPC_INTERFACE_ENTRIES_MAX; i++)
    text += "e" + std::to_string(i) + "\td\n";
  Log_Capture log;
  EXPECT_EQ(load(text), 1);
  const auto entries = trpc_interface_list_entries();
  ASSERT_EQ(entries.size(), TRPC_INTERFACE_ENTRIES_MAX);
  // The last kept entry is the one just before the limit. With no comments in the file, the
  // warning names line MAX+1, the first line past it.
  EXPECT_EQ(entries.back().name, "e" + std::to_string(TRPC_INTERFACE_ENTRIES_MAX - 1));
  EXPECT_TRUE(log.contains(std::string(kWarning) + "line " +
                           std::to_string(TRPC_INTERFACE_ENTRIES_MAX + 1) +
                           ": too many entries, rest of file ignored."));
}

TEST_F(Interface_List, FilesThatCannotBeRead) {
  Log_Capture log;
  ASSERT_EQ(load("eth0\tloaded\n"), 1);
  // A failed init still frees the list loaded just before it, as the next check shows.
  EXPECT_EQ(trpc_interface_list_init(nullptr), -1);
  EXPECT_TRUE(loaded().empty()) << "a failed load leaves no list behind";
  EXPECT_EQ(trpc_interface_list_init(""), -1);
  EXPECT_EQ(trpc_interface_list_init(dir_.file("missing").c_str()), -1);
  // Only a path that exists but cannot be opened is logged; a missing file fails without that
  // text.
  EXPECT_FALSE(log.contains("premissions")) << "a missing file is not reported";
  // A directory exists but is no file to read.
  EXPECT_EQ(trpc_interface_list_init(dir_.path().c_str()), -1);
  EXPECT_TRUE(log.contains("trpc_interface_list_init: Error opening interface list file " +
                           dir_.path() + ". Please check file premissions"));
  EXPECT_TRUE(loaded().empty());
}

TEST_F(Interface_List, LoadedListIsSentInFileOrder) {
  ASSERT_EQ(load("eth1\tUplink\n# spare\neth0\tLab segment\n"), 1);
  Port_Pair p;
  // The answer is the OK marker, then name and description strings in file order, then the end
  // marker. The comment line in the file is not sent.
  EXPECT_EQ(interface_list_answer(p.a), 1);
  EXPECT_EQ(receive_answer(p.b), (std::vector<std::string>{"LIST_IF>>OK", "eth1", "Uplink", "eth0",
                                                           "Lab segment", "LIST_IF>>END"}));
  EXPECT_TRUE(nothing_pending(p.b));

  trpc_interface_list_free();
  // Without a list, the send returns -1 and writes nothing, unlike a send that fails on the
  // connection.
  EXPECT_EQ(interface_list_send(p.a), -1);
  EXPECT_TRUE(nothing_pending(p.b)) << "nothing is sent without a list";

  trpc_port_close(p.b);
  p.b = nullptr;
  ASSERT_EQ(load("eth0\tx\n"), 1);
  int result = 1;
  // The first sends after the peer closes may still be accepted by the local socket, so up to 50
  // tries are made. A result of 0 means the failure was seen.
  for (int i = 0; i < 50 && result == 1; i++) result = interface_list_send(p.a);
  EXPECT_EQ(result, 0) << "a send to a closed peer is reported";
}

TEST_F(Interface_List, LibraryThatCannotStartIsReported) {
  // The first hook writes an error text into the buffer and returns -1, so the library start
  // fails. The second hook takes an int and does nothing.
  capture_library_set_test_hooks(
      [](char* error_text) {
        snprintf(error_text, TRPC_CAPTURE_ERROR_TEXT_SIZE, "no driver");
        return -1;
      },
      [](int) {});
  Port_Pair p;
  const int result = interface_list_answer(p.a);
  // The hooks are reset before the checks, so later tests get the normal library back even when an
  // expectation here fails.
  capture_library_set_test_hooks({}, {});
  EXPECT_EQ(result, -1);
  EXPECT_EQ(
      receive_answer(p.b),
      (std::vector<std::string>{"LIST_IF>>FAILED",
                                "Unable to initialize WinPcap Professional.  Please try again."}));
}

// An interface made for the test and removed with it: "dummy" where the kernel has it, else one
// end of a veth pair.
class Test_Interface {
 public:
  static constexpr const char* kName = "txdummy0";
  Test_Interface() {
    // A leftover interface from an earlier run is deleted first, because adding fails when the
    // name already exists.
    std::system("ip link del txdummy0 >/dev/null 2>&1");
    made_ = std::system("ip link add txdummy0 type dummy >/dev/null 2>&1") == 0 ||
            std::system("ip link add txdummy0 type veth peer name txdummy0p >/dev/null 2>&1") == 0;
    // The interface counts as made only when both addresses were added and the link came up. The
    // second address lets the live test check that only the first one is listed.
    made_ = made_ && std::system("ip addr add 10.9.8.7/24 dev txdummy0") == 0 &&
            std::system("ip addr add 10.9.9.7/24 dev txdummy0") == 0 &&
            std::system("ip link set txdummy0 up") == 0;
  }
  // Deleting this end of a veth pair also removes its peer, so one command cleans up either form.
  ~Test_Interface() { std::system("ip link del txdummy0 >/dev/null 2>&1"); }
  bool made() const { return made_; }

 private:
  bool made_ = false;
};

TEST_F(Interface_List, LiveListingWithoutListFile) {
  // Adding links and addresses with ip needs root, so the test is skipped for other users rather
  // than failed.
  if (geteuid() != 0) GTEST_SKIP() << "creating an interface needs root";
  Test_Interface interface;
  ASSERT_TRUE(interface.made());
  // Empty hooks clear any test hooks, so the real capture library is started.
  capture_library_set_test_hooks({}, {});
  Log_Capture log;
  // A file holding only comments and blanks loads nothing and returns -1, which leaves the answer
  // to the live listing.
  EXPECT_EQ(load("# no interfaces here\n\n"), -1);

  Port_Pair p;
  int result = 0;
  // The answer is sent on another thread while this one receives, so a long answer cannot block
  // the sender on a full socket buffer.
  std::thread sender([&] { result = interface_list_answer(p.a); });
  const std::vector<std::string> answer = receive_answer(p.b);
  sender.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(log.contains("WinPcap Professional initialization succeeded at try 1"));
  ASSERT_GE(answer.size(), 2u);
  // Between the two markers the answer is name/description pairs, so the total count is even.
  ASSERT_EQ(answer.size() % 2, 0u);
  EXPECT_EQ(answer.front(), "LIST_IF>>OK");
  EXPECT_EQ(answer.back(), "LIST_IF>>END");
  bool found = false;
  // Steps over the pairs: answer[i] is a name and answer[i + 1] is its description.
  for (size_t i = 1; i + 1 < answer.size(); i += 2) {
    EXPECT_NE(answer[i], "lo") << "loopback devices are left out";
    if (answer[i] == Test_Interface::kName) {
      found = true;
      // The description must start with the first address in brackets, followed by a space.
      EXPECT_EQ(answer[i + 1].rfind("[10.9.8.7] ", 0), 0u) << answer[i + 1];
      EXPECT_EQ(answer[i + 1].find("10.9.9.7"), std::string::npos) << "only the first address";
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace

// operator_log_test.cc -- the operator's lines: priority prefix, one line per call whatever
// the text holds, a bounded length, and the system's error texts.
#include "common/services/operator_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Runs write with standard error sent to a file and returns what was written.
template <typename Write>
std::string captured_stderr(Write write) {
  txtest::Temp_Dir dir;
  const std::string path = dir.file("stderr.txt");
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  FILE* f = fopen(path.c_str(), "w");
  dup2(fileno(f), STDERR_FILENO);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  return txtest::read_file(path);
}

TEST(OperatorLog, OnePrefixedLinePerEvent) {
  const struct {
    operator_priority priority;
    std::string text;
    std::string expected;
  } cases[] = {
      {operator_priority::error, "disk full", "<3>disk full\n"},
      {operator_priority::warning, "x", "<4>x\n"},
      {operator_priority::notice, "listening", "<5>listening\n"},
      {operator_priority::info, "", "<6>\n"},
      // A peer's text cannot start a line of its own or forge a priority.
      {operator_priority::info, "user \"a\n<3>forged\"\r\t", "<6>user \"a <3>forged\"  \n"},
  };
  for (const auto& c : cases) {
    std::string out = captured_stderr([&] { operator_log(c.priority, "%s", c.text.c_str()); });
    EXPECT_EQ(out, c.expected) << c.text;
  }
  std::string long_text(5000, 'a');
  std::string out = captured_stderr([&] { operator_log(operator_priority::info, "%s", long_text.c_str()); });
  EXPECT_EQ(out, "<6>" + std::string(1000, 'a') + "\n");
}

TEST(OperatorLog, ErrorTextsAreTheSystemsAndErrnoIsKept) {
  EXPECT_EQ(operator_error_text(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(operator_error_text(EADDRINUSE), "Address already in use");
  EXPECT_EQ(operator_error_text(ENOSPC), "No space left on device");
  int after = 0;
  captured_stderr([&] {
    errno = EACCES;
    operator_log(operator_priority::error, "x");
    after = errno;
  });
  EXPECT_EQ(after, EACCES);
}

}  // namespace

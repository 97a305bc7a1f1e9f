// capture_device_test.cc -- the capture library's start: retries with growing pauses and their
// log lines (through the test seam, without real waiting), the started flag, and the real start.
#include "common/capture/capture_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;

// Counts occurrences, overlapping ones too, by searching again one character past each find.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A library that fails its first `failures` start calls, recording calls and pauses.
class Capture_Library_Start : public testing::Test {
 protected:
  // Empty hooks restore the real start and sleep, so no later test meets this fixture's fake
  // library.
  void TearDown() override { capture_library_set_test_hooks({}, {}); }
  void install(int failures) {
    failures_ = failures;
    calls_ = 0;
    sleeps_.clear();
    capture_library_set_test_hooks(
        [this](char* error_text) {
          calls_++;
          if (calls_ > failures_) return 0;
          snprintf(error_text, TRPC_CAPTURE_ERROR_TEXT_SIZE, "driver busy %d", calls_);
          return -1;
        },
        [this](int ms) { sleeps_.push_back(ms); });
  }
  int failures_ = 0;
  int calls_ = 0;
  std::vector<int> sleeps_;
};

struct Start_Case {
  int failures;
  int result;
  std::vector<int> sleeps;
  const char* outcome_line;
};

TEST_F(Capture_Library_Start, RetriesWithGrowingPauses) {
  // Pauses start at 3000 ms and grow by 500 after each failed try, with ten tries at most; a pause
  // follows even the tenth failure, so 1000 failures give ten pauses ending at 7500.
  const Start_Case cases[] = {
      {0, 1, {}, "WinPcap Professional initialization succeeded at try 1"},
      {2, 1, {3000, 3500}, "WinPcap Professional initialization succeeded at try 3"},
      {9,
       1,
       {3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000},
       "WinPcap Professional initialization succeeded at try 10"},
      {1000,
       -1,
       {3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7500},
       "WinPcap Professional initialization failed after 10 tries"},
  };
  for (const Start_Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures");
    Log_Capture log;
    install(c.failures);
    EXPECT_EQ(capture_library_start(), c.result);
    EXPECT_EQ(sleeps_, c.sleeps);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, c.outcome_line), 1u) << text;
    const int failed = static_cast<int>(c.sleeps.size());
    // Success takes one call more than the failures; a failed start stops after ten calls.
    EXPECT_EQ(calls_, c.result == 1 ? failed + 1 : 10);
    EXPECT_EQ(count_of(text, "Error initializing WinPcap Professional: driver busy"),
              static_cast<size_t>(failed));
    EXPECT_EQ(count_of(text, "Failed to initialize WinPcap professional in "),
              static_cast<size_t>(failed));
    for (int i = 1; i <= failed; i++) {
      EXPECT_TRUE(log.contains("Error initializing WinPcap Professional: driver busy " +
                               std::to_string(i) + "\n"));
    }
    // The timing line is logged only on success.
    EXPECT_EQ(count_of(text, "Time to initialize WinPcap professional "), c.result == 1 ? 1u : 0u);
  }
}

TEST_F(Capture_Library_Start, StartedFlagKeepsSuccessOnly) {
  Log_Capture log;
  install(1000);
  EXPECT_EQ(capture_library_start(), -1);
  // A failed start is tried again in full by the next call.
  failures_ = 0;
  // The installed hooks read these fields through this, so resetting them changes the fake library
  // without installing it again.
  calls_ = 0;
  EXPECT_EQ(capture_library_start(), 1);
  EXPECT_EQ(calls_, 1);
  // Once started, the library is not called again.
  EXPECT_EQ(capture_library_start(), 1);
  EXPECT_EQ(calls_, 1);
}

// Calls the real capture library, which must be installed; the second call shows the success line
// is logged only once.
TEST_F(Capture_Library_Start, RealLibraryStarts) {
  capture_library_set_test_hooks({}, {});
  Log_Capture log;
  EXPECT_EQ(capture_library_start(), 1);
  EXPECT_TRUE(log.contains("WinPcap Professional initialization succeeded at try 1"));
  EXPECT_TRUE(log.contains("Time to initialize WinPcap professional "));
  EXPECT_EQ(capture_library_start(), 1);
  EXPECT_EQ(count_of(log.text(), "initialization succeeded"), 1u);
}

}  // namespace

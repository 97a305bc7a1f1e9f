// region_lock_test.cc -- the region lock file over real rolling directories: its exact text,
// mark and release round trips, damaged files, the overlap test and its purge, the agent's
// lock scan and its maximum locked size, region and locked byte counts, the server's
// room-making and marking, and readers and writers running at the same time.
#include "common/storage/region_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/services/rotating_log.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Temp_Dir;

region_lock region(uint32_t s0, uint32_t u0, uint32_t s1, uint32_t u1, uint32_t id = 1,
                   uint32_t released = 0) {
  return region_lock{{s0, u0}, {s1, u1}, id, released};
}

// A closed rolling file "<s>.<us>@<s>.<us>.rbuf" of size bytes.
void make_rbuf(const Temp_Dir& dir, trpc_time_pair start, trpc_time_pair end, size_t size) {
  File_Info_Cell cell;
  cell.start = start;
  cell.end = end;
  txtest::write_file(dir.file(trpc_file_cell_name(&cell, "rbuf")), std::string(size, 'x'));
}

std::string lock_text(const Temp_Dir& dir) { return txtest::read_file(dir.file("regionlock")); }

// The continuous-capture log, opened in a directory of its own for the test's lifetime.
class Cc_Log {
 public:
  Cc_Log() { trpc_cc_log_open(dir_.file("cc").c_str()); }
  ~Cc_Log() { trpc_cc_log_disable(); }
  std::string text() const { return txtest::read_file(dir_.file("cc_1")); }

 private:
  Temp_Dir dir_;
};

TEST(RegionLockFile, PathJoinsWithOneSeparator) {
  EXPECT_EQ(region_lock_path("/r/dir"), "/r/dir/regionlock");
  EXPECT_EQ(region_lock_path("/r/dir/"), "/r/dir/regionlock");
  EXPECT_EQ(region_lock_path("dir\\"), "dir\\regionlock");
  EXPECT_EQ(region_lock_path(""), "");
  std::vector<region_lock> records;
  EXPECT_EQ(region_lock_read_all("", &records), -1);
  EXPECT_EQ(region_lock_append("", region(1, 0, 2, 0)), -1);
}

TEST(RegionLockFile, FirstReadCreatesAnEmptyFile) {
  Temp_Dir dir;
  std::vector<region_lock> records{region(1, 1, 1, 1)};
  EXPECT_EQ(region_lock_read_all(dir.path(), &records), 0);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(lock_text(dir), "       0\n");
  // Creating again leaves an existing file alone.
  txtest::write_file(dir.file("regionlock"), "       1\n1 2 3 4 5 0\n");
  EXPECT_EQ(region_lock_create(dir.path()), 1);
  EXPECT_EQ(lock_text(dir), "       1\n1 2 3 4 5 0\n");
  // A directory that does not exist has no file to create.
  EXPECT_EQ(region_lock_read_all(dir.file("missing"), &records), -1);
}

TEST(RegionLockFile, MarkAndReleaseRoundTrip) {
  Temp_Dir dir;
  const std::vector<region_lock> marks = {region(1262304000, 250000, 1262304600, 5, 7),
                                          region(10, 0, 20, 999999, 8),
                                          region(4294967295u, 0, 4294967295u, 999999, 7)};
  for (const region_lock& r : marks) EXPECT_EQ(region_lock_append(dir.path(), r), 1);
  EXPECT_EQ(lock_text(dir),
            "       3\n"
            "1262304000 250000 1262304600 5 7 0\n"
            "10 0 20 999999 8 0\n"
            "4294967295 0 4294967295 999999 7 0\n");
  std::vector<region_lock> records;
  EXPECT_EQ(region_lock_read_all(dir.path(), &records), 3);
  EXPECT_EQ(records, marks);

  EXPECT_EQ(region_lock_release_id(dir.path(), 7), 1);
  EXPECT_EQ(region_lock_read_all(dir.path(), &records), 3);
  std::vector<region_lock> expected = marks;
  expected[0].released = expected[2].released = 1;
  EXPECT_EQ(records, expected);

  const std::string before = lock_text(dir);
  EXPECT_EQ(region_lock_release_id(dir.path(), 99), 1);  // no such id: rewritten unchanged
  EXPECT_EQ(lock_text(dir), before);

  EXPECT_EQ(region_lock_rewrite_all(dir.path(), {}), 1);
  EXPECT_EQ(lock_text(dir), "       0\n");
}

TEST(RegionLockFile, DamagedFilesReadOnlyWhatParses) {
  const region_lock r1 = region(1, 2, 3, 4, 5, 0);
  const region_lock r2 = region(6, 7, 8, 9, 10, 1);
  struct Case {
    const char* name;
    std::string text;
    int count;
    std::vector<region_lock> records;
  };
  const std::vector<Case> cases = {
      {"empty file", "", -1, {}},
      {"count not a number", "abc\n1 2 3 4 5 0\n", -1, {}},
      {"negative count", "      -3\n1 2 3 4 5 0\n", -1, {}},
      {"count beyond int", "99999999999\n1 2 3 4 5 0\n", -1, {}},
      {"count larger than the lines", "       2\n1 2 3 4 5 0\n", 2, {r1}},
      {"huge count, one line", "99999999\n1 2 3 4 5 0", 99999999, {r1}},
      {"count smaller than the lines", "       1\n1 2 3 4 5 0\n6 7 8 9 10 1\n", 1, {r1}},
      {"a bad line in the middle", "       3\n1 2 3 4 5 0\nx y\n6 7 8 9 10 1\n", 3, {r1, r2}},
      {"five fields", "       2\n1 2 3 4 5\n6 7 8 9 10 1\n", 2, {r2}},
      {"seven fields", "       2\n1 2 3 4 5 0 9\n6 7 8 9 10 1\n", 2, {r2}},
      {"negative time", "       2\n-1 2 3 4 5 0\n6 7 8 9 10 1\n", 2, {r2}},
      {"time past 32 bits", "       2\n4294967296 2 3 4 5 0\n6 7 8 9 10 1\n", 2, {r2}},
      {"released other than 1", "       2\n1 2 3 4 5 7\n1 2 3 4 5 -1\n", 2, {r1, r1}},
      {"blank lines and spaces", "  +2 \n\n 1  2 3 4 5 0 \r\n\n6 7 8 9 10 1", 2, {r1, r2}},
  };
  txtest::Log_Capture log;
  for (const Case& c : cases) {
    Temp_Dir dir;
    txtest::write_file(dir.file("regionlock"), c.text);
    std::vector<region_lock> records;
    EXPECT_EQ(region_lock_read_all(dir.path(), &records), c.count) << c.name;
    EXPECT_EQ(records, c.records) << c.name;
  }
  EXPECT_TRUE(log.contains("line 3 does not hold a region record; skipped")) << log.text();
  EXPECT_TRUE(log.contains("has no readable record count"));

  // A mark on a file with an unreadable count leaves a clean file holding the new record.
  Temp_Dir dir;
  txtest::write_file(dir.file("regionlock"), "garbage\n1 2 3 4 5 0\n");
  EXPECT_EQ(region_lock_append(dir.path(), r2), 1);
  EXPECT_EQ(lock_text(dir), "       1\n6 7 8 9 10 1\n");

  // An oversized file is read up to the limit only.
  std::string big = "       3\n1 2 3 4 5 0\n";
  big += std::string(kRegionLockMaxBytes, '\n');
  big += "6 7 8 9 10 1\n";
  txtest::write_file(dir.file("regionlock"), big);
  std::vector<region_lock> records;
  EXPECT_EQ(region_lock_read_all(dir.path(), &records), 3);
  EXPECT_EQ(records, std::vector<region_lock>{r1});
  EXPECT_TRUE(log.contains("is larger than 4194304 bytes; the rest is ignored"));
}

TEST(RegionLockTest, OverlapBoundsAndPurge) {
  struct Case {
    const char* name;
    trpc_time_pair start, end;
    int locked;
  };
  // One active region [100.5, 200.5].
  const std::vector<Case> cases = {
      {"ends exactly at the start", {50, 0}, {100, 5}, 1},
      {"ends a microsecond before", {50, 0}, {100, 4}, 0},
      {"starts exactly at the end", {200, 5}, {300, 0}, 1},
      {"starts a microsecond after", {200, 6}, {300, 0}, 0},
      {"inside", {150, 0}, {160, 0}, 1},
      {"around", {10, 0}, {900, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<region_lock> records = {region(100, 5, 200, 5)};
    bool changed = false;
    EXPECT_EQ(region_lock_test(&records, c.start, c.end, &changed), c.locked) << c.name;
    EXPECT_FALSE(changed) << c.name;
    EXPECT_EQ(records.size(), 1u);
  }

  // Two overlapping released records in a row are both purged; the active one behind them
  // still locks; a released one elsewhere stays.
  std::vector<region_lock> records = {region(10, 0, 20, 0, 1, 1), region(15, 0, 30, 0, 2, 1),
                                      region(12, 0, 13, 0, 3, 0), region(90, 0, 95, 0, 4, 1)};
  bool changed = false;
  EXPECT_EQ(region_lock_test(&records, {11, 0}, {16, 0}, &changed), 1);
  EXPECT_TRUE(changed);
  EXPECT_EQ(records,
            (std::vector<region_lock>{region(12, 0, 13, 0, 3, 0), region(90, 0, 95, 0, 4, 1)}));
}

// A rolling file list, oldest first: (start second, end second, size).
struct Rolling_File {
  uint32_t start;
  uint32_t end;
  uint32_t size;
};
File_Info_List file_list(const std::vector<Rolling_File>& files) {
  File_Info_List list;
  for (const Rolling_File& s : files) {
    File_Info_Cell cell;
    cell.start = {s.start, 0};
    cell.end = {s.end, 999999};
    cell.size = s.size;
    cell.locked = 7;  // recomputed by the scan
    list.append(cell);
  }
  return list;
}
std::vector<uint32_t> locked_flags(const File_Info_List& list) {
  std::vector<uint32_t> flags;
  for (const File_Info_Cell* c = list.head(); c != nullptr; c = c->next) flags.push_back(c->locked);
  return flags;
}

TEST(RegionLockScan, MarksExactlyTheFilesInActiveRegionsAndPurges) {
  Temp_Dir dir;
  Cc_Log cc;
  File_Info_List files =
      file_list({{100, 199, 10}, {200, 299, 20}, {300, 399, 40}, {400, 499, 80}, {500, 599, 160}});
  // Without a lock file: created, nothing locked.
  uint64_t unlocked = 0;
  EXPECT_EQ(region_lock_scan(dir.path(), 1000, &files, &unlocked), 1);
  EXPECT_EQ(lock_text(dir), "       0\n");
  EXPECT_EQ(locked_flags(files), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(unlocked, 310u);

  // Active over the second file's last microsecond; released over the fourth; active over
  // the fifth; released over no file.
  ASSERT_EQ(region_lock_rewrite_all(
                dir.path(), {region(299, 999999, 299, 999999, 1), region(450, 0, 460, 0, 2, 1),
                             region(550, 0, 700, 0, 3), region(900, 0, 950, 0, 4, 1)}),
            1);
  EXPECT_EQ(region_lock_scan(dir.path(), 1000, &files, &unlocked), 1);
  EXPECT_EQ(locked_flags(files), (std::vector<uint32_t>{0, 1, 0, 0, 1}));
  EXPECT_EQ(unlocked, 10u + 40u + 80u);
  // The released record that met a file is gone; the others stay in order.
  EXPECT_EQ(lock_text(dir),
            "       3\n299 999999 299 999999 1 0\n550 0 700 0 3 0\n900 0 950 0 4 1\n");
  const std::string log = cc.text();
  EXPECT_NE(log.find("rbuff file 200.0@299.999999.rbuf, of size 20, is locked."), std::string::npos)
      << log;
  EXPECT_NE(log.find("File lock released, 400.0@499.999999.rbuf, of size 80, is marked for "
                     "deletion."),
            std::string::npos);
}

TEST(RegionLockScan, MaximumLockedSizeReleasesTheOldestFirst) {
  struct Case {
    uint64_t maximum;
    std::vector<uint32_t> flags;
    uint64_t unlocked;
  };
  // Locked files of 60, 30 and 40 (oldest first) with an unlocked 5 between them.
  const std::vector<Case> cases = {
      {1000, {1, 0, 1, 1}, 5}, {130, {1, 0, 1, 1}, 5}, {100, {0, 0, 1, 1}, 65},
      {70, {0, 0, 1, 1}, 65},  {69, {0, 0, 0, 1}, 95}, {0, {0, 0, 0, 0}, 135},
  };
  for (const Case& c : cases) {
    Temp_Dir dir;
    Cc_Log cc;
    ASSERT_EQ(region_lock_append(dir.path(), region(0, 0, 199, 0)), 1);
    ASSERT_EQ(region_lock_append(dir.path(), region(300, 0, 500, 0)), 1);
    File_Info_List files =
        file_list({{100, 199, 60}, {200, 299, 5}, {300, 399, 30}, {400, 499, 40}});
    uint64_t unlocked = 0;
    EXPECT_EQ(region_lock_scan(dir.path(), c.maximum, &files, &unlocked), 1);
    EXPECT_EQ(locked_flags(files), c.flags) << c.maximum;
    EXPECT_EQ(unlocked, c.unlocked) << c.maximum;
    EXPECT_EQ(region_lock_scan_unlocked(dir.path(), c.maximum, &files), c.unlocked);
    const bool released_first = c.flags[0] == 0;
    EXPECT_EQ(cc.text().find("Locked buffer size exceeds the maximum locked buffer size. Locked "
                             "file 100.0@199.999999.rbuf, of size 60, is marked for deletion.") !=
                  std::string::npos,
              released_first)
        << c.maximum;
  }
}

// A rolling directory: closed files A [100, 200], B [200.5, 300], C [300.5, 400] and an open
// file D starting at 400.5.
class Rolling_Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    make_rbuf(dir_, {100, 0}, {200, 0}, 1000);
    make_rbuf(dir_, {200, 500000}, {300, 0}, 2000);
    make_rbuf(dir_, {300, 500000}, {400, 0}, 4000);
    txtest::write_file(dir_.file("400.500000.rbuf_open"), std::string(500, 'x'));
    txtest::write_file(dir_.file("100.0@200.0.pre"), "not a rolling file");
  }
  Temp_Dir dir_;
};

TEST_F(Rolling_Dir, RegionBytesCountEachOverlappingFileOnce) {
  struct Case {
    const char* name;
    region_lock r;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"A and B", region(150, 0, 250, 0), 3000},
      {"A at its end", region(200, 0, 200, 0), 1000},
      {"between A and B", region(200, 1, 200, 499999), 0},
      {"before everything", region(10, 0, 99, 999999), 0},
      {"open on both sides", region(0, 0, 0, 0), 7500},
      {"open end", region(350, 0, 0, 0), 4500},
      {"open start", region(0, 0, 150, 0), 1000},
      {"the open file", region(450, 0, 460, 0), 500},
  };
  for (const Case& c : cases) {
    uint64_t unlocked = 0;
    EXPECT_EQ(region_bytes(dir_.path(), c.r, &unlocked), c.bytes) << c.name;
    EXPECT_EQ(unlocked, c.bytes) << c.name;  // no active region yet
  }

  // Two active regions over A count A once; a released one counts nothing.
  ASSERT_EQ(region_lock_rewrite_all(dir_.path(), {region(150, 0, 160, 0), region(180, 0, 190, 0),
                                                  region(350, 0, 360, 0, 2, 1)}),
            1);
  EXPECT_EQ(locked_bytes(dir_.path()), 1000u);
  ASSERT_EQ(region_lock_append(dir_.path(), region(250, 0, 260, 0)), 1);
  EXPECT_EQ(locked_bytes(dir_.path()), 3000u);
  uint64_t unlocked = 0;
  EXPECT_EQ(region_bytes(dir_.path(), region(250, 0, 350, 0), &unlocked), 6000u);
  EXPECT_EQ(unlocked, 4000u);  // B is locked; C is only under a released region
  // Counting does not purge the file.
  std::vector<region_lock> records;
  EXPECT_EQ(region_lock_read_all(dir_.path(), &records), 4);
  EXPECT_EQ(records.size(), 4u);
}

TEST(RegionMakeRoom, ReleasesTheOldestRegionsWhileTheMaximumHolds) {
  struct Case {
    uint64_t maximum;
    std::vector<uint32_t> released;
  };
  // Files of 1000 bytes; regions over the first three; the new mark over the fourth.
  const std::vector<Case> cases = {
      {10000, {0, 0, 0}},  // room enough
      {3000, {1, 0, 0}},   // 4000 > 3000: the oldest goes, 3000 is not above the maximum
      {2500, {1, 0, 0}},   // a second release would drop below 2500
      {2000, {1, 1, 0}},   //
      {1000, {1, 1, 1}},   //
      {0, {1, 1, 1}},      //
  };
  for (const Case& c : cases) {
    Temp_Dir dir;
    for (uint32_t i = 0; i < 4; i++)
      make_rbuf(dir, {100 * (i + 1), 0}, {100 * (i + 1) + 99, 0}, 1000);
    for (uint32_t i = 0; i < 3; i++) {
      ASSERT_EQ(
          region_lock_append(dir.path(), region(100 * (i + 1) + 10, 0, 100 * (i + 1) + 20, 0, i)),
          1);
    }
    EXPECT_EQ(region_make_room(dir.path(), region(410, 0, 420, 0), c.maximum), 1);
    std::vector<region_lock> records;
    ASSERT_EQ(region_lock_read_all(dir.path(), &records), 3);
    std::vector<uint32_t> released;
    for (const region_lock& r : records) released.push_back(r.released);
    EXPECT_EQ(released, c.released) << c.maximum;
  }

  // A new region that is already locked needs no room.
  Temp_Dir dir;
  make_rbuf(dir, {100, 0}, {199, 0}, 1000);
  ASSERT_EQ(region_lock_append(dir.path(), region(110, 0, 120, 0)), 1);
  EXPECT_EQ(region_make_room(dir.path(), region(130, 0, 140, 0), 0), 1);
  std::vector<region_lock> records;
  ASSERT_EQ(region_lock_read_all(dir.path(), &records), 1);
  EXPECT_EQ(records[0].released, 0u);
}

TEST_F(Rolling_Dir, MarkAppendsOnlyARegionWithBytes) {
  txtest::Log_Capture log;
  uint64_t newly = 99;
  EXPECT_EQ(region_lock_mark(dir_.path(), region(600, 0, 700, 0, 5), 100000, &newly), 1);
  EXPECT_EQ(newly, 500u);  // the open file starts before the region's end
  EXPECT_EQ(region_lock_mark(dir_.path(), region(10, 0, 20, 0, 6), 100000, &newly), 0);
  EXPECT_EQ(newly, 0u);
  EXPECT_TRUE(
      log.contains("Unable to mark region. There is no available capture with the "
                   "requested region (from 10 to 20)"));
  EXPECT_EQ(region_lock_mark(dir_.path(), region(150, 0, 250, 0, 7, 1), 100000, &newly), 1);
  EXPECT_EQ(newly, 3000u);
  EXPECT_EQ(region_lock_mark(dir_.path(), region(190, 0, 210, 0, 8), 100000, &newly), 1);
  EXPECT_EQ(newly, 0u);  // A and B are locked already
  EXPECT_EQ(lock_text(dir_), "       3\n600 0 700 0 5 0\n150 0 250 0 7 0\n190 0 210 0 8 0\n");
}

TEST(RegionLockFile, ReadersNeverSeeAHalfWrittenFileAndWritersDoNotLoseMarks) {
  Temp_Dir dir;
  ASSERT_EQ(region_lock_create(dir.path()), 1);
  constexpr uint32_t kPerWriter = 60;
  std::atomic<int> writers_done{0};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  auto writer = [&](uint32_t base) {
    for (uint32_t i = 0; i < kPerWriter; i++) {
      if (region_lock_append(dir.path(), region(base + i, 0, base + i, 1, base + i)) != 1) {
        bad_reads++;
      }
    }
    writers_done++;
  };
  std::thread w1(writer, 1000);
  std::thread w2(writer, 2000);
  std::thread reader([&] {
    while (writers_done.load() < 2 || reads.load() == 0) {
      std::vector<region_lock> records;
      const int count = region_lock_read_all(dir.path(), &records);
      reads++;
      if (count < 0 || static_cast<size_t>(count) != records.size()) bad_reads++;
    }
  });
  w1.join();
  w2.join();
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  std::vector<region_lock> records;
  ASSERT_EQ(region_lock_read_all(dir.path(), &records), static_cast<int>(2 * kPerWriter));
  std::vector<uint32_t> ids;
  for (const region_lock& r : records) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  for (uint32_t i = 0; i < kPerWriter; i++) {
    EXPECT_EQ(ids[i], 1000 + i);
    EXPECT_EQ(ids[kPerWriter + i], 2000 + i);
  }
}

}  // namespace

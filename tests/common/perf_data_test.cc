// perf_data_test.cc -- the binary stream classes (bytes on disk, short writes, bounded reads)
// and the performance data file: whole-file round trip, banner, version check, the cutting
// rules, and damaged or truncated files.
#include "common/perf_data/perf_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/perf_data/csd_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::read_file;
using txtest::Temp_Dir;
using txtest::write_file;

// Copies each char into a byte so a string read from disk can be compared with a byte list; chars
// above 0x7F become their unsigned byte values.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A file whose sections carry two metrics derived from their time.
perf_data_file sample_file(const std::vector<uint32_t>& times) {
  perf_data_file f;
  // The requested range starts a quarter second before the first section and ends half a second
  // after the last. Times {1000, 1001, 1003} give 999.75 and 1003.5, the values the round-trip
  // test reads back. With no times, both are 0.
  f.header.requested_start = times.empty() ? 0 : times.front() - 0.25;
  f.header.requested_end = times.empty() ? 0 : times.back() + 0.5;
  f.source = {"probe", "host-a", "Linux 6.1", {1, 2, 3, 4}, "note"};
  f.metrics.title = "metrics";
  f.metrics.value = 2;
  // Two metrics with ids 7 and 9; the second is disabled, so the round trip can check that a false
  // flag survives.
  f.metrics.metrics = {{7, true, "cpu.use", "percent", 1}, {9, false, "lo.rx_bytes", "bytes/s", 1}};
  // Each section carries metric 7 as half its time and metric 9 as its negated time, so any
  // section's values can be checked from its time alone. At t = 1003 these are 501.5 and -1003.
  for (uint32_t t : times) f.sections.push_back({t, {{7, t * 0.5}, {9, -double(t)}}});
  return f;
}

// Collects the section times in the order the file holds them.
std::vector<uint32_t> times_of(const perf_data_file& f) {
  std::vector<uint32_t> out;
  for (const auto& s : f.sections) out.push_back(s.time);
  return out;
}

// Offset of the first section in a file written from sample_file().
size_t first_section_offset(const perf_data_file& f) {
  // Writes the four leading parts into memory in file order and returns their total size. The
  // callers rely on perf_data_write putting nothing else before the sections. EXPECT is used
  // rather than ASSERT because gtest's ASSERT macros only work in functions returning void.
  Csd_Memory_Writer m;
  Csd_Binary_Writer out(m);
  EXPECT_EQ(perf_data_banner_write(out, f.header), 0);
  EXPECT_EQ(perf_data_header_write(out, f.header), 0);
  EXPECT_EQ(perf_data_source_write(out, f.source), 0);
  EXPECT_EQ(perf_data_metrics_write(out, f.metrics), 0);
  return m.data().size();
}

// Overwrites four bytes of a file image in place with a big-endian value, to damage one field. The
// caller must keep offset + 4 within the string.
void put_be32(std::string& bytes, size_t offset, uint32_t value) {
  uint8_t b[4];
  csd_put_be(b, value, 4);
  memcpy(&bytes[offset], b, 4);
}

TEST(CsdStream, BinaryValuesAreBigEndianOnDiskAndReadBack) {
  Temp_Dir dir;
  std::string path = dir.file("values.bin");
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Csd_File_Writer sink(f, true);
    Csd_Binary_Writer out(sink);
    const uint8_t data[] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(out.write_u16(0x1234), 0);
    ASSERT_EQ(out.write_u32(0x01020304), 0);
    ASSERT_EQ(out.write_u64(0x1122334455667788ull), 0);
    ASSERT_EQ(out.write_double(1.5), 0);
    ASSERT_EQ(out.write_string("ab"), 0);
    ASSERT_EQ(out.write_bool(true), 0);
    ASSERT_EQ(out.write_bool(false), 0);
    ASSERT_EQ(out.write_block(0x54414758, data), 0);
    // Closing inside the block puts the bytes on disk before read_file reads them back below.
    ASSERT_EQ(sink.close(), 0);
  }
  const std::vector<uint8_t> expected = {
      0x12, 0x34,                                      // u16
      0x01, 0x02, 0x03, 0x04,                          // u32
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // u64
      0x3F, 0xF8, 0,    0,    0,    0,    0,    0,     // 1.5
      'a',  'b',  0,                                   // string with its NUL
      1,    0,                                         // booleans
      0,    0,    0,    11,                            // block length: 3 + 8
      0x54, 0x41, 0x47, 0x58,                          // tag
      0xAA, 0xBB, 0xCC,                                // data
  };
  EXPECT_EQ(bytes_of(read_file(path)), expected);

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Csd_File_Reader source(f, true);
  Csd_Binary_Reader in(source);
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  double d = 0;
  std::string s;
  bool t = false, u = true;
  uint32_t tag = 0;
  std::vector<uint8_t> block;
  ASSERT_EQ(in.read_u16(&a), 0);
  ASSERT_EQ(in.read_u32(&b), 0);
  ASSERT_EQ(in.read_u64(&c), 0);
  ASSERT_EQ(in.read_double(&d), 0);
  // The bound of 10 exceeds the two characters of "ab", so the read succeeds.
  ASSERT_EQ(in.read_string(&s, 10), 0);
  ASSERT_EQ(in.read_bool(&t), 0);
  ASSERT_EQ(in.read_bool(&u), 0);
  // The values before the block take 2 + 4 + 8 + 8 + 3 + 1 + 1 = 27 bytes, so this is where the
  // block's length field starts.
  EXPECT_EQ(source.tell(), 27);
  // The bound of 16 applies to the three data bytes, not to the 11-byte length; in ReadsAreBounded
  // a bound of 4 accepts length 12 but not 13.
  ASSERT_EQ(in.read_block(&tag, &block, 16), 0);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0x01020304u);
  EXPECT_EQ(c, 0x1122334455667788ull);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(t);
  EXPECT_FALSE(u);
  EXPECT_EQ(tag, 0x54414758u);
  EXPECT_EQ(block, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  // After the block the stream is at its end, so not even two bytes can be read.
  EXPECT_EQ(in.read_u16(&a), CSD_READ_SHORT);  // at the end
  // Seeking counts from the start of the file: offset 2 skips the u16 and lands on the u32 written
  // second.
  ASSERT_EQ(source.seek(2), 0);
  ASSERT_EQ(in.read_u32(&b), 0);
  EXPECT_EQ(b, 0x01020304u);
  // A negative offset is refused with -1.
  EXPECT_EQ(source.seek(-1), -1);
}

// Each room is one byte less than the value needs: boolean 1, u16 2, u32 4, double 8, "abc" with
// its NUL 4, and a block of 8 header bytes plus 2 data bytes 10. So every write but the last fails
// with its type's code. The last gives "abc" exactly 4 bytes, showing that the NUL counts and an
// exact fit succeeds.
TEST(CsdStream, ShortWritesGiveTheirCodes) {
  struct Case {
    size_t room;
    int (*write)(Csd_Binary_Writer&);
    int code;
  };
  const Case cases[] = {
      {0, [](Csd_Binary_Writer& w) { return w.write_bool(true); }, CSD_WRITE_BOOLEAN_SHORT},
      {1, [](Csd_Binary_Writer& w) { return w.write_u16(1); }, CSD_WRITE_NUMBER_SHORT},
      {3, [](Csd_Binary_Writer& w) { return w.write_u32(1); }, CSD_WRITE_NUMBER_SHORT},
      {7, [](Csd_Binary_Writer& w) { return w.write_double(1); }, CSD_WRITE_NUMBER_SHORT},
      {3, [](Csd_Binary_Writer& w) { return w.write_string("abc"); }, CSD_WRITE_STRING_SHORT},
      {9,
       [](Csd_Binary_Writer& w) {
         const uint8_t d[2] = {1, 2};
         return w.write_block(1, d);
       },
       CSD_WRITE_BLOCK_SHORT},
      {4, [](Csd_Binary_Writer& w) { return w.write_string("abc"); }, 0},
  };
  for (const Case& c : cases) {
    Csd_Memory_Writer sink(c.room);
    Csd_Binary_Writer out(sink);
    // The room in the message tells the failing case apart.
    EXPECT_EQ(c.write(out), c.code) << "room " << c.room;
  }
}

// String bounds count characters without the NUL; block bounds count data bytes without the 8-byte
// length and tag. For example, "abcd" is 4 characters, over 3, while length 12 leaves 12 - 8 = 4
// data bytes, at the bound, and 13 leaves 5.
TEST(CsdStream, ReadsAreBounded) {
  struct Case {
    std::vector<uint8_t> data;
    int string_code;  // read_string with a bound of 3
    int block_code;   // read_block with a bound of 4
  };
  // In the first case the block reader takes 'a', 'b', 'c', 0 as a length and finds no tag. In the
  // third, the length 0x61626364 is refused before any data is read. Data starting with a zero
  // byte reads as an empty string, so the string read succeeds there.
  const Case cases[] = {
      {{'a', 'b', 'c', 0}, 0, CSD_READ_SHORT},  // block: a length and no tag
      {{'a', 'b', 'c', 'd', 0}, CSD_READ_TOO_LONG, CSD_READ_SHORT},
      {{0x61, 0x62, 0x63, 0x64, 0, 0, 0, 1}, CSD_READ_TOO_LONG, CSD_READ_TOO_LONG},
      {{'a', 'b'}, CSD_READ_SHORT, CSD_READ_SHORT},      // no NUL before the end
      {{0, 0, 0, 7, 0, 0, 0, 1}, 0, CSD_READ_TOO_LONG},  // length below 8
      {{0, 0, 0, 12, 0, 0, 0, 1, 9, 9, 9, 9}, 0, 0},     // 4 data bytes
      {{0, 0, 0, 13, 0, 0, 0, 1, 9, 9, 9, 9, 9}, 0, CSD_READ_TOO_LONG},
      {{0, 0, 0, 12, 0, 0, 0, 1, 9}, 0, CSD_READ_SHORT},  // data cut short
  };
  for (const Case& c : cases) {
    // Each read gets its own reader over the same bytes, so the string read does not consume what
    // the block read sees.
    Csd_Memory_Reader m1(c.data);
    Csd_Binary_Reader r1(m1);
    std::string s;
    EXPECT_EQ(r1.read_string(&s, 3), c.string_code);
    Csd_Memory_Reader m2(c.data);
    Csd_Binary_Reader r2(m2);
    uint32_t tag = 0;
    std::vector<uint8_t> block;
    EXPECT_EQ(r2.read_block(&tag, &block, 4), c.block_code);
  }
}

TEST(PerfData, WholeFileRoundTripWithBanner) {
  Temp_Dir dir;
  std::string path = dir.file("a.da");
  perf_data_file f = sample_file({1000, 1001, 1003});
  f.header.start_time = 1;  // taken from the sections on writing
  ASSERT_EQ(perf_data_write(path.c_str(), f), 0);

  std::string raw = read_file(path);
  // The file must go on past the banner, or the header checks below would read outside it.
  ASSERT_GT(raw.size(), kPerfDataBannerSize);
  // Worked from the sample times: elapsed is 1003 - 1000 = 3, requested start is 1000 - 0.25 =
  // 999.75, and the delay is actual start minus requested start, 0.25.
  const std::string start =
      "TAVEX: ZEP performance data file. Version 101.\nElapsed (secs)  = 3\nNum sections    = "
      "3\nRequested start = 999.750000\nActual start    = 1000\nDelay           = 0.250000\n"
      "First metric    = ";
  EXPECT_EQ(raw.compare(0, start.size(), start), 0) << raw.substr(0, 200);
  // The banner text ends with the byte 0x1a, and every byte after it up to kPerfDataBannerSize
  // must be zero.
  size_t end_mark = raw.find('\x1a');
  ASSERT_LT(end_mark, kPerfDataBannerSize);
  for (size_t i = end_mark + 1; i < kPerfDataBannerSize; ++i) ASSERT_EQ(raw[i], '\0') << i;
  // The binary header begins at offset 256 with the version, 101, then the section count, 3, each
  // as a big-endian u32.
  EXPECT_EQ(bytes_of(raw.substr(256, 8)), (std::vector<uint8_t>{0, 0, 0, 101, 0, 0, 0, 3}));

  perf_data_file back;
  std::string error;
  ASSERT_EQ(perf_data_read(path.c_str(), &back, &error), 0) << error;
  EXPECT_EQ(back.header.section_count, 3u);
  EXPECT_EQ(back.header.start_time, 1000u);
  EXPECT_EQ(back.header.end_time, 1003u);
  EXPECT_EQ(back.header.requested_start, 999.75);
  EXPECT_EQ(back.header.requested_end, 1003.5);
  EXPECT_EQ(back.source.host, "host-a");
  EXPECT_EQ(back.source.note, "note");
  EXPECT_EQ(back.source.values[3], 4u);
  ASSERT_EQ(back.metrics.metrics.size(), 2u);
  EXPECT_EQ(back.metrics.metrics[1].name, "lo.rx_bytes");
  EXPECT_FALSE(back.metrics.metrics[1].enabled);
  EXPECT_EQ(back.metrics.value, 2u);
  EXPECT_EQ(times_of(back), (std::vector<uint32_t>{1000, 1001, 1003}));
  // The third section's time is 1003, so metric 7 holds 1003 * 0.5 = 501.5.
  EXPECT_EQ(back.sections[2].values[0].value, 501.5);
  EXPECT_EQ(back.sections[2].values[1].id, 9u);
}

TEST(PerfData, BannerStaysWithinItsSizeForExtremeValues) {
  perf_data_header h;
  // In the banner's six-decimal fixed notation, -1e300 runs to hundreds of digits, far past the
  // banner. The banner must still be exactly kPerfDataBannerSize, with the end byte 26 last.
  h.requested_start = -1e300;
  h.start_time = 5;
  std::vector<uint8_t> banner = perf_data_banner(h);
  ASSERT_EQ(banner.size(), kPerfDataBannerSize);
  EXPECT_EQ(banner.back(), 26);
}

TEST(PerfData, Version100IsRefused) {
  Temp_Dir dir;
  std::string path = dir.file("old.da");
  ASSERT_EQ(perf_data_write(path.c_str(), sample_file({10, 11})), 0);
  std::string raw = read_file(path);
  // Replaces the version at offset 256 with 100.
  put_be32(raw, 256, 100);
  write_file(path, raw);
  perf_data_file back;
  std::string error;
  EXPECT_EQ(perf_data_read(path.c_str(), &back, &error), PERF_DATA_BAD_VERSION);
  // The error text must name the refused version.
  EXPECT_NE(error.find("100"), std::string::npos) << error;
  // The cut refuses the same file, with its own code.
  EXPECT_EQ(perf_data_cut(path.c_str(), 10, 11, 0, dir.file("cut.da").c_str()), -600);
}

// Sections at 100, 101, 102, 103 and 105 (nothing at 104).
TEST(PerfData, CutKeepsTheSectionsOfTheRange) {
  // A nonzero round widens the range out to whole seconds. The cut's requested start and end are
  // that range, not the kept section times: 100.5 to 102.2 rounds to 100 to 103 and keeps 100
  // through 103, while 99.5 to 102.5 unrounded keeps 100 to 102 and records 99.5 and 102.5. The
  // cases that miss the file or are reversed give -1, and those falling in the gap at 104 give
  // -10.
  struct Case {
    double start, end;
    int round;
    int code;
    std::vector<uint32_t> kept;
    double requested_start, requested_end;
  };
  const Case cases[] = {
      {102, 102, 0, 0, {102}, 102, 102},                  // an instant keeps its section
      {100, 100, 0, 0, {100}, 100, 100},                  // ... also the file's first
      {105, 105, 0, 0, {105}, 105, 105},                  // ... and its last
      {104, 104, 0, -10, {}, 0, 0},                       // ... and nothing in a gap
      {99, 99, 0, -1, {}, 0, 0},                          // ... nor outside the file
      {102.5, 102.5, 1, 0, {102, 103}, 102, 103},         // ... but rounded out it is one
      {101, 104.5, 0, 0, {101, 102, 103}, 101, 104.5},    // ends between two sections
      {99.5, 102.5, 0, 0, {100, 101, 102}, 99.5, 102.5},  // starts before the file
      {100.5, 102.2, 1, 0, {100, 101, 102, 103}, 100, 103},
      {105, 110, 0, -1, {}, 0, 0},        // starts where the file ends: no overlap
      {90, 100, 0, -1, {}, 0, 0},         // ends where the file starts: no overlap
      {104.5, 110, 0, 0, {105}, 104.5, 110},  // keeps the last section
      {90, 100.5, 0, 0, {100}, 90, 100.5},    // keeps the first section
      {101, 103, 0, 0, {101, 102, 103}, 101, 103},  // a section at the range's end is kept
      {0, 1e9, 0, 0, {100, 101, 102, 103, 105}, 0, 1e9},
      {104, 104.5, 0, -10, {}, 0, 0},  // inside the gap
      {200, 300, 0, -1, {}, 0, 0},     // after the file
      {10, 99.9, 0, -1, {}, 0, 0},     // before the file
      {103, 102, 0, -1, {}, 0, 0},     // reversed
      {102.2, 102.7, 1, 0, {102, 103}, 102, 103},
  };
  Temp_Dir dir;
  std::string source = dir.file("src.da");
  perf_data_file original = sample_file({100, 101, 102, 103, 105});
  ASSERT_EQ(perf_data_write(source.c_str(), original), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << "] round " << c.round);
    std::string target = dir.file("cut.da_slice");
    // All cases share one target, so the previous case's output is removed first; otherwise a
    // failing cut could not be shown to leave no file.
    unlink(target.c_str());
    ASSERT_EQ(perf_data_cut(source.c_str(), c.start, c.end, c.round, target.c_str()), c.code);
    if (c.code != 0) {
      EXPECT_FALSE(txtest::file_exists(target));
      continue;
    }
    perf_data_file cut;
    std::string error;
    ASSERT_EQ(perf_data_read(target.c_str(), &cut, &error), 0) << error;
    EXPECT_EQ(times_of(cut), c.kept);
    EXPECT_EQ(cut.header.section_count, c.kept.size());
    // front() and back() are reached only for success codes, where kept is never empty.
    EXPECT_EQ(cut.header.start_time, c.kept.front());
    EXPECT_EQ(cut.header.end_time, c.kept.back());
    EXPECT_EQ(cut.header.requested_start, c.requested_start);
    EXPECT_EQ(cut.header.requested_end, c.requested_end);
    EXPECT_EQ(cut.source.system, original.source.system);
    EXPECT_EQ(cut.metrics.metrics.size(), original.metrics.metrics.size());
    // The derived values show the kept sections were copied unchanged.
    for (const perf_data_section& s : cut.sections) {
      ASSERT_EQ(s.values.size(), 2u);
      EXPECT_EQ(s.values[0].value, s.time * 0.5);
      EXPECT_EQ(s.values[1].value, -double(s.time));
    }
    // The banner is rewritten for the cut.
    std::string raw = read_file(target);
    std::string count = "Num sections    = " + std::to_string(c.kept.size()) + "\n";
    EXPECT_NE(raw.substr(0, kPerfDataBannerSize).find(count), std::string::npos);
  }
}

TEST(PerfData, CutReportsUnusableSourcesAndTargets) {
  Temp_Dir dir;
  std::string source = dir.file("src.da");
  perf_data_file f = sample_file({100, 101, 102});
  ASSERT_EQ(perf_data_write(source.c_str(), f), 0);
  std::string target = dir.file("cut.da");

  // A missing source and a directory given as source both give -80.
  EXPECT_EQ(perf_data_cut(dir.file("missing.da").c_str(), 100, 101, 0, target.c_str()), -80);
  EXPECT_EQ(perf_data_cut(dir.path().c_str(), 100, 101, 0, target.c_str()), -80);  // a directory
  // The target's parent directory does not exist, so the target cannot be created.
  EXPECT_EQ(perf_data_cut(source.c_str(), 100, 101, 0, dir.file("no/such/dir.da").c_str()),
            PERF_DATA_CREATE_FAILED);

  // The third section's magic is damaged: a range that reaches it fails, one that ends at
  // the second section does not read it.
  std::string raw = read_file(source);
  // Each section here is a 4-byte magic, a 4-byte body length, a 4-byte time and two value pairs.
  // Skipping two sections from the first section's offset lands on the third section's magic.
  size_t third = first_section_offset(f) + 2 * (8 + 4 + 2 * kPerfDataPairSize);
  put_be32(raw, third, 0xBABEEBAC);
  std::string bad = dir.file("bad.da");
  write_file(bad, raw);
  EXPECT_EQ(perf_data_cut(bad.c_str(), 100, 102, 0, target.c_str()), -602);
  EXPECT_EQ(perf_data_cut(bad.c_str(), 100, 101, 0, target.c_str()), 0);
  perf_data_file back;
  // The full read reaches the third section. A null error pointer is accepted.
  EXPECT_EQ(perf_data_read(bad.c_str(), &back, nullptr), PERF_DATA_BAD_MAGIC);
}

TEST(PerfData, EveryTruncationIsAnErrorNotACrash) {
  Temp_Dir dir;
  std::string path = dir.file("full.da");
  ASSERT_EQ(perf_data_write(path.c_str(), sample_file({100, 101, 102})), 0);
  const std::string raw = read_file(path);
  std::string cut_path = dir.file("part.da");
  // Every prefix, from empty to one byte short of the file, must fail both to read, with an error
  // text, and to cut. The range 100 to 102 covers all three sections, so the cut must also read
  // through to the end and meet the truncation.
  for (size_t n = 0; n < raw.size(); ++n) {
    write_file(cut_path, raw.substr(0, n));
    perf_data_file back;
    std::string error;
    int r = perf_data_read(cut_path.c_str(), &back, &error);
    ASSERT_NE(r, 0) << "prefix of " << n << " bytes";
    EXPECT_FALSE(error.empty());
    int c = perf_data_cut(cut_path.c_str(), 100, 102, 0, dir.file("out.da").c_str());
    EXPECT_NE(c, 0) << "prefix of " << n << " bytes";
  }
}

TEST(PerfData, ClaimedCountsAndLengthsBeyondTheirBoundsAreDamage) {
  Temp_Dir dir;
  perf_data_file f = sample_file({100, 101});
  Csd_Memory_Writer m;
  Csd_Binary_Writer out(m);
  ASSERT_EQ(perf_data_banner_write(out, f.header), 0);
  ASSERT_EQ(perf_data_header_write(out, f.header), 0);
  // head is the banner and header alone, the start of the two images built by hand below.
  const std::string head(m.data().begin(), m.data().end());
  const size_t sections_at = first_section_offset(f);
  std::string good;
  {
    std::string p = dir.file("good.da");
    ASSERT_EQ(perf_data_write(p.c_str(), f), 0);
    good = read_file(p);
  }
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  std::string many_sections = good;
  // Offset 260 holds the section count, just after the version. 0xFFFFFFFF sections cannot fit in
  // the file.
  put_be32(many_sections, 260, 0xFFFFFFFF);
  std::string long_body = good;
  // Offset sections_at + 4 is the first section's body length.
  put_be32(long_body, sections_at + 4, 0x7FFFFFF0);
  std::string odd_body = good;
  // A body holding the 4-byte time, one pair and one stray byte is not a whole number of pairs.
  put_be32(odd_body, sections_at + 4, 4 + kPerfDataPairSize + 1);
  std::string short_body = good;
  // A length of 3 is too short for even the 4-byte time.
  put_be32(short_body, sections_at + 4, 3);
  // Source description with a first string that never ends.
  std::string endless = head + std::string(kPerfDataMaxString + 10, 'x');
  // Metric table that claims 65535 entries and holds none.
  std::string empty_table = head;
  {
    Csd_Memory_Writer t;
    Csd_Binary_Writer w(t);
    ASSERT_EQ(perf_data_source_write(w, f.source), 0);
    ASSERT_EQ(w.write_string("t"), 0);
    // After the source and the title, the count claims 65535 metrics, but only a u32 of 0 follows.
    ASSERT_EQ(w.write_u16(65535), 0);
    ASSERT_EQ(w.write_u32(0), 0);
    empty_table.append(t.data().begin(), t.data().end());
  }
  const Case cases[] = {
      {"section count", many_sections, PERF_DATA_DAMAGED},
      {"long body", long_body, PERF_DATA_BAD_SECTION},
      {"body not whole pairs", odd_body, PERF_DATA_BAD_SECTION},
      {"body without time", short_body, PERF_DATA_BAD_SECTION},
      {"endless string", endless, PERF_DATA_DAMAGED},
      {"empty metric table", empty_table, PERF_DATA_DAMAGED},
  };
  for (const Case& c : cases) {
    std::string p = dir.file("bad.da");
    write_file(p, c.bytes);
    perf_data_file back;
    EXPECT_EQ(perf_data_read(p.c_str(), &back, nullptr), c.code) << c.what;
    // The same image is read again from memory through perf_data_read_from, and the cut must
    // report the same code. This way the file path, the memory path and the cut agree on each kind
    // of damage.
    Csd_Memory_Reader memory(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(perf_data_read_from(memory, &back, nullptr), c.code) << c.what;
    EXPECT_EQ(perf_data_cut(p.c_str(), 100, 101, 0, dir.file("out.da").c_str()), c.code) << c.what;
  }
}

}  // namespace

// rolling_buffer_test.cc -- the rolling files of a continuous capture on real files: names and
// their parsing, rolling once a file has passed the maximum size, the trim and its delete list (locked
// files kept), deletions retried, names of earlier files never overwritten, recovery of a file
// left open (partial last record), foreign files left alone, the capture options file, a full
// disk (held records, the gap, resuming into a new file) and the deletions at the end.
#include "common/storage/rolling_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/capture/pcap_reader.h"
#include "common/previews/preview_writer.h"
#include "common/services/rotating_log.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Packet;
using txtest::Temp_Dir;

constexpr uint64_t kMiB = 1048576;

// A UDP/IPv4 Ethernet frame of 42 + payload bytes.
Packet frame(size_t payload, uint32_t seconds, uint32_t microseconds) {
  const txtest::Bytes udp =
      txtest::udp_datagram(1000, 2000, txtest::pattern(payload, static_cast<uint8_t>(seconds)));
  return txtest::whole(txtest::ethernet_frame(txtest::kEtherTypeIpv4, txtest::ipv4_packet({}, udp)),
                       seconds, microseconds);
}

uint32_t write(rbuf_context* ctx, const Packet& p) {
  pcap_pkthdr h{};
  h.ts.tv_sec = p.seconds;
  h.ts.tv_usec = p.microseconds;
  h.caplen = static_cast<uint32_t>(p.bytes.size());
  h.len = p.wire_length;
  return rbuf_write_packet(ctx, &h, p.bytes.data());
}

std::string name(trpc_time_pair start, trpc_time_pair end, const char* extension) {
  File_Info_Cell cell;
  cell.start = start;
  cell.end = end;
  return rbuf_path("", cell, extension);
}

int64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void sparse_file(const std::string& path, uint64_t size) {
  txtest::write_file(path, "");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Names of the directory's entries, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct Records {
  std::vector<pcap_format::record_header> headers;
  pcap_read_status status = pcap_read_status::damaged;
};
Records read_records(const std::string& path) {
  Records r;
  pcap_reader reader;
  if (!reader.open(path)) return r;
  pcap_record record;
  while ((r.status = reader.next(&record)) == pcap_read_status::record)
    r.headers.push_back(record.header);
  return r;
}

// Stands for the preview writer: a small file per preview, named as the real one names its.
class Fake_Preview : public rbuf_preview_hook {
 public:
  struct Finished {
    trpc_time_pair start, end;
    int packets;
  };
  void set_directory(const std::string& directory) override { directory_ = directory; }
  bool open(trpc_time_pair start) override {
    start_ = start;
    packets_ = 0;
    open_ = true;
    txtest::write_file(directory_ + name(start, {}, kPreviewOpenExtension), "preview");
    return true;
  }
  void add_packet(const pcap_pkthdr&, const u_char*) override { packets_++; }
  void finish(trpc_time_pair end) override {
    if (!open_) return;
    open_ = false;
    const std::string open_path = directory_ + name(start_, {}, kPreviewOpenExtension);
    if (end == trpc_time_pair{}) {
      std::remove(open_path.c_str());
    } else {
      std::rename(open_path.c_str(), (directory_ + name(start_, end, kPreviewExtension)).c_str());
    }
    finished.push_back({start_, end, packets_});
  }
  std::vector<Finished> finished;

 private:
  std::string directory_;
  trpc_time_pair start_;
  int packets_ = 0;
  bool open_ = false;
};

class Rolling : public ::testing::Test {
 protected:
  // A context over dir_ with the existing closed files, prepared (no locks unless scan says).
  void prepare(uint64_t max_file_size, uint64_t budget, const rbuf_lock_scan& scan = nullptr,
               capture_write_mode mode = capture_write_mode::sized) {
    ctx_ = std::make_unique<rbuf_context>();
    ctx_->capture_handle = handle_.get();
    ctx_->write_buffer.mode = mode;
    ctx_->directory = dir_.path();  // no trailing '/': prepare adds it
    ctx_->maximum_file_size = max_file_size;
    ctx_->budget = budget;
    ctx_->preview = &preview_;
    File_Info_List existing;
    ASSERT_EQ(rbuf_list_existing(dir_.path(), &existing), 1);
    ASSERT_EQ(rbuf_prepare(ctx_.get(), std::move(existing), scan), 1);
  }
  std::string path(const std::string& file) const { return dir_.file(file); }

  Temp_Dir dir_;
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle_{pcap_open_dead(DLT_EN10MB, 65535),
                                                         &pcap_close};
  Fake_Preview preview_;
  std::unique_ptr<rbuf_context> ctx_;
};

TEST(RollingNames, FormatAndParseRoundTrip) {
  struct Case {
    trpc_time_pair start, end;
    const char* extension;
    const char* text;
  };
  const Case cases[] = {
      {{100, 5}, {}, kRbufOpenExtension, "100.5.rbuf_open"},
      {{100, 5}, {160, 250000}, kRbufExtension, "100.5@160.250000.rbuf"},
      {{100, 5}, {}, kPreviewOpenExtension, "100.5.pre_open"},
      {{100, 5}, {160, 250000}, kPreviewExtension, "100.5@160.250000.pre"},
      {{0, 0}, {0, 999999}, kRbufExtension, "0.0@0.999999.rbuf"},
      {{4294967295u, 999999},
       {4294967295u, 999999},
       kRbufExtension,
       "4294967295.999999@4294967295.999999.rbuf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(name(c.start, c.end, c.extension), c.text);
    EXPECT_EQ(rbuf_path("/data/rb/", File_Info_Cell{nullptr, c.start, c.end}, c.extension),
              std::string("/data/rb/") + c.text);
    File_Info_Cell parsed;
    ASSERT_TRUE(rbuf_parse_name(c.text, c.extension, &parsed));
    EXPECT_EQ(parsed.start, c.start);
    EXPECT_EQ(parsed.end, c.end);
  }
  // Names that are not part of the buffer: a loose parse would adopt (and later delete) them.
  const std::pair<const char*, const char*> rejected[] = {
      {"1.2@3.4.pcap", kRbufExtension},
      {"notes.txt", kRbufExtension},
      {"1.2@3.4.rbuf.bak", kRbufExtension},
      {"1.2@3.4.xrbuf", kRbufExtension},
      {"01.2@3.4.rbuf", kRbufExtension},
      {"1.2@3.04.rbuf", kRbufExtension},
      {"+1.2@3.4.rbuf", kRbufExtension},
      {" 1.2@3.4.rbuf", kRbufExtension},
      {"1.2@3.1000000.rbuf", kRbufExtension},
      {"4294967296.0@5.0.rbuf", kRbufExtension},
      {"1.2.rbuf", kRbufExtension},
      {"1.2@3.4@5.6.rbuf", kRbufExtension},
      {"1.2@3.4.rbuf_open", kRbufOpenExtension},
      {"1.2.3.rbuf_open", kRbufOpenExtension},
      {".rbuf", kRbufExtension},
      {"1.2@3.4.pre", kRbufExtension},
  };
  for (const auto& [text, extension] : rejected) {
    File_Info_Cell cell;
    EXPECT_FALSE(rbuf_parse_name(text, extension, &cell)) << text;
  }
  EXPECT_EQ(rbuf_directory_prefix("/a/b"), "/a/b/");
  EXPECT_EQ(rbuf_directory_prefix("/a/b/"), "/a/b/");
  EXPECT_EQ(rbuf_directory_prefix(""), "./");
}

// The size test uses the size before each packet: a file ends with the first packet written
// after it passed the maximum, and a file of exactly the maximum stays open. Each closed file
// is named after its first and last packet; the same in the three write-buffer modes.
TEST_F(Rolling, ClosesOnTheFirstPacketAfterTheMaximumWasPassed) {
  const uint32_t record = 16 + 42 + 58;  // 116
  struct Case {
    const char* what;
    uint64_t max;
    std::vector<size_t> packets_per_file;  // of ten packets
  };
  const Case cases[] = {
      {"exactly three records: the file stays open at the maximum", 24 + 3 * record, {4, 4, 2}},
      {"one byte less: three records pass it", 24 + 3 * record - 1, {3, 3, 3, 1}},
      {"one byte more", 24 + 3 * record + 1, {4, 4, 2}},
      {"no maximum: one packet per file", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (capture_write_mode mode :
         {capture_write_mode::none, capture_write_mode::standard, capture_write_mode::sized}) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << static_cast<int>(mode));
      for (const std::string& e : entries(dir_.path())) std::remove(path(e).c_str());
      preview_.finished.clear();
      prepare(c.max, 0, nullptr, mode);
      std::vector<Packet> packets;
      for (uint32_t i = 0; i < 10; i++) packets.push_back(frame(58, 1000 + i, i * 7));
      size_t file = 0, in_file = 0;
      for (size_t i = 0; i < packets.size(); i++) {
        const bool closes = in_file == c.packets_per_file[file];
        ASSERT_EQ(write(ctx_.get(), packets[i]), record);
        EXPECT_EQ(rbuf_take_file_closed(ctx_.get()), closes) << "packet " << i;
        if (closes) {
          file++;
          in_file = 0;
        }
        in_file++;
      }
      rbuf_close_current(ctx_.get());
      EXPECT_TRUE(rbuf_take_file_closed(ctx_.get()));

      std::vector<std::string> expected;
      uint64_t sum = 0;
      size_t first = 0;
      for (size_t f = 0; f < c.packets_per_file.size(); f++) {
        const size_t count = c.packets_per_file[f];
        const Packet& a = packets[first];
        const Packet& b = packets[first + count - 1];
        const std::string rbuf =
            name({a.seconds, a.microseconds}, {b.seconds, b.microseconds}, kRbufExtension);
        expected.push_back(rbuf);
        expected.push_back(
            name({a.seconds, a.microseconds}, {b.seconds, b.microseconds}, kPreviewExtension));
        const Records r = read_records(path(rbuf));
        EXPECT_EQ(r.status, pcap_read_status::end) << rbuf;
        EXPECT_EQ(r.headers.size(), count) << rbuf;
        EXPECT_EQ(size_of(path(rbuf)), static_cast<int64_t>(24 + count * record)) << rbuf;
        sum += 24 + count * record;
        EXPECT_EQ(preview_.finished[f].packets, static_cast<int>(count));
        first += count;
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(entries(dir_.path()), expected);
      EXPECT_EQ(ctx_->total, sum);
      EXPECT_FALSE(ctx_->delete_flag);
    }
  }
}

// With the agent's preview writer each closed file has its finished preview beside it, under
// the same name stem, and no open preview is left.
TEST_F(Rolling, PreviewWriterFollowsEachFile) {
  preview_rbuf_hook hook;
  prepare(24 + 2 * (16 + 142) - 1, 0);  // two records pass the maximum
  ctx_->preview = &hook;
  for (uint32_t i = 0; i < 3; i++) ASSERT_GT(write(ctx_.get(), frame(100, 300 + i, 1)), 0u);
  rbuf_close_current(ctx_.get());
  const std::vector<std::string> expected = {"300.1@301.1.pre", "300.1@301.1.rbuf",
                                             "302.1@302.1.pre", "302.1@302.1.rbuf"};
  EXPECT_EQ(entries(dir_.path()), expected);
}

// A packet larger than the maximum joins the open file whose size has not passed it yet; the
// next packet then starts a new file.
TEST_F(Rolling, LargePacketJoinsTheOpenFile) {
  prepare(300, 0);
  ASSERT_EQ(write(ctx_.get(), frame(10, 60, 0)), 16u + 52);
  ASSERT_EQ(write(ctx_.get(), frame(1000, 61, 0)), 16u + 1042);
  ASSERT_EQ(write(ctx_.get(), frame(10, 62, 0)), 16u + 52);
  rbuf_close_current(ctx_.get());
  const std::string first = path(name({60, 0}, {61, 0}, kRbufExtension));
  const Records r = read_records(first);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].captured_length, 1042u);
  EXPECT_EQ(size_of(first), 24 + 16 + 52 + 16 + 1042);
  EXPECT_EQ(read_records(path(name({62, 0}, {62, 0}, kRbufExtension))).headers.size(), 1u);
}

// The trim at a close: the oldest unlocked files go to the delete list (with their previews)
// while the total minus the file stays above the budget; locked files and the newest are kept,
// and the agent leaves the deleting to the server.
TEST_F(Rolling, TrimListsExactlyTheOldestUnlockedFiles) {
  struct Case {
    const char* what;
    std::vector<uint64_t> mib;  // existing closed files, oldest first
    std::vector<bool> locked;   // per existing file
    uint64_t budget_mib;
    std::vector<size_t> trimmed;  // indices into mib
    int64_t scan_total_mib;       // -1: the sum of the unlocked files
  };
  const Case cases[] = {
      {"total minus the oldest not above the budget", {30, 30, 30, 20}, {}, 100, {}, -1},
      {"only the oldest", {30, 30, 30, 30, 30}, {}, 100, {0}, -1},
      {"locked oldest skipped", {30, 30, 30, 30, 30, 30}, {true}, 100, {1}, -1},
      {"down to the budget, locked and newest kept",
       {30, 30, 30, 30, 30, 30},
       {true, true},
       10,
       {2, 3, 4},
       -1},
      {"a total below the file never wraps", {30}, {}, 10, {}, 20},
  };
  trpc_cc_log_open(dir_.file("cc_log").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_Dir dir;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.mib.size(); i++) {
      names.push_back(name({static_cast<uint32_t>(100 + i), 0},
                           {static_cast<uint32_t>(100 + i), 500000}, kRbufExtension));
      sparse_file(dir.file(names.back()), c.mib[i] * kMiB);
    }
    const rbuf_lock_scan scan = [&c](const std::string&, uint64_t, File_Info_List* files) {
      uint64_t unlocked = 0;
      size_t i = 0;
      for (File_Info_Cell* cell = files->head(); cell != nullptr; cell = cell->next, i++) {
        cell->locked = i < c.locked.size() && c.locked[i] ? 1 : 0;
        if (cell->locked == 0) unlocked += cell->size;
      }
      return c.scan_total_mib < 0 ? unlocked : static_cast<uint64_t>(c.scan_total_mib) * kMiB;
    };
    rbuf_context ctx;
    ctx.capture_handle = handle_.get();
    ctx.directory = dir.path();
    ctx.maximum_file_size = 100 * kMiB;
    ctx.budget = c.budget_mib * kMiB;
    File_Info_List existing;
    ASSERT_EQ(rbuf_list_existing(dir.path(), &existing), 1);
    ASSERT_EQ(rbuf_prepare(&ctx, std::move(existing), scan), 1);
    ASSERT_GT(write(&ctx, frame(100, 200, 0)), 0u);
    rbuf_close_current(&ctx);

    std::string expected;
    for (size_t i : c.trimmed) {
      expected += ctx.directory + names[i] + "\t";
      expected += ctx.directory + names[i].substr(0, names[i].size() - 4) + "pre\t";
    }
    std::string list;
    EXPECT_EQ(rbuf_take_delete_list(&ctx, &list), !c.trimmed.empty());
    EXPECT_EQ(list, expected);
    EXPECT_EQ(ctx.pending_deletions.size(), 2 * c.trimmed.size());
    EXPECT_EQ(ctx.files.count(), c.mib.size() - c.trimmed.size() + 2);  // + newest + tail
    for (const std::string& n : names) EXPECT_TRUE(txtest::file_exists(dir.file(n))) << n;
    EXPECT_TRUE(txtest::file_exists(dir.file(name({200, 0}, {200, 0}, kRbufExtension))));
    if (!c.trimmed.empty()) {
      const std::string line = "Issuing delete command for: \"" + dir.file(names[c.trimmed[0]]) +
                               "\" (" + std::to_string(c.mib[c.trimmed[0]] * kMiB) + " bytes)";
      EXPECT_NE(txtest::read_file(dir_.file("cc_log_1")).find(line), std::string::npos) << line;
    }
  }
  trpc_cc_log_disable();
}

// Names handed to the server are deleted by the agent at the next close when they are still
// there; foreign files beside the buffer are never listed, trimmed or deleted.
TEST_F(Rolling, PendingDeletionsRetriedAndForeignFilesLeftAlone) {
  const char* foreign[] = {"notes.txt",        "1.2@3.4.pcap",  "01.2@3.4.rbuf",
                           "1.2@3.4.rbuf.bak", ".5.0@6.0.rbuf", "x.rbuf_open"};
  for (const char* f : foreign) txtest::write_file(path(f), "foreign");
  std::filesystem::create_directory(path("7.0@8.0.rbuf"));
  for (uint32_t i = 0; i < 4; i++)
    sparse_file(path(name({10 + i, 0}, {10 + i, 1}, kRbufExtension)), 5 * kMiB);
  txtest::write_file(path(name({10, 0}, {10, 1}, kPreviewExtension)), "preview");

  prepare(kMiB, 10 * kMiB);
  ASSERT_EQ(ctx_->files.count(), 5u);  // the four files and the tail
  EXPECT_EQ(ctx_->total, 20 * kMiB);
  ASSERT_GT(write(ctx_.get(), frame(100, 20, 0)), 0u);
  rbuf_close_current(ctx_.get());
  std::string list;
  ASSERT_TRUE(rbuf_take_delete_list(ctx_.get(), &list));
  const std::string oldest = path(name({10, 0}, {10, 1}, kRbufExtension));
  const std::string oldest_preview = path(name({10, 0}, {10, 1}, kPreviewExtension));
  const std::string second = path(name({11, 0}, {11, 1}, kRbufExtension));
  EXPECT_EQ(list, oldest + "\t" + oldest_preview + "\t" + second + "\t" +
                      path(name({11, 0}, {11, 1}, kPreviewExtension)) + "\t");
  EXPECT_TRUE(txtest::file_exists(oldest));  // the server deletes, not the agent

  // The server deleted one file only; the next close deletes the rest.
  std::remove(second.c_str());
  ASSERT_GT(write(ctx_.get(), frame(100, 21, 0)), 0u);
  rbuf_close_current(ctx_.get());
  EXPECT_FALSE(txtest::file_exists(oldest));
  EXPECT_FALSE(txtest::file_exists(oldest_preview));
  EXPECT_FALSE(rbuf_take_delete_list(ctx_.get(), &list));
  EXPECT_TRUE(ctx_->pending_deletions.empty());
  EXPECT_TRUE(txtest::file_exists(path(name({12, 0}, {12, 1}, kRbufExtension))));
  for (const char* f : foreign) EXPECT_EQ(txtest::read_file(path(f)), "foreign") << f;
  EXPECT_TRUE(std::filesystem::is_directory(path("7.0@8.0.rbuf")));
}

// A file of an earlier run is never overwritten: a closed name that is taken moves the end on
// by a microsecond, and a leftover open file of the same start is not truncated.
TEST_F(Rolling, EarlierFilesAreNeverOverwritten) {
  txtest::write_file(path("100.5@100.5.rbuf"), "earlier");
  txtest::write_file(path("200.0.rbuf_open"), "leftover");
  prepare(kMiB, 0);
  ASSERT_GT(write(ctx_.get(), frame(10, 100, 5)), 0u);
  rbuf_close_current(ctx_.get());
  EXPECT_EQ(txtest::read_file(path("100.5@100.5.rbuf")), "earlier");
  EXPECT_EQ(read_records(path("100.5@100.6.rbuf")).headers.size(), 1u);
  EXPECT_TRUE(txtest::file_exists(path("100.5@100.6.pre")));

  EXPECT_EQ(write(ctx_.get(), frame(10, 200, 0)), 0u);
  EXPECT_EQ(write(ctx_.get(), frame(10, 200, 500000)), 0u);  // no new try within a second
  EXPECT_EQ(txtest::read_file(path("200.0.rbuf_open")), "leftover");
  ASSERT_GT(write(ctx_.get(), frame(10, 201, 0)), 0u);
  EXPECT_TRUE(txtest::file_exists(path("201.0.rbuf_open")));
}

// A file left open by an agent that died (flushed after the link was lost, then a partial
// record) gets its closed name with the time of its last whole record and reads cleanly; an
// open file without a record goes with its preview; other files stay.
TEST_F(Rolling, RecoversFilesLeftOpen) {
  prepare(kMiB, 0);
  const std::vector<Packet> packets = {frame(20, 500, 5), frame(30, 501, 250000),
                                       frame(40, 502, 999999)};
  uint64_t records = 0;
  for (const Packet& p : packets) records += write(ctx_.get(), p);
  const std::string leftover = path("500.5.rbuf_open");
  EXPECT_EQ(size_of(leftover), 24);  // still in the write buffer
  ASSERT_TRUE(rbuf_flush_current(ctx_.get()));
  EXPECT_EQ(size_of(leftover), static_cast<int64_t>(24 + records));
  ctx_.reset();  // the agent is gone; its file keeps its open name
  {
    FILE* f = std::fopen(leftover.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const unsigned char partial[] = {0xF8, 0x01, 0,   0, 0, 0, 0, 0, 100, 0,
                                     0,    0,    100, 0, 0, 0, 1, 2, 3,   4};
    std::fwrite(partial, 1, sizeof partial, f);
    std::fclose(f);
  }
  txtest::write_file(path("500.5.pre_open"), "stale");
  txtest::write_pcap_file(path("600.0.rbuf_open"), {}, {});  // header only
  txtest::write_file(path("600.0.pre_open"), "stale");
  txtest::write_file(path("700.0.rbuf_open"), "");
  txtest::write_file(path("800.0.rbuf_open"), std::string(100, 'x'));  // not a capture file
  txtest::write_file(path("notes.txt"), "foreign");
  txtest::write_file(path("1.2@3.4.pcap"), "foreign");
  preview_.finished.clear();

  EXPECT_EQ(rbuf_recover_open_files(dir_.path(), &preview_), 1);

  const std::string closed = path("500.5@502.999999.rbuf");
  const Records r = read_records(closed);
  EXPECT_EQ(r.status, pcap_read_status::end);
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(size_of(closed), static_cast<int64_t>(24 + records));
  const auto rebuilt = std::find_if(preview_.finished.begin(), preview_.finished.end(),
                                    [](const Fake_Preview::Finished& f) {
                                      return f.start == trpc_time_pair{500, 5};
                                    });
  ASSERT_NE(rebuilt, preview_.finished.end());
  EXPECT_EQ(rebuilt->packets, 3);
  EXPECT_EQ(rebuilt->end, (trpc_time_pair{502, 999999}));
  const std::vector<std::string> expected = {"1.2@3.4.pcap", "500.5@502.999999.pre",
                                             "500.5@502.999999.rbuf", "800.0.rbuf_open",
                                             "notes.txt"};
  EXPECT_EQ(entries(dir_.path()), expected);

  File_Info_List listed;
  ASSERT_EQ(rbuf_list_existing(dir_.path(), &listed), 1);
  ASSERT_EQ(listed.count(), 1u);
  EXPECT_EQ(listed.head()->start, (trpc_time_pair{500, 5}));
  EXPECT_EQ(listed.head()->end, (trpc_time_pair{502, 999999}));
  EXPECT_EQ(listed.head()->size, 24 + records);
}

TEST_F(Rolling, CaptureOptionsFileGivesTheMaximumLockedSize) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"MAX_SAVED_SIZE>> 250\n", 250},
      {"MAX_SAVED_SIZE>> 0\n", 100},
      {"MAX_SAVED_SIZE>>\n", 100},
      {"OTHER_KEY 0\n", 0},
      {"OTHER_KEY 7", 7},
      {"MAX_SAVED_SIZE>> 99999999999999999999999", UINT64_MAX},
  };
  const std::string options = path(kRbufOptionsFile);
  EXPECT_EQ(rbuf_read_maximum_locked_mb(dir_.path()), 0u);  // no file
  for (const auto& [text, mb] : cases) {
    txtest::write_file(options, text);
    EXPECT_EQ(rbuf_read_maximum_locked_mb(dir_.path()), mb) << text;
  }

  txtest::write_file(options, "MAX_SAVED_SIZE>> 0\n");
  sparse_file(path("1.0@2.0.rbuf"), 1000);
  std::string scanned_directory;
  uint64_t scanned_maximum = 0;
  prepare(kMiB, 0, [&](const std::string& d, uint64_t maximum, File_Info_List* files) {
    scanned_directory = d;
    scanned_maximum = maximum;
    files->head()->locked = 1;
    return uint64_t{0};
  });
  EXPECT_EQ(ctx_->maximum_locked_size, 100 * kMiB);
  EXPECT_EQ(ctx_->budget, kRbufMinimumBudget);
  EXPECT_EQ(scanned_directory, dir_.path() + "/");
  EXPECT_EQ(scanned_maximum, 100 * kMiB);
  EXPECT_EQ(ctx_->total, 0u);
  EXPECT_EQ(ctx_->files.count(), 2u);
}

}  // namespace

namespace {

// A small tmpfs mounted on a directory of its own for one test; unmounted when dropped.
class Small_Disk {
 public:
  explicit Small_Disk(const char* size) {
    mounted_ = geteuid() == 0 &&
               mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~Small_Disk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }
  // Fills the file system with one file; returns its path.
  std::string fill() const {
    const std::string filler = file("filler");
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> block(65536, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
    return filler;
  }

 private:
  Temp_Dir dir_;
  bool mounted_ = false;
};

}  // namespace

// A full disk: the records written out by the periodic flush stay in the file, the records
// still in the buffer are held (not dropped) and written once space returns, the packets that
// came meanwhile are counted as a gap with their times, and writing resumes into a new file.
// The failure and the resumption are each reported once.
TEST(RollingFullDisk, HoldsBufferedRecordsAndResumesIntoANewFile) {
  Small_Disk disk("2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle{pcap_open_dead(DLT_EN10MB, 65535), &pcap_close};
  rbuf_context ctx;
  ctx.capture_handle = handle.get();
  ctx.write_buffer = capture_write_buffer{capture_write_mode::sized, 64, "64"};
  ctx.directory = disk.path();
  ctx.maximum_file_size = 100 * kMiB;
  ctx.flush_interval_ms = 1000;
  File_Info_List existing;
  ASSERT_EQ(rbuf_prepare(&ctx, std::move(existing), nullptr), 1);

  for (uint32_t i = 0; i < 100; i++) ASSERT_GT(write(&ctx, frame(100, 1000, i)), 0u);
  EXPECT_TRUE(rbuf_tick(&ctx, 5000));  // the flush is due: the records reach the disk
  const std::string open_file = disk.file("1000.0.rbuf_open");
  EXPECT_EQ(read_records(open_file).headers.size(), 100u);
  for (uint32_t i = 0; i < 50; i++) ASSERT_GT(write(&ctx, frame(100, 1001, i)), 0u);
  EXPECT_TRUE(rbuf_tick(&ctx, 5500));  // not due yet
  EXPECT_FALSE(rbuf_take_failure_report(&ctx, nullptr));

  const std::string filler = disk.fill();
  EXPECT_FALSE(rbuf_tick(&ctx, 6000));  // the flush fails: the 50 buffered records are held
  std::string report;
  ASSERT_TRUE(rbuf_take_failure_report(&ctx, &report));
  EXPECT_NE(report.find("No space left on device"), std::string::npos) << report;
  EXPECT_FALSE(rbuf_take_failure_report(&ctx, nullptr));  // once per failure
  EXPECT_EQ(read_records(open_file).headers.size(), 100u);
  for (uint32_t i = 0; i < 30; i++) EXPECT_EQ(write(&ctx, frame(100, 1002, i)), 0u);
  EXPECT_FALSE(rbuf_take_resumed_report(&ctx, nullptr));

  // Space returns: the next packet (a second later) writes out the held records, closes that
  // file and starts a new one.
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  ASSERT_GT(write(&ctx, frame(100, 1003, 0)), 0u);
  ASSERT_TRUE(rbuf_take_resumed_report(&ctx, &report));
  EXPECT_NE(report.find("30 packets were not stored, from 1002.000000"), std::string::npos) << report;
  EXPECT_NE(report.find("to 1002.000029"), std::string::npos) << report;
  EXPECT_TRUE(rbuf_take_file_closed(&ctx));
  const Records first = read_records(disk.file("1000.0@1001.49.rbuf"));
  EXPECT_EQ(first.status, pcap_read_status::end);
  EXPECT_EQ(first.headers.size(), 150u);
  rbuf_close_current(&ctx);
  const Records second = read_records(disk.file("1003.0@1003.0.rbuf"));
  ASSERT_EQ(second.headers.size(), 1u);
  EXPECT_FALSE(ctx.write_failed);
}

// A disk that stays full until the end: the file keeps every record that reached it and is
// listed under its closed name; a new file that cannot even take its header is not left
// behind, and its packets go into the gap.
TEST(RollingFullDisk, KeepsWrittenRecordsWhenSpaceNeverReturns) {
  Small_Disk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle{pcap_open_dead(DLT_EN10MB, 65535), &pcap_close};
  rbuf_context ctx;
  ctx.capture_handle = handle.get();
  ctx.write_buffer = capture_write_buffer{capture_write_mode::sized, 64, "64"};
  ctx.directory = disk.path();
  ctx.maximum_file_size = 100 * kMiB;
  ctx.flush_interval_ms = 1000;
  File_Info_List existing;
  ASSERT_EQ(rbuf_prepare(&ctx, std::move(existing), nullptr), 1);
  for (uint32_t i = 0; i < 20; i++) ASSERT_GT(write(&ctx, frame(100, 2000, i)), 0u);
  EXPECT_TRUE(rbuf_tick(&ctx, 1000));
  // More than the slack of the file's last page, so the held records cannot all be written.
  for (uint32_t i = 0; i < 40; i++) ASSERT_GT(write(&ctx, frame(100, 2000, 100 + i)), 0u);
  disk.fill();
  rbuf_close_current(&ctx);  // a mark or a stop: the held records cannot be written
  EXPECT_EQ(read_records(disk.file("2000.0@2000.19.rbuf")).headers.size(), 20u);
  EXPECT_EQ(write(&ctx, frame(100, 2001, 0)), 0u);  // no room for a new file
  EXPECT_TRUE(rbuf_take_failure_report(&ctx, nullptr));
  EXPECT_EQ(write(&ctx, frame(100, 2003, 0)), 0u);
  EXPECT_TRUE(txtest::names_starting_with(disk.path(), "2001").empty());
  EXPECT_TRUE(txtest::names_starting_with(disk.path(), "2003").empty());
  EXPECT_EQ(ctx.gap_packets, 2u);
}

// At the end of a capture the files of the last trim are deleted by the agent itself: no
// server will be told of them, and the buffer keeps its budget.
TEST_F(Rolling, EndOfCaptureDeletesTheLastTrim) {
  for (uint32_t i = 0; i < 4; i++) {
    sparse_file(path(name({10 + i, 0}, {10 + i, 1}, kRbufExtension)), 5 * kMiB);
    txtest::write_file(path(name({10 + i, 0}, {10 + i, 1}, kPreviewExtension)), "preview");
  }
  prepare(kMiB, 10 * kMiB);
  ASSERT_GT(write(ctx_.get(), frame(100, 20, 0)), 0u);
  rbuf_close_current(ctx_.get());
  EXPECT_EQ(rbuf_delete_trimmed_now(ctx_.get()), 4u);
  EXPECT_FALSE(rbuf_take_delete_list(ctx_.get(), nullptr));
  for (uint32_t i = 0; i < 4; i++)
    EXPECT_EQ(txtest::file_exists(path(name({10 + i, 0}, {10 + i, 1}, kRbufExtension))), i >= 2) << i;
}

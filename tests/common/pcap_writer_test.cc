// pcap_writer_test.cc -- the capture file writer and reader: the three write-buffer modes give
// the same bytes as an independent encoder and files that tshark and capinfos read cleanly;
// records above the snap length, flushing, open and write failures; the write buffer setting;
// the reader over both byte orders, nanosecond files and large records, and damaged files.
#include "common/capture/pcap_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/capture/header_cut.h"
#include "common/capture/pcap_reader.h"
#include "common/services/rotating_log.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Bytes;
using txtest::Packet;
using txtest::Temp_Dir;

using Handle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// pcap_open_dead gives a handle with a link type and snap length but no device, which is enough to
// open a capture file. The Handle closes it with pcap_close.
Handle dead_handle(int dlt, int snap_length) {
  return Handle(pcap_open_dead(dlt, snap_length), &pcap_close);
}

// Seconds, microseconds and len come from the sample. caplen is passed in separately, so it can
// exceed the bytes kept in order to test cutting at the snap length.
pcap_pkthdr header_of(const Packet& p, uint32_t caplen) {
  pcap_pkthdr h{};
  h.ts.tv_sec = p.seconds;
  h.ts.tv_usec = p.microseconds;
  h.caplen = caplen;
  h.len = p.wire_length;
  return h;
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Returns -1 when the path cannot be stat'ed, for example when the file is missing.
off_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs a shell command; its exit status and standard output (standard error is dropped).
struct Command_Result {
  int status = -1;
  std::string out;
};
Command_Result run(const std::string& command) {
  Command_Result result;
  // Standard error goes to /dev/null, so only standard output is compared. A popen failure leaves
  // the status at -1.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  // A command ended by a signal also gives -1; otherwise the exit status is kept.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Writes packets (each to its given captured length) into a new file; returns false on any
// failure, checking each write's returned size.
bool write_capture(pcap_t* handle, const std::string& path, const std::string& setting,
                   const std::vector<Packet>& packets) {
  std::string error;
  // The setting text goes through the same resolver that turns settings into a write-buffer mode.
  std::unique_ptr<capture_file> file =
      capture_file_open(handle, path, capture_write_buffer_resolve(setting), &error);
  EXPECT_NE(file, nullptr) << error;
  if (file == nullptr) return false;
  for (const Packet& p : packets) {
    const pcap_pkthdr header = header_of(p, static_cast<uint32_t>(p.bytes.size()));
    // Each write returns the bytes it accounts for: a 16-byte record header plus the captured
    // data.
    EXPECT_EQ(capture_file_write(file.get(), &header, p.bytes.data()), 16 + p.bytes.size());
  }
  // The close result says whether every buffered byte reached the file.
  return capture_file_close(std::move(file));
}

// Every record of the file at path, or a test failure when it does not read to its end.
std::vector<Packet> read_capture(const std::string& path) {
  std::vector<Packet> packets;
  pcap_reader reader;
  EXPECT_TRUE(reader.open(path)) << reader.error();
  pcap_record record;
  pcap_read_status status;
  while ((status = reader.next(&record)) == pcap_read_status::record) {
    Packet p;
    p.bytes.assign(record.bytes.begin(), record.bytes.end());
    p.wire_length = record.header.wire_length;
    p.seconds = record.header.seconds;
    // The fraction is kept as stored in the file, in microseconds or nanoseconds as its header
    // says; callers scale their expectations to match.
    p.microseconds = record.header.fraction;
    packets.push_back(p);
  }
  // The loop ends on anything but a record, and only end means the file read cleanly to its last
  // byte.
  EXPECT_EQ(status, pcap_read_status::end) << reader.error();
  return packets;
}

void expect_same_packets(const std::vector<Packet>& got, const std::vector<Packet>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
    EXPECT_EQ(got[i].wire_length, want[i].wire_length);
    EXPECT_EQ(got[i].seconds, want[i].seconds);
    EXPECT_EQ(got[i].microseconds, want[i].microseconds);
  }
}

// The four write-buffer settings: the "None" mode, the "Default" mode, and sized buffers of 1 KB
// and 64 KB.
const char* const kModes[] = {"None", "Default", "1", "64"};

// Each sample of the link type captured whole and then header-cut, and a jumbo frame that
// is larger than the smallest write buffer (1 KB).
std::vector<Packet> records_for(const txtest::Link_Type& link) {
  std::vector<Packet> records;
  // The front end chosen for the link type gives each packet's header-cut length.
  const header_cut_front_end front_end = header_cut_front_end_for(link.dlt);
  for (const Packet& p : txtest::sample_packets_on(link)) {
    records.push_back(p);
    // Each sample appears twice, first whole and then truncated to its header-cut length, so
    // records whose captured length is below their wire length are written too.
    records.push_back(txtest::truncated(
        p, header_cut_length(front_end, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()))));
  }
  // A 9000-byte UDP payload in IPv4 makes a record larger than the 1 KB buffer. On Ethernet it is
  // wrapped in a frame; on raw IPv4 it is left bare.
  Bytes jumbo = txtest::ipv4_packet({}, txtest::udp_datagram(9, 9, txtest::pattern(9000, 9)));
  if (link.dlt == txtest::kLinkEthernet.dlt)
    jumbo = txtest::ethernet_frame(txtest::kEtherTypeIpv4, jumbo);
  records.push_back(txtest::whole(jumbo, txtest::kSampleFirstSecond + 100, 5));
  return records;
}

TEST(Capture_File_Writer, ModesWriteIdenticalFilesThatToolsRead) {
  Temp_Dir dir;
  for (const txtest::Link_Type& link : {txtest::kLinkEthernet, txtest::kLinkRawIpv4}) {
    SCOPED_TRACE(link.name);
    const std::vector<Packet> records = records_for(link);
    // The independent encoder's bytes, with the same 65535 snap length as the handle, are the
    // reference that every mode's file must match byte for byte.
    const Bytes expected =
        txtest::pcap_file_bytes({.link_type = link.file_type, .snap_length = 65535}, records);
    Handle handle = dead_handle(link.dlt, 65535);
    std::string first_path;
    for (const char* mode : kModes) {
      SCOPED_TRACE(mode);
      const std::string path = dir.file(std::string(link.name) + "_" + mode + ".pcap");
      // All the files are identical, so the read-back and the tool checks use only the first.
      if (first_path.empty()) first_path = path;
      ASSERT_TRUE(write_capture(handle.get(), path, mode, records));
      EXPECT_EQ(txtest::read_file(path), as_string(expected));
    }
    expect_same_packets(read_capture(first_path), records);

    // The identical files read cleanly by the standard tools, record by record.
    std::string fields;
    for (const Packet& p : records) {
      // One line per record gives the wire length, a tab and the captured length, matching the two
      // fields the first command asks for, in that order.
      fields += std::to_string(p.wire_length) + "\t" + std::to_string(p.bytes.size()) + "\n";
    }
    const Command_Result tshark =
        run("tshark -r '" + first_path + "' -T fields -e frame.len -e frame.cap_len");
    EXPECT_EQ(tshark.status, 0);
    EXPECT_EQ(tshark.out, fields);
    // The count line in the second tool's output must show the number of records written.
    const Command_Result capinfos = run("capinfos -c -M '" + first_path + "'");
    EXPECT_EQ(capinfos.status, 0);
    EXPECT_NE(capinfos.out.find("Number of packets:   " + std::to_string(records.size()) + "\n"),
              std::string::npos)
        << capinfos.out;
  }
}

// A record longer than the file's snap length is written with the snap length.
TEST(Capture_File_Writer, RecordsAreBoundedByTheSnapLength) {
  Temp_Dir dir;
  Handle handle = dead_handle(DLT_EN10MB, 100);
  const Packet big = txtest::whole(txtest::pattern(300), 7, 8);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string path = dir.file(std::string("snap_") + mode + ".pcap");
    std::string error;
    auto file = capture_file_open(handle.get(), path, capture_write_buffer_resolve(mode), &error);
    ASSERT_NE(file, nullptr) << error;
    const pcap_pkthdr header = header_of(big, 300);
    // 116 is the 16-byte record header plus the 100 bytes kept. The record read back is the packet
    // cut to 100 bytes, still with wire length 300.
    EXPECT_EQ(capture_file_write(file.get(), &header, big.bytes.data()), 116u);
    ASSERT_TRUE(capture_file_close(std::move(file)));
    expect_same_packets(read_capture(path), {txtest::truncated(big, 100)});
  }
}

// Buffered modes keep records until a flush, which writes them all out.
TEST(Capture_File_Writer, FlushWritesOutBufferedRecords) {
  Temp_Dir dir;
  Handle handle = dead_handle(DLT_EN10MB, 65535);
  const std::vector<Packet> packets = txtest::sample_packets_on(txtest::kLinkEthernet);
  const std::vector<Packet> three(packets.begin(), packets.begin() + 3);
  // Adds 16 bytes per record header plus each packet's bytes. The total stays under 4096, so all
  // three records fit in the Default and 1024 KB buffers without being written out.
  off_t records_size = 0;
  for (const Packet& p : three) records_size += 16 + static_cast<off_t>(p.bytes.size());
  ASSERT_LT(records_size, 4096);
  for (const char* mode : {"Default", "1024"}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.file(std::string("flush_") + mode + ".pcap");
    std::string error;
    auto file = capture_file_open(handle.get(), path, capture_write_buffer_resolve(mode), &error);
    ASSERT_NE(file, nullptr) << error;
    for (const Packet& p : three) {
      const pcap_pkthdr header = header_of(p, static_cast<uint32_t>(p.bytes.size()));
      capture_file_write(file.get(), &header, p.bytes.data());
    }
    // 24 bytes is the file header alone, written at open; the records are still held in the
    // buffer.
    EXPECT_EQ(file_size(path), 24);
    EXPECT_TRUE(capture_file_flush(file.get()));
    // After the flush the file holds the header plus every record, and it reads back whole.
    EXPECT_EQ(file_size(path), 24 + records_size);
    expect_same_packets(read_capture(path), three);
    EXPECT_TRUE(capture_file_close(std::move(file)));
  }
  // Mode 1 leaves buffering to the capture library; its flush does nothing and succeeds.
  auto file = capture_file_open(handle.get(), dir.file("flush_none.pcap"),
                                capture_write_buffer_resolve("None"), nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(capture_file_flush(file.get()));
}

TEST(Capture_File_Writer, OpenFailureGivesTheErrorText) {
  Temp_Dir dir;
  Handle handle = dead_handle(DLT_EN10MB, 65535);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    std::string error;
    // A file in a directory that does not exist fails to open in every mode, and the error names
    // the file.
    EXPECT_EQ(capture_file_open(handle.get(), dir.file("missing/x.pcap"),
                                capture_write_buffer_resolve(mode), &error),
              nullptr);
    EXPECT_NE(error.find("x.pcap"), std::string::npos) << error;
    error.clear();
    // A null handle also fails, with some error text.
    EXPECT_EQ(
        capture_file_open(nullptr, dir.file("x.pcap"), capture_write_buffer_resolve(mode), &error),
        nullptr);
    EXPECT_FALSE(error.empty());
  }
  // A device that takes no data: the buffered modes fail at the header, mode 1 at the close.
  std::string error;
  // Writes to /dev/full fail with "No space left on device". The buffered modes write the header
  // at open, so they fail there.
  EXPECT_EQ(
      capture_file_open(handle.get(), "/dev/full", capture_write_buffer_resolve("Default"), &error),
      nullptr);
  EXPECT_NE(error.find("No space left"), std::string::npos) << error;
  // The "None" mode opens successfully; its failure shows only at the close.
  auto file =
      capture_file_open(handle.get(), "/dev/full", capture_write_buffer_resolve("None"), &error);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(capture_file_close(std::move(file)));
}

// A file that cannot grow (file size limit of the process): the buffered modes report the
// failure at the write or the flush, and at the close, and cut the file back to its last
// whole record; mode 1 reports it at the close. Each run is a child, so the limit stays there.
TEST(Capture_File_Writer, WriteFailureIsReportedAndLeavesWholeRecords) {
  Temp_Dir dir;
  const Packet packet = txtest::whole(txtest::pattern(200), 1, 2);
  // Each record is 16 + 200 = 216 bytes, so the 24-byte header and 20 records make 4344 bytes,
  // well over the 2000-byte limit.
  constexpr rlim_t kLimit = 2000;
  constexpr int kRecords = 20;  // 20 x 216 bytes, more than the limit
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string mode_name = mode;
    const std::string path = dir.file("full_" + mode_name + ".pcap");
    const std::string log_base = dir.file("cc_" + mode_name);
    // The log is opened before the fork, so the child writes to it and the parent reads its "_1"
    // file afterwards.
    trpc_cc_log_open(log_base.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Ignoring SIGXFSZ turns a write past the limit into a failed write with EFBIG (errno 27,
      // "File too large") instead of the child being killed.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{kLimit, kLimit};
      // Exit codes of 100 and above mean the child could not set up. Codes below 100 carry the
      // result bits.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
      Handle handle = dead_handle(DLT_EN10MB, 65535);
      auto file =
          capture_file_open(handle.get(), path, capture_write_buffer_resolve(mode), nullptr);
      if (file == nullptr) _exit(101);
      int refused = 0;
      for (int i = 0; i < kRecords; i++) {
        const pcap_pkthdr header = header_of(packet, 200);
        if (capture_file_write(file.get(), &header, packet.bytes.data()) == 0) refused++;
      }
      const bool flushed = capture_file_flush(file.get());
      const bool closed = capture_file_close(std::move(file));
      // Bit 1 means some write was refused, bit 2 that the flush succeeded, and bit 4 that the
      // close succeeded.
      _exit((refused > 0 ? 1 : 0) | (flushed ? 2 : 0) | (closed ? 4 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Logging is disabled once the child has ended, so nothing later is written into this test's
    // log.
    trpc_cc_log_disable();
    ASSERT_TRUE(WIFEXITED(status));
    const int result = WEXITSTATUS(status);
    ASSERT_LT(result, 100) << "the child could not set up";
    EXPECT_EQ(result & 4, 0) << "the close reported success";
    // In every mode the file stays within the limit.
    EXPECT_LE(file_size(path), static_cast<off_t>(kLimit));
    const std::string log = txtest::read_file(log_base + "_1");
    EXPECT_NE(log.find("File close failed, errorno - "), std::string::npos) << log;
    // The "None" mode's failure shows only at the close, so its remaining checks are skipped.
    if (mode_name == "None") continue;
    EXPECT_EQ(result & 2, 0) << "the flush reported success";
    // A small buffer refuses records once a write failed; a large one fails at the flush.
    EXPECT_EQ(result & 1, mode_name == "64" ? 0 : 1);
    // Fewer records than were written read back, and the reader reaches a clean end, so the file
    // was cut back to whole records.
    EXPECT_LT(read_capture(path).size(), static_cast<size_t>(kRecords));  // whole records only
    EXPECT_NE(log.find("File write failed, errorno - 27, error string - File too large"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("File flush failed, errorno - 27"), std::string::npos) << log;
    EXPECT_NE(log.find("File close failed, errorno - 27"), std::string::npos) << log;
  }
}

TEST(Capture_File_Writer, WriteBufferSetting) {
  struct Case {
    const char* text;
    capture_write_mode mode;
    uint32_t size_kb;
    const char* stored;
  };
  // Exact "None" and "Default" select those modes. Numbers of 1 and up are sized in KB, and the
  // text is kept. "0", empty, negative and other words fall back to 1024 with the text "1024".
  // "64KB" gives 64 from its leading digits, and huge values cap at kWriteBufferMaxKb; both keep
  // their text.
  const Case cases[] = {
      {"None", capture_write_mode::none, 0, "None"},
      {"Default", capture_write_mode::standard, 0, "Default"},
      {"2048", capture_write_mode::sized, 2048, "2048"},
      {"0", capture_write_mode::sized, 1024, "1024"},
      {"none", capture_write_mode::sized, 1024, "1024"},  // compared exactly
      {"", capture_write_mode::sized, 1024, "1024"},
      {"-5", capture_write_mode::sized, 1024, "1024"},
      {"64KB", capture_write_mode::sized, 64, "64KB"},
      {"99999999999", capture_write_mode::sized, kWriteBufferMaxKb, "99999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const capture_write_buffer b = capture_write_buffer_resolve(c.text);
    EXPECT_EQ(b.mode, c.mode);
    EXPECT_EQ(b.size_kb, c.size_kb);
    EXPECT_EQ(b.text, c.stored);
  }

  // "Undefined" takes the "WindowsWriteBuffer" setting, "1024" without one.
  Temp_Dir dir;
  // The settings file path comes from TX_CAPTURE_SETTINGS. The old value is saved and restored at
  // the end, so other tests see the environment unchanged.
  const char* saved = getenv("TX_CAPTURE_SETTINGS");
  const std::string saved_value = saved != nullptr ? saved : "";
  const std::string settings = dir.file("settings.conf");
  setenv("TX_CAPTURE_SETTINGS", settings.c_str(), 1);
  txtest::write_file(settings, "WindowsWriteBuffer=Default\n");
  EXPECT_EQ(capture_write_buffer_resolve("Undefined").mode, capture_write_mode::standard);
  txtest::write_file(settings, "WindowsWriteBuffer=512\n");
  EXPECT_EQ(capture_write_buffer_resolve("Undefined").size_kb, 512u);
  // A settings file without the write-buffer key makes "Undefined" fall back to 1024 KB with the
  // text "1024".
  txtest::write_file(settings, "ServerPort=1\n");
  const capture_write_buffer fallback = capture_write_buffer_resolve("Undefined");
  EXPECT_EQ(fallback.mode, capture_write_mode::sized);
  EXPECT_EQ(fallback.size_kb, 1024u);
  EXPECT_EQ(fallback.text, "1024");
  if (saved != nullptr) {
    setenv("TX_CAPTURE_SETTINGS", saved_value.c_str(), 1);
  } else {
    unsetenv("TX_CAPTURE_SETTINGS");
  }
}

// The reader over files of either byte order, nanosecond stamps, records larger than its
// read chunk and many records across chunk boundaries; from a file and from memory.
TEST(Pcap_Reader, ReadsEveryVariant) {
  Temp_Dir dir;
  const std::vector<Packet> samples = txtest::sample_packets_on(txtest::kLinkEthernet);
  std::vector<Packet> many;
  // Sixty copies of the samples spread many records across the reader's chunk boundaries.
  for (int i = 0; i < 60; i++) many.insert(many.end(), samples.begin(), samples.end());
  std::vector<Packet> large = samples;
  for (uint8_t seed : {1, 2, 3})
    large.push_back(txtest::whole(txtest::pattern(150000, seed), 9, 9));

  struct Case {
    const char* what;
    txtest::Pcap_File_Options options;
    const std::vector<Packet>* packets;
  };
  // Snap length 262144 is large enough for the 150,000-byte records, and a file with snap length 0
  // must accept them as well.
  const Case cases[] = {
      {"little-endian", {}, &samples},
      {"big-endian", {.big_endian = true}, &samples},
      {"nanoseconds", {.nanoseconds = true}, &samples},
      {"big-endian nanoseconds", {.big_endian = true, .nanoseconds = true}, &samples},
      {"many records", {}, &many},
      {"large records", {.snap_length = 262144}, &large},
      {"snap length 0", {.snap_length = 0}, &large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = txtest::pcap_file_bytes(c.options, *c.packets);
    const std::string path = dir.file("variant.pcap");
    txtest::write_pcap_file(path, c.options, *c.packets);
    std::vector<Packet> want = *c.packets;
    if (c.options.nanoseconds) {
      // Nanosecond files carry the fraction in nanoseconds, so the expected value is scaled by
      // 1000.
      for (Packet& p : want) p.microseconds *= 1000;
    }
    expect_same_packets(read_capture(path), want);

    pcap_reader reader;
    // The memory form reads the same image, and its header reports the byte order and the stamp
    // unit.
    ASSERT_TRUE(reader.open_memory(image)) << reader.error();
    EXPECT_EQ(reader.header().big_endian, c.options.big_endian);
    EXPECT_EQ(reader.header().nanoseconds, c.options.nanoseconds);
    EXPECT_EQ(reader.link_type(), c.options.link_type);
    pcap_record record;
    size_t n = 0;
    while (reader.next(&record) == pcap_read_status::record) {
      ASSERT_LT(n, want.size());
      EXPECT_TRUE(std::equal(record.bytes.begin(), record.bytes.end(), want[n].bytes.begin(),
                             want[n].bytes.end()));
      // packet_header rebuilds a libpcap header from the record, with caplen equal to the bytes
      // kept.
      const pcap_pkthdr h = pcap_reader::packet_header(record);
      EXPECT_EQ(h.caplen, want[n].bytes.size());
      EXPECT_EQ(h.len, want[n].wire_length);
      EXPECT_EQ(static_cast<uint32_t>(h.ts.tv_sec), want[n].seconds);
      n++;
    }
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(reader.records_read(), want.size());
  }
}

// Damaged files give an error, the records before the damage, and never a read past the
// data (the memory form reads from an exact-size buffer).
TEST(Pcap_Reader, RejectsDamagedFiles) {
  const Packet p1 = txtest::whole(txtest::pattern(60, 1), 1, 0);
  const Packet p2 = txtest::whole(txtest::pattern(60, 2), 2, 0);
  const Bytes good = txtest::pcap_file_bytes({.snap_length = 100}, {p1, p2});
  // 24 bytes of file header, 16 of the first record header and 60 of its data lead to the second
  // record header; 8 bytes into that header is its captured length.
  constexpr size_t kSecondCaplen = 24 + 16 + 60 + 8;
  // Returns a copy of bytes with the given values written from offset at onward.
  auto with = [](Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes[at++] = v;
    return bytes;
  };
  auto first = [&good](size_t n) {
    // The first n bytes of the good file, used for truncated cases.
    return Bytes(good.begin(), good.begin() + static_cast<long>(n));
  };
  const txtest::Pcap_File_Options snap_zero{.snap_length = 0};

  struct Case {
    const char* what;
    Bytes file;
    bool opens;
    size_t records;
    pcap_read_status last;
    const char* error;
  };
  // Writing 101 at the second record's length leaves the first record readable and fails the
  // second. The snap-zero case writes 0xFFFFFFF0 at 24 + 8, the first record's length, and the
  // check uses 262144 as the bound. Seven zero bytes after two records make a short header, and
  // dropping 5 bytes leaves 55 of the second record's 60.
  const Case cases[] = {
      {"whole", good, true, 2, pcap_read_status::end, ""},
      {"header only", first(24), true, 0, pcap_read_status::end, ""},
      {"empty", {}, false, 0, pcap_read_status::damaged, "truncated file header (0 of 24 bytes)"},
      {"short header", first(10), false, 0, pcap_read_status::damaged,
       "truncated file header (10 of 24 bytes)"},
      {"bad magic", with(good, 0, {0x00}), false, 0, pcap_read_status::damaged,
       "not a capture file"},
      {"text", Bytes(40, 'x'), false, 0, pcap_read_status::damaged, "not a capture file"},
      {"version 2.3", txtest::pcap_file_bytes({.version_minor = 3}, {p1}), false, 0,
       pcap_read_status::damaged, "unsupported capture file version 2.3"},
      {"big-endian version 1.4",
       txtest::pcap_file_bytes({.big_endian = true, .version_major = 1}, {p1}), false, 0,
       pcap_read_status::damaged, "unsupported capture file version 1.4"},
      {"captured length above the snap length", with(good, kSecondCaplen, {101, 0, 0, 0}), true, 1,
       pcap_read_status::damaged,
       "record 2: captured length 101 is larger than the snap length 100"},
      {"huge captured length, snap length 0",
       with(txtest::pcap_file_bytes(snap_zero, {p1}), 24 + 8, {0xF0, 0xFF, 0xFF, 0xFF}), true, 0,
       pcap_read_status::damaged, "larger than the snap length 262144"},
      {"truncated record header", txtest::concat(good, Bytes(7, 0)), true, 2,
       pcap_read_status::damaged, "record 3: truncated record header (7 of 16 bytes)"},
      {"truncated packet data", first(good.size() - 5), true, 1, pcap_read_status::damaged,
       "record 2: truncated packet data (55 of 60 bytes)"},
  };
  Temp_Dir dir;
  for (const Case& c : cases) {
    for (bool from_file : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (from_file ? " (file)" : " (memory)"));
      const std::string path = dir.file("damaged.pcap");
      txtest::write_file(path, as_string(c.file));
      // The memory form reads from an exact-size copy, so any read past the data falls outside the
      // buffer.
      const Bytes exact = c.file;
      pcap_reader reader;
      const bool opened = from_file ? reader.open(path) : reader.open_memory(exact);
      EXPECT_EQ(opened, c.opens) << reader.error();
      size_t n = 0;
      pcap_record record;
      pcap_read_status status;
      while ((status = reader.next(&record)) == pcap_read_status::record) n++;
      EXPECT_EQ(n, c.records);
      EXPECT_EQ(status, c.last);
      EXPECT_EQ(reader.next(&record), c.last) << "a finished reader stays finished";
      EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
      // A clean end also leaves the error text empty.
      if (c.last == pcap_read_status::end) {
        EXPECT_TRUE(reader.error().empty());
      }
    }
  }

  pcap_reader reader;
  EXPECT_FALSE(reader.open(dir.file("absent.pcap")));
  EXPECT_NE(reader.error().find("cannot open"), std::string::npos) << reader.error();
  // After a failed open, next returns damaged without using the record pointer, so null is
  // accepted here.
  EXPECT_EQ(reader.next(nullptr), pcap_read_status::damaged);
  // Opening a directory fails with a read error rather than "cannot open".
  EXPECT_FALSE(reader.open(dir.path()));
  EXPECT_NE(reader.error().find("read error"), std::string::npos) << reader.error();
}

}  // namespace

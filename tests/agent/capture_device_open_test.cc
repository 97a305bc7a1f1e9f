// capture_device_open_test.cc -- opening a capture source: the device choice, client device
// names, a replayed file (buffer and snap-length rules, filters), the reopen loop of a failed
// interface, and (as root) the live loopback interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/capture/capture_device.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Temp_Dir;

TEST(Capture_Device_Choice, SkipsLoopbackAndPrefersOtherThanDialup) {
  struct Case {
    std::vector<capture_device_entry> devices;
    const char* chosen;  // null: none
  };
  // The second field marks a loopback entry, and such entries are never chosen. An empty list, or
  // a list of only loopback entries, yields no choice and the error text.
  const Case cases[] = {
      {{{"lo", true}, {"eth0", false}, {"eth1", false}}, "eth0"},
      {{{"GenericDialupAdapter1", false}, {"lo", true}, {"eth2", false}}, "eth2"},
      {{{"lo", true}, {"GenericDialupAdapter1", false}, {"x_GenericDialupAdapter2", false}},
       "x_GenericDialupAdapter2"},
      {{{"lo", true}, {"lo2", true}}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<std::string> chosen = capture_device_choose(c.devices, &error);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(error, "no suitable device found");
    } else {
      EXPECT_EQ(chosen.value_or("<none>"), c.chosen);
    }
  }
}

TEST(Capture_Device_Choice, ClientNamesLoseTheRemotePrefix) {
  EXPECT_EQ(capture_device_interface_name("rpcap://eth0"), "eth0");
  EXPECT_EQ(capture_device_interface_name("eth0"), "eth0");
  EXPECT_EQ(capture_device_interface_name("xrpcap://eth0"), "xrpcap://eth0");
}

class Capture_Device_Open : public testing::Test {
 protected:
  void SetUp() override {
    // Each test writes a fresh replay file with a snap length of 1600, and that is the snap length
    // the open is expected to adopt.
    ASSERT_EQ(capture_library_start(), 1);
    txtest::Pcap_File_Options options;
    options.snap_length = 1600;
    txtest::write_pcap_file(replay_, options, txtest::sample_packets_on(txtest::kLinkEthernet));
  }
  // Packets the open handle delivers.
  static size_t drain(pcap_t* handle) {
    size_t n = 0;
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    while (pcap_next_ex(handle, &h, &d) == 1) n++;
    return n;
  }
  Temp_Dir dir_;
  std::string replay_ = dir_.file("replay.pcap");
};

TEST_F(Capture_Device_Open, ReplayUsesTheFilesSnapLengthAndDefaultBuffer) {
  Log_Capture log;
  capture_source_config source;
  source.device = "rpcap://lo";
  source.test_file = replay_;
  // A replay ignores the requested kernel buffer: kernel_size is reset to -1, while the device
  // name is left as given.
  source.kernel_size = 1 << 20;
  capture_handle handle;
  std::string error;
  ASSERT_EQ(capture_device_open(&handle, &source, &error, 0), 0) << error;
  ASSERT_TRUE(handle);
  EXPECT_EQ(source.kernel_size, -1);
  EXPECT_EQ(source.snap_len, 1600);
  EXPECT_EQ(source.device, "rpcap://lo");
  EXPECT_TRUE(log.contains("\tUse the default kernel buffer size.\n"));
  EXPECT_TRUE(log.contains("\tsnaplen raised from -1 to 1600\n"));
  // An empty filter accepts every packet.
  EXPECT_EQ(drain(handle.get()), txtest::sample_packets_on(txtest::kLinkEthernet).size());
}

TEST_F(Capture_Device_Open, FilterIsCompiledAndInstalled) {
  capture_source_config source;
  source.device = "lo";
  source.test_file = replay_;
  source.filter = "arp";
  capture_handle handle;
  std::string error;
  ASSERT_EQ(capture_device_open(&handle, &source, &error, 0), 0) << error;
  // The filter narrows the replay down to the single ARP sample.
  EXPECT_EQ(drain(handle.get()), 1u);  // the one untagged ARP request of the samples
}

TEST_F(Capture_Device_Open, FailuresLeaveTheirTexts) {
  struct Case {
    const char* name;
    std::string test_file;
    std::string device;
    std::string filter;
    std::string error_prefix;
    bool handle_kept;
  };
  const Case cases[] = {
      {"bad filter", replay_, "lo", "port not_a_port", ">>AGENTERROR ", true},
      {"missing replay file", dir_.file("missing.pcap"), "lo", "", dir_.file("missing.pcap"),
       false},
      {"unknown interface", "", "no_such_device0", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_source_config source;
    source.test_file = c.test_file;
    source.device = c.device;
    source.filter = c.filter;
    capture_handle handle;
    std::string error;
    EXPECT_EQ(capture_device_open(&handle, &source, &error, 0), -1);
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_GT(error.size(), c.error_prefix.size()) << error;
    EXPECT_EQ(static_cast<bool>(handle), c.handle_kept);
  }
}

// The reopen of a broken interface: a try, the preview release and a 10-second pause per
// round, until a stop ends it.
TEST_F(Capture_Device_Open, ReopenRetriesUntilStopped) {
  int tries = 0;
  int previews = 0;
  std::vector<int> sleeps;
  // The first callback reports a stop on its third call, so two failed rounds happen before it.
  // Each round releases the previews once and pauses for 10000 ms.
  const capture_reopen_watch watch{[&] { return ++tries == 3; }, [&] { previews++; },
                                   [&](int ms) { sleeps.push_back(ms); }};
  capture_source_config source;
  source.device = "no_such_device0";
  capture_handle handle;
  std::string error;
  // Passing 1 turns on the reopen loop, and watch supplies its stop check, preview release and
  // pause.
  EXPECT_EQ(capture_device_open(&handle, &source, &error, 1, &watch), -1);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(previews, 2);
  EXPECT_EQ(sleeps, (std::vector<int>{10000, 10000}));
  EXPECT_FALSE(handle);
}

// A live interface: the snap length asked for when the library keeps it, the library's own
// when none was asked for.
TEST_F(Capture_Device_Open, LiveLoopbackSnapLengths) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  struct Case {
    int requested;
    int settled;
    bool raised;
  };
  // A requested snap length of 0 gives the library's own value, 262144, and is logged as raised.
  // Requested values of 1514 and 68 are kept as they are.
  for (const Case& c : {Case{1514, 1514, false}, Case{68, 68, false}, Case{0, 262144, true}}) {
    SCOPED_TRACE(c.requested);
    Log_Capture log;
    capture_source_config source;
    source.device = "lo";
    source.snap_len = c.requested;
    source.kernel_size = 1 << 20;
    capture_handle handle;
    std::string error;
    ASSERT_EQ(capture_device_open(&handle, &source, &error, 0), 0) << error;
    EXPECT_EQ(pcap_snapshot(handle.get()), c.settled);
    EXPECT_EQ(source.snap_len, c.settled);
    // Unlike a replay, a live open keeps the requested kernel buffer of 1048576 bytes.
    EXPECT_EQ(source.kernel_size, 1 << 20);
    EXPECT_TRUE(log.contains("\tSet kernel buffer to 1048576 bytes.\n"));
    EXPECT_EQ(log.contains("\tsnaplen raised from 0 to 262144\n"), c.raised);
  }
}

}  // namespace

// quota_test.cc -- the disk reservation quota and the free-space refusal, through the real
// server: texts of the refusals and what is left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/tls/handshake_client.h"
#include "server/core/quota.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;

std::unique_ptr<trpc_client> connect(const Server_Process& s) { return txtest::connect_plain(s); }

std::string next(trpc_client& c) { return txtest::next_reply(c); }

// Worked conversions: 1500000 / 1048576 = 1.4305 gives 1.43 MB, and 1023 / 1024 = 0.999 is rounded
// to 1.00 KB. Even 0 is shown in KB, so no plain bytes unit appears.
TEST(Quota, SizeTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 KB"}, {1500000, "1.43 MB"}, {1048576, "1.00 MB"}, {314572800, "300.00 MB"},
      {3221225472u, "3.00 GB"}, {1023, "1.00 KB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(quota_size_text(bytes), text) << bytes;
}

// The quota argument 1 appears as 1.00 MB in the log. MAXPKCAPTURE 1000 comes to 1.43 MB, the same
// text SizeTexts expects for 1500000 bytes, so it is refused. A second connection to the same
// server then asks for 100 and its capture starts.
TEST(Quota, OnDemandRequestAboveTheQuotaIsRefusedAtConfigEnd) {
  txtest::Temp_Dir data;
  std::string input = data.file("in.pcap");
  txtest::write_pcap_file(input, {}, txtest::sample_packets_on(txtest::kLinkEthernet));
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure", "-disk_reservation_quota", "1"};
  // The setting points the server at the pcap file written just above, which holds every Ethernet
  // sample.
  o.settings["TestAgentFromFile"] = input;
  Server_Process server(o);
  auto c = connect(server);
  ASSERT_TRUE(c->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send(">>SPAWN"));
  ASSERT_EQ(next(*c), "SPAWN>>OK");
  // No reply is read after MAXPKCAPTURE. The size is judged only when CONFIG_END arrives, so the
  // refusal is the next line after it.
  ASSERT_TRUE(c->send(">>MAXPKCAPTURE 1000"));
  ASSERT_TRUE(c->send(">>CONFIG_END"));
  EXPECT_EQ(next(*c),
            ">>AGENTERROR Requested capture size (1.43 MB) exceeds the remaining 1.00 MB (out of a "
            "total of 1.00 MB)");
  EXPECT_EQ(next(*c), "<closed>");
  EXPECT_TRUE(server.log_contains("Total reservation quota 1.00 MB"));

  // Within the quota the capture goes ahead.
  auto d = connect(server);
  ASSERT_TRUE(d->send(">>AGENT_STATUS"));
  ASSERT_EQ(next(*d), "AGENT_AVAILABLE");
  ASSERT_TRUE(d->send(">>SPAWN"));
  ASSERT_EQ(next(*d), "SPAWN>>OK");
  ASSERT_TRUE(d->send(">>MAXPKCAPTURE 100"));
  ASSERT_TRUE(d->send(">>CONFIG_END"));
  EXPECT_EQ(next(*d), ">>AGENTSTARTING");
}

TEST(Quota, SpawnRefusedWhenTheDiskIsShort) {
  // Mounting needs root. Without root, or where the mount call fails, the test is skipped rather
  // than failed.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  txtest::Temp_Dir small;
  // A 1 MB tmpfs gives a capture directory whose free space is below the 25 MB limit named in the
  // refusal.
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  {
    Server_Process::Options o;
    o.args = {"-verbose_log", "-deny_secure", "-capture_temp_path", small.path()};
    Server_Process server(o);
    auto c = connect(server);
    ASSERT_TRUE(c->send(">>AGENT_STATUS"));
    ASSERT_EQ(next(*c), "AGENT_AVAILABLE");
    ASSERT_TRUE(c->send(">>SPAWN"));
    EXPECT_EQ(next(*c), ">>SPAWNERR Capture Failed: Disk free space under limit (25 MB).");
    EXPECT_EQ(next(*c), "<closed>");
    EXPECT_TRUE(server.log_contains("Free disk space: "));
  }
  // MNT_DETACH detaches the mount even if something still holds it open.
  umount2(small.path().c_str(), MNT_DETACH);
}

}  // namespace

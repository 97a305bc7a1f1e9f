// version_test.cc -- the version exchange on the wire, acceptance by version, the limits it
// sets, and the identification texts of both programs (run as real processes).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;

// Reads exactly n raw bytes from the port, bypassing the framing, so a test can compare the bytes
// on the wire; a short read fails the expectation but still returns the buffer of n bytes.
std::string raw_read(trpc_port* port, size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(trpc_recv_exact(port, out.data(), static_cast<long>(n), 0), static_cast<long>(n));
  return out;
}

TEST(Version, ServerAnswersWithExactBytes) {
  Port_Pair p;
  int accepted = -1;
  // The server side runs on its own thread because the exchange blocks until the client's strings
  // arrive and its own answer is read.
  std::thread server([&] { accepted = trpc_version_exchange_server(p.b); });
  ASSERT_EQ(trpc_version_send(p.a, 17, 12), 1);
  // Each framed string is a two-byte little-endian length, then the text and its NUL: 0x0A is 10,
  // which is the 9 characters of "Version17" plus the NUL, so 12 bytes in all.
  EXPECT_EQ(raw_read(p.a, 12), std::string("\x0A\x00Version17\x00", 12));
  // 0x10 is 16, which is the 15 characters of "CompatVersion12" plus the NUL, giving 2 + 16 = 18
  // bytes.
  EXPECT_EQ(raw_read(p.a, 18), std::string("\x10\x00" "CompatVersion12\x00", 18));
  server.join();
  EXPECT_EQ(accepted, 1);
  // The exchange records the client's version on the server's port; later sends on that port
  // depend on it.
  EXPECT_EQ(p.b->peer_version, 17);
  EXPECT_EQ(p.b->timeout, -1);
}

TEST(Version, AcceptanceByClientVersion) {
  const std::pair<const char*, int> cases[] = {
      {"Version16", 0}, {"Version11", 0}, {"Version12", 1}, {"Version18", 1},
      {"Version17 ZEPLive", 1}, {"Version", 0},
  };
  // Each case gets a fresh port pair, so no version or flag carries over from an earlier case.
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    Port_Pair p;
    trpc_port_set_timeout(p.b, 60);
    trpc_port_set_small_strings(p.b, true);
    int accepted = -1;
    std::thread server([&] { accepted = trpc_version_exchange_server(p.b); });
    trpc_string_send(p.a, text);
    trpc_string_send(p.a, "CompatVersion12");
    int version = 0, compat = 0;
    // The server answers with its own 17 and 12 even when it refuses the client, so the client
    // read succeeds in every case.
    EXPECT_EQ(trpc_version_receive(p.a, &version, &compat, nullptr), 1);
    server.join();
    EXPECT_EQ(accepted, expected);
    EXPECT_EQ(version, 17);
    EXPECT_EQ(compat, 12);
    // The exchange clears small_strings whether it accepts or refuses, undoing the value set just
    // before it.
    EXPECT_EQ(p.b->small_strings, 0u);
  }
}

TEST(Version, LivePeerAndMalformedMessages) {
  Log_Capture log;
  {
    Port_Pair p;
    trpc_string_send(p.a, "Version17 ZEPLive");
    trpc_string_send(p.a, "CompatVersion12");
    int version = 0, compat = 0, live = -1;
    // Receiving also stores the peer's version on the receiving port, as the check two lines down
    // shows.
    ASSERT_EQ(trpc_version_receive(p.b, &version, &compat, &live), 1);
    EXPECT_EQ(version, 17);
    EXPECT_EQ(p.b->peer_version, 17);
    // The last out-parameter is filled only when it is not null; the other calls pass nullptr and
    // skip it.
    EXPECT_EQ(live, 3);
  }
  {
    Port_Pair p;
    trpc_string_send(p.a, "Hello17");
    int version = 0, compat = 0;
    EXPECT_EQ(trpc_version_receive(p.b, &version, &compat, nullptr), 0);
    EXPECT_TRUE(log.contains("Unexpected buffer string (Hello17) expected (Version)"));
  }
  {
    Port_Pair p;
    trpc_string_send(p.a, "Version17");
    trpc_string_send(p.a, "Compat12");
    int version = 0, compat = 0;
    EXPECT_EQ(trpc_version_receive(p.b, &version, &compat, nullptr), 0);
    EXPECT_TRUE(log.contains("Unexpected buffer string (Compat12) expected (CompatVersion)"));
  }
}

TEST(Version, PeerVersionDecidesLongResponses) {
  for (auto [client, sent] : {std::pair{"Version17", 1}, std::pair{"Version12", 0}}) {
    Port_Pair p;
    std::thread server([&] { trpc_version_exchange_server(p.b); });
    trpc_string_send(p.a, client);
    trpc_string_send(p.a, "CompatVersion12");
    // The server's reply is read and discarded so that the stream is empty before the long string
    // is sent.
    trpc_version_receive(p.a, nullptr, nullptr, nullptr);
    server.join();
    std::string response(5000, 'r');
    std::vector<char> buffer(8192);
    std::thread reader;
    // A reader is started only when the send is expected to succeed, so that it consumes the
    // framed string; a refused send needs none.
    if (sent) reader = std::thread([&] { trpc_string_receive(p.a, buffer.data(), buffer.size()); });
    // A 5000-byte string goes through to a version 17 peer but is refused for a version 12 peer.
    EXPECT_EQ(trpc_string_send(p.b, response.c_str()), sent) << client;
    if (sent) reader.join();
  }
}

TEST(Version, IdentificationTexts) {
  EXPECT_STREQ(trpc_version_text(true), "No Payload Capture, Version 3.9 (Build 452)");
  EXPECT_STREQ(trpc_version_text(false), "Version 3.9 (Build 452)");
  EXPECT_STREQ(trpc_banner_text(trpc_program::server, true),
               "TAVEX Capture Server, No Payload Capture, Version 3.9 (Build 452) for Linux");
  // The release build number is a separate value from the "Build 452" in the texts above.
  EXPECT_EQ(Rel_Build_Number_Get(), 7210);
  EXPECT_STREQ(Rel_Build_String_Get(), "7210 32-bit");
}

// Runs the command through the shell and collects its standard output until end of file; status
// gets the exit code, or -1 after a signal, and is left untouched if popen fails.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(Version, ProgramsPrintBannerAndUsage) {
  const std::string server = txtest::server_binary();
  const std::string agent = txtest::agent_binary();
  const std::string banner =
      "TAVEX Capture Server, No Payload Capture, Version 3.9 (Build 452) for Linux\n";
  int status = -1;
  for (const char* flag : {"-v", "-version"}) {
    EXPECT_EQ(run(server + " " + flag, &status), banner);
    EXPECT_EQ(status, 0);
  }
  for (const char* flag : {"-h", "-help"}) {
    std::string out = run(server + " " + flag, &status);
    EXPECT_EQ(status, 0);
    // rfind with position 0 finds a match only at the start, so this checks that the output begins
    // with the banner and the usage header.
    EXPECT_EQ(out.rfind(banner + "Usage: tx_capture_server [options]\nOptions:\n  -auth_file <file>\n", 0), 0u);
    EXPECT_NE(out.find("  -dsa_host <name>  [default=localhost]\n"), std::string::npos);
    EXPECT_TRUE(out.size() > 16 && out.substr(out.size() - 16) == "  -version | -v\n");
  }
  const std::string agent_banner =
      "TAVEX Capture Agent, No Payload Capture, Version 3.9 (Build 452) for Linux\n";
  EXPECT_EQ(run(agent + " -v", &status), agent_banner);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run(agent + " -help", &status).rfind(agent_banner + "Usage: tx_capture_server [options]\n", 0), 0u);
  EXPECT_EQ(status, 0);
}

TEST(Version, ProgramsExportTheirSymbols) {
  int status = -1;
  // nm lists the dynamic symbols the binary defines; searching for " name\n" matches the whole
  // symbol, not a longer name that contains it.
  std::string server = run("nm -D --defined-only " + txtest::server_binary(), &status);
  for (const char* name : {"Rel_Build_Number_Get", "Rel_Build_String_Get", "Kro_Buffer_Create",
                           "Kro_Buffer_Destroy", "Kro_Buffer_Clear", "Kro_Buffer_Size_Get",
                           "Kro_Buffer_Data_Get", "Kro_Buffer_Append", "Kro_Buffer_Reserve",
                           "Kro_Ll_Dealloc_Proc", "Kro_Ll_Sort_Stable", "Kro_Unimem_Free",
                           "Kro_Poolmem_Dealloc"})
    EXPECT_NE(server.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  std::string agent = run("nm -D --defined-only " + txtest::agent_binary(), &status);
  EXPECT_NE(agent.find(" Rel_Build_Number_Get\n"), std::string::npos);
  EXPECT_NE(agent.find(" Rel_Build_String_Get\n"), std::string::npos);
  // ldd lists the agent's shared libraries; the agent must not depend on the TLS libraries.
  std::string linked = run("ldd " + txtest::agent_binary(), &status);
  EXPECT_EQ(linked.find("libssl"), std::string::npos);
  EXPECT_EQ(linked.find("libcrypto"), std::string::npos);
}

}  // namespace

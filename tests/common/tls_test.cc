// tls_test.cc -- the encryption layer over real loopback connections: the capture server's level
// table, negotiated sessions at levels 0, 1 and 2 with data both ways (each side in its own
// thread with its own encryption state), refusals, right-away TLS, certificate and entropy files
// changing while running, and a Python peer when one is available.
#include "common/tls/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/port.h"
#include "common/services/clock.h"
#include "tests/support/certificates.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::file_exists;
using txtest::Log_Capture;
using txtest::Port_Pair;
using txtest::read_file;
using txtest::Temp_Dir;
using txtest::write_file;

using txtest::certificates;

// Runs a shell command with all its output discarded and returns std::system's status; only the
// check for python3 with ssl uses it.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// What one session set-up showed on both ends.
struct Session {
  // -99 marks that the right-away step was not run, so a right-away result of 0 can be told apart
  // from a session that skipped it.
  int server_right_away = -99;
  int console_right_away = -99;
  bool server_ok = false;
  std::string first_answer;  // the console's first string after the right-away step
  // Stays -1 when the console never negotiated because the first answer was not '>>ENCRYPTNOERR'.
  int console_code = -1;
  std::string console_reason;
  std::string error_answer;  // the string that followed a failed negotiation
  int server_level = -1;
  int console_level = -1;
  bool server_tls = false;
  bool console_tls = false;
  std::string server_got;   // the console's string, as the server received it
  std::string console_got;  // the server's string, as the console received it
};

// Each test gets fresh server and console directories and encryption states; log is declared
// first, so it exists for the whole life of the other members.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override { trpc_init(); }

  // A capture server: requested minimum 1, no own certificate.
  int make_server(int security, const std::string* ca) {
    if (ca != nullptr) write_file(server_dir.file("ca.pem"), *ca);
    return trpc_encryption_init(server_dir.path().c_str(), 1, false, nullptr, security, &server);
  }

  // A console offering 0..2 that presents chain at level 2.
  void make_console(const std::string& chain) {
    write_file(console_dir.file("ca.pem"), certificates().ca);
    write_file(console_dir.file("cert.pem"), chain);
    ASSERT_EQ(trpc_encryption_init(console_dir.path().c_str(), 0, true, nullptr,
                                   TRPC_SECURITY_ALLOW_BOTH, &console),
              0);
    ASSERT_EQ(trpc_encryption_min_level(&console), 0);
    ASSERT_EQ(trpc_encryption_max_level(&console), 2);
  }

  // A console without certificate files: it offers 0..1.
  void make_plain_console() {
    ASSERT_EQ(trpc_encryption_init(console_dir.path().c_str(), 0, true, nullptr,
                                   TRPC_SECURITY_ALLOW_BOTH, &console),
              0);
    ASSERT_EQ(trpc_encryption_max_level(&console), 1);
  }

  // The capture server's set-up (its own thread) against the console's negotiation over one
  // loopback connection, optionally opened with right-away TLS; after success one string goes
  // each way through whatever carries the traffic.
  Session run_session(bool right_away = false) {
    Port_Pair pair;
    trpc_port_set_timeout(pair.a, 20);
    trpc_port_set_timeout(pair.b, 20);
    Session s;
    std::thread server_side([&] {
      if (right_away) {
        s.server_right_away = trpc_encryption_server_right_away(pair.b, &server);
        if (s.server_right_away != 0) {
          // Closing this end makes the console's pending read end instead of waiting out the
          // 20-second timeout.
          trpc_port_close(pair.b);  // as the session code does
          pair.b = nullptr;
          return;
        }
      }
      s.server_ok = trpc_encryption_server_setup(pair.b, &server);
      // Level and TLS state are read even after a failed set-up, so tests can see that the port
      // fell back to plain.
      s.server_level = pair.b->encryption_level;
      s.server_tls = pair.b->ssl != nullptr;
      if (!s.server_ok) return;
      char text[256];
      if (trpc_string_receive_ok(pair.b, text, sizeof text)) s.server_got = text;
      trpc_string_send(pair.b, "from the server");
    });
    char text[600];
    char reason[256] = "";
    bool go_on = true;
    if (right_away) {
      s.console_right_away = trpc_ssl_right_away_connect(pair.a, reason, sizeof reason, &console);
      s.console_reason = reason;
      go_on = s.console_right_away == 0;
    }
    if (go_on && trpc_string_receive_ok(pair.a, text, sizeof text)) s.first_answer = text;
    // Only a no-error first answer leads to negotiation; otherwise first_answer holds the server's
    // refusal text.
    if (s.first_answer == ">>ENCRYPTNOERR") {
      s.console_code = trpc_encryption_accept(pair.a, reason, sizeof reason, 3, 10, &console);
      s.console_reason = reason;
      if (s.console_code == 0) {
        trpc_string_send(pair.a, "from the console");
        if (trpc_string_receive_ok(pair.a, text, sizeof text)) s.console_got = text;
      } else if (trpc_string_receive_ok(pair.a, text, sizeof text)) {
        s.error_answer = text;
      }
    }
    s.console_level = pair.a->encryption_level;
    s.console_tls = pair.a->ssl != nullptr;
    // The thread captures s and the ports by reference, so it must end before they go out of
    // scope.
    server_side.join();
    return s;
  }

  // Any level above 0 must leave a TLS session on both ends, and the strings must cross both ways
  // through it.
  void expect_session_at(const Session& s, int level) {
    EXPECT_EQ(s.first_answer, ">>ENCRYPTNOERR");
    EXPECT_TRUE(s.server_ok);
    EXPECT_EQ(s.console_code, 0) << s.console_reason;
    EXPECT_EQ(s.server_level, level);
    EXPECT_EQ(s.console_level, level);
    EXPECT_EQ(s.server_tls, level > 0);
    EXPECT_EQ(s.console_tls, level > 0);
    EXPECT_EQ(s.server_got, "from the console");
    EXPECT_EQ(s.console_got, "from the server");
  }

  Log_Capture log;
  Temp_Dir server_dir;
  Temp_Dir console_dir;
  trpc_encryption_state server;
  trpc_encryption_state console;
};

// ---- Configuration -----------------------------------------------------------------------

TEST_F(Tls, CaptureServerLevelTable) {
  REQUIRE_CERTIFICATES();
  // Which ca.pem a case writes: none, the test CA, or text that is no certificate.
  enum Ca { none, valid, garbage };
  struct Case {
    int security;
    Ca ca;
    int code;
    int min;
    int max;
  } cases[] = {
      {0, valid, 0, 2, 2},
      {2, valid, 0, 2, 2},
      {1, valid, 0, 2, 2},
      {3, valid, 0, 2, 2},
      {0, none, 0, 1, 1},
      {2, none, 0, 1, 1},
      {1, none, 0, 0, 0},
      {3, none, 0, 1, 1},  // both bits count as "allow both"
      {0 | TRPC_SECURITY_NO_RAND_FILES, none, 0, 1, 1},
      {0, garbage, 0, 1, 1},
      {1, garbage, 0, 0, 0},
  };
  const std::string garbage_text = "this is no certificate\n";
  // Read from the rows: a loadable CA gives 2..2 whatever the security value; without one the
  // range is 1..1, except security 1, which gives 0..0; the no-entropy-files bit changes nothing,
  // and an unloadable CA acts as none while init still returns 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "security " << c.security << " ca " << c.ca);
    Temp_Dir dir;
    if (c.ca != none)
      write_file(dir.file("ca.pem"), c.ca == valid ? certificates().ca : garbage_text);
    trpc_encryption_state state;
    EXPECT_EQ(trpc_encryption_init(dir.path().c_str(), 1, false, nullptr, c.security, &state),
              c.code);
    EXPECT_EQ(trpc_encryption_min_level(&state), c.min);
    EXPECT_EQ(trpc_encryption_max_level(&state), c.max);
  }
  // Only the garbage cases log this; their init codes above were still 0.
  EXPECT_TRUE(log.contains("Error loading CA file: "));
  trpc_encryption_state state;
  // A null or an empty directory is rejected with its own code.
  EXPECT_EQ(trpc_encryption_init(nullptr, 1, false, nullptr, 0, &state), TRPC_ENCRYPT_NO_DIRECTORY);
  EXPECT_EQ(trpc_encryption_init("", 1, false, nullptr, 0, &state), TRPC_ENCRYPT_NO_DIRECTORY);
}

// The keyword must match in case and come first; what follows is read as a signed number after an
// optional blank, clamps to INT_MAX when too large, and gives 0 when absent or not a digit. An
// unknown keyword returns false and leaves both outputs untouched.
TEST(Tls_Level_Message, ParsesKeywordAndNumber) {
  struct Case {
    const char* text;
    bool ok;
    int kind;
    int level;
  } cases[] = {
      {"InitMinEncryptLevel2", true, TRPC_LEVEL_INIT_MIN, 2},
      {"InitMaxEncryptLevel", true, TRPC_LEVEL_INIT_MAX, 0},
      {"AcceptEncryptLevel 1", true, TRPC_LEVEL_ACCEPT, 1},
      {"DenyEncryptLevel-3", true, TRPC_LEVEL_DENY, -3},
      {"DenyEncryptLevel99999999999999999999999", true, TRPC_LEVEL_DENY, INT_MAX},
      {"InitMinEncryptLevelx7", true, TRPC_LEVEL_INIT_MIN, 0},
      {"initMinEncryptLevel1", false, -1, -1},
      {"InitMinEncrypt", false, -1, -1},
      {"", false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int kind = -1;
    int level = -1;
    EXPECT_EQ(trpc_encryption_level_parse(c.text, &kind, &level), c.ok);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(level, c.level);
  }
}

// ---- Negotiated sessions -----------------------------------------------------------------

TEST_F(Tls, LevelOneCarriesDataBothWays) {
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  make_plain_console();
  Session s = run_session();
  expect_session_at(s, 1);
  EXPECT_TRUE(log.contains("'InitMinEncryptLevel0'"));
  EXPECT_TRUE(log.contains("'InitMaxEncryptLevel1'"));
  EXPECT_TRUE(log.contains("'AcceptEncryptLevel1'"));
  EXPECT_TRUE(log.contains("SSL_connect () succeeded"));
  EXPECT_TRUE(log.contains("SSL_accept () succeeded"));
  EXPECT_TRUE(log.contains("TLSv1.2 ADH-AES256-SHA"));
}

// Level 2 is reached only with the console's chain signed by the server's CA, and it then uses a
// certificate cipher, never the anonymous one.
TEST_F(Tls, LevelTwoNeedsAConsoleCertificateSignedByTheCa) {
  REQUIRE_CERTIFICATES();
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, &certificates().ca), 0);
  make_console(certificates().signed_chain);
  expect_session_at(run_session(), 2);
  EXPECT_TRUE(log.contains("TLSv1.2 DHE-DSS-AES256-SHA"));
  EXPECT_FALSE(log.contains("ADH-AES256-SHA"));

  // make_console rewrites the files and reinitialises the same console state, now with a chain the
  // CA did not sign.
  make_console(certificates().self_signed_chain);
  Session s = run_session();
  EXPECT_EQ(s.first_answer, ">>ENCRYPTNOERR");
  EXPECT_FALSE(s.server_ok);
  EXPECT_EQ(s.console_code, TRPC_ENCRYPT_ACCEPT_FAILED);
  EXPECT_EQ(s.server_level, 0);
  EXPECT_EQ(s.console_level, 0);
  EXPECT_FALSE(s.server_tls);
  EXPECT_FALSE(s.console_tls);
  // The verification text reaches the console in plain text after the failed handshake.
  ASSERT_EQ(s.error_answer.rfind(">>ENCRYPTERR ", 0), 0u) << s.error_answer;
  // 13 is the length of '>>ENCRYPTERR ' (2 + 10 + 1), so text is the verification message alone.
  std::string text = s.error_answer.substr(13);
  EXPECT_NE(text.find("self"), std::string::npos) << text;
  EXPECT_TRUE(log.contains(":" + text));
  EXPECT_TRUE(log.contains("-Error with certificate at depth: 0"));
  EXPECT_TRUE(log.contains("  subject  = /CN=stranger"));
  EXPECT_TRUE(log.contains("SSL_connect () failed: SSL_ERROR_SSL"));
  EXPECT_TRUE(log.contains("Failed to accept encrypted connection (Return Code: 2)"));
}

// The level dialogue spoken by hand against the capture server's set-up.
TEST_F(Tls, ServerAnswersEachOffer) {
  struct Case {
    const char* name;
    int security;
    bool with_ca;
    std::vector<std::string> offer;
    std::vector<std::string> answers;
    bool server_ok;
    const char* logged;
  } cases[] = {
      {"too high for a level-1 server",
       0,
       false,
       {"InitMinEncryptLevel2", "InitMaxEncryptLevel2"},
       {"DenyEncryptLevel1", ">>ENCRYPTERR"},
       false,
       "Increase encryption level to at least 2"},
      {"too low for a level-2 server",
       0,
       true,
       {"InitMinEncryptLevel0", "InitMaxEncryptLevel1"},
       {"DenyEncryptLevel2", ">>ENCRYPTERR"},
       false,
       "Decrease encryption level to at least 1"},
      {"deny-secure server stays plain",
       TRPC_SECURITY_DENY_SECURE,
       false,
       {"InitMinEncryptLevel0", "InitMaxEncryptLevel2"},
       {"AcceptEncryptLevel0"},
       true,
       nullptr},
      {"maximum first",
       0,
       false,
       {"InitMaxEncryptLevel2", "InitMinEncryptLevel0"},
       {">>ENCRYPTERR"},
       false,
       "unexpected encryption level request, expecting: InitMinEncryptLevel"},
      {"answer instead of maximum",
       0,
       false,
       {"InitMinEncryptLevel0", "AcceptEncryptLevel1"},
       {">>ENCRYPTERR"},
       false,
       "unexpected encryption level request, expecting: InitMaxEncryptLevel"},
      {"no level message",
       0,
       false,
       {"Hello"},
       {">>ENCRYPTERR"},
       false,
       "Unexpected encrypt level response string (Hello)"},
  };
  // The server expects the minimum before the maximum; a range it cannot meet gets
  // 'DenyEncryptLevel' with the level it would use, then a bare '>>ENCRYPTERR'; a deny-secure
  // server accepts level 0 and the connection goes on in plain text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases needing the test CA are skipped when the certificates are not available.
    if (c.with_ca && !certificates().ok) continue;
    Temp_Dir dir;
    if (c.with_ca) write_file(dir.file("ca.pem"), certificates().ca);
    trpc_encryption_state state;
    trpc_encryption_init(dir.path().c_str(), 1, false, nullptr, c.security, &state);
    Port_Pair pair;
    trpc_port_set_timeout(pair.a, 20);
    trpc_port_set_timeout(pair.b, 20);
    // Starts as the opposite of the expected result, so a thread that never assigns it fails the
    // check.
    bool server_ok = !c.server_ok;
    std::string server_got;
    std::thread server_side([&] {
      server_ok = trpc_encryption_server_setup(pair.b, &state);
      char text[64];
      if (server_ok && trpc_string_receive_ok(pair.b, text, sizeof text)) {
        server_got = text;
        trpc_string_send(pair.b, "plain reply");
      }
    });
    char text[256];
    ASSERT_TRUE(trpc_string_receive_ok(pair.a, text, sizeof text));
    EXPECT_STREQ(text, ">>ENCRYPTNOERR");
    // All offer strings go out before any answer is read; the server reads them in turn.
    for (const std::string& message : c.offer) trpc_string_send(pair.a, message.c_str());
    for (const std::string& expected : c.answers) {
      ASSERT_TRUE(trpc_string_receive_ok(pair.a, text, sizeof text));
      EXPECT_EQ(text, expected);
    }
    if (c.server_ok) {
      trpc_string_send(pair.a, "plain text");
      ASSERT_TRUE(trpc_string_receive_ok(pair.a, text, sizeof text));
      EXPECT_STREQ(text, "plain reply");
    }
    server_side.join();
    EXPECT_EQ(server_ok, c.server_ok);
    if (c.server_ok) {
      EXPECT_EQ(server_got, "plain text");
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// The server starts without a CA, so the first session stays at level 1 although the console could
// do 2; trpc_encryption_files_changed reports whether ca.pem changed since the last look, and the
// next session uses the new level.
TEST_F(Tls, CaFileChangesTakeEffectAtTheNextSession) {
  REQUIRE_CERTIFICATES();
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  make_console(certificates().signed_chain);
  expect_session_at(run_session(), 1);

  bool changed = true;
  EXPECT_EQ(trpc_encryption_files_changed(server_dir.path().c_str(), false, &changed, &server), 0);
  EXPECT_FALSE(changed);
  write_file(server_dir.file("ca.pem"), certificates().ca);
  EXPECT_EQ(trpc_encryption_files_changed(server_dir.path().c_str(), false, &changed, &server), 0);
  EXPECT_TRUE(changed);
  expect_session_at(run_session(), 2);
  EXPECT_EQ(trpc_encryption_max_level(&server), 2);
  EXPECT_EQ(trpc_encryption_files_changed(server_dir.path().c_str(), false, &changed, &server), 0);
  EXPECT_FALSE(changed);

  std::filesystem::remove(server_dir.file("ca.pem"));
  EXPECT_EQ(trpc_encryption_files_changed(server_dir.path().c_str(), false, &changed, &server), 0);
  EXPECT_TRUE(changed);
  expect_session_at(run_session(), 1);

  // A CA file that does not load leaves the server at level 1, which each session reports.
  write_file(server_dir.file("ca.pem"), "no certificate here\n");
  // No files_changed call comes before this session, so the set-up notices the unloadable file by
  // itself and refuses with its reason.
  Session s = run_session();
  EXPECT_EQ(s.first_answer, ">>ENCRYPTERR The agent failed to set the encryption level to 2.");
  EXPECT_FALSE(s.server_ok);
  EXPECT_TRUE(log.contains("Failed to set the encryption level to 2."));

  // A CA file whose status cannot be read (a symbolic link to itself).
  std::filesystem::remove(server_dir.file("ca.pem"));
  // A link pointing to itself makes the status lookup fail, which both files_changed and a fresh
  // init report as TRPC_ENCRYPT_FILE_TIME.
  std::filesystem::create_symlink("ca.pem", server_dir.file("ca.pem"));
  EXPECT_EQ(trpc_encryption_files_changed(server_dir.path().c_str(), false, &changed, &server),
            TRPC_ENCRYPT_FILE_TIME);
  s = run_session();
  EXPECT_EQ(s.first_answer, ">>ENCRYPTERR The agent failed to determine the encryption level.");
  EXPECT_TRUE(log.contains("Error obtaining modification time: "));
  trpc_encryption_state state;
  EXPECT_EQ(trpc_encryption_init(server_dir.path().c_str(), 1, false, nullptr, 0, &state),
            TRPC_ENCRYPT_FILE_TIME);
}

// cert.pem gets the same bytes back, so only its modification time, set below to a fixed past
// time, differs; a true second argument adds cert.pem to the files looked at.
TEST_F(Tls, OwnCertificateChangesAreSeen) {
  REQUIRE_CERTIFICATES();
  make_console(certificates().signed_chain);
  bool changed = true;
  EXPECT_EQ(trpc_encryption_files_changed(console_dir.path().c_str(), true, &changed, &console), 0);
  EXPECT_FALSE(changed);
  write_file(console_dir.file("cert.pem"), certificates().signed_chain);
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, console_dir.file("cert.pem").c_str(), times, 0), 0);
  EXPECT_EQ(trpc_encryption_files_changed(console_dir.path().c_str(), false, &changed, &console),
            0);
  EXPECT_FALSE(changed);  // only "ca.pem" was asked about
  EXPECT_EQ(trpc_encryption_files_changed(console_dir.path().c_str(), true, &changed, &console), 0);
  EXPECT_TRUE(changed);
}

// The server state was never passed to trpc_encryption_init, so the set-up refuses at its first
// string.
TEST_F(Tls, ServerWithoutInitialisationRefusesEncryption) {
  Session s = run_session();
  EXPECT_EQ(s.first_answer, ">>ENCRYPTERR The agent failed to reinitialize encryption.");
  EXPECT_FALSE(s.server_ok);
}

// ---- Right-away TLS ----------------------------------------------------------------------

TEST_F(Tls, RightAwayDetection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool in_two_pieces;
    bool detected;
  } cases[] = {
      {"TLS 1.0 ClientHello", {0x16, 3, 1, 0, 5, 1}, false, true},
      {"SSL 3.0 ClientHello", {0x16, 3, 0, 0, 5, 1}, false, true},
      {"TLS 1.1 record version", {0x16, 3, 2, 0, 5, 1}, false, false},
      {"other handshake message", {0x16, 3, 1, 0, 5, 2}, false, false},
      {"framed version string",
       {10, 0, 'V', 'e', 'r', 's', 'i', 'o', 'n', '1', '7', 0},
       false,
       false},
      {"short plain message", {2, 0, 'x', 0}, false, false},
      {"ClientHello in two pieces", {0x16, 3, 1, 0, 5, 1}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port_Pair pair;
    trpc_port_set_timeout(pair.b, 10);
    std::thread sender([&] {
      // The first piece is three bytes, too few to decide, and the rest follows 0.1 seconds later.
      size_t first = c.in_two_pieces ? 3 : c.bytes.size();
      send(pair.a->socket, c.bytes.data(), first, 0);
      if (first < c.bytes.size()) {
        trpc_sleep_seconds(0.1);
        send(pair.a->socket, c.bytes.data() + first, c.bytes.size() - first, 0);
      }
    });
    bool detected = !c.detected;
    EXPECT_EQ(trpc_ssl_right_away_detect(pair.b, &detected), 0);
    sender.join();
    EXPECT_EQ(detected, c.detected);
    // Detection only peeks: every byte is still there to read.
    std::vector<uint8_t> all(c.bytes.size());
    EXPECT_EQ(trpc_recv_exact(pair.b, all.data(), static_cast<long>(all.size()), 0),
              static_cast<long>(all.size()));
    EXPECT_EQ(all, c.bytes);
  }
  // A peer that closed before sending anything makes detection fail with -1 and a logged receive
  // error.
  Port_Pair closed;
  trpc_port_set_timeout(closed.b, 10);
  trpc_port_close(closed.a);
  closed.a = nullptr;
  bool detected = true;
  EXPECT_EQ(trpc_ssl_right_away_detect(closed.b, &detected), -1);
  EXPECT_FALSE(detected);
  EXPECT_TRUE(log.contains("Failed to receive data "));
}

// At level 1 the session opened right away already matches the agreed level, so the negotiation
// runs inside it and no second handshake is logged.
TEST_F(Tls, RightAwaySessionAtLevelOneIsKept) {
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  make_plain_console();
  Session s = run_session(true);
  EXPECT_EQ(s.server_right_away, 0);
  EXPECT_EQ(s.console_right_away, 0) << s.console_reason;
  expect_session_at(s, 1);
  // The level-1 session of the right-away handshake carried the negotiation: no second one.
  EXPECT_FALSE(log.contains("SSL_connect () succeeded"));
}

// At level 2 the right-away session is replaced by a fresh handshake, whose connect and accept
// both show in the log.
TEST_F(Tls, RightAwaySessionIsReplacedAtLevelTwo) {
  REQUIRE_CERTIFICATES();
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, &certificates().ca), 0);
  make_console(certificates().signed_chain);
  Session s = run_session(true);
  EXPECT_EQ(s.server_right_away, 0);
  EXPECT_EQ(s.console_right_away, 0) << s.console_reason;
  expect_session_at(s, 2);
  EXPECT_TRUE(log.contains("SSL_connect () succeeded"));
  EXPECT_TRUE(log.contains("SSL_accept () succeeded"));
}

// A deny-secure server without a CA is at level 0, below what right-away needs, and refuses; the
// console gets the fixed reason text.
TEST_F(Tls, RightAwayRefusedBelowLevelOne) {
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_SECURE, nullptr), 0);
  make_plain_console();
  Session s = run_session(true);
  EXPECT_EQ(s.server_right_away, TRPC_ENCRYPT_INVALID_LEVEL);
  EXPECT_EQ(s.console_right_away, TRPC_ENCRYPT_NO_RIGHT_AWAY);
  EXPECT_EQ(s.console_reason, "Capture agent doesn't support ssl right away mode");
  EXPECT_TRUE(log.contains("Encryption level is too low to support ssl right away"));

  // A state that was never initialised refuses right-away on both the connecting and the accepting
  // side.
  trpc_encryption_state uninitialised;
  Port_Pair pair;
  char reason[128] = "";
  EXPECT_EQ(trpc_ssl_right_away_connect(pair.a, reason, sizeof reason, &uninitialised),
            TRPC_ENCRYPT_NO_RIGHT_AWAY);
  EXPECT_EQ(trpc_ssl_right_away_accept(pair.b, &uninitialised), TRPC_ENCRYPT_NO_RIGHT_AWAY);
  EXPECT_TRUE(log.contains("Doesn't support ssl right away mode"));
}

// Garbage after the start of a ClientHello, followed by a hang-up, makes the accept fail, and the
// port is left at level 0 with no TLS session.
TEST_F(Tls, FailedRightAwayHandshakeLeavesThePortPlain) {
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  Port_Pair pair;
  trpc_port_set_timeout(pair.b, 10);
  // A ClientHello prefix followed by garbage and a hang-up.
  const uint8_t bytes[] = {0x16, 3, 1, 0, 8, 1, 0, 0, 4, 9, 9, 9, 9};
  send(pair.a->socket, bytes, sizeof bytes, 0);
  trpc_port_close(pair.a);
  pair.a = nullptr;
  EXPECT_EQ(trpc_encryption_server_right_away(pair.b, &server), TRPC_ENCRYPT_ACCEPT_FAILED);
  EXPECT_EQ(pair.b->encryption_level, 0);
  EXPECT_FALSE(pair.b->ssl);
  EXPECT_TRUE(log.contains("Failed to accept ssl right away encrypted connection"));
}

// ---- Files -------------------------------------------------------------------------------

TEST_F(Tls, EntropyFiles) {
  // An administrator's "rand_man" is read at the first initialisation and rewritten by every
  // refresh; "rand_auto" is then never made.
  const std::string rand_man = server_dir.file("rand_man");
  write_file(rand_man, std::string(2048, 'r'));
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  EXPECT_TRUE(log.contains("Read 2048 byte(s) of entropy from rand file: " + rand_man));
  std::string before = read_file(rand_man);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(trpc_rand_refresh(&server), 0);
    std::string now = read_file(rand_man);
    // The refresh writes 1024 bytes, as the log line below shows, so only that prefix must differ
    // between rounds.
    EXPECT_NE(now.substr(0, 1024), before.substr(0, 1024));
    before = now;
  }
  EXPECT_TRUE(log.contains("Wrote 1024 byte(s) of entropy to rand file: " + rand_man));
  EXPECT_FALSE(file_exists(server_dir.file("rand_auto")));
  EXPECT_EQ(trpc_rand_status(), 0);

  // Without "rand_man", the refresh keeps "rand_auto", which the next start reads.
  Temp_Dir dir;
  trpc_encryption_state first;
  ASSERT_EQ(trpc_encryption_init(dir.path().c_str(), 1, false, nullptr, 0, &first), 0);
  EXPECT_EQ(trpc_rand_refresh(&first), 0);
  EXPECT_EQ(read_file(dir.file("rand_auto")).size(), 1024u);
  trpc_encryption_state second;
  ASSERT_EQ(trpc_encryption_init(dir.path().c_str(), 1, false, nullptr, 0, &second), 0);
  EXPECT_TRUE(
      log.contains("Read 1024 byte(s) of entropy from rand file: " + dir.file("rand_auto")));

  // The "no entropy files" bit leaves them unread.
  Temp_Dir skipped;
  write_file(skipped.file("rand_auto"), std::string(100, 'a'));
  trpc_encryption_state third;
  ASSERT_EQ(trpc_encryption_init(skipped.path().c_str(), 1, false, nullptr,
                                 TRPC_SECURITY_NO_RAND_FILES, &third),
            0);
  EXPECT_FALSE(log.contains("from rand file: " + skipped.file("rand_auto")));

  // A file that cannot be written is reported.
  Temp_Dir blocked;
  // A directory where rand_auto belongs lets initialisation succeed but makes the refresh fail
  // with its own code.
  std::filesystem::create_directory(blocked.file("rand_auto"));
  trpc_encryption_state fourth;
  ASSERT_EQ(trpc_encryption_init(blocked.path().c_str(), 1, false, nullptr, 0, &fourth), 0);
  EXPECT_EQ(trpc_rand_refresh(&fourth), TRPC_ENCRYPT_RAND_WRITE);
  EXPECT_TRUE(log.contains("Unable to write to rand file: " + blocked.file("rand_auto")));
}

// Each provider writes its phrase into the buffer and returns snprintf's length; only 'secret'
// opens the encrypted test key, as the cases below show.
int good_pass_phrase(char* buffer, int size) {
  return snprintf(buffer, static_cast<size_t>(size), "secret");
}
int wrong_pass_phrase(char* buffer, int size) {
  return snprintf(buffer, static_cast<size_t>(size), "guess");
}

// Without the right pass phrase the private key does not load; initialisation still returns 0, but
// the console tops out at level 1.
TEST_F(Tls, EncryptedKeyNeedsAPassPhrase) {
  REQUIRE_CERTIFICATES();
  write_file(console_dir.file("ca.pem"), certificates().ca);
  write_file(console_dir.file("cert.pem"), certificates().encrypted_chain);
  const struct Case {
    const char* name;
    trpc_pass_phrase_provider provider;
    int max;
  } cases[] = {{"no provider", nullptr, 1},
               {"wrong phrase", wrong_pass_phrase, 1},
               {"right phrase", good_pass_phrase, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trpc_encryption_state state;
    EXPECT_EQ(trpc_encryption_init(console_dir.path().c_str(), 0, true, c.provider,
                                   TRPC_SECURITY_ALLOW_BOTH, &state),
              0);
    EXPECT_EQ(trpc_encryption_max_level(&state), c.max);
  }
  EXPECT_TRUE(
      log.contains("Unable to process encrypted data.  Please use unencrypted data instead."));
  EXPECT_TRUE(log.contains("Error loading private key from file: " + console_dir.file("cert.pem")));
}

// ---- A peer that is not this library ------------------------------------------------------

constexpr char kDhParams[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIGHAoGBAMPTtKm06r0q66X74mSTq+mqKD41UxC5jYNafZ2GjWUMQBrpFr6u2n4+\n"
    "OobgFu/n8/pkdWPvL1eiUf8KXXvRXVlupv2Wxl3NQcgeXtQJA5D0OmH++/AFURyN\n"
    "3CY57GvJ49g0Ef189vaT0yik0FDG+sSJjHrBRcMyl/0RF6G2yGv/AgEF\n"
    "-----END DH PARAMETERS-----\n";

// The script plays the peer: strings are framed as a 2-byte little-endian length counting a
// trailing NUL, then the text and the NUL. In negotiated mode it reads the first string, offers
// 0..1, reads the answer and then takes the TLS server role; in right_away mode it is the TLS
// client and checks no certificate. It prints the first string, the answer, the server's string
// and the cipher.
constexpr char kPythonPeer[] = R"PY(
import socket, ssl, struct, sys
mode, port, dh = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def send(s, text):
    b = text.encode() + b"\0"
    s.sendall(struct.pack("<H", len(b)) + b)
def exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data
def receive(s):
    n = struct.unpack("<H", exact(s, 2))[0]
    return exact(s, n)[:-1].decode()
sock = socket.create_connection(("127.0.0.1", port), timeout=20)
if mode == "negotiated":
    first = receive(sock)
    send(sock, "InitMinEncryptLevel0")
    send(sock, "InitMaxEncryptLevel1")
    answer = receive(sock)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_ciphers("ADH-AES256-SHA:@SECLEVEL=0")
    ctx.load_dh_params(dh)
    tls = ctx.wrap_socket(sock, server_side=True)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("ADH-AES256-SHA:@SECLEVEL=0")
    tls = ctx.wrap_socket(sock)
    first = answer = "-"
send(tls, "hello from python")
print(first, answer, receive(tls), tls.cipher()[0])
)PY";

// Each mode gets its own listener, whose local port is passed to the script; the peer's output
// goes to a file that is compared after the peer has exited, and both modes must end at level 1.
TEST_F(Tls, PythonPeer) {
  if (run("python3 -c 'import ssl'") != 0) GTEST_SKIP() << "python3 with ssl unavailable";
  Temp_Dir dir;
  write_file(dir.file("peer.py"), kPythonPeer);
  write_file(dir.file("dh.pem"), kDhParams);
  ASSERT_EQ(make_server(TRPC_SECURITY_DENY_INSECURE, nullptr), 0);
  const struct Case {
    const char* mode;
    const char* printed;
  } cases[] = {
      {"negotiated", ">>ENCRYPTNOERR AcceptEncryptLevel1 hello from the server ADH-AES256-SHA\n"},
      {"right_away", "- - hello from the server ADH-AES256-SHA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
    ASSERT_NE(listener, nullptr);
    std::string command = "python3 '" + dir.file("peer.py") + "' " + c.mode + " " +
                          std::to_string(trpc_port_local_port(listener)) + " '" +
                          dir.file("dh.pem") + "' > '" + dir.file("out") + "' 2>&1";
    // std::system blocks until the script ends, so the peer runs in a thread while this one
    // accepts.
    std::thread peer([&] { std::system(command.c_str()); });
    trpc_port* port = trpc_port_accept(listener);
    trpc_port_close(listener);
    ASSERT_NE(port, nullptr);
    trpc_port_set_timeout(port, 20);
    // The negotiated set-up reports success as a bool, the right-away one as code 0.
    bool ready = std::string(c.mode) == "negotiated"
                     ? trpc_encryption_server_setup(port, &server)
                     : trpc_encryption_server_right_away(port, &server) == 0;
    EXPECT_TRUE(ready);
    EXPECT_EQ(port->encryption_level, 1);
    char text[64] = "";
    EXPECT_TRUE(trpc_string_receive_ok(port, text, sizeof text));
    EXPECT_STREQ(text, "hello from python");
    trpc_string_send(port, "hello from the server");
    peer.join();
    trpc_port_close(port);
    EXPECT_EQ(read_file(dir.file("out")), c.printed);
  }
}

}  // namespace

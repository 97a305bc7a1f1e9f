// server_test.cc -- the real tx_capture_server from the outside: start-up and shutdown,
// the handshake in every form it allows, authentication, and the first commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/framing.h"
#include "common/messaging/version.h"
#include "common/services/clock.h"
#include "common/tls/handshake_client.h"
#include "tests/support/certificates.h"
#include "tests/support/server_process.h"

namespace {

using txtest::Server_Process;

// These options start a server with -verbose_log and -deny_secure, which the tests below show
// giving plain level 0 connections. Any extra arguments are appended after these two.
Server_Process::Options plain_server(std::vector<std::string> extra = {}) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  for (auto& a : extra) o.args.push_back(a);
  return o;
}

// Connects offering encryption levels min_level to max_level, so the defaults ask for plain text
// only. When the caller passes no error string, the text goes to a local one. The result tests
// false when the handshake fails.
std::unique_ptr<trpc_client> connect(const Server_Process& s, int min_level = 0, int max_level = 0,
                                     std::string* error = nullptr, const std::string& user = "tester") {
  trpc_client_options o;
  o.port = s.port();
  o.min_level = min_level;
  o.max_level = max_level;
  o.user = user;
  std::string local;
  auto c = trpc_client_connect(o, error ? error : &local);
  return c;
}

// A plain port with only the version lines sent by hand.
trpc_port* raw_connect(const Server_Process& s) {
  // Opens a bare port without any handshake, so a test can send the version lines and later
  // strings itself. The result is null when the port cannot be opened.
  trpc_port* p = trpc_port_open("127.0.0.1", s.port(), nullptr, 0);
  if (p) trpc_port_set_timeout(p, 20);
  return p;
}

// Sends one command and reads one reply. A failed send or receive becomes the text <closed>, so
// tests compare a single string instead of checking two results.
std::string ask(trpc_client& c, const std::string& command) {
  std::string reply;
  if (!c.send(command) || !c.receive(&reply)) return "<closed>";
  return reply;
}

// True only when the next receive reports that the peer closed. Any other outcome, such as a
// string arriving, gives false.
bool closed_by_server(trpc_port* p) {
  char buffer[64];
  return trpc_string_receive(p, buffer, sizeof buffer) == TRPC_RECV_CLOSED;
}

// The server answers with version 17 and compat 12 before it judges the client's line. Version16
// and Version11 are then dropped, while Version12 and Version18 go on to >>ENCRYPTNOERR.
TEST(Server, VersionsBelow12And16AreDroppedAfterTheServerLines) {
  Server_Process server(plain_server());
  for (auto [text, accepted] : {std::pair{"Version16", false}, std::pair{"Version11", false},
                                std::pair{"Version12", true}, std::pair{"Version18", true}}) {
    SCOPED_TRACE(text);
    trpc_port* p = raw_connect(server);
    ASSERT_NE(p, nullptr);
    trpc_string_send(p, text);
    // Every case sends the same CompatVersion12, so only the Version line differs between accepted
    // and dropped clients.
    trpc_string_send(p, "CompatVersion12");
    int version = 0, compat = 0;
    ASSERT_EQ(trpc_version_receive(p, &version, &compat, nullptr), 1);
    EXPECT_EQ(version, 17);
    EXPECT_EQ(compat, 12);
    char buffer[128];
    if (accepted) {
      // With -deny_secure, the first string an accepted client receives after the version lines is
      // >>ENCRYPTNOERR.
      ASSERT_TRUE(trpc_string_receive_ok(p, buffer, sizeof buffer));
      EXPECT_STREQ(buffer, ">>ENCRYPTNOERR");
    } else {
      EXPECT_TRUE(closed_by_server(p));
    }
    trpc_port_close(p);
  }
}

// A connection answers one command and is then closed, unless KEEP_ALIVE was sent first. After
// KEEP_ALIVE it serves LOCAL_TIME twice and ends only on DISCONNECT.
TEST(Server, KeepAliveSequences) {
  Server_Process server(plain_server());
  auto c = connect(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->level(), 0);
  // KEEP_ALIVE gets no reply, so it is sent without a receive.
  ASSERT_TRUE(c->send("KEEP_ALIVE"));
  // LOCAL_TIME replies with seconds that stod can parse. The value is checked to lie within 5
  // seconds of the client's own clock.
  double t1 = std::stod(ask(*c, "LOCAL_TIME"));
  double t2 = std::stod(ask(*c, "LOCAL_TIME"));
  EXPECT_NEAR(t1, trpc_time_now(), 5);
  EXPECT_GE(t2, t1);
  ASSERT_TRUE(c->send("DISCONNECT"));
  EXPECT_TRUE(closed_by_server(c->port()));

  auto once = connect(server);
  ASSERT_TRUE(once);
  EXPECT_NE(ask(*once, "LOCAL_TIME"), "<closed>");
  EXPECT_TRUE(closed_by_server(once->port()));  // no KEEP_ALIVE: closed after the reply
}

TEST(Server, ServerInfoAndUnknownCommands) {
  Server_Process server(plain_server());
  auto c = connect(server);
  ASSERT_TRUE(c);
  std::string info = ask(*c, "SERVER_INFO");
  std::vector<std::string> fields;
  size_t start = 0;
  // Each tab ends one field, and the text after the last tab is the final field. Three tabs
  // therefore give four fields, and a reply without a tab gives one.
  for (size_t tab; (tab = info.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(info.substr(start, tab - start));
  fields.push_back(info.substr(start));
  ASSERT_EQ(fields.size(), 4u) << info;
  EXPECT_EQ(fields[0], "127.0.0.1");
  EXPECT_NE(fields[1].find(" Build "), std::string::npos);
  EXPECT_EQ(fields[2], "Linux");
  EXPECT_EQ(fields[3], "No Payload Capture, Version 3.9 (Build 452)");

  // A fresh connection is needed because c was closed after its one reply.
  auto d = connect(server);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->send(">>NO_SUCH_COMMAND 1.0 2.0"));
  EXPECT_TRUE(closed_by_server(d->port()));
  // An unknown first command gets no reply. The connection is closed, and the log names the
  // command next to the >>AGENT_STATUS it expected.
  EXPECT_TRUE(server.wait_log("Unexpected initial command (>>NO_SUCH_COMMAND 1.0 2.0) where (>>AGENT_STATUS) was expected."));
}

TEST(Server, EncryptionLevelsOfferedByTheServer) {
  {
    // Encrypted only (the default), no "ca.pem": level 1 with anonymous Diffie-Hellman.
    Server_Process::Options o;
    // Without -deny_secure and without ca.pem, a client offering levels 0 to 2 is given level 1.
    o.args = {"-verbose_log"};
    Server_Process server(o);
    auto c = connect(server, 0, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->level(), 1);
    // Only the first nine characters, which make up the first field, are compared.
    EXPECT_EQ(ask(*c, "SERVER_INFO").substr(0, 9), "127.0.0.1");
    std::string error;
    // A client insisting on level 2 is refused with >>ENCRYPTERR, and the server logs the level it
    // needs. A client insisting on level 0 is refused as well.
    EXPECT_FALSE(connect(server, 2, 2, &error));
    EXPECT_NE(error.find(">>ENCRYPTERR"), std::string::npos) << error;
    EXPECT_TRUE(server.wait_log("Increase encryption level to at least 2"));
    EXPECT_FALSE(connect(server, 0, 0, &error));
  }
  {
    // Plain only: a client offering 0 to 2 continues in plain text.
    Server_Process server(plain_server());
    auto c = connect(server, 0, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->level(), 0);
  }
  {
    // Both kinds allowed, but without "ca.pem" the server still offers level 1 only.
    Server_Process::Options o;
    o.args = {"-verbose_log", "-allow_both"};
    Server_Process server(o);
    auto c = connect(server, 0, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->level(), 1);
  }
}

// The server is given ca.pem. A console whose chain was signed by that CA reaches level 2, while
// the self-signed chain is refused with >>ENCRYPTERR and a text carrying the verification failure.
TEST(Server, CertificateLevelVerifiesTheConsole) {
  REQUIRE_CERTIFICATES();
  const auto& certs = txtest::certificates();
  Server_Process::Options o;
  o.args = {"-verbose_log"};
  o.files["ca.pem"] = certs.ca;
  Server_Process server(o);
  for (auto [chain, accepted] : {std::pair{&certs.signed_chain, true},
                                 std::pair{&certs.self_signed_chain, false}}) {
    // Each chain gets its own directory holding the CA certificate and, as cert.pem, the
    // certificate followed by its key.
    txtest::Temp_Dir console;
    txtest::write_file(console.file("ca.pem"), certs.ca);
    txtest::write_file(console.file("cert.pem"), *chain);
    trpc_client_options co;
    co.port = server.port();
    co.user = "tester";
    // No levels are set in these options; the certificate directory is what the client brings.
    co.cert_directory = console.path();
    std::string error;
    auto c = trpc_client_connect(co, &error);
    if (accepted) {
      ASSERT_TRUE(c) << error;
      EXPECT_EQ(c->level(), 2);
      EXPECT_NE(ask(*c, "LOCAL_TIME"), "<closed>");
    } else {
      EXPECT_FALSE(c);
      EXPECT_NE(error.find(">>ENCRYPTERR "), std::string::npos) << error;
      EXPECT_NE(error.find("self"), std::string::npos) << error;  // the verification text
    }
  }
  // A console without a certificate that offers only level 1 is told to increase.
  std::string error;
  // A console with no certificate and at most level 1 fails against this server, and the server
  // logs the level line checked below.
  EXPECT_FALSE(connect(server, 0, 1, &error));
  EXPECT_TRUE(server.wait_log("Decrease encryption level to at least 1"));
}

TEST(Server, RightAwayTls) {
  Server_Process::Options o;
  o.args = {"-verbose_log"};
  Server_Process server(o);
  trpc_client_options co;
  co.port = server.port();
  // right_away has the client open with TLS at once. The server accepts this at level 1 and then
  // serves LOCAL_TIME.
  co.right_away = true;
  co.user = "tester";
  std::string error;
  auto c = trpc_client_connect(co, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->level(), 1);
  EXPECT_NE(ask(*c, "LOCAL_TIME"), "<closed>");

  // 16 03 02 is not taken for a ClientHello: the bytes go to the version exchange as a
  // framed string of 790 bytes, too long for a version line, so the connection is dropped.
  trpc_port* p = raw_connect(server);
  ASSERT_EQ(trpc_send_all(p, "\x16\x03\x02\x00\x05\x01\x00\x00\x00\x00\x00", 11, 0), 11);
  // Closing the write side tells the server that no bytes follow the eleven already sent.
  shutdown(p->socket, SHUT_WR);
  EXPECT_TRUE(closed_by_server(p));
  trpc_port_close(p);
  // The first log check shows the version exchange rejected the length. The second shows no
  // right-away TLS accept was attempted.
  EXPECT_TRUE(server.wait_log("data length (791) is greater than space allocated (256)"));
  EXPECT_FALSE(server.log_contains("Failed to accept ssl right away encrypted connection"));
}

// Sets both the access and modification times to when; the result of utimes is not checked.
void set_mtime(const std::string& path, time_t when) {
  timeval times[2] = {{when, 0}, {when, 0}};
  utimes(path.c_str(), times);
}

TEST(Server, AuthenticationFileFollowsEdits) {
  Server_Process::Options o = plain_server();
  o.files["capture_auth"] = "# only alice from this host\n127.0.0.1 alice\n";
  Server_Process server(o);
  std::string error;
  EXPECT_TRUE(connect(server, 0, 0, &error, "alice"));
  EXPECT_FALSE(connect(server, 0, 0, &error, "bob"));
  // A refused user gets >>AUTH_FAIL as the error text, and the server logs a line naming the host
  // and user.
  EXPECT_EQ(error, ">>AUTH_FAIL");
  EXPECT_TRUE(server.wait_log("Unauthorized connection request from host 127.0.0.1, user bob"));

  txtest::write_file(server.file("capture_auth"), "+ bob\n");
  // Moving the modification time 10 seconds ahead makes it differ from the first version's, even
  // if both writes fall within the same second.
  set_mtime(server.file("capture_auth"), time(nullptr) + 10);
  EXPECT_TRUE(connect(server, 0, 0, &error, "bob"));
  EXPECT_FALSE(connect(server, 0, 0, &error, "alice"));

  std::remove(server.file("capture_auth").c_str());
  EXPECT_TRUE(connect(server, 0, 0, &error, "alice"));
  EXPECT_TRUE(connect(server, 0, 0, &error, "anyone"));

  // "AUTH" instead of "AUTH>>" gets no answer: the connection is closed.
  trpc_port* p = raw_connect(server);
  // The handshake is done by hand: send versions 17 and 12, read the server's version lines and
  // its first string, then offer levels 0 to 0. The server accepts those as level 0.
  trpc_version_send(p, 17, 12);
  trpc_version_receive(p, nullptr, nullptr, nullptr);
  char buffer[128];
  ASSERT_TRUE(trpc_string_receive_ok(p, buffer, sizeof buffer));
  trpc_string_send(p, "InitMinEncryptLevel0");
  trpc_string_send(p, "InitMaxEncryptLevel0");
  ASSERT_TRUE(trpc_string_receive_ok(p, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "AcceptEncryptLevel0");
  trpc_string_send(p, "AUTH");
  EXPECT_TRUE(closed_by_server(p));
  trpc_port_close(p);
}

TEST(Server, ListInterfacesFromTheFile) {
  Server_Process::Options o = plain_server();
  // Only the eth9 line yields output. The comment, the blank line and the line without a tab add
  // nothing.
  o.files["interface_list"] = "# capture ports\neth9\tUplink port\n\nnoname-line\n";
  Server_Process server(o);
  EXPECT_TRUE(server.log_contains("Info: Interface list initialized."));
  auto c = connect(server);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("LIST_IF"));
  std::vector<std::string> got;
  std::string s;
  while (c->receive(&s)) got.push_back(s);
  // Each interface arrives as two strings: its name, then its description.
  EXPECT_EQ(got, (std::vector<std::string>{"LIST_IF>>OK", "eth9", "Uplink port", "LIST_IF>>END"}));
}

TEST(Server, ListInterfacesLive) {
  Server_Process server(plain_server());
  auto c = connect(server);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("LIST_IF"));
  std::vector<std::string> got;
  std::string s;
  while (c->receive(&s)) got.push_back(s);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "LIST_IF>>OK");
  EXPECT_EQ(got.back(), "LIST_IF>>END");
  // One name and one description per interface, between the OK and END lines, always make an even
  // count.
  EXPECT_EQ(got.size() % 2, 0u);
  // Names sit at positions 1, 3, 5 and so on, and loopback lo must not be among them. The
  // descriptions in between are not checked.
  for (size_t i = 1; i + 1 < got.size(); i += 2) EXPECT_NE(got[i], "lo");
}

TEST(Server, ConfigSetThenGet) {
  Server_Process server(plain_server());
  auto c = connect(server);
  ASSERT_TRUE(c);
  // A fresh server reports 100 and 25. Each later command needs its own connection, because none
  // of them sent KEEP_ALIVE.
  EXPECT_EQ(ask(*c, "CONFIG_GET>>"), "CONFIG_GET>>OK100 25");
  auto d = connect(server);
  EXPECT_EQ(ask(*d, "CONFIG_SET>>50 100"), "CONFIG_SET>>OK");
  // The file holds both keys, one per line, with no newline after the last.
  EXPECT_EQ(txtest::read_file(server.file("agent_config")),
            "max_num_files_per_task_per_console : 50\nmin_free_disk_space : 100");
  auto e = connect(server);
  EXPECT_EQ(ask(*e, "CONFIG_GET>>"), "CONFIG_GET>>OK50 100");
  auto f = connect(server);
  // A value that is not a number fails, and the next CONFIG_GET shows nothing changed.
  EXPECT_EQ(ask(*f, "CONFIG_SET>>fifty"), "CONFIG_SET>>FAILED");
  auto g = connect(server);
  EXPECT_EQ(ask(*g, "CONFIG_GET>>"), "CONFIG_GET>>OK50 100");
  // A limit of 0 is kept (it stores like 1); a negative minimum asks for none.
  auto h = connect(server);
  EXPECT_EQ(ask(*h, "CONFIG_SET>>0 -5"), "CONFIG_SET>>OK");
  auto i = connect(server);
  EXPECT_EQ(ask(*i, "CONFIG_GET>>"), "CONFIG_GET>>OK0 0");
}

// After >>AGENT_STATUS, a session takes TASK_NAME, CONSOLE_LOCATION and >>SERVERAGENTLOG without
// replying, and stays open for LOCAL_TIME.
TEST(Server, SessionsAndTheirCommands) {
  Server_Process server(plain_server());
  auto c = connect(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(ask(*c, ">>AGENT_STATUS"), "AGENT_AVAILABLE");
  ASSERT_TRUE(c->send("TASK_NAME>>my-task/1"));
  ASSERT_TRUE(c->send("CONSOLE_LOCATION>>desk 4"));
  ASSERT_TRUE(c->send(">>SERVERAGENTLOG"));
  double t = std::stod(ask(*c, "LOCAL_TIME"));
  EXPECT_NEAR(t, trpc_time_now(), 5);
  // Anything that needs an agent before ">>SPAWN" closes the session.
  ASSERT_TRUE(c->send(">>STOP"));
  EXPECT_TRUE(closed_by_server(c->port()));
  EXPECT_TRUE(server.wait_log("Unexpected command (expected >>SPAWN, got >>STOP)."));

  auto d = connect(server);
  // d stays open as a session. >>AGENT_STOP from another connection is acknowledged and closes d.
  EXPECT_EQ(ask(*d, ">>CCAP_AGENT_STATUS"), "AGENT_AVAILABLE");
  auto e = connect(server);
  EXPECT_EQ(ask(*e, ">>AGENT_STOP"), "AGENT_STOP>>ACK");
  EXPECT_TRUE(closed_by_server(d->port()));
  auto f = connect(server);
  // PROBE_STOP is acknowledged, and the server logs that it ended the probe processes.
  EXPECT_EQ(ask(*f, ">>PROBE_STOP"), "PROBE_STOP>>ACK");
  EXPECT_TRUE(server.wait_log("server: Terminated probe process(es) at client request."));
}

TEST(Server, ManySessionsDoNotStarveOthers) {
  // Two hundred sessions are held open at once after >>AGENT_STATUS, with -log added to the usual
  // options. A new connection, the oldest session and the newest session must all still be served.
  Server_Process server(plain_server({"-log"}));
  std::vector<std::unique_ptr<trpc_client>> sessions;
  for (int i = 0; i < 200; i++) {
    auto c = connect(server);
    ASSERT_TRUE(c) << i;
    ASSERT_EQ(ask(*c, ">>AGENT_STATUS"), "AGENT_AVAILABLE") << i;
    sessions.push_back(std::move(c));
  }
  auto other = connect(server);
  ASSERT_TRUE(other);
  EXPECT_NE(ask(*other, "LOCAL_TIME"), "<closed>");
  // The last session opened is served too (beyond any 64-socket limit).
  EXPECT_NE(ask(*sessions.back(), "LOCAL_TIME"), "<closed>");
  EXPECT_NE(ask(*sessions.front(), "LOCAL_TIME"), "<closed>");
}

TEST(Server, StopsInOrderOnSigtermAndOnClientRequest) {
  {
    // SIGTERM ends the server with status 0. Before that it logs the cleanup, the closing of the
    // open control connection and the exit, in that order.
    Server_Process server(plain_server());
    auto c = connect(server);
    EXPECT_EQ(ask(*c, ">>AGENT_STATUS"), "AGENT_AVAILABLE");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::string log = server.log();
    // find returns the first occurrence of each line, and those first occurrences are what the
    // order checks compare.
    size_t a = log.find("Capture server is cleaning up...");
    size_t b = log.find("Closing client control connection.");
    size_t d = log.find("Capture server is exiting.");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
  }
  {
    // >>SERV_STOP from a client also ends the server with status 0.
    Server_Process server(plain_server());
    auto c = connect(server);
    EXPECT_EQ(ask(*c, ">>AGENT_STATUS"), "AGENT_AVAILABLE");
    EXPECT_EQ(ask(*c, ">>SERV_STOP"), "SERV_STOP>>ACK");
    EXPECT_EQ(server.wait_exit(15), 0);
    EXPECT_TRUE(server.log_contains("Stopping server as per client request."));
    EXPECT_TRUE(server.log_contains("Capture server is exiting."));
  }
}

TEST(Server, PauseAndResume) {
  // SIGTSTP pauses the server, SIGCONT resumes it, and SIGHUP leaves it running.
  Server_Process server(plain_server());
  kill(server.pid(), SIGTSTP);
  ASSERT_TRUE(server.wait_log("Capture server paused."));
  std::string reply;
  std::atomic<bool> answered{false};
  // The connection runs on its own thread because it stays blocked for as long as the server is
  // paused.
  std::thread late([&] {
    auto c = connect(server);
    if (c) reply = ask(*c, "LOCAL_TIME");
    answered = true;
  });
  // After 300 ms the thread must still be waiting. answered is atomic because it is read here
  // while the thread may be writing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());  // not served while paused
  kill(server.pid(), SIGCONT);
  // The join waits for the reply sent by the resumed server, and makes reply safe to read
  // afterwards.
  late.join();
  EXPECT_NE(reply, "");
  EXPECT_NE(reply, "<closed>");
  kill(server.pid(), SIGHUP);  // ignored
  EXPECT_TRUE(server.running());
}

TEST(Server, StartupFailures) {
  std::string out;
  // A value option without its value ends the program with -1 and no message.
  EXPECT_EQ(txtest::run_program({txtest::server_binary(), "-tcp_port"}, &out), 255);
  EXPECT_EQ(out, "");
  // The control port taken by another listener.
  trpc_port* taken = trpc_port_open("", 0, nullptr, 0);
  // The listener's local port is handed to the server as -tcp_port, so the server finds it taken.
  Server_Process::Options o = plain_server({"-tcp_port", std::to_string(trpc_port_local_port(taken))});
  // add_port and wait_ready are turned off because this server is expected to exit with status 1
  // rather than become ready.
  o.add_port = false;
  o.wait_ready = false;
  Server_Process server(o);
  EXPECT_EQ(server.wait_exit(20), 1);
  EXPECT_TRUE(server.log_contains("Failed to start.  Unable to open port for control connection."));
  // The listener stays open until the server has exited, so the port is held throughout.
  trpc_port_close(taken);
}

}  // namespace

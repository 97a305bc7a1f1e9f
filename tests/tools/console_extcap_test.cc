// console_extcap_test.cc -- tx_console as an extcap capture program of the packet analyser:
// linked into the analyser's extcap folder, "tshark -D" lists its remote interface, and a
// tshark capture on it with the server, port, level and remote interface given as the
// interface's options captures the packets sent on that server's loopback interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "tests/support/loopback_udp.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace extcap17 {
namespace {

using txtest::Server_Process;

// The folder tshark looks for extcap programs in ("Extcap path:" of "tshark -G folders").
std::string extcap_folder() {
  std::string out;
  txtest::run_program({"/usr/bin/tshark", "-G", "folders"}, &out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find("xtcap path:");
    if (colon == std::string::npos) continue;
    std::string path = line.substr(colon + std::strlen("xtcap path:"));
    path.erase(0, path.find_first_not_of(" \t"));
    return path;
  }
  return "";
}

// A link to the console in the extcap folder for the test's lifetime.
class Extcap_Link {
 public:
  explicit Extcap_Link(const std::string& path) : path_(path) {
    if (symlink(txtest::console_binary().c_str(), path.c_str()) == 0) made_ = true;
    else error_ = std::strerror(errno);
  }
  ~Extcap_Link() {
    if (made_) unlink(path_.c_str());
  }
  bool made() const { return made_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool made_ = false;
  std::string error_;
};

TEST(ConsoleExtcap17, TsharkListsTheRemoteInterfaceAndCapturesThroughIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  const std::string folder = extcap_folder();
  if (folder.empty()) GTEST_SKIP() << "tshark names no extcap folder";
  // A name of this run's own, so that runs at the same time do not share an interface.
  const std::string link_name = "tx_console_17_" + std::to_string(getpid());
  Extcap_Link link(folder + "/" + link_name);
  if (!link.made()) GTEST_SKIP() << "the extcap folder " << folder << " is not writable: " << link.error();
  const std::string interface = "tx_remote-" + link_name;
  const std::string prefs = "extcap.tx_remote_" + link_name + ".";

  std::string listed;
  ASSERT_EQ(txtest::run_program({"/usr/bin/tshark", "-D"}, &listed), 0) << listed;
  EXPECT_NE(listed.find(interface + " (Remote capture on a tx_capture server"), std::string::npos) << listed;

  Server_Process::Options options;
  options.args = {"-verbose_log", "-deny_secure"};
  Server_Process server(options);
  const uint16_t port = txtest::free_port();
  txtest::Loopback_Udp_Stream sender({port}, "extcap", 50);
  // The configuration's reload lists the named server's interfaces for the remote interface.
  std::string values;
  ASSERT_EQ(txtest::run_program({txtest::console_binary(), "--extcap-interface", "tx_remote", "--extcap-config",
                                 "--extcap-reload-option", "remote-interface", "--server", "127.0.0.1",
                                 "--server-port", std::to_string(server.port()), "--level", "0"},
                                &values),
            0)
      << values;
  EXPECT_NE(values.find("value {arg=6}{value=any}{display=any"), std::string::npos) << values;

  txtest::Temp_Dir data;
  const std::string out = data.file("out.pcap");
  std::string output;
  const int code = txtest::run_program(
      {"/usr/bin/tshark", "-i", interface, "-o", prefs + "server:127.0.0.1", "-o",
       prefs + "serverport:" + std::to_string(server.port()), "-o", prefs + "level:0", "-o",
       prefs + "remoteinterface:lo", "-f", "udp dst port " + std::to_string(port), "-a", "duration:3", "-w", out},
      &output);
  ASSERT_EQ(code, 0) << output;
  std::string ports;
  ASSERT_EQ(txtest::run_program({"/usr/bin/tshark", "-r", out, "-T", "fields", "-e", "udp.dstport"}, &ports), 0)
      << ports;
  // About 20 were sent during the capture; every one captured is one of them.
  const std::string one = std::to_string(port) + "\n";
  size_t count = 0;
  for (size_t at = 0; (at = ports.find(one, at)) != std::string::npos; at += one.size()) count++;
  EXPECT_GE(count, 5u) << ports << output;
  EXPECT_TRUE(server.wait_log("LIVE_FEED>>", 10)) << server.log();
}

}  // namespace
}  // namespace extcap17

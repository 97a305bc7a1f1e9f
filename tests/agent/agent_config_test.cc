// agent_config_test.cc -- the agent's command line (defaults, values, bounds, the later option
// winning, a missing value) and the rules of the configuration dialogue, string by string.
#include "agent/agent_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// One call's result of agent_options_parse. exit stays empty when the agent may go on, and the
// test below expects -1 when an option lacks its value.
struct Parsed {
  std::optional<int> exit;
  agent_options options;
  capture_config config;
};

// This puts a full program path in argv[0], so the defaults test can expect program_name to be
// just its last component, "tx_capture". The c_str pointers stay valid because args is not changed
// after argv is built and lives past the call.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/tx/bin/tx_capture");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  p.exit = agent_options_parse(static_cast<int>(argv.size()), argv.data(), &p.options, &p.config);
  return p;
}

TEST(Agent_Options, DefaultsWithoutOptions) {
  // Parsing with no options must not ask for an exit and must leave every field at its default,
  // both in agent_options and in capture_config.
  const Parsed p = parse({});
  EXPECT_FALSE(p.exit);
  EXPECT_EQ(p.options.program_name, "tx_capture");
  EXPECT_EQ(p.options.server_port, 65535);
  EXPECT_EQ(p.options.capture_file, "");
  EXPECT_EQ(p.options.rolling_directory, "");
  EXPECT_EQ(p.options.rolling_max_file_size, 0u);
  EXPECT_EQ(p.options.rolling_buffer_size, 0u);
  EXPECT_FALSE(p.options.continuous);
  EXPECT_FALSE(p.options.restarted);
  EXPECT_EQ(p.options.write_buffer_text, "Undefined");
  EXPECT_EQ(p.options.log_mode, 0);
  EXPECT_EQ(p.options.log_size_kb, 10240);
  EXPECT_EQ(p.options.cc_log_enabled, 1);
  EXPECT_EQ(p.config.write_throttle_id, 0);
}

TEST(Agent_Options, ValuesBoundsAndTheLaterOptionWinning) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
  };
  // Worked values: a maximum file size of 3 is raised to 10485760 (10 * 1048576). A buffer size of
  // 100 gives 100 * 1048576, and -4 gives the 10 MB floor. A log size of 0 keeps 10240. Port 70000
  // wraps to 4464. A 600-character path keeps 511. An unknown option is skipped, and of -log and
  // -verbose_log the later one sets log_mode.
  const Case cases[] = {
      {{"-verbose_log", "-log"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_mode, 1); }},
      {{"-log", "-verbose_log"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_mode, 2); }},
      {{"-not_an_option", "-log"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_mode, 1); }},
      {{"-r_buf_max_fsize", "3"},
       [](const Parsed& p) { EXPECT_EQ(p.options.rolling_max_file_size, 10485760u); }},
      {{"-r_buf_min_bsize", "100"},
       [](const Parsed& p) { EXPECT_EQ(p.options.rolling_buffer_size, 104857600u); }},
      {{"-r_buf_min_bsize", "-4"},
       [](const Parsed& p) { EXPECT_EQ(p.options.rolling_buffer_size, 10485760u); }},
      {{"-log_size_kb", "0"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_size_kb, 10240); }},
      {{"-log_size_kb", "512"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_size_kb, 512); }},
      {{"-server_port", "70000"},
       [](const Parsed& p) { EXPECT_EQ(p.options.server_port, 70000 - 65536); }},
      {{"-capture_file", "/a", "-capture_file", "/b"},
       [](const Parsed& p) { EXPECT_EQ(p.options.capture_file, "/b"); }},
      {{"-capture_file", std::string(600, 'x')},
       [](const Parsed& p) { EXPECT_EQ(p.options.capture_file, std::string(511, 'x')); }},
      {{"-throttle_id", "9002"},
       [](const Parsed& p) { EXPECT_EQ(p.config.write_throttle_id, 9002); }},
      {{"-windows_write_buffer", "None"},
       [](const Parsed& p) { EXPECT_EQ(p.options.write_buffer_text, "None"); }},
      {{"-continuous", "-restarted_continuous", "-disable_cc_log", "-r_buf_path", "/rb/"},
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.continuous);
         EXPECT_TRUE(p.options.restarted);
         EXPECT_EQ(p.options.cc_log_enabled, 0);
         EXPECT_EQ(p.options.rolling_directory, "/rb/");
       }},
      // A value is taken as it is, even when it looks like an option.
      {{"-capture_file", "-log"},
       [](const Parsed& p) {
         EXPECT_EQ(p.options.capture_file, "-log");
         EXPECT_EQ(p.options.log_mode, 0);
       }},
  };
  // Each case parses into fresh structures. The trace prints its arguments, so a failed check
  // names the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.exit);
    c.check(p);
  }
}

TEST(Agent_Options, OptionWithoutItsValueExitsMinusOne) {
  // Each of these options is placed last, with nothing after it. The "-log" before it shows that
  // an earlier valid option does not prevent the -1 exit.
  for (const char* option : {"-server_port", "-capture_file", "-log_size_kb", "-r_buf_path",
                             "-r_buf_max_fsize", "-windows_write_buffer", "-r_buf_min_bsize",
                             "-throttle_id"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(parse({"-log", option}).exit, -1);
  }
}

TEST(Agent_Dialogue, EachStringByTheFirstMatchingRule) {
  struct Case {
    const char* text;
    dialogue_step step;
    std::function<void(const capture_config&)> check;
  };
  // A default-constructed config, checked after the loop. It stands for a dialogue that sends only
  // the end string.
  const capture_config defaults;
  // Rules are matched on the exact string, so a trailing space makes ">>PROMISCUOUS_OFF " and
  // ">>CONFIG_END " match nothing, and promisc stays 1. Numbers take their leading digits ("12x"
  // gives 12) and give 0 for none. They saturate at INT_MAX and keep negatives. A bare ">>Filter"
  // returns the filter step, while ">>Filter tcp" matches no rule.
  const Case cases[] = {
      {">>PROMISCUOUS_OFF", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.promisc, 0); }},
      {">>PROMISCUOUS_OFF ", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.promisc, 1); }},
      {">>KERNELSIZE 65536", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.kernel_size, 65536); }},
      {">>KERNELSIZE", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.kernel_size, 0); }},
      {">>KERNELSIZE lots", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.kernel_size, 0); }},
      {">>USERSIZE 12x", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.user_size, 12); }},
      {">>MAXPKCAPTURE 5", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.max_packets, 5); }},
      {">>MAXPKCAPTURE 99999999999999999999", dialogue_step::next,
       [](auto& c) { EXPECT_EQ(c.max_packets, INT_MAX); }},
      {">>SNAP_LEN -1", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.snap_len, -1); }},
      {">>DEVICE eth1", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.device, "eth1"); }},
      {">>DEVICE", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.device, "keep"); }},
      {">>DEVICE ", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.device, ""); }},
      {">>DEVICE rpcap://eth1", dialogue_step::next,
       [](auto& c) { EXPECT_EQ(c.device, "rpcap://eth1"); }},
      {">>Filter", dialogue_step::filter, [](auto& c) { EXPECT_EQ(c.filter, ""); }},
      {">>Filter tcp", dialogue_step::next, [](auto& c) { EXPECT_EQ(c.filter, ""); }},
      {">>CONFIG_END", dialogue_step::end, [](auto&) {}},
      {">>CONFIG_END ", dialogue_step::next, [](auto&) {}},
      {"", dialogue_step::next, [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Device starts as "keep" so the cases can tell a bare ">>DEVICE", which leaves it, from
    // ">>DEVICE ", which empties it.
    capture_config config;
    config.device = "keep";
    EXPECT_EQ(capture_config_apply(&config, c.text), c.step);
    c.check(config);
  }
  // Defaults of a dialogue that is ">>CONFIG_END" alone.
  EXPECT_EQ(defaults.promisc, 1);
  EXPECT_EQ(defaults.snap_len, 68);
  EXPECT_EQ(defaults.kernel_size, 0);
  EXPECT_EQ(defaults.user_size, 0);
  EXPECT_EQ(defaults.max_packets, 100000);
  EXPECT_EQ(defaults.filter, "");
  EXPECT_EQ(defaults.device, "");

  capture_config config;
  // A 300-character name is stored as its first 255 characters.
  const std::string long_name = ">>DEVICE " + std::string(300, 'd');
  capture_config_apply(&config, long_name.c_str());
  EXPECT_EQ(config.device, std::string(255, 'd'));
}

// A kernel buffer beyond the cap ("KernelBufferMaxMB", 256 MB unless set) is lowered to it.
TEST(Agent_Dialogue, KernelBufferIsCapped) {
  txtest::Temp_Dir dir;
  const std::string settings = dir.file("settings.conf");
  // agent_settings_read finds the settings file through this variable. It is unset at the end so
  // later tests do not read this file.
  setenv("TX_CAPTURE_SETTINGS", settings.c_str(), 1);
  struct Case {
    const char* setting;  // settings file line, or none
    const char* request;
    int kernel_size;
  };
  // With no setting the cap is 256 * 1048576 = 268435456. A request of exactly that is kept,
  // larger ones, including a saturated one, are lowered, and -1 is left as it is. A setting of 0
  // falls back to 256 MB. 4096 MB is 4294967296 bytes, more than INT_MAX, so an INT_MAX request
  // stays.
  const Case cases[] = {
      {nullptr, ">>KERNELSIZE 2147483647", 256 * 1048576},
      {nullptr, ">>KERNELSIZE 99999999999999", 256 * 1048576},
      {nullptr, ">>KERNELSIZE 268435456", 268435456},
      {nullptr, ">>KERNELSIZE 1048576", 1048576},
      {nullptr, ">>KERNELSIZE -1", -1},
      {"KernelBufferMaxMB=8", ">>KERNELSIZE 268435456", 8 * 1048576},
      {"KernelBufferMaxMB=0", ">>KERNELSIZE 2147483647", 256 * 1048576},
      {"KernelBufferMaxMB=4096", ">>KERNELSIZE 2147483647", INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "no setting") + ", " + c.request);
    // The file is rewritten for every case, left empty for "no setting", so one case's setting
    // cannot reach the next.
    txtest::write_file(settings, c.setting ? std::string(c.setting) + "\n" : "");
    agent_options options;
    capture_config config;
    // Settings must be read before the request is applied, since the cap comes from them.
    agent_settings_read(&options, &config);
    capture_config_apply(&config, c.request);
    EXPECT_EQ(config.kernel_size, c.kernel_size);
  }
  unsetenv("TX_CAPTURE_SETTINGS");
}

}  // namespace

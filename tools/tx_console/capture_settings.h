// capture_settings.h -- what the capture and "ccap start" subcommands tell the capture agent
// about the packets to take: interface, capture filter (an option or trailing words, as
// packet tools take it), snap length, promiscuous mode, kernel buffer; the configuration
// lines made of them; and the agent's start-up failures in words that say what to do.
#pragma once

#include <string>
#include <vector>

#include "common/capture/pcap_format.h"

namespace CLI {
class App;
}

struct capture_settings {
  std::string interface_name;
  std::string filter;                     // -f
  std::vector<std::string> filter_words;  // the trailing words
  int snaplen = -1;                       // -1: the agent's default; 0 on the command line: the largest
  bool no_promiscuous = false;
  long long kernel_buffer = -1;
};

// The snap length sent for "-s 0": the most any interface delivers, as capture files hold it.
constexpr int kLargestSnapLength = static_cast<int>(pcap_format::kMaxSnapLength);

// Adds -i, -f, -s, --no-promiscuous, --kernel-buffer and the trailing filter words to sub.
void capture_settings_add(CLI::App* sub, capture_settings* settings);

// The capture filter of the settings: -f, or the trailing words joined by blanks. Returns
// true, or false with *error set when both are given.
bool capture_settings_filter(const capture_settings& settings, std::string* filter, std::string* error);

// The agent's configuration lines for the settings and the filter (without ">>CONFIG_END").
std::vector<std::string> capture_settings_lines(const capture_settings& settings, const std::string& filter);

// The agent's start-up failure (the text after ">>AGENTERROR") as a message that names what
// went wrong: an interface the server does not have (and "tx_console interfaces"), or a
// filter the capture library refused (with the filter); other reasons as they are.
std::string capture_settings_agent_error(const std::string& reason, const capture_settings& settings,
                                         const std::string& filter);

// capture_settings.cc -- the packet-taking options shared by "capture" and "ccap start".
#include "tools/tx_console/capture_settings.h"

#include <CLI/CLI.hpp>

#include "tools/tx_console/quantity.h"

namespace {

// Substring test for the error classifier below. Matching is case-sensitive, so the permission
// check looks for "ermission" to match both "Permission" and "permission".
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

void capture_settings_add(CLI::App* sub, capture_settings* s) {
  // The options write straight into *s, so s must outlive the parse. Interface names are not
  // checked here; the agent reports unknown ones when it starts.
  sub->add_option("-i,--interface", s->interface_name,
                  "interface to capture on, as \"tx_console interfaces\" lists them (default: the server's choice)");
  sub->add_option("-f,--filter", s->filter, "capture filter expression (or give it as the last words)");
  // The range check rejects negative values from the command line. That keeps -1 in the struct as
  // the "not given" marker that capture_settings_lines tests.
  sub->add_option("-s,--snaplen", s->snaplen,
                  "bytes the interface delivers of each packet (default 68; 0: the most it can). Packets are "
                  "always stored cut after their transport header, so a larger value only keeps long headers "
                  "(IP or TCP options, tunnels) whole")
      ->check(CLI::Range(0, kLargestSnapLength));
  sub->add_flag("--no-promiscuous", s->no_promiscuous, "do not put the interface into promiscuous mode");
  // The transform accepts plain bytes or size suffixes and caps the result at 2147483647, the
  // largest 32-bit signed value.
  sub->add_option("--kernel-buffer", s->kernel_buffer, "kernel capture buffer (bytes, or 4M, 64M)")
      ->transform(console_bytes_option(2147483647));
  // A positional vector option collects every leftover word, so udp port 53 arrives as three
  // entries that capture_settings_filter joins again.
  sub->add_option("filter", s->filter_words,
                  "capture filter as trailing words, e.g. \"udp port 53\" (quote it or put -- before it when it "
                  "starts with '-')");
}

bool capture_settings_filter(const capture_settings& s, std::string* filter, std::string* error) {
  std::string words;
  // Joins with single blanks: {"udp", "port", "53"} becomes "udp port 53". The first word gets no
  // leading blank.
  for (const std::string& w : s.filter_words) words += (words.empty() ? "" : " ") + w;
  // Giving both sources is an error rather than a merge. Giving neither yields an empty filter,
  // and then no filter lines are sent.
  if (!words.empty() && !s.filter.empty()) {
    *error = "two capture filters: -f \"" + s.filter + "\" and the words \"" + words + "\"; give one of them";
    return false;
  }
  *filter = s.filter.empty() ? words : s.filter;
  return true;
}

std::vector<std::string> capture_settings_lines(const capture_settings& s, const std::string& filter) {
  std::vector<std::string> lines;
  if (!s.interface_name.empty()) lines.push_back(">>DEVICE " + s.interface_name);
  // At -1 nothing is sent, so the agent keeps its default. At 0 kLargestSnapLength is sent
  // instead, while -s 96 sends 96 as given.
  if (s.snaplen >= 0) lines.push_back(">>SNAP_LEN " + std::to_string(s.snaplen == 0 ? kLargestSnapLength : s.snaplen));
  if (s.no_promiscuous) lines.push_back(">>PROMISCUOUS_OFF");
  if (s.kernel_buffer >= 0) lines.push_back(">>KERNELSIZE " + std::to_string(s.kernel_buffer));
  if (!filter.empty()) {
    // The filter travels as a header line followed by the expression on a line of its own.
    lines.push_back(">>Filter");
    lines.push_back(filter);
  }
  return lines;
}

std::string capture_settings_agent_error(const std::string& reason, const capture_settings& s, const std::string& filter) {
  // The text may carry the protocol's prefix more than once (the agent's report relayed).
  std::string text = reason;
  // Strips leading blanks and prefixes until neither remains, so " >>AGENTERROR >>AGENTERROR bad"
  // ends as "bad".
  for (bool again = true; again;) {
    again = false;
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (text.rfind(">>AGENTERROR", 0) == 0) {
      // 12 is the length of ">>AGENTERROR".
      text.erase(0, 12);
      again = true;
    }
  }
  const std::string device = s.interface_name.empty() ? "the server's default interface" : "\"" + s.interface_name + "\"";
  // The checks run in this order, so a reason that mentions both a missing device and a filter is
  // reported as the device.
  if (contains(text, "No such device") || contains(text, "doesn't exist") || contains(text, "no suitable device"))
    return "the server has no interface " + device + " to capture on (" + text +
           "); \"tx_console interfaces\" lists the ones it has (loopback \"lo\" is not listed but can be named)";
  if (contains(text, "ermission") || contains(text, "not permitted"))
    return "the capture agent may not open " + device + ": " + text;
  // Filter words count only when a filter was sent. Without one, a reason containing "unknown"
  // falls through to the generic message.
  if (!filter.empty() && (contains(text, "filter") || contains(text, "syntax error") || contains(text, "illegal") ||
                          contains(text, "unknown") || contains(text, "expression")))
    return "the capture filter \"" + filter + "\" is not valid: " + text;
  return "the capture agent failed to start: " + text;
}

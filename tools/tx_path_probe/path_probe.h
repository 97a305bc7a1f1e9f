// path_probe.h -- the TCP path probe: times TCP connection set-up to one target a number of
// times, reports each attempt and a summary to the server link (framed strings), the output
// file and, without a link, standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct probe_options {
  std::string target;  // as given: "HOST:PORT" or "[IPv6]:PORT"
  std::string host;
  std::string service;  // the port number as text
  int count = 4;
  int interval_ms = 1000;
  int timeout_ms = 2000;
  std::string raw_dump;  // output file; empty: none
  uint16_t ipc_port = 0;  // server call-back port on 127.0.0.1; 0: none
  bool help = false;
};

// The usage text printed for "-help" and after an argument error.
extern const char* const kProbeUsage;

// Parses the arguments (argv[0] is the program). Returns the options, or nullopt with a
// readable reason in error (unknown option, missing or out-of-range value, no target).
std::optional<probe_options> probe_options_parse(int argc, char** argv, std::string* error);

// The "-ipc_port" value when the arguments hold a valid one, else 0; used to report an
// argument error to the server even when other arguments are wrong.
uint16_t probe_find_ipc_port(int argc, char** argv);

// Sends "PROBE_ERROR>>" + text to the server at 127.0.0.1:ipc_port. Returns true when it
// went out.
bool probe_report_error(uint16_t ipc_port, const std::string& text);

// Runs the probe. Returns the exit status: 0 when at least one attempt connected, or when
// the server or a signal ended the run; 1 when every attempt failed or the link, the output
// file or the target's address could not be had.
int probe_run(const probe_options& options);

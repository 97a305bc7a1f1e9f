// capture_loop.h -- the capture run of the agent: the packet handlers (header-only front ends in
// front of the target), the loop that reads packets and keeps to the write throttle, the reopen
// of a failed interface, and the stop acknowledgement.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>

#include "agent/agent_config.h"
#include "agent/capture_control.h"
#include "agent/capture_target.h"
#include "common/messaging/port.h"

// A packet handler: passes one packet to the target and returns the bytes the target added.
using packet_handler = uint32_t (*)(capture_target& target, const pcap_pkthdr& header,
                                    const u_char* bytes);

// The handler for a capture: with no_payload, the header-only front end of link_type (Ethernet,
// raw IPv4, or zero-length for any other link type) in front of the target; else the target.
packet_handler packet_handler_choose(bool no_payload, int link_type);

// The parameters of a capture run. The watch thread uses only connection and control; the
// loop updates config when it reopens the interface.
struct capture_loop_params {
  trpc_port* connection = nullptr;
  capture_control* control = nullptr;
  capture_target* target = nullptr;
  int packet_limit = -1;          // -1: none (rolling capture)
  std::string capture_file;       // single-file capture; empty for a rolling capture
  std::string rolling_directory;  // rolling capture; empty otherwise
  bool no_payload = true;
  capture_config config;          // for reopening the interface; device and snap_len as opened
  int64_t configured_ticks = 0;   // when the configuration dialogue ended (timing line)
};

// Runs the capture loop (set-up, outer loop, clean-up) on the handle in params.control. Returns
// 0 when the loop ended normally, 1 when it could not run (the write throttle or the watch
// thread could not be created) or the interface reopen gave up; logged.
int trpc_capture_packets_loop(capture_loop_params& params);

// The capture run over target (the single capture file, or the rolling buffer of a continuous
// capture): runs the loop, acknowledges the stop ("STOP>>ACK", then ">>COMPLETE" from the
// server) and closes the logs and the connection. A continuous capture has no packet limit.
// Returns the process exit status.
int capture_run(trpc_port* connection, const agent_options& options, const capture_config& config,
                capture_control& control, capture_target& target, int64_t configured_ticks);

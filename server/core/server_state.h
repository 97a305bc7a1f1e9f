// server_state.h -- the state the whole server shares: the listener, the stop flag, the pause,
// the notice left for "SERVER_INFO", the temporary-name counter and the write throttle; and
// the server's clock as every connection may ask for it ("LOCAL_TIME").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/messaging/port.h"
#include "common/services/token_bucket.h"

struct server_state {
  trpc_port* listener = nullptr;
  volatile int stop_flag = 0;  // non-zero ends the main loop; only the main thread writes it
  bool paused = false;
  std::string pending_notice;  // shown once by "SERVER_INFO"
  uint32_t temp_counter = 0;   // running counter of temporary file names
  bool write_throttle_ready = false;  // the shared write throttle exists: agents get its id
  std::unique_ptr<::write_throttle> throttle;
};

server_state& server_state_get();

// Answers "LOCAL_TIME": the server's clock in seconds since 1970, "%lf". Returns what the
// send returned (1 when sent).
int send_local_time(trpc_port* port);

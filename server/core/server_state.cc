// server_state.cc -- the one server_state of the process, and the answer to "LOCAL_TIME".
#include "server/core/server_state.h"

#include "common/messaging/framing.h"
#include "common/services/clock.h"
#include "common/services/text.h"

server_state& server_state_get() {
  static server_state state;
  return state;
}

int send_local_time(trpc_port* port) {
  char text[64];
  trpc_snprintf(text, sizeof text, "%lf", trpc_time_now());
  return trpc_string_send(port, text);
}

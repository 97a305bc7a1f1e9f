// server_state.cc -- the one server_state of the process.
#include "server/core/server_state.h"

server_state& server_state_get() {
  static server_state state;
  return state;
}

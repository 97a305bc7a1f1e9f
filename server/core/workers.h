// workers.h -- the threads that serve whatever may wait on a client (handshakes, commands
// with follow-up messages, transfers), the server lock they share with the main loop, and
// the "lend / return" of a connection between the main loop and a worker.
//
// The main loop holds the server lock while it runs handlers and leaves it only while it
// polls. A worker runs its job holding the lock too, but steps out of it around every call
// that may block on a connection (see trpc_blocking_section), so shared server state is only
// ever touched by one thread at a time while the waits of many clients overlap.
#pragma once

#include <cstdint>
#include <functional>

#include "common/messaging/port.h"

// Sets up the lock and the blocking hooks and makes the calling (main) thread its holder.
// Call once, before any worker starts. Returns false when the wake-up pipe cannot be made.
bool workers_init();

// Frame and upload limits every job runs with (see trpc_thread_limits). Main loop only.
void workers_set_limits(trpc_limits limits);

// The main loop's side of the lock: leave it before polling, take it back after.
void server_lock_leave_main();
void server_lock_enter_main();

// Lends port to a worker: job runs there (under the server lock, left while it waits), then
// returned runs on the main loop, with closed set when the port was closed meanwhile at
// someone's request (the port is then already gone). Until then the port is marked lent:
// the main loop neither waits on it nor closes it. Called with the lock held.
void workers_lend(trpc_port* port, std::function<void()> job, std::function<void(bool closed)> returned);

// Closes a port now, or, when it is lent, as soon as its worker returns it.
void server_port_close(trpc_port* port);

// Holds a port the main loop serves (an agent link) for the calling thread while it talks on
// it: the port is marked lent, so the main loop neither reads nor closes it, and a close asked
// for meanwhile happens when the hold ends. The port must not be lent already.
class server_port_hold {
 public:
  explicit server_port_hold(trpc_port* port) : port_(port) { port_->lent = true; }
  ~server_port_hold() {
    port_->lent = false;
    if (port_->close_when_returned) trpc_port_close(port_);
  }
  server_port_hold(const server_port_hold&) = delete;
  server_port_hold& operator=(const server_port_hold&) = delete;

 private:
  trpc_port* port_;
};

// Descriptor that becomes readable when jobs have ended; workers_collect runs their returns.
int workers_wake_fd();
void workers_collect();

// Ends the connections of jobs that passed their deadline (the port's deadline, or no
// progress for stall_seconds): their waits fail at once and the jobs return. Main loop only.
void workers_watch(int stall_seconds);

// Ends every lent connection, waits (at most wait_seconds) for the jobs to return and runs
// their returns; stops the threads. Main loop only, at shutdown.
void workers_shutdown(int wait_seconds);

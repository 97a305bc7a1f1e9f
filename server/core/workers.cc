// workers.cc -- the worker pool, the fair server lock shared with the main loop, and the
// lend / return of connections: jobs queue for a worker, their ends are queued back and a
// byte in the wake-up pipe tells the main loop to run the returns.
#include "server/core/workers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/services/clock.h"
#include "common/services/rotating_log.h"

namespace {

// Largest number of worker threads; jobs beyond it wait in the queue.
constexpr size_t kMaxWorkers = 64;

// A ticket lock: whoever waits longest gets it next, so a worker that leaves and re-takes it
// around every send can never keep the main loop out.
class fair_lock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      serving_++;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

fair_lock g_server_lock;
trpc_limits g_job_limits;

// Workers leave the lock around blocking calls; depth counts nested sections.
thread_local bool t_is_worker = false;
thread_local int t_depth = 0;

void enter_blocking() {
  if (t_is_worker && t_depth++ == 0) g_server_lock.unlock();
}

void leave_blocking() {
  if (t_is_worker && --t_depth == 0) g_server_lock.lock();
}

struct job_record {
  trpc_port* port = nullptr;
  trpc_limits limits;
  std::function<void()> job;
  std::function<void(bool)> returned;
};

struct pool_state {
  std::mutex mutex;  // guards the queues and the thread list (never held with the server lock wait)
  std::condition_variable work;
  std::deque<std::unique_ptr<job_record>> queue;
  std::vector<std::unique_ptr<job_record>> finished;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopping = false;
  int wake[2] = {-1, -1};
};

pool_state& pool() {
  static pool_state state;
  return state;
}

// The jobs lent out and not yet collected: main loop only, under the server lock.
std::vector<job_record*>& lent_jobs() {
  static std::vector<job_record*> jobs;
  return jobs;
}

void worker_main() {
  pool_state& p = pool();
  t_is_worker = true;
  for (;;) {
    std::unique_ptr<job_record> record;
    {
      std::unique_lock<std::mutex> guard(p.mutex);
      p.idle++;
      p.work.wait(guard, [&] { return p.stopping || !p.queue.empty(); });
      p.idle--;
      if (p.queue.empty()) return;
      record = std::move(p.queue.front());
      p.queue.pop_front();
    }
    g_server_lock.lock();
    trpc_set_thread_wait_limit(-1);
    trpc_thread_limits() = record->limits;
    record->job();
    g_server_lock.unlock();
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      p.finished.push_back(std::move(record));
    }
    const char byte = 1;
    (void)!write(p.wake[1], &byte, 1);
  }
}

}  // namespace

bool workers_init() {
  pool_state& p = pool();
  if (p.wake[0] >= 0) return true;
  if (pipe2(p.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  trpc_set_blocking_hooks(trpc_blocking_hooks{enter_blocking, leave_blocking});
  g_server_lock.lock();
  return true;
}

void workers_set_limits(trpc_limits limits) { g_job_limits = limits; }

void server_lock_leave_main() { g_server_lock.unlock(); }

void server_lock_enter_main() { g_server_lock.lock(); }

void workers_lend(trpc_port* port, std::function<void()> job, std::function<void(bool)> returned) {
  pool_state& p = pool();
  auto record = std::make_unique<job_record>();
  record->port = port;
  record->limits = g_job_limits;
  record->job = std::move(job);
  record->returned = std::move(returned);
  if (port != nullptr) {
    port->lent = true;
    port->close_when_returned = false;
    port->last_progress.store(trpc_ticks());
  }
  lent_jobs().push_back(record.get());
  std::lock_guard<std::mutex> guard(p.mutex);
  p.queue.push_back(std::move(record));
  if (p.idle < p.queue.size() && p.threads.size() < kMaxWorkers) p.threads.emplace_back(worker_main);
  p.work.notify_one();
}

void server_port_close(trpc_port* port) {
  if (port == nullptr) return;
  if (port->lent) {
    port->close_when_returned = true;
    return;
  }
  trpc_port_close(port);
}

int workers_wake_fd() { return pool().wake[0]; }

void workers_collect() {
  pool_state& p = pool();
  char bytes[256];
  while (read(p.wake[0], bytes, sizeof bytes) > 0) {
  }
  std::vector<std::unique_ptr<job_record>> done;
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    done.swap(p.finished);
  }
  for (auto& record : done) {
    auto& lent = lent_jobs();
    std::erase(lent, record.get());
    bool closed = false;
    if (record->port != nullptr) {
      record->port->lent = false;
      if (record->port->close_when_returned) {
        trpc_port_close(record->port);
        closed = true;
      }
    }
    if (record->returned) record->returned(closed);
  }
}

void workers_watch(int stall_seconds) {
  const int64_t now = trpc_ticks();
  for (job_record* record : lent_jobs()) {
    trpc_port* port = record->port;
    if (port == nullptr || port->socket < 0) continue;
    int64_t deadline = port->deadline.load();
    int64_t idle = now - port->last_progress.load();
    bool late = deadline != 0 && now > deadline;
    bool stalled = stall_seconds > 0 && idle > int64_t{stall_seconds} * 1000000000;
    if (!late && !stalled) continue;
    trpc_log_verbose("Ending a client connection that %s.",
                     late ? "passed its deadline" : "made no progress for too long");
    // Ends every wait on the connection at once; the worker then returns it.
    ::shutdown(port->socket, SHUT_RDWR);
    port->deadline.store(0);
    port->last_progress.store(now);
  }
}


void workers_shutdown(int wait_seconds) {
  pool_state& p = pool();
  for (job_record* record : lent_jobs())
    if (record->port != nullptr && record->port->socket >= 0) ::shutdown(record->port->socket, SHUT_RDWR);
  const int64_t end = trpc_ticks() + int64_t{wait_seconds} * 1000000000;
  while (!lent_jobs().empty() && trpc_ticks() < end) {
    server_lock_leave_main();
    usleep(20000);
    server_lock_enter_main();
    workers_collect();
  }
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    p.stopping = true;
  }
  p.work.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    threads.swap(p.threads);
  }
  if (!lent_jobs().empty()) {
    // A job that would not end: leave its thread behind rather than hang the stop.
    trpc_log_verbose("%zu client job(s) did not end in time at shutdown.", lent_jobs().size());
    for (auto& t : threads) t.detach();
    return;
  }
  server_lock_leave_main();
  for (auto& t : threads) t.join();
  server_lock_enter_main();
}

// main.cc -- entry of the data-source agent tx_dsa: options, the listening socket on the bind
// address, and the loop that serves one connection at a time until a shutdown request or
// SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/messaging/port.h"
#include "tools/tx_dsa/dsa_service.h"

namespace {

// Self-pipe: the handler writes to end 1, and the main loop polls end 0 to notice a stop.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  char byte = 1;
  // write is async-signal-safe. If the non-blocking pipe is already full, the byte is dropped, but
  // a wake-up is already pending. Restoring errno keeps the interrupted code's value intact.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

bool install_signals() {
  // O_NONBLOCK keeps the handler from ever blocking on a full pipe.
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
    return false;
  }
  // Writing to a peer that has gone away then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// The listening socket on address:port, or -1 after printing why.
int open_listener(const dsa_options& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.tcp_port);
  if (inet_pton(AF_INET, options.bind_address.c_str(), &address.sin_addr) != 1) {
    fprintf(stderr, "tx_dsa: -bind needs an IPv4 address, not \"%s\"\n",
            options.bind_address.c_str());
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "tx_dsa: cannot create a socket: %s\n", strerror(errno));
    return -1;
  }
  int on = 1;
  // Lets a restarted agent bind the port while old connections linger; its result is ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    fprintf(stderr, "tx_dsa: cannot listen on %s port %u: %s\n", options.bind_address.c_str(),
            options.tcp_port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  dsa_options options;
  // A value means exit now with that status (help or a bad option); nullopt means run.
  if (std::optional<int> status = dsa_options_parse(argc, argv, &options)) return *status;
  if (trpc_init() != 0 || !install_signals()) {
    fprintf(stderr, "tx_dsa: cannot set up the process\n");
    return 1;
  }
  int fd = open_listener(options);
  if (fd < 0) return 1;
  trpc_port* listener = trpc_port_from_socket(fd, TRPC_ROLE_LISTENING);
  if (listener == nullptr) {
    close(fd);
    return 1;
  }
  fprintf(stderr, "tx_dsa: listening on %s port %u\n", options.bind_address.c_str(),
          options.tcp_port);

  int status = 0;
  {
    // The inner block ends the service's lifetime before the listener is closed.
    dsa_service service(options);
    for (;;) {
      pollfd fds[2] = {{listener->socket, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
      // The poll set is rebuilt on every pass, and the wait has no timeout.
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "tx_dsa: waiting for connections failed: %s\n", strerror(errno));
        status = 1;
        break;
      }
      // The stop is checked before accepting, so it wins over a waiting connection. The pipe byte
      // is never read, since the loop ends here.
      if (fds[1].revents != 0) {
        fprintf(stderr, "tx_dsa: stop signal received\n");
        break;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      // Connections are served one at a time; others wait in the backlog of 16 set in
      // open_listener.
      trpc_port* link = trpc_port_accept(listener);
      if (link == nullptr) continue;
      // The link is closed whether or not the peer asked for shutdown.
      bool shutdown = service.serve(link);
      trpc_port_close(link);
      if (shutdown) {
        fprintf(stderr, "tx_dsa: shutdown requested\n");
        break;
      }
    }
  }
  trpc_port_close(listener);
  return status;
}

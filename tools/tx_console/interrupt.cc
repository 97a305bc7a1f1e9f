// interrupt.cc -- the interrupt flag of tx_console sessions.
#include "tools/tx_console/interrupt.h"

#include <signal.h>
#include <time.h>

#include <algorithm>

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

void console_interrupt_install() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // The handler runs once; a second signal has its default effect and ends the console.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool console_interrupted() { return g_interrupted != 0; }

bool console_sleep_interruptible(double seconds) {
  constexpr double kStep = 0.05;
  for (double left = seconds; left > 0; left -= kStep) {
    if (console_interrupted()) return true;
    double step = std::min(left, kStep);
    timespec t{static_cast<time_t>(step), static_cast<long>((step - static_cast<double>(static_cast<time_t>(step))) * 1e9)};
    nanosleep(&t, nullptr);
  }
  return console_interrupted();
}

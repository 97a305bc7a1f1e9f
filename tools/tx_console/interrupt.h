// interrupt.h -- Ctrl+C (SIGINT) and SIGTERM during a tx_console session: the first one asks
// the running subcommand to end its session properly (stop the capture, fetch what was
// taken); a second one ends the console at once (the server then closes the session itself).
#pragma once

// Installs the handlers for the rest of the process.
void console_interrupt_install();
// True once an interrupt arrived.
bool console_interrupted();
// Sleeps up to seconds, returning early (true) when an interrupt arrives.
bool console_sleep_interruptible(double seconds);

// session_commands.h -- the groups of tx_console subcommands that drive the server's
// sessions, each registered from its own file by console_add_session_commands.
#pragma once

#include "tools/tx_console/console.h"

// "capture" (an on-demand capture) and "dsa" (data-source agent steps in a capture session).
void console_add_capture_commands(CLI::App& app, console_globals& globals, console_action* action);
// "ccap ..." (continuous captures).
void console_add_ccap_commands(CLI::App& app, console_globals& globals, console_action* action);
// "probe" (a path probe run through the server).
void console_add_probe_command(CLI::App& app, console_globals& globals, console_action* action);

// session_commands.h -- the groups of tx_console subcommands that drive the server's
// sessions, each registered from its own file by console_add_session_commands, and the two
// pieces they share: the catalogue listing and the agent's answer to its configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tx_console/console.h"

class trpc_client;
struct capture_settings;

// "capture" (an on-demand capture) and "dsa" (data-source agent steps in a capture session).
void console_add_capture_commands(CLI::App& app, console_globals& globals, console_action* action);
// "ccap ..." (continuous captures).
void console_add_ccap_commands(CLI::App& app, console_globals& globals, console_action* action);
// "probe" (a path probe run through the server).
void console_add_probe_command(CLI::App& app, console_globals& globals, console_action* action);

// One file of the server's catalogue of stored captures.
struct console_stored_file {
  std::string task, console, name;
  uint64_t size = 0;
};

// The catalogue's files under task and console ("_ALL_TASKS_" / "_ALL_CONSOLES_" for all),
// on a connection of its own: kExitOk with *files filled, or a failure code (reported).
int console_list_stored_files(const console_globals& globals, const std::string& task, const std::string& console,
                              std::vector<console_stored_file>* files);

// The server's interfaces (name, description) by "LIST_IF" on the connection: kExitOk with
// *rows filled, or a failure code (reported).
int console_list_interfaces(trpc_client& client, std::vector<std::vector<std::string>>* rows);

// An on-demand capture on interface (empty: the server's default) with filter into output (a
// file, a FIFO or "-"), live when the server offers it, with no packet limit: it runs until
// Ctrl+C or SIGTERM, or until the output's reader leaves. Returns the exit code (reported).
int console_capture_run(const console_globals& globals, const std::string& interface, const std::string& filter,
                        const std::string& output);

// The agent's answer to the end of its configuration: kExitOk when it is expected; else the
// failure is reported (an agent start-up failure in words that say what to change) and its
// code returned.
int console_configuration_answer(trpc_client& client, const std::string& expected, const capture_settings& settings,
                                 const std::string& filter);

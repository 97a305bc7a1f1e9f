// extcap.h -- tx_console as a capture program of the packet analyser's extcap interface: linked
// into its extcap folder, it lists one remote capture interface whose configuration asks for a
// capture server (host, port, user, encryption level, certificate) and one of that server's
// interfaces, and a capture on it runs a live capture into the analyser's FIFO.
#pragma once

#include <string>
#include <vector>

// True when the arguments are an extcap call ("--extcap-interfaces", "--extcap-interface ...",
// "--capture", "--extcap-config", "--extcap-dlts", "--extcap-capture-filter").
bool console_extcap_call(const std::vector<std::string>& args);

// Answers the call on standard output: the exit code (0, or 1 for a refused capture filter or
// a call it does not understand; a capture returns the capture's exit code).
int console_extcap_main(const std::vector<std::string>& args, const std::string& program_name);

// The interface this program lists: "tx_remote" for tx_console itself, else "tx_remote-" and
// the link's own name (letters, digits, '-' and '_'), so that several links coexist.
std::string console_extcap_interface_name(const std::string& program_name);

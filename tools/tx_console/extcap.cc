// extcap.cc -- the extcap calls: interface list, link types, configuration (with the server's
// own interface list), capture filter check, and the capture into the analyser's FIFO.
#include "tools/tx_console/extcap.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>

#include "common/capture/pcap_format.h"
#include "common/messaging/version.h"
#include "common/tls/handshake_client.h"
#include "tools/tx_console/console.h"
#include "tools/tx_console/exchange.h"
#include "tools/tx_console/session_commands.h"

namespace {

// The arg number of the remote-interface selector. The arg line and every value line for it print
// this number, so they must agree for the values to attach to that selector.
constexpr int kRemoteInterfaceArg = 6;
// How long a config or reload call waits on the server while listing its interfaces.
constexpr int kListTimeoutSeconds = 5;
// The remote interface's value that leaves the choice to the server.
constexpr const char* kServerDefault = "server-default";

// Options that take a value (as "--name value" or "--name=value"); every other "--word" is a flag.
const char* const kValueOptions[] = {"--extcap-interface", "--extcap-version", "--extcap-capture-filter",
                                     "--extcap-reload-option", "--fifo", "--server", "--server-port", "--user",
                                     "--level", "--cert", "--key", "--remote-interface", "--debug-file",
                                     "--extcap-control-in", "--extcap-control-out"};

// A parsed extcap call. Options that take a value land in values and bare "--word" options in
// flags. A repeated option keeps its last value. error holds the first problem found, and parsing
// stops there.
struct extcap_call {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::string error;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  // An absent option reads as the empty string, so only has() tells an absent option from an empty
  // one.
  std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

bool takes_value(const std::string& name) {
  for (const char* o : kValueOptions)
    if (name == o) return true;
  return false;
}

// Walks the arguments once. "--name=value" is always stored as a value, even for a flag's name. A
// value option takes the next word whatever it is, even one starting with "--". For example,
// {"--fifo", "/tmp/p", "--capture"} gives values["--fifo"] = "/tmp/p" and flags["--capture"].
extcap_call parse(const std::vector<std::string>& args) {
  extcap_call call;
  for (size_t i = 0; i < args.size(); i++) {
    std::string word = args[i];
    if (word.rfind("--", 0) != 0) continue;  // stray words are left alone, as the interface asks
    const size_t equals = word.find('=');
    if (equals != std::string::npos) {
      call.values[word.substr(0, equals)] = word.substr(equals + 1);
    } else if (takes_value(word)) {
      // A value option as the last argument has nothing to take, so the call fails here instead of
      // reading past the end.
      if (i + 1 >= args.size()) {
        call.error = word + " needs a value";
        return call;
      }
      call.values[word] = args[++i];
    } else {
      call.flags[word] = true;
    }
  }
  return call;
}

// The braces of the extcap lines cannot carry '{', '}' or line ends.
std::string field(std::string text) {
  // Each forbidden character is replaced by a space, so the text keeps its length.
  for (char& c : text)
    if (c == '{' || c == '}' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// The console options the call names (server, port, user, level, certificate, key).
bool globals_of(const extcap_call& call, console_globals* g, std::string* error) {
  // An empty --server keeps the default host in g.
  if (call.has("--server") && !call.value("--server").empty()) g->host = call.value("--server");
  if (call.has("--server-port")) {
    const std::string text = call.value("--server-port");
    char* end = nullptr;
    // The whole text must be digits within range. "80x" stops end at 'x' and "0" falls below 1, so
    // both are refused. An overflowing number clamps to LONG_MAX and fails the range check.
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 1 || port > 65535) {
      *error = "the server port must be a number from 1 to 65535, not \"" + text + "\"";
      return false;
    }
    g->port = static_cast<uint16_t>(port);
  }
  // An empty or absent --user falls back to the user the process runs as.
  g->user = call.value("--user").empty() ? trpc_client_user_name() : call.value("--user");
  if (call.has("--level")) {
    const std::string level = call.value("--level");
    if (level != "auto" && level != "0" && level != "1" && level != "2") {
      *error = "the encryption level must be auto, 0, 1 or 2, not \"" + level + "\"";
      return false;
    }
    g->level = level;
  }
  g->cert_file = call.value("--cert");
  g->key_file = call.value("--key");
  return true;
}

// The value lines of the remote interface: the server's interfaces when it answers.
void print_remote_interfaces(const extcap_call& call) {
  // Every failure (bad options, no connection, a refused listing) returns without output. The
  // analyser then shows only the static config lines, and the interface can still be typed in.
  console_globals g;
  std::string error;
  if (!globals_of(call, &g, &error)) return;
  g.timeout_seconds = kListTimeoutSeconds;
  // The listing is best effort: without a server the interface can still be typed in.
  console_set_quiet(true);
  int code = 0;
  std::unique_ptr<trpc_client> c = console_connect(g, &code);
  if (!c) return;
  std::vector<std::vector<std::string>> rows;
  if (console_list_interfaces(*c, &rows) != kExitOk) return;
  // Each row gives its first column as the value and display. The second column, when not empty,
  // is appended in parentheses.
  for (const auto& row : rows)
    std::cout << "value {arg=" << kRemoteInterfaceArg << "}{value=" << field(row[0]) << "}{display=" << field(row[0])
              << (row[1].empty() ? "" : " (" + field(row[1]) + ")") << "}\n";
}

void print_config(const extcap_call& call) {
  // A reload call prints only the reloaded selector's values. A reload of any other option prints
  // nothing.
  if (call.has("--extcap-reload-option")) {
    if (call.value("--extcap-reload-option") == "remote-interface") print_remote_interfaces(call);
    return;
  }
  std::cout << "arg {number=0}{call=--server}{display=Server}{type=string}{default=127.0.0.1}"
               "{tooltip=Host name or address of the capture server}{required=true}{group=Server}\n"
               "arg {number=1}{call=--server-port}{display=Port}{type=unsigned}{default=27401}{range=1,65535}"
               "{tooltip=The capture server's control port}{group=Server}\n"
               "arg {number=2}{call=--user}{display=User}{type=string}"
               "{tooltip=User name to authenticate as (empty: the user Wireshark runs as)}{group=Server}\n"
               "arg {number=3}{call=--level}{display=Encryption level}{type=selector}"
               "{tooltip=Encryption levels to offer}{group=Security}\n"
               "value {arg=3}{value=auto}{display=auto (the highest both sides allow)}{default=true}\n"
               "value {arg=3}{value=0}{display=0 (none)}\n"
               "value {arg=3}{value=1}{display=1 (encrypted)}\n"
               "value {arg=3}{value=2}{display=2 (encrypted, certificates on both sides)}\n"
               "arg {number=4}{call=--cert}{display=Certificate (level 2)}{type=fileselect}{mustexist=true}"
               "{tooltip=Certificate (chain) file for level 2}{group=Security}\n"
               "arg {number=5}{call=--key}{display=Private key (level 2)}{type=fileselect}{mustexist=true}"
               "{tooltip=Private key file, when not in the certificate file}{group=Security}\n"
            << "arg {number=" << kRemoteInterfaceArg
            << "}{call=--remote-interface}{display=Remote interface}{type=selector}{reload=true}"
               "{placeholder=Reload to list the server's interfaces}"
               "{tooltip=The server's interface to capture on (Reload lists the server's interfaces)}{group=Server}\n"
            << "value {arg=" << kRemoteInterfaceArg << "}{value=" << kServerDefault
            << "}{display=the server's default interface}{default=true}\n";
  // Only a call that names its server is answered with that server's interfaces: asking a
  // default address could wait on a host that is not the user's server.
  if (call.has("--server")) print_remote_interfaces(call);
}

// Compiles filter for Ethernet as the capture library would: empty when it is valid, else
// the library's complaint.
std::string filter_error(const std::string& filter) {
  // The Ethernet link type matches the only DLT this program announces. The unique_ptr's deleter
  // closes the dead handle on every return.
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(DLT_EN10MB, pcap_format::kMaxSnapLength), pcap_close);
  if (!dead) return "the capture library could not check the filter";
  bpf_program program{};
  if (pcap_compile(dead.get(), &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    return pcap_geterr(dead.get());
  // Only whether the filter compiles matters, so the compiled program is freed at once.
  pcap_freecode(&program);
  return std::string();
}

}  // namespace

std::string console_extcap_interface_name(const std::string& program_name) {
  // When there is no '/', npos + 1 wraps to 0 and the whole name is used. For example,
  // "/usr/lib/extcap/tx_console" gives "tx_remote", and "lab.tx" gives "tx_remote-lab_tx".
  std::string base = program_name.substr(program_name.find_last_of('/') + 1);
  if (base.empty() || base == "tx_console") return "tx_remote";
  for (char& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return "tx_remote-" + base;
}

bool console_extcap_call(const std::vector<std::string>& args) {
  // Any argument starting with "--extcap-", or exactly "--capture", marks an extcap call.
  for (const std::string& a : args)
    if (a.rfind("--extcap-", 0) == 0 || a == "--capture") return true;
  return false;
}

int console_extcap_main(const std::vector<std::string>& args, const std::string& program_name) {
  const extcap_call call = parse(args);
  const std::string name = console_extcap_interface_name(program_name);
  if (!call.error.empty()) {
    console_error(call.error);
    return 1;
  }
  // The interface listing comes before the interface check, because that query names no interface.
  if (call.flags.count("--extcap-interfaces")) {
    std::string version = trpc_version_text(false);
    // The version text loses its 8-character "Version " prefix when it has one.
    if (version.rfind("Version ", 0) == 0) version.erase(0, 8);
    std::cout << "extcap {version=" << field(version) << "}{display=tx_capture remote capture}\n"
              << "interface {value=" << name << "}{display=Remote capture on a tx_capture server (" << name << ")}\n";
    return 0;
  }
  // Every other call must name this program's interface. A call that names none is refused here
  // too, since its value reads as empty.
  if (call.value("--extcap-interface") != name) {
    console_error("unknown extcap interface \"" + call.value("--extcap-interface") + "\" (this program serves " +
                  name + ")");
    return 1;
  }
  if (call.flags.count("--extcap-dlts")) {
    std::cout << "dlt {number=" << DLT_EN10MB << "}{name=EN10MB}{display=Ethernet (as the remote interface gives)}\n";
    return 0;
  }
  if (call.flags.count("--extcap-config")) {
    print_config(call);
    return 0;
  }
  // A filter without --capture is a validity check. It exits 0 when valid, or prints the library's
  // complaint on standard output and exits 1. During a capture the filter is passed on to the
  // capture instead.
  if (call.has("--extcap-capture-filter") && !call.flags.count("--capture")) {
    const std::string error = filter_error(call.value("--extcap-capture-filter"));
    if (error.empty()) return 0;
    std::cout << error << "\n";
    return 1;
  }
  if (call.flags.count("--capture")) {
    if (call.value("--fifo").empty()) {
      console_error("--capture needs --fifo PATH");
      return 1;
    }
    console_globals g;
    std::string error;
    if (!globals_of(call, &g, &error)) {
      console_error(error);
      return 1;
    }
    // The analyser shows what the capture program writes on standard error as an error.
    console_set_quiet(true);
    // The selector's server-default value becomes an empty interface name for console_capture_run.
    const std::string remote = call.value("--remote-interface");
    return console_capture_run(g, remote == kServerDefault ? std::string() : remote, call.value("--extcap-capture-filter"),
                               call.value("--fifo"));
  }
  // Reached when none of the recognised actions was asked for. For example, "--extcap-interface
  // tx_remote" alone ends here.
  console_error("an extcap call without --extcap-interfaces, --extcap-dlts, --extcap-config, "
                "--extcap-capture-filter or --capture");
  return 1;
}

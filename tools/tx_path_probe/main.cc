// main.cc -- entry of tx_path_probe: arguments, then one probe run. Argument errors print the
// reason and the usage text and exit with status 2; when a valid "-ipc_port" was given the
// reason also goes to the server as "PROBE_ERROR>>...".
#include <cstdio>
#include <string>

#include "tools/tx_path_probe/path_probe.h"

int main(int argc, char** argv) {
  std::string error;
  std::optional<probe_options> options = probe_options_parse(argc, argv, &error);
  if (!options) {
    std::fprintf(stderr, "tx_path_probe: %s\n%s", error.c_str(), kProbeUsage);
    if (uint16_t port = probe_find_ipc_port(argc, argv)) probe_report_error(port, error);
    return 2;
  }
  if (options->help) {
    std::fputs(kProbeUsage, stdout);
    return 0;
  }
  return probe_run(*options);
}

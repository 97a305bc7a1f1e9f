// main.cc -- entry of the capture agent tx_capture.
#include <cstring>

#include "common/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      trpc_banner_print(trpc_program::agent, true, false);
      return 0;
    }
    if (std::strcmp(argv[i], "-help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      trpc_banner_print(trpc_program::agent, true, true);
      return 0;
    }
  }
  return 0;
}

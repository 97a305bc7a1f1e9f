// capture_target.cc -- the single capture file a capture without rolling buffer stores into,
// opened on the capture handle for its link type and snap length.
#include "agent/capture_target.h"

std::unique_ptr<single_file_target> single_file_target::open(pcap_t* handle,
                                                             const std::string& path,
                                                             const capture_write_buffer& buffer,
                                                             std::string* error) {
  std::unique_ptr<capture_file> file = capture_file_open(handle, path, buffer, error);
  if (!file) return nullptr;
  return std::unique_ptr<single_file_target>(new single_file_target(std::move(file)));
}

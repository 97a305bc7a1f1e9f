// header_cut_fuzz.cc -- libFuzzer target for the header-only cut: the first byte picks a link
// type, the rest is one captured packet; or, with the top bit of the first byte set, the rest
// is a capture file whose records are read and cut. A cut must never exceed the capture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/capture/header_cut.h"
#include "common/capture/pcap_reader.h"

namespace {

constexpr int kLinkTypes[] = {DLT_EN10MB,    DLT_RAW,       kLinkTypeRawFile,
                              kLinkTypeIpv4, DLT_LINUX_SLL, DLT_NULL};

void check_cut(int link_type, const uint8_t* bytes, size_t size, uint32_t wire_length) {
  // An exact-size copy, so that any read past the capture is an out-of-bounds read.
  const std::vector<uint8_t> packet(bytes, bytes + size);
  const header_cut_front_end front_end = header_cut_front_end_for(link_type);
  pcap_pkthdr header{};
  header.caplen = static_cast<uint32_t>(size);
  header.len = wire_length;
  const pcap_pkthdr cut = header_cut_apply(front_end, header, packet.data());
  if (cut.caplen > header.caplen || cut.len != wire_length) __builtin_trap();
  if (front_end == header_cut_front_end::zero_length && cut.caplen != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  data++;
  size--;
  if ((selector & 0x80) == 0) {
    const int link_type = kLinkTypes[selector % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
    check_cut(link_type, data, size, static_cast<uint32_t>(size) + selector);
    return 0;
  }
  pcap_reader reader;
  if (!reader.open_memory(std::span<const uint8_t>(data, size))) return 0;
  pcap_record record;
  while (reader.next(&record) == pcap_read_status::record) {
    if (record.bytes.size() != record.header.captured_length ||
        record.header.captured_length > reader.record_limit()) {
      __builtin_trap();
    }
    check_cut(static_cast<int>(reader.link_type()), record.bytes.data(), record.bytes.size(),
              record.header.wire_length);
  }
  return 0;
}

// pcap_record_cutter_fuzz.cc -- libFuzzer target: arbitrary bytes as a live capture stream,
// appended in pieces whose sizes the first byte chooses. Whatever the input, what is handed on
// is exactly a prefix of what was appended, and handed-on plus held-back bytes account for
// every byte taken in before any refusal.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/capture/pcap_record_cutter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  data++;
  size--;
  pcap_record_cutter cutter;
  std::vector<uint8_t> out, whole;
  size_t appended = 0;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (!cutter.append(data + at, n)) break;
    appended += n;
    cutter.take_whole(&whole);
    out.insert(out.end(), whole.begin(), whole.end());
    if (out.size() + cutter.held() != appended) __builtin_trap();
  }
  if (cutter.taken() != out.size() || out.size() > size) __builtin_trap();
  for (size_t i = 0; i < out.size(); i++)
    if (out[i] != data[i]) __builtin_trap();
  return 0;
}

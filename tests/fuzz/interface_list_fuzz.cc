// interface_list_fuzz.cc -- libFuzzer target for the interface list file parser: any bytes,
// parsed whole and fed in two pieces split where the first input byte says. Both must give the
// same entries, each with a non-empty name and description within the field limit and free of
// tabs, newlines and NULs.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/capture/interface_list.h"

namespace {

bool field_ok(const std::string& field) {
  return !field.empty() && field.size() <= TRPC_INTERFACE_FIELD_MAX &&
         field.find_first_of(std::string_view("\t\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<interface_entry> whole = trpc_interface_list_parse(text);

  const size_t split = size == 0 ? 0 : (data[0] * size) / 256;
  interface_list_parser parser;
  parser.feed(text.substr(0, split));
  parser.feed(text.substr(split));
  const std::vector<interface_entry> pieces = parser.finish();

  if (pieces.size() != whole.size() || whole.size() > TRPC_INTERFACE_ENTRIES_MAX) __builtin_trap();
  for (size_t i = 0; i < whole.size(); i++) {
    if (!field_ok(whole[i].name) || !field_ok(whole[i].description)) __builtin_trap();
    if (whole[i].name != pieces[i].name || whole[i].description != pieces[i].description) {
      __builtin_trap();
    }
  }
  return 0;
}

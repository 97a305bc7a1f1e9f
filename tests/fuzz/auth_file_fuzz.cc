// auth_file_fuzz.cc -- libFuzzer target: arbitrary bytes as the text of an authentication file.
// Whatever the input, every entry keeps its fields within the limit, free of whitespace and NULs.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/messaging/auth_file.h"

namespace {

bool clean_field(const std::string& field) {
  if (field.size() > TRPC_AUTH_FIELD_MAX) return false;
  for (char c : field)
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<trpc_auth_entry> entries;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!trpc_authentication_parse(text, entries)) return 0;
  if (entries.size() > size) __builtin_trap();  // every entry takes at least one byte
  for (const trpc_auth_entry& entry : entries)
    if (!clean_field(entry.host) || !clean_field(entry.user) ||
        (entry.host.empty() && !entry.user.empty()))
      __builtin_trap();
  return 0;
}

// settings_fuzz.cc -- libFuzzer target for the settings file parser: any bytes, looked up
// under fixed names and under a name taken from the input itself; a found value must fit
// the 512-byte value buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/services/settings.h"

namespace {

void check(const char* text, size_t size, const char* name) {
  const std::optional<std::string> value = trpc_settings_parse(text, size, name);
  if (value && value->size() >= kSettingsValueCapacity) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* name : {"ServerPort", "LogPath", "AgentLog", "ConnSecurity", "", "#",
                           "[Software\\TAVEX Technologies\\Quillet3.9]"}) {
    check(text, size, name);
  }
  // A name drawn from the input up to its first '=', so lookups also hit present names.
  const void* equals = std::memchr(data, '=', size < 64 ? size : 64);
  if (equals != nullptr) {
    const std::string name(text, static_cast<const char*>(equals) - text);
    check(text, size, name.c_str());
  }
  return 0;
}

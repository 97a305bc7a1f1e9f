// catalogue_fuzz.cc -- libFuzzer target for the names a client gives the catalogue: the
// "RENAMEFILE>>" words with the name fitting and sanitising, and the "MANAGE_FILE>>" path.
// Whatever is accepted must be a name inside the tree that fits the path limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/services/text.h"
#include "common/storage/catalogue.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool name_chars_only(std::string_view name) {
  for (char c : name)
    if (!trpc_is_name_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// A file name that stays one entry of its directory and is not hidden.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (!trpc_is_name_char(static_cast<unsigned char>(c)) && c != '@' && c != '-' && c != '.')
      return false;
  return true;
}

void check_store(const std::string& command, bool with_companion) {
  static const std::string capture_directory = "/var/lib/tx_capture/" + std::string(60, 'c');
  catalogue_store_names names;
  if (catalogue_plan_store(capture_directory.c_str(), command.c_str(), with_companion, &names) != 1)
    return;
  require(!names.task.empty() && name_chars_only(names.task));
  require(!names.console.empty() && name_chars_only(names.console));
  require(safe_file_name(names.file_name));
  require(trpc_catalogue_has_capture_extension(names.file_name));
  const size_t length = capture_directory.size() + std::string_view("/capture_files/").size() +
                        names.task.size() + 1 + names.console.size() + 1 + names.file_name.size() +
                        (with_companion ? 3 : 0);
  require(length <= TRPC_CATALOGUE_MOVE_LIMIT);
}

void check_manage(const std::string& arguments) {
  catalogue_manage_request request;
  if (!catalogue_parse_manage(arguments.c_str(), &request)) return;
  require(request.operation >= 1 && request.operation <= 3);
  require(!request.task.empty() && name_chars_only(request.task));
  require(!request.console.empty() && name_chars_only(request.console));
  require(safe_file_name(request.file_name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The framed string ends at its first NUL, as the server sees it.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string command = text.substr(0, text.find('\0'));
  check_store(command, false);
  check_store(command, true);
  check_store("RENAMEFILE>>" + command, size % 2 == 0);
  check_manage(command);

  // The sanitisers alone.
  require(name_chars_only(trpc_catalogue_sanitize_name(text)));
  const std::string file_name = trpc_catalogue_sanitize_file_name(text);
  require(file_name.size() == text.size());
  require(file_name.empty() || safe_file_name(file_name));
  return 0;
}

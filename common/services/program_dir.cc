// program_dir.cc -- where the running program lives (the directory of /proc/self/exe, else
// the current directory, else "."), and the joining of a directory and a file name.
#include "common/services/program_dir.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Target of a symbolic link, or empty when it cannot be read.
std::string read_link(const char* path) {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 20)) {
    const ssize_t n = readlink(path, buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string current_directory() {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 20)) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string with_slash(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

}  // namespace

std::string trpc_program_directory() {
  const std::string exe = read_link("/proc/self/exe");
  // The kernel marks a program whose file was removed with " (deleted)"; its directory is
  // still the right answer.
  const size_t slash = exe.rfind('/');
  if (!exe.empty() && exe.front() == '/' && slash != std::string::npos) {
    return exe.substr(0, slash + 1);
  }
  const std::string cwd = current_directory();
  if (!cwd.empty() && cwd.front() == '/') return with_slash(cwd);
  return "./";
}

std::string trpc_path_join(const std::string& directory, const std::string& name) {
  size_t name_start = 0;
  while (name_start < name.size() && name[name_start] == '/') name_start++;
  if (directory.empty()) return name.substr(name_start);
  size_t directory_end = directory.size();
  while (directory_end > 1 && directory[directory_end - 1] == '/') directory_end--;
  std::string joined = directory.substr(0, directory_end);
  if (joined != "/") joined += '/';
  joined.append(name, name_start, std::string::npos);
  return joined;
}

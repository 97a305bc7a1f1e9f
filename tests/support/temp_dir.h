// temp_dir.h -- test support: a temporary directory removed with its contents on scope exit,
// file helpers, and a main log opened inside it so tests can assert on log lines.
#pragma once

#include <string>
#include <vector>

#include "common/messaging/port.h"

namespace txtest {

class Temp_Dir {
 public:
  Temp_Dir();
  ~Temp_Dir();
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// Names of the entries of dir that begin with prefix (none when dir cannot be read).
std::vector<std::string> names_starting_with(const std::string& dir, const std::string& prefix);

// Opens the main log at "<dir>/test_log" with the given level; log_text() reads both files.
class Log_Capture {
 public:
  explicit Log_Capture(int level = 2);
  ~Log_Capture();
  std::string text() const;
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  Temp_Dir dir_;
};

// A connected pair of ports over a loopback TCP connection (so peer addresses and TCP
// behaviour are real). Both are closed by the destructor unless released.
struct Port_Pair {
  Port_Pair();
  ~Port_Pair();
  trpc_port* a = nullptr;
  trpc_port* b = nullptr;
};

}  // namespace txtest

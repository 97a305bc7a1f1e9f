// temp_dir.cc -- test support: temporary directories, file helpers, log capture, port pairs.
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/services/rotating_log.h"

namespace txtest {

Temp_Dir::Temp_Dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "txtest.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Temp_Dir::~Temp_Dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Temp_Dir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> names_starting_with(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(std::move(name));
  }
  return out;
}

Log_Capture::Log_Capture(int level) { trpc_log_open(dir_.file("test_log").c_str(), level); }

Log_Capture::~Log_Capture() { trpc_log_disable(); }

std::string Log_Capture::text() const {
  return read_file(dir_.file("test_log_1")) + read_file(dir_.file("test_log_2"));
}

Port_Pair::Port_Pair() {
  trpc_port* listener = trpc_port_open("", 0, nullptr, 0);
  if (listener == nullptr) throw std::runtime_error("listen failed");
  uint16_t number = trpc_port_local_port(listener);
  std::thread connector([&] { a = trpc_port_open("127.0.0.1", number, nullptr, 0); });
  b = trpc_port_accept(listener);
  connector.join();
  trpc_port_close(listener);
  if (a == nullptr || b == nullptr) throw std::runtime_error("connect failed");
}

Port_Pair::~Port_Pair() {
  trpc_port_close(a);
  trpc_port_close(b);
}

}  // namespace txtest

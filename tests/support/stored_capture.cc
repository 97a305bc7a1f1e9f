// stored_capture.cc -- the rolling files of a stored continuous capture and the server
// options that place them before it starts.
#include "tests/support/stored_capture.h"

#include <filesystem>
#include <utility>

namespace txtest {

std::string time_text(trpc_time_pair t) { return std::to_string(t.seconds) + "." + std::to_string(t.microseconds); }

std::string span_name(trpc_time_pair first, trpc_time_pair last, const std::string& extension) {
  return time_text(first) + "@" + time_text(last) + "." + extension;
}

std::vector<Stored_File> rolling_files(int files, int per_file, const std::function<Packet(int f, int i)>& make) {
  std::vector<Stored_File> out;
  for (int f = 0; f < files; f++) {
    Stored_File file;
    for (int i = 0; i < per_file; i++) file.packets.push_back(make(f, i));
    const Packet& first = file.packets.front();
    const Packet& last = file.packets.back();
    file.name = span_name({first.seconds, first.microseconds}, {last.seconds, last.microseconds}, "rbuf");
    out.push_back(std::move(file));
  }
  return out;
}

std::string capture_directory(const std::string& root, const std::string& task, const std::string& console) {
  return root + "/rolling_buffer/" + task + "/" + console + "/";
}

Server_Process::Options stored_capture(const std::string& task, const std::string& console,
                                       const std::vector<Stored_File>& files,
                                       std::function<void(const std::string& dir, const Stored_File& file)> each,
                                       std::function<void(const std::string& dir)> edit) {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  o.prepare = [task, console, files, each, edit](const std::string& root) {
    const std::string dir = capture_directory(root, task, console);
    std::filesystem::create_directories(dir);
    write_file(dir + "ccap_command", "/bin/false\n");
    for (const Stored_File& f : files) {
      write_pcap_file(dir + f.name, {}, f.packets);
      if (each) each(dir, f);
    }
    if (edit) edit(dir);
  };
  return o;
}

}  // namespace txtest

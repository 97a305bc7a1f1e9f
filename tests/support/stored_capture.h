// stored_capture.h -- test support: a stored continuous capture for the download tests:
// rolling files named by their first and last packet, written into a server's rolling-buffer
// directory before the server starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/storage/file_cells.h"
#include "tests/support/pcap_gen.h"
#include "tests/support/server_process.h"

namespace txtest {

struct Stored_File {
  std::string name;
  std::vector<Packet> packets;
};

// "%lu.%lu" with the microseconds unpadded, as the server names files.
std::string time_text(trpc_time_pair t);
// "<first>@<last>.<extension>" of a run of packets.
std::string span_name(trpc_time_pair first, trpc_time_pair last, const std::string& extension);

// files rolling files of per_file packets each (at least one): packet i of file f is
// make(f, i); each file is named span_name(first packet, last packet, "rbuf").
std::vector<Stored_File> rolling_files(int files, int per_file, const std::function<Packet(int f, int i)>& make);

// root + "/rolling_buffer/<task>/<console>/".
std::string capture_directory(const std::string& root, const std::string& task, const std::string& console);

// Options of a server (verbose log, plain connections) that holds files as a stored, stopped
// capture of task/console. each (may be empty) runs on every file once it is written (to add
// its preview, say); edit (may be empty) may change the directory's files afterwards.
Server_Process::Options stored_capture(const std::string& task, const std::string& console,
                                       const std::vector<Stored_File>& files,
                                       std::function<void(const std::string& dir, const Stored_File& file)> each,
                                       std::function<void(const std::string& dir)> edit);

}  // namespace txtest

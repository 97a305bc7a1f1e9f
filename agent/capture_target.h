// capture_target.h -- where the capture loop's packet handler stores packets, and the hooks the
// loop calls for the server's requests. A single-file capture stores into one capture file; a
// rolling capture will store into its rolling buffer through the same interface.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/pcap_writer.h"

class capture_target {
 public:
  virtual ~capture_target() = default;

  // Stores one record: header (its captured length already cut by the front end) and the first
  // captured-length bytes at bytes. Returns the bytes added, 0 when nothing was stored.
  virtual uint32_t write_packet(const pcap_pkthdr& header, const u_char* bytes) = 0;

  // Closes the target at the end of the run. Returns false when data was lost (logged).
  [[nodiscard]] virtual bool close() = 0;

  // The hooks below are what a target without rolling files does: nothing. A rolling target
  // closes its open file for a preview or region mark (close_current), scans the region locks,
  // flushes on every turn once the server link is gone, takes a new capture handle after a
  // reopen, and has "IPC>>FILE_CLOSED" and delete lists to send.
  virtual void close_current() {}
  virtual void scan_regions() {}
  virtual void flush_after_link_loss() {}
  virtual void use_handle(pcap_t* handle) {}
  // True once after a file was closed (the loop then sends "IPC>>FILE_CLOSED").
  virtual bool take_file_closed() { return false; }
  // True once after files were deleted, with their full paths each followed by a tab.
  virtual bool take_delete_list(std::string* list) { return false; }
};

// The target of a single-file capture: one capture file, written through its write buffer.
class single_file_target final : public capture_target {
 public:
  // Opens (truncates) the file at path for the link type and snap length of handle. Returns
  // the target, or null with *error set to the library's or the system's error text.
  static std::unique_ptr<single_file_target> open(pcap_t* handle, const std::string& path,
                                                  const capture_write_buffer& buffer,
                                                  std::string* error);

  uint32_t write_packet(const pcap_pkthdr& header, const u_char* bytes) override {
    return capture_file_write(file_.get(), &header, bytes);
  }
  bool close() override { return capture_file_close(std::move(file_)); }

 private:
  explicit single_file_target(std::unique_ptr<capture_file> file) : file_(std::move(file)) {}
  std::unique_ptr<capture_file> file_;
};

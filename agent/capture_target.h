// capture_target.h -- where the capture loop's packet handler stores packets, and the hooks the
// loop calls for the server's requests. A single-file capture stores into one capture file; a
// continuous capture stores into its rolling buffer, with a preview beside every rolling file
// and the region locks kept out of its budget.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/capture/pcap_writer.h"
#include "common/previews/preview_writer.h"
#include "common/storage/rolling_buffer.h"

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
  // Called on every turn of the loop: the periodic flush, and the retry after a failed write.
  virtual void tick() {}
  // True once after a write failure / once writing works again, with the report's text.
  virtual bool take_failure_report(std::string* text) { return false; }
  virtual bool take_resumed_report(std::string* text) { return false; }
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
  // Writes out waiting records once interval_ms passed since the last write-out (live captures).
  void tick() override;
  // 0 (the default) leaves records in the write buffer until it fills or the file closes.
  void set_flush_interval(uint64_t interval_ms) { flush_interval_ms_ = interval_ms; }

 private:
  explicit single_file_target(std::unique_ptr<capture_file> file) : file_(std::move(file)) {}
  std::unique_ptr<capture_file> file_;
  uint64_t flush_interval_ms_ = 0;
  int64_t last_flush_ms_ = 0;
};

// What a continuous capture is given on its command line.
struct rolling_settings {
  std::string directory;           // the rolling buffer directory
  uint64_t maximum_file_size = 0;  // bytes
  uint64_t budget = 0;             // rolling buffer size in bytes
  capture_write_buffer write_buffer;
  uint64_t flush_interval_ms = 0;  // periodic flush of the open file (0: none)
};

// The target of a continuous capture: the rolling buffer of one directory. The files of an
// earlier run are taken over at creation; every close of the open file (size, preview request,
// region mark, end of the capture) renames it and its preview and trims the oldest unlocked
// files into a delete list for the server.
class rolling_target final : public capture_target {
 public:
  // Takes over settings.directory: recovers the files an earlier run left open (rebuilding
  // their previews), lists the closed files, and prepares the buffer with them (maximum locked
  // size from the capture options file, region-lock scan). handle may be null until the loop
  // opens the source (use_handle). Returns the target, or null with *error set when the
  // directory is not given, is not a directory that can be read, or memory ran out (all
  // logged).
  static std::unique_ptr<rolling_target> create(pcap_t* handle, const rolling_settings& settings,
                                                std::string* error);

  uint32_t write_packet(const pcap_pkthdr& header, const u_char* bytes) override {
    return rbuf_write_packet(&context_, &header, bytes);
  }
  // Closes the open file (renamed, with its preview, and the buffer trimmed; the files this
  // last trim picks are deleted here, as no server will be told of them). Returns false when
  // its buffered records could not all be written (logged by the writer).
  bool close() override;

  void close_current() override { rbuf_close_current(&context_); }
  void scan_regions() override;
  void flush_after_link_loss() override { (void)rbuf_flush_current(&context_); }
  void use_handle(pcap_t* handle) override { context_.capture_handle = handle; }
  bool take_file_closed() override { return rbuf_take_file_closed(&context_); }
  bool take_delete_list(std::string* list) override {
    return rbuf_take_delete_list(&context_, list);
  }
  void tick() override;
  bool take_failure_report(std::string* text) override {
    return rbuf_take_failure_report(&context_, text);
  }
  bool take_resumed_report(std::string* text) override {
    return rbuf_take_resumed_report(&context_, text);
  }

  // The buffer's state, for the capture run's log lines and for tests.
  const rbuf_context& context() const { return context_; }

 private:
  rolling_target() = default;

  preview_rbuf_hook preview_;  // one preview writer for the whole run
  rbuf_context context_;
};

// pcap_writer.h -- the capture file writer: one pcap file, its header written by the capture
// library, then one record per packet (record header and the first captured-length bytes) in
// one of the three write-buffer modes. The single capture file and every rolling file use it.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Write-buffer modes, numbered as the write buffer setting's kinds.
enum class capture_write_mode : int {
  none = 1,      // "None": the capture library's own file writer
  standard = 2,  // "Default": records pass through a buffer of the file system's block size
  sized = 3,     // a number of KB: records pass through a buffer of that many KB
};

inline constexpr uint32_t kWriteBufferDefaultKb = 1024;
// Largest sized buffer (1 GiB); larger settings are reduced to it.
inline constexpr uint32_t kWriteBufferMaxKb = 1048576;

// The write buffer setting: its mode, the buffer size in KB for the sized mode (0 otherwise)
// and the text that is stored and passed on to agents.
struct capture_write_buffer {
  capture_write_mode mode = capture_write_mode::sized;
  uint32_t size_kb = kWriteBufferDefaultKb;
  std::string text = "1024";
};

// Reads a write buffer setting text: "Undefined" is first replaced by the "WindowsWriteBuffer"
// setting ("1024" when absent); then "None" gives mode 1, "Default" mode 2, and any other text
// mode 3 with its decimal value as the size in KB, where a value that is 0, negative or not a
// number becomes 1024 (text "1024") and a value above kWriteBufferMaxKb is reduced to it (the
// text is kept). Never fails.
capture_write_buffer capture_write_buffer_resolve(const std::string& text);

class capture_file;

// Opens (creates or truncates) the capture file at path for the link type and snap length of
// handle, in the mode of buffer. Returns the file, or null with *error set to the capture
// library's or the system's error text (the file may then exist, holding at most the header).
[[nodiscard]] std::unique_ptr<capture_file> capture_file_open(pcap_t* handle,
                                                              const std::string& path,
                                                              const capture_write_buffer& buffer,
                                                              std::string* error);

// Appends one record: the 16-byte record header (time stamp, captured length, wire length of
// header) and the first captured-length bytes at bytes. A captured length above the file's
// record limit is reduced to it. Returns the bytes added, 16 + captured length; 0 when the
// record was not written (modes 2 and 3: a write failed now or earlier; the failure is logged
// once as "File write failed, errorno - %d, error string - %s", the file is cut back to its
// last whole record, the records still in the buffer are held for capture_file_retry, and
// flush and close report it).
uint32_t capture_file_write(capture_file* file, const pcap_pkthdr* header, const u_char* bytes);

// After a failed write (modes 2 and 3): tries again to write the records held in the buffer.
// Returns true when they are now in the file, which then takes records again; false when the
// write failed again (the records stay held), the file was never failed, or it cannot be
// retried (closed, mode 1, or it could not be cut back to its last whole record).
[[nodiscard]] bool capture_file_retry(capture_file* file);

// The system error number of the first failed write that has not been retried away, or 0.
int capture_file_error(const capture_file* file);

// Records accepted by capture_file_write that are not yet in the file (buffered or held).
uint64_t capture_file_pending_records(const capture_file* file);

// Writes out the buffered records (modes 2 and 3; mode 1 does nothing and returns true).
// Returns false when data could not be written (now or earlier), logged as "File flush
// failed, errorno - %d, error string - %s".
[[nodiscard]] bool capture_file_flush(capture_file* file);

// Writes out the buffered records (after a failed write, one more try for the held ones) and
// closes the file. Returns false when data was lost or the close failed, logged as "File
// close failed, errorno - %d, error string - %s" (with the number of records lost). The file
// is closed in every case.
[[nodiscard]] bool capture_file_close(std::unique_ptr<capture_file> file);

// One open capture file. Closing it (capture_file_close or the destructor) writes out what is
// buffered; a file is never shared between threads.
class capture_file {
 public:
  ~capture_file();
  capture_file(const capture_file&) = delete;
  capture_file& operator=(const capture_file&) = delete;

  const std::string& path() const { return path_; }
  capture_write_mode mode() const { return mode_; }
  // Largest captured length a record of this file may have (the snap length of its header).
  uint32_t record_limit() const { return record_limit_; }

 private:
  friend std::unique_ptr<capture_file> capture_file_open(pcap_t*, const std::string&,
                                                         const capture_write_buffer&, std::string*);
  friend uint32_t capture_file_write(capture_file*, const pcap_pkthdr*, const u_char*);
  friend bool capture_file_flush(capture_file*);
  friend bool capture_file_close(std::unique_ptr<capture_file>);
  friend bool capture_file_retry(capture_file*);
  friend int capture_file_error(const capture_file*);
  friend uint64_t capture_file_pending_records(const capture_file*);

  capture_file() = default;
  bool drain();
  bool write_direct(const uint8_t* record_header, const u_char* bytes, uint32_t length);
  void fail(int error);
  bool finish();

  std::string path_;
  capture_write_mode mode_ = capture_write_mode::none;
  uint32_t record_limit_ = 0;
  bool big_endian_ = false;          // byte order of the header the library wrote
  pcap_dumper_t* dumper_ = nullptr;  // mode 1
  int fd_ = -1;                      // modes 2 and 3, opened for appending
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  uint64_t buffered_records_ = 0;  // records in buffer_[0, used_)
  uint64_t committed_ = 0;  // file size after the last record that reached the file whole
  int error_ = 0;           // first write error (errno); later records are not written
  bool cut_back_ = true;    // the file ends at committed_ (no partial record after a failure)
  bool closed_ = false;
};

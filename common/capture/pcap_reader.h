// pcap_reader.h -- bounded reader of capture files: checks the file header (magic in either
// byte order, version 2.4) and every record's captured length against the snap length and
// against what remains of the file before trusting it. Replays and cuts of stored files use it.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/capture/pcap_format.h"

// Result of reading one record.
enum class pcap_read_status {
  record,   // a record was read
  end,      // the file ended after a whole record (or after the header)
  damaged,  // the file is damaged from here on; error() says how
};

// One record as read: its header fields and a view of its captured bytes, valid until the
// next call on the reader.
struct pcap_record {
  pcap_format::record_header header;
  std::span<const uint8_t> bytes;
};

class pcap_reader {
 public:
  pcap_reader() = default;
  ~pcap_reader();
  pcap_reader(const pcap_reader&) = delete;
  pcap_reader& operator=(const pcap_reader&) = delete;

  // Opens the file at path and reads its header. Returns false with error() set when the
  // file cannot be opened or read or its header is short, has a bad magic or another version.
  [[nodiscard]] bool open(const std::string& path);
  // The same over bytes held by the caller, which must outlive the reader.
  [[nodiscard]] bool open_memory(std::span<const uint8_t> bytes);

  // Reads the next record. After end or damaged every later call gives the same result.
  [[nodiscard]] pcap_read_status next(pcap_record* record);

  const pcap_format::file_header& header() const { return header_; }
  // Link type number of the file (low 16 bits of the header's field).
  uint32_t link_type() const { return pcap_format::link_type_of(header_.link_type_field); }
  // Largest captured length accepted for a record of this file.
  uint32_t record_limit() const { return pcap_format::record_length_limit(header_.snap_length); }
  uint64_t records_read() const { return records_; }
  const std::string& error() const { return error_; }

  // The capture library's record header for a record of this file (fractions of nanosecond
  // files are kept as they are; tv_usec then holds nanoseconds).
  static pcap_pkthdr packet_header(const pcap_record& record);

 private:
  void reset();
  bool start();
  bool fill(size_t wanted);
  pcap_read_status damaged(const std::string& text);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;    // file mode: bytes read and not yet consumed
  const uint8_t* data_ = nullptr;  // start of the readable bytes (buffer_ or the caller's)
  size_t begin_ = 0;               // first unconsumed byte
  size_t end_ = 0;                 // end of the readable bytes
  bool at_eof_ = false;            // nothing more can be read into the buffer
  int read_error_ = 0;             // errno of a failed read
  pcap_format::file_header header_;
  uint64_t records_ = 0;
  pcap_read_status final_ = pcap_read_status::record;  // record while more may follow
  std::string error_;
  std::string name_;
};

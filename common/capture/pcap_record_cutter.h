// pcap_record_cutter.h -- follows a capture file that arrives as a growing byte stream (a file
// still being written, a live transfer) and hands on only what ends on a record boundary: the
// file header once, then whole records, so that whatever was handed on is a valid file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class pcap_record_cutter {
 public:
  // Appends count bytes of the stream. Returns false (error() says why) when the stream is not
  // a capture file or holds a record longer than any snap length; the cutter then takes nothing
  // more.
  [[nodiscard]] bool append(const uint8_t* bytes, size_t count);
  // Moves the whole part received so far (file header, whole records) into *out (replacing its
  // content); what follows it stays until its record is complete. Returns out->size().
  size_t take_whole(std::vector<uint8_t>* out);
  // Bytes held back: the start of a header or record that has not fully arrived.
  size_t held() const { return buffer_.size() - whole_; }
  // Bytes handed on by take_whole so far.
  uint64_t taken() const { return taken_; }
  const std::string& error() const { return error_; }

 private:
  bool scan();

  std::vector<uint8_t> buffer_;
  size_t whole_ = 0;  // bytes at the front of buffer_ that end on a record boundary
  bool header_seen_ = false;
  bool big_endian_ = false;
  uint64_t taken_ = 0;
  std::string error_;
};

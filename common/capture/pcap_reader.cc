// pcap_reader.cc -- capture file reading: a refilled buffer (or the caller's bytes), the file
// header checks, and per record the captured length checked against the snap length and
// against what remains before the record's bytes are handed out.
#include "common/capture/pcap_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/services/text.h"

namespace {

// Bytes read from a file at a time (the buffer grows to one whole record when larger).
constexpr size_t kReadChunk = 65536;

// This relies on the GNU strerror_r, which returns a pointer to the message; that pointer may or
// may not be buffer, and it is copied into the string before buffer goes out of scope.
std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

pcap_reader::~pcap_reader() { reset(); }

// Called by the destructor and at the start of both opens, so one reader can be reused; name_ is
// left for the next open to set.
void pcap_reader::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  data_ = nullptr;
  begin_ = end_ = 0;
  at_eof_ = false;
  read_error_ = 0;
  header_ = {};
  records_ = 0;
  final_ = pcap_read_status::record;
  error_.clear();
}

bool pcap_reader::open(const std::string& path) {
  reset();
  name_ = path;
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = trpc_format("%s: cannot open: %s", name_.c_str(), error_text(errno).c_str());
    final_ = pcap_read_status::damaged;
    return false;
  }
  // data_ points into buffer_ and has to be reset whenever buffer_ is resized.
  buffer_.resize(kReadChunk);
  data_ = buffer_.data();
  return start();
}

bool pcap_reader::open_memory(std::span<const uint8_t> bytes) {
  reset();
  name_ = "capture data";
  // In memory mode the caller's bytes must outlive the reads. at_eof_ is true and fd_ stays -1, so
  // fill never reads and only checks what is already there.
  data_ = bytes.data();
  end_ = bytes.size();
  at_eof_ = true;
  return start();
}

bool pcap_reader::fill(size_t wanted) {
  if (end_ - begin_ >= wanted) return true;
  if (fd_ < 0 || at_eof_) return false;
  // Unread bytes are moved to the front, so the buffer only needs to hold wanted bytes. This
  // overwrites earlier bytes, so a span returned by next stays valid only until the next call.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer grows to exactly one record when needed: a record of 16 + 200000 bytes makes it
  // 200016 bytes.
  if (buffer_.size() < wanted) {
    buffer_.resize(wanted);
    data_ = buffer_.data();
  }
  while (end_ < wanted) {
    // Each read fills as much of the buffer as there is room for, so following records are usually
    // served without another read.
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      at_eof_ = true;
      break;
    } else if (errno != EINTR) {
      // A read error is kept for the caller's message, and setting at_eof_ stops any further
      // reads.
      read_error_ = errno;
      at_eof_ = true;
      break;
    }
  }
  return end_ - begin_ >= wanted;
}

bool pcap_reader::start() {
  if (!fill(pcap_format::kFileHeaderSize)) {
    error_ = read_error_ != 0
                 ? trpc_format("%s: read error: %s", name_.c_str(), error_text(read_error_).c_str())
                 : trpc_format("%s: truncated file header (%zu of %zu bytes)", name_.c_str(),
                               end_ - begin_, pcap_format::kFileHeaderSize);
    final_ = pcap_read_status::damaged;
    return false;
  }
  const uint8_t* bytes = data_ + begin_;
  switch (pcap_format::get_file_header(bytes, &header_)) {
    case pcap_format::header_status::bad_magic:
      // The magic is printed in big-endian order, which is the file's byte order as stored.
      error_ = trpc_format("%s: not a capture file (magic 0x%08x)", name_.c_str(),
                           pcap_format::get_be32(bytes + pcap_format::kFileMagicOffset));
      final_ = pcap_read_status::damaged;
      return false;
    case pcap_format::header_status::bad_version: {
      // The byte order is worked out again here because get_file_header leaves header_ untouched
      // when it fails.
      const bool big_endian = pcap_format::get_be32(bytes) == pcap_format::kMagic ||
                              pcap_format::get_be32(bytes) == pcap_format::kMagicNanoseconds;
      error_ =
          trpc_format("%s: unsupported capture file version %u.%u", name_.c_str(),
                      pcap_format::get16(bytes + pcap_format::kFileVersionMajorOffset, big_endian),
                      pcap_format::get16(bytes + pcap_format::kFileVersionMinorOffset, big_endian));
      final_ = pcap_read_status::damaged;
      return false;
    }
    case pcap_format::header_status::ok:
      break;
  }
  begin_ += pcap_format::kFileHeaderSize;
  return true;
}

// Sets a sticky state, so every later next returns damaged without reading.
pcap_read_status pcap_reader::damaged(const std::string& text) {
  error_ = name_ + ": " + text;
  final_ = pcap_read_status::damaged;
  return final_;
}

pcap_read_status pcap_reader::next(pcap_record* record) {
  if (final_ != pcap_read_status::record) return final_;
  // Records are numbered from 1 in messages.
  const unsigned long long number = records_ + 1;
  if (!fill(pcap_format::kRecordHeaderSize)) {
    if (read_error_ != 0) return damaged("read error: " + error_text(read_error_));
    // The file ends cleanly only when no bytes remain between records; a partial record header
    // counts as damage.
    if (end_ == begin_) {
      final_ = pcap_read_status::end;
      return final_;
    }
    return damaged(trpc_format("record %llu: truncated record header (%zu of %zu bytes)", number,
                               end_ - begin_, pcap_format::kRecordHeaderSize));
  }
  const pcap_format::record_header header =
      pcap_format::get_record_header(data_ + begin_, header_.big_endian);
  // The length is checked before fill, so a damaged length cannot make the buffer grow beyond
  // record_limit() + 16 bytes.
  if (header.captured_length > record_limit()) {
    return damaged(trpc_format(
        "record %llu: captured length %u is larger than the snap length %u (damaged file)", number,
        header.captured_length, record_limit()));
  }
  const size_t length = pcap_format::kRecordHeaderSize + header.captured_length;
  if (!fill(length)) {
    if (read_error_ != 0) return damaged("read error: " + error_text(read_error_));
    return damaged(trpc_format("record %llu: truncated packet data (%zu of %u bytes)", number,
                               end_ - begin_ - pcap_format::kRecordHeaderSize,
                               header.captured_length));
  }
  // A null record skips the record without exposing its bytes.
  if (record != nullptr) {
    record->header = header;
    record->bytes = std::span<const uint8_t>(data_ + begin_ + pcap_format::kRecordHeaderSize,
                                             header.captured_length);
  }
  begin_ += length;
  records_++;
  return pcap_read_status::record;
}

// The fields are copied as stored and nothing from the reader is used, so the result depends only
// on record.
pcap_pkthdr pcap_reader::packet_header(const pcap_record& record) {
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(record.header.seconds);
  header.ts.tv_usec = static_cast<suseconds_t>(record.header.fraction);
  header.caplen = record.header.captured_length;
  header.len = record.header.wire_length;
  return header;
}

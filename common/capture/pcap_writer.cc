// pcap_writer.cc -- the capture file writer in its three write-buffer modes: the capture
// library's own writer, or an append descriptor fed from one preallocated record buffer
// (one copy per record, no allocation per packet).
#include "common/capture/pcap_writer.h"
#include "common/services/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "common/capture/pcap_format.h"
#include "common/services/rotating_log.h"
#include "common/services/settings.h"
#include "common/services/text.h"

namespace {

constexpr size_t kStandardBufferFallback = 4096;

// Text of a system error number.
std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}


// Reads exactly length bytes at offset: true, or false with errno set (EIO at a short file).
[[nodiscard]] bool pread_full(int fd, uint8_t* bytes, size_t length, off_t offset) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes + got, length - got, offset + static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Opens the file for appending after the library wrote its header, and reads that header
// back for its byte order and snap length. Returns the descriptor, or -1 with *error set.
int reopen_for_append(const std::string& path, pcap_format::file_header* header,
                      std::string* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error =
        trpc_format("%s: cannot reopen for appending: %s", path.c_str(), error_text(errno).c_str());
    return -1;
  }
  uint8_t bytes[pcap_format::kFileHeaderSize];
  if (!pread_full(fd, bytes, sizeof bytes, 0)) {
    *error = trpc_format("%s: cannot read back the file header: %s", path.c_str(),
                         error_text(errno).c_str());
    ::close(fd);
    return -1;
  }
  if (pcap_format::get_file_header(bytes, header) != pcap_format::header_status::ok) {
    *error = trpc_format("%s: the file header written is not a capture file header", path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

capture_write_buffer capture_write_buffer_resolve(const std::string& text) {
  std::string setting = text;
  if (setting == "Undefined") {
    setting =
        trpc_settings_read("WindowsWriteBuffer").value_or(std::to_string(kWriteBufferDefaultKb));
  }
  if (setting == "None") return {capture_write_mode::none, 0, setting};
  if (setting == "Default") return {capture_write_mode::standard, 0, setting};
  const long value = trpc_atol(setting.c_str());
  if (value <= 0) {
    return {capture_write_mode::sized, kWriteBufferDefaultKb,
            std::to_string(kWriteBufferDefaultKb)};
  }
  const uint32_t size_kb =
      static_cast<uint32_t>(std::min<long>(value, static_cast<long>(kWriteBufferMaxKb)));
  return {capture_write_mode::sized, size_kb, setting};
}

std::unique_ptr<capture_file> capture_file_open(pcap_t* handle, const std::string& path,
                                                const capture_write_buffer& buffer,
                                                std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (handle == nullptr) {
    *error = "no capture handle";
    return nullptr;
  }
  pcap_dumper_t* dumper = pcap_dump_open(handle, path.c_str());
  if (dumper == nullptr) {
    *error = pcap_geterr(handle);
    return nullptr;
  }
  std::unique_ptr<capture_file> file(new capture_file());
  file->path_ = path;
  file->mode_ = buffer.mode;

  if (buffer.mode == capture_write_mode::none) {
    file->dumper_ = dumper;
    file->record_limit_ =
        pcap_format::record_length_limit(static_cast<uint32_t>(std::max(pcap_snapshot(handle), 0)));
    return file;
  }

  // Modes 2 and 3: the library writes the header only; records are appended by this writer.
  const int flushed = pcap_dump_flush(dumper);
  const int flush_error = errno;
  pcap_dump_close(dumper);
  if (flushed != 0) {
    *error = trpc_format("%s: cannot write the file header: %s", path.c_str(),
                         error_text(flush_error).c_str());
    file->closed_ = true;
    return nullptr;
  }
  pcap_format::file_header header;
  file->fd_ = reopen_for_append(path, &header, error);
  if (file->fd_ < 0) {
    file->closed_ = true;
    return nullptr;
  }
  file->big_endian_ = header.big_endian;
  file->record_limit_ = pcap_format::record_length_limit(header.snap_length);
  file->committed_ = pcap_format::kFileHeaderSize;

  size_t capacity = static_cast<size_t>(buffer.size_kb) * 1024;
  if (buffer.mode == capture_write_mode::standard) {
    struct stat status {};
    capacity = fstat(file->fd_, &status) == 0 && status.st_blksize > 0
                   ? static_cast<size_t>(status.st_blksize)
                   : kStandardBufferFallback;
  } else if (buffer.size_kb == 0 || buffer.size_kb > kWriteBufferMaxKb) {
    capacity =
        static_cast<size_t>(buffer.size_kb == 0 ? kWriteBufferDefaultKb : kWriteBufferMaxKb) * 1024;
  }
  file->buffer_.reset(new (std::nothrow) uint8_t[capacity]);
  if (!file->buffer_) {
    *error = trpc_format("%s: cannot allocate a write buffer of %zu bytes", path.c_str(), capacity);
    return nullptr;
  }
  file->capacity_ = capacity;
  return file;
}

void capture_file::fail(int error) {
  error_ = error == 0 ? EIO : error;
  // A record may have reached the file in part: cut the file back to its last whole record,
  // so that everything before the failure stays readable. The buffered records are held for
  // a retry. When even the cut fails, the file ends in a partial record that readers report
  // as damaged, and no retry appends after it.
  cut_back_ = ftruncate(fd_, static_cast<off_t>(committed_)) == 0;
  trpc_cc_log("File write failed, errorno - %d, error string - %s", error_,
              error_text(error_).c_str());
}

bool capture_file::drain() {
  if (used_ == 0) return true;
  if (!trpc_write_full(fd_, buffer_.get(), used_)) {
    fail(errno);
    return false;
  }
  committed_ += used_;
  used_ = 0;
  buffered_records_ = 0;
  return true;
}

bool capture_file::write_direct(const uint8_t* record_header, const u_char* bytes,
                                uint32_t length) {
  if (!trpc_write_full(fd_, record_header, pcap_format::kRecordHeaderSize) ||
      !trpc_write_full(fd_, bytes, length)) {
    fail(errno);
    return false;
  }
  committed_ += pcap_format::kRecordHeaderSize + length;
  return true;
}

uint32_t capture_file_write(capture_file* file, const pcap_pkthdr* header, const u_char* bytes) {
  if (file == nullptr || header == nullptr || file->closed_) return 0;
  uint32_t length = std::min(header->caplen, file->record_limit_);
  if (bytes == nullptr) length = 0;
  const uint32_t added = static_cast<uint32_t>(pcap_format::kRecordHeaderSize) + length;

  if (file->mode_ == capture_write_mode::none) {
    pcap_pkthdr record = *header;
    record.caplen = length;
    pcap_dump(reinterpret_cast<u_char*>(file->dumper_), &record, bytes);
    return added;
  }

  if (file->error_ != 0) return 0;
  uint8_t record_header[pcap_format::kRecordHeaderSize];
  pcap_format::put_record_header(
      record_header,
      pcap_format::record_header{static_cast<uint32_t>(header->ts.tv_sec),
                                 static_cast<uint32_t>(header->ts.tv_usec), length, header->len},
      file->big_endian_);
  if (added > file->capacity_ - file->used_ && !file->drain()) return 0;
  if (added > file->capacity_) {
    return file->write_direct(record_header, bytes, length) ? added : 0;
  }
  uint8_t* at = file->buffer_.get() + file->used_;
  std::memcpy(at, record_header, sizeof record_header);
  if (length > 0) std::memcpy(at + sizeof record_header, bytes, length);
  file->used_ += added;
  file->buffered_records_++;
  return added;
}

bool capture_file_retry(capture_file* file) {
  if (file == nullptr || file->closed_ || file->mode_ == capture_write_mode::none ||
      file->error_ == 0) {
    return false;
  }
  if (!file->cut_back_) {
    file->cut_back_ = ftruncate(file->fd_, static_cast<off_t>(file->committed_)) == 0;
    if (!file->cut_back_) return false;
  }
  const int earlier = file->error_;
  file->error_ = 0;
  if (file->drain()) return true;
  if (file->error_ == 0) file->error_ = earlier;
  return false;
}

int capture_file_error(const capture_file* file) { return file == nullptr ? 0 : file->error_; }

uint64_t capture_file_pending_records(const capture_file* file) {
  return file == nullptr ? 0 : file->buffered_records_;
}

bool capture_file_flush(capture_file* file) {
  if (file == nullptr || file->closed_) return false;
  if (file->mode_ == capture_write_mode::none) return true;
  if (file->error_ == 0) file->drain();
  if (file->error_ != 0) {
    trpc_cc_log("File flush failed, errorno - %d, error string - %s", file->error_,
                error_text(file->error_).c_str());
    return false;
  }
  return true;
}

bool capture_file::finish() {
  if (closed_) return true;
  closed_ = true;
  int error = 0;
  if (mode_ == capture_write_mode::none) {
    // A write that failed earlier inside the library's stream leaves its error flag set.
    const bool earlier_error = ferror(pcap_dump_file(dumper_)) != 0;
    if (pcap_dump_flush(dumper_) != 0 || earlier_error) error = errno == 0 ? EIO : errno;
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  } else {
    if (error_ == 0) {
      drain();
    } else if (used_ > 0) {
      // One last try for the records held since the failure.
      closed_ = false;
      (void)capture_file_retry(this);
      closed_ = true;
    }
    if (error_ != 0 && buffered_records_ > 0) {
      trpc_cc_log("%llu records could not be written to \"%s\"",
                  static_cast<unsigned long long>(buffered_records_), path_.c_str());
    }
    error = error_;
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    fd_ = -1;
    buffer_.reset();
  }
  if (error != 0) {
    trpc_cc_log("File close failed, errorno - %d, error string - %s", error,
                error_text(error).c_str());
    return false;
  }
  return true;
}

bool capture_file_close(std::unique_ptr<capture_file> file) {
  if (!file) return false;
  return file->finish();
}

// A file dropped without capture_file_close is closed here; failures are logged by finish().
capture_file::~capture_file() { finish(); }

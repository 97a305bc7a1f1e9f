// csd_stream.cc -- byte readers and writers over files and memory, and the big-endian binary
// reader and writer of the performance data files.
#include "common/perf_data/csd_stream.h"

#include <cstring>

// The lowest byte goes last: 0x0102 with n = 2 gives {0x01, 0x02}. Bits above n bytes are dropped.
void csd_put_be(uint8_t* bytes, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

uint64_t csd_get_be(const uint8_t* bytes, int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
  return value;
}

// ---- readers

Csd_File_Reader::~Csd_File_Reader() {
  // A reader that does not own the file leaves it open for the caller.
  if (owns_ && file_ != nullptr) fclose(file_);
}

long Csd_File_Reader::read(void* buffer, size_t n) {
  // A zero return also means end of data, so the binary reader treats it as a short read.
  if (file_ == nullptr || n == 0) return 0;
  return static_cast<long>(fread(buffer, 1, n, file_));
}

int64_t Csd_File_Reader::tell() {
  if (file_ == nullptr) return -1;
  off_t position = ftello(file_);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int Csd_File_Reader::seek(int64_t offset) {
  if (file_ == nullptr || offset < 0) return -1;
  return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

long Csd_Memory_Reader::read(void* buffer, size_t n) {
  // position_ never exceeds the size, because seek clamps it and read advances it by at most left,
  // so this subtraction cannot wrap.
  size_t left = data_.size() - position_;
  size_t k = n < left ? n : left;
  if (k > 0) memcpy(buffer, data_.data() + position_, k);
  position_ += k;
  return static_cast<long>(k);
}

int Csd_Memory_Reader::seek(int64_t offset) {
  // A position past the end is allowed (as for a file); reads there return 0.
  if (offset < 0) return -1;
  // Seeking to 100 in 10 bytes leaves the position at 10, so tell then reports 10, not 100.
  position_ =
      static_cast<uint64_t>(offset) > data_.size() ? data_.size() : static_cast<size_t>(offset);
  return 0;
}

int Csd_Binary_Reader::read_bytes(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // Loops because a reader may return fewer bytes than asked. On a short read, the bytes already
  // copied stay in the buffer and stay consumed.
  while (done < n) {
    long k = source_.read(out + done, n - done);
    if (k <= 0) return CSD_READ_SHORT;
    done += static_cast<size_t>(k);
  }
  return 0;
}

namespace {

int read_be(Csd_Binary_Reader& in, uint64_t* value, int n) {
  uint8_t bytes[8];
  int r = in.read_bytes(bytes, static_cast<size_t>(n));
  if (r != 0) return r;
  *value = csd_get_be(bytes, n);
  return 0;
}

}  // namespace

int Csd_Binary_Reader::read_u16(uint16_t* value) {
  uint64_t v = 0;
  int r = read_be(*this, &v, 2);
  if (r == 0) *value = static_cast<uint16_t>(v);
  return r;
}

int Csd_Binary_Reader::read_u32(uint32_t* value) {
  uint64_t v = 0;
  int r = read_be(*this, &v, 4);
  if (r == 0) *value = static_cast<uint32_t>(v);
  return r;
}

int Csd_Binary_Reader::read_i32(int32_t* value) {
  uint32_t v = 0;
  int r = read_u32(&v);
  // Values of 2^31 and above become negative, e.g. FF FF FF FE gives -2.
  if (r == 0) *value = static_cast<int32_t>(v);
  return r;
}

int Csd_Binary_Reader::read_u64(uint64_t* value) { return read_be(*this, value, 8); }

int Csd_Binary_Reader::read_double(double* value) {
  uint64_t v = 0;
  int r = read_be(*this, &v, 8);
  // The 64-bit pattern is copied as is into the double, the inverse of write_double.
  if (r == 0) memcpy(value, &v, sizeof v);
  return r;
}

int Csd_Binary_Reader::read_bool(bool* value) {
  uint8_t b = 0;
  int r = read_bytes(&b, 1);
  if (r == 0) *value = b != 0;
  return r;
}

int Csd_Binary_Reader::read_string(std::string* value, size_t max_length) {
  std::string text;
  for (;;) {
    char c = 0;
    // The string is read one byte at a time, so the reader never consumes bytes past the NUL.
    int r = read_bytes(&c, 1);
    if (r != 0) return r;
    if (c == '\0') break;
    // With max_length 3, "abcd" fails when the fourth character is read, after four bytes were
    // consumed.
    if (text.size() >= max_length) return CSD_READ_TOO_LONG;
    text.push_back(c);
  }
  *value = std::move(text);
  return 0;
}

int Csd_Binary_Reader::read_block(uint32_t* tag, std::vector<uint8_t>* data, size_t max_data) {
  uint32_t length = 0;
  uint32_t t = 0;
  int r = read_u32(&length);
  if (r == 0) r = read_u32(&t);
  if (r != 0) return r;
  // The length counts the 8-byte header: 20 means 12 data bytes, 8 an empty block. The check runs
  // before allocation, so a corrupt length cannot request a huge vector.
  if (length < 8 || length - 8 > max_data) return CSD_READ_TOO_LONG;
  std::vector<uint8_t> bytes(length - 8);
  r = read_bytes(bytes.data(), bytes.size());
  if (r != 0) return r;
  *tag = t;
  *data = std::move(bytes);
  return 0;
}

// ---- writers

Csd_File_Writer::~Csd_File_Writer() {
  if (owns_ && file_ != nullptr) fclose(file_);
}

long Csd_File_Writer::write(const void* buffer, size_t n) {
  if (file_ == nullptr || n == 0) return 0;
  return static_cast<long>(fwrite(buffer, 1, n, file_));
}

int Csd_File_Writer::close() {
  if (file_ == nullptr) return -1;
  // The error flag is checked after the flush, so failures from earlier buffered writes are
  // reported too. A file that is not owned is flushed but left open.
  int r = fflush(file_) == 0 && ferror(file_) == 0 ? 0 : -1;
  if (owns_) {
    if (fclose(file_) != 0) r = -1;
    file_ = nullptr;
  }
  return r;
}

long Csd_Memory_Writer::write(const void* buffer, size_t n) {
  // Writes past the limit are cut short: with limit 10 and 8 bytes stored, writing 5 stores 2 and
  // returns 2.
  size_t room = limit_ > data_.size() ? limit_ - data_.size() : 0;
  size_t k = n < room ? n : room;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  data_.insert(data_.end(), bytes, bytes + k);
  return static_cast<long>(k);
}

namespace {

// Any short write is a failure and is not retried. n == 0 succeeds without calling the sink.
bool write_whole(Csd_Writer& sink, const void* buffer, size_t n) {
  if (n == 0) return true;
  long k = sink.write(buffer, n);
  return k >= 0 && static_cast<size_t>(k) == n;
}

}  // namespace

int Csd_Binary_Writer::write_bytes(const void* buffer, size_t n) {
  return write_whole(sink_, buffer, n) ? 0 : CSD_WRITE_BYTES_SHORT;
}

int Csd_Binary_Writer::write_u16(uint16_t value) {
  uint8_t bytes[2];
  csd_put_be(bytes, value, 2);
  return write_whole(sink_, bytes, 2) ? 0 : CSD_WRITE_NUMBER_SHORT;
}

int Csd_Binary_Writer::write_u32(uint32_t value) {
  uint8_t bytes[4];
  csd_put_be(bytes, value, 4);
  return write_whole(sink_, bytes, 4) ? 0 : CSD_WRITE_NUMBER_SHORT;
}

int Csd_Binary_Writer::write_u64(uint64_t value) {
  uint8_t bytes[8];
  csd_put_be(bytes, value, 8);
  return write_whole(sink_, bytes, 8) ? 0 : CSD_WRITE_NUMBER_SHORT;
}

int Csd_Binary_Writer::write_double(double value) {
  uint64_t v = 0;
  memcpy(&v, &value, sizeof v);
  return write_u64(v);
}

int Csd_Binary_Writer::write_bool(bool value) {
  uint8_t b = value ? 1 : 0;
  return write_whole(sink_, &b, 1) ? 0 : CSD_WRITE_BOOLEAN_SHORT;
}

int Csd_Binary_Writer::write_string(const std::string& value) {
  // strlen stops at the first embedded NUL, so characters after it are not written; the + 1 adds
  // the terminator that c_str provides.
  return write_whole(sink_, value.c_str(), strlen(value.c_str()) + 1) ? 0 : CSD_WRITE_STRING_SHORT;
}

int Csd_Binary_Writer::write_block(uint32_t tag, std::span<const uint8_t> data) {
  // Keeps size + 8 within the 32-bit length field.
  if (data.size() > UINT32_MAX - 8) return CSD_WRITE_BLOCK_SHORT;
  uint8_t head[8];
  csd_put_be(head, data.size() + 8, 4);
  csd_put_be(head + 4, tag, 4);
  // If the data fails, the header may already be in the sink, leaving a partial block there.
  if (!write_whole(sink_, head, 8) || !write_whole(sink_, data.data(), data.size())) {
    return CSD_WRITE_BLOCK_SHORT;
  }
  return 0;
}

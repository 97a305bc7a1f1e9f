// csd_stream.h -- the binary stream classes of the performance data files: byte readers and
// writers over files and memory, and the binary reader and writer on top of them that hold
// numbers big-endian, strings with their NUL, booleans as one byte and tagged blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// Failure codes of the binary reader and writer (0 is success).
enum csd_stream_error : int {
  CSD_WRITE_BOOLEAN_SHORT = -40,  // a boolean could not be written whole
  CSD_WRITE_NUMBER_SHORT = -41,   // a 2-, 4- or 8-byte number or a double
  CSD_WRITE_STRING_SHORT = -42,
  CSD_WRITE_BLOCK_SHORT = -43,  // a tagged block (or its data is too large for its length)
  CSD_WRITE_BYTES_SHORT = -44,
  CSD_READ_SHORT = -50,     // the data ended before the value was whole
  CSD_READ_TOO_LONG = -51,  // a string or block longer than the caller's bound
};

// A source of bytes with a position.
class Csd_Reader {
 public:
  virtual ~Csd_Reader() = default;
  // Bytes read (fewer than n only at the end of the data or on error; 0 at the end).
  virtual long read(void* buffer, size_t n) = 0;
  // Current position from the start, or -1.
  virtual int64_t tell() = 0;
  // Moves to offset from the start: 0, or -1 (negative offset, or the source cannot move).
  virtual int seek(int64_t offset) = 0;
};

// Reads an open stdio file; closes it on destruction when it owns it.
class Csd_File_Reader : public Csd_Reader {
 public:
  Csd_File_Reader(FILE* file, bool owns_file) : file_(file), owns_(owns_file) {}
  ~Csd_File_Reader() override;
  Csd_File_Reader(const Csd_File_Reader&) = delete;
  Csd_File_Reader& operator=(const Csd_File_Reader&) = delete;

  long read(void* buffer, size_t n) override;
  int64_t tell() override;
  int seek(int64_t offset) override;

 private:
  FILE* file_;
  bool owns_;
};

// Reads a block of memory the caller keeps alive.
class Csd_Memory_Reader : public Csd_Reader {
 public:
  explicit Csd_Memory_Reader(std::span<const uint8_t> data) : data_(data) {}
  long read(void* buffer, size_t n) override;
  int64_t tell() override { return static_cast<int64_t>(position_); }
  int seek(int64_t offset) override;

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

// Typed big-endian values over another reader (not owned). Each call returns 0, CSD_READ_SHORT
// or CSD_READ_TOO_LONG; the output is untouched on failure.
class Csd_Binary_Reader {
 public:
  explicit Csd_Binary_Reader(Csd_Reader& source) : source_(source) {}

  [[nodiscard]] int read_bytes(void* buffer, size_t n);
  [[nodiscard]] int read_u16(uint16_t* value);
  [[nodiscard]] int read_u32(uint32_t* value);
  [[nodiscard]] int read_i32(int32_t* value);
  [[nodiscard]] int read_u64(uint64_t* value);
  [[nodiscard]] int read_double(double* value);
  // One byte; any value other than 0 is true.
  [[nodiscard]] int read_bool(bool* value);
  // A NUL-terminated string of at most max_length characters before the NUL; a longer one
  // gives CSD_READ_TOO_LONG (the reader has then consumed max_length + 1 bytes).
  [[nodiscard]] int read_string(std::string* value, size_t max_length);
  // A tagged block: 4-byte length (data + 8), 4-byte tag, data. A length below 8 or data
  // longer than max_data gives CSD_READ_TOO_LONG before any data is allocated.
  [[nodiscard]] int read_block(uint32_t* tag, std::vector<uint8_t>* data, size_t max_data);

  Csd_Reader& source() { return source_; }

 private:
  Csd_Reader& source_;
};

// A sink of bytes.
class Csd_Writer {
 public:
  virtual ~Csd_Writer() = default;
  // Bytes written (fewer than n on failure).
  virtual long write(const void* buffer, size_t n) = 0;
};

// Writes an open stdio file; closes it on destruction when it owns it.
class Csd_File_Writer : public Csd_Writer {
 public:
  Csd_File_Writer(FILE* file, bool owns_file) : file_(file), owns_(owns_file) {}
  ~Csd_File_Writer() override;
  Csd_File_Writer(const Csd_File_Writer&) = delete;
  Csd_File_Writer& operator=(const Csd_File_Writer&) = delete;

  long write(const void* buffer, size_t n) override;
  // Flushes, then closes an owned file: 0, or -1 when data could not be stored.
  [[nodiscard]] int close();

 private:
  FILE* file_;
  bool owns_;
};

// Collects the bytes in memory, optionally up to a limit (writes past it are short).
class Csd_Memory_Writer : public Csd_Writer {
 public:
  explicit Csd_Memory_Writer(size_t limit = SIZE_MAX) : limit_(limit) {}
  long write(const void* buffer, size_t n) override;
  const std::vector<uint8_t>& data() const { return data_; }
  void clear() { data_.clear(); }

 private:
  std::vector<uint8_t> data_;
  size_t limit_;
};

// Typed big-endian values over another writer (not owned). Each call returns 0 or one of the
// CSD_WRITE_* codes.
class Csd_Binary_Writer {
 public:
  explicit Csd_Binary_Writer(Csd_Writer& sink) : sink_(sink) {}

  [[nodiscard]] int write_bytes(const void* buffer, size_t n);
  [[nodiscard]] int write_u16(uint16_t value);
  [[nodiscard]] int write_u32(uint32_t value);
  [[nodiscard]] int write_i32(int32_t value) { return write_u32(static_cast<uint32_t>(value)); }
  [[nodiscard]] int write_u64(uint64_t value);
  [[nodiscard]] int write_double(double value);
  [[nodiscard]] int write_bool(bool value);
  // The characters up to the first NUL, then the NUL.
  [[nodiscard]] int write_string(const std::string& value);
  // 4-byte length (data + 8), 4-byte tag, data.
  [[nodiscard]] int write_block(uint32_t tag, std::span<const uint8_t> data);

  Csd_Writer& sink() { return sink_; }

 private:
  Csd_Writer& sink_;
};

// Big-endian get/put on byte arrays (n = 2, 4 or 8).
void csd_put_be(uint8_t* bytes, uint64_t value, int n);
uint64_t csd_get_be(const uint8_t* bytes, int n);

// record_codec.h -- the table-driven "key : value" codec that turns header lines into a fixed
// record and back (every value kind, lists, nested records by value and by pointer), IPv4
// address text, and the host selection of a download (ip_filter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/kro_list.h"

// ---- Rows ----

// Value kinds of a row. A list kind is a scalar kind with TRPC_FIELD_LIST added; only the
// kinds up to TRPC_FIELD_IP_RANGE other than TRPC_FIELD_STRING can be listed.
enum trpc_field_kind : uint32_t {
  TRPC_FIELD_BOOL = 0,                   // int32_t; "true"/"false"
  TRPC_FIELD_INT = 2,                    // int32_t; "%d"
  TRPC_FIELD_UINT = 3,                   // uint32_t; "%u"
  TRPC_FIELD_STRING = 4,                 // char[size], always terminated
  TRPC_FIELD_DOUBLE = 5,                 // double; "%f"
  TRPC_FIELD_TIME = 6,                   // double seconds; "%u.%u", microseconds unpadded
  TRPC_FIELD_IP_PAIR = 10,               // trpc_address_pair; "a.b.c.d, e.f.g.h"
  TRPC_FIELD_IP_RANGE = 11,              // trpc_address_pair; "a.b.c.d - e.f.g.h"
  TRPC_FIELD_NESTED = 0x400000,          // a record inside this one
  TRPC_FIELD_NESTED_POINTER = 0x600001,  // void* to a record made by the row's create
  TRPC_FIELD_LIST = 0x1000000,           // flag: Kro_Ll* of separately allocated values
};

// One row of a record table. The codec walks the rows in table order when writing.
struct trpc_record_field {
  const char* name;  // the key
  uint32_t kind;     // trpc_field_kind, possibly with TRPC_FIELD_LIST
  size_t offset;     // byte offset of the value inside the record
  size_t size;       // bytes of a fixed string; 1 makes a boolean a single byte
  // Nested record held by pointer: makes an empty one (zero-filled; null when out of
  // memory) and releases one with everything it holds. Without destroy the record is
  // released row by row and then freed with Kro_Unimem_Free.
  void* (*create)();
  const trpc_record_field* sub_table;  // rows of a nested record
  int sub_count;
  void (*destroy)(void* record);
  // Accepted values of a number row (kinds 2, 3, 5) when min_value < max_value; a value
  // outside is refused like an unparsable one.
  double min_value;
  double max_value;
};

using trpc_record_table = std::span<const trpc_record_field>;

// ---- Reading and writing ----

// Results of reading (0 is success).
enum : int {
  TRPC_RECORD_OK = 0,
  TRPC_RECORD_NO_FILE = -1,          // the file cannot be opened
  TRPC_RECORD_FILE_UNREADABLE = -2,  // not a regular file, too large, or a read error
  TRPC_RECORD_BAD_ARGUMENTS = -3,
  TRPC_RECORD_NO_MEMORY = -4,
  TRPC_RECORD_NO_END = -10,  // the lines ran out before the end key
  TRPC_RECORD_TOO_MANY_LINES = -11,
  TRPC_RECORD_TOO_MANY_ELEMENTS = -12,
  TRPC_RECORD_TOO_DEEP = -13,
  TRPC_RECORD_LINE_TOO_LONG = -14,
  TRPC_RECORD_UNCLOSED = -15,  // the end key came inside an unclosed nested record
};

// Longest line, in bytes with its terminator: lines hold at most 10239 characters.
constexpr size_t kRecordLineMax = 10240;
// Largest file the file reader accepts.
constexpr size_t kRecordFileMaxBytes = 1024 * 1024;

// What one reading accepts before it fails: lines taken from the source (blank, comment
// and unknown lines included), elements of one list, characters of one line, and nested
// levels below the top.
struct trpc_record_limits {
  int max_lines = 10000;
  int max_list_elements = 4096;
  size_t max_line_length = kRecordLineMax - 1;
  int max_depth = 8;
  // Numbers (signed, unsigned, double) are read from the start of the value and what follows
  // them is ignored ("50 # link" and "50Mbps" read as 50), as a scan format reads them;
  // otherwise the number must fill the value.
  bool leading_numbers = false;
};

// Gives the next line (without its framing): true, or false when there are no more lines.
using trpc_line_source = std::function<bool(std::string& line)>;
// Takes one written line ("key : value").
using trpc_line_sink = std::function<void(const std::string& line)>;

// Reads lines from source into record until the end key (a line holding only end_key) or,
// without an end key, until the source runs dry. Leading and trailing blanks, tabs and line
// ends are stripped; empty lines, lines starting with '#', lines without separator, empty
// values and unknown keys are skipped; the first separator splits key from value. Values
// that do not parse are logged and leave the field as it was (a time becomes 0.0, an
// address 0.0.0.0, a boolean false). Returns 0, or one of the negative codes above; on
// failure the record may be partly filled and still owns what was added (release it).
int trpc_record_read(char separator, trpc_record_table table, const char* end_key,
                     const trpc_line_source& source, void* record,
                     const trpc_record_limits& limits = {});

// Calls sink once per line, rows in table order: lists one line per element, nested records
// "key : begin", their rows, "key : end" (a null pointer is skipped). Returns the number of
// rows that could not be written (unknown kind), each reported on standard output.
int trpc_record_write(char separator, trpc_record_table table, const void* record,
                      const trpc_line_sink& sink);

// Reads a "key : value" text file with no end key, numbers read from the start of their value
// (leading_numbers). Lines of kRecordLineMax characters or more are logged and skipped. Returns 0, TRPC_RECORD_NO_FILE when the file cannot be
// opened, TRPC_RECORD_FILE_UNREADABLE when it is not a regular file, is larger than
// kRecordFileMaxBytes or fails to read, or a reading code from a list that grew too long.
int trpc_record_read_file(const char* path, trpc_record_table table, void* record);

// The same over text in memory (name_for_log names it in log lines); end_key as for
// trpc_record_read. Returns 0 or a reading code.
int trpc_record_read_text(std::string_view text, char separator, trpc_record_table table,
                          const char* end_key, void* record, const char* name_for_log = nullptr,
                          const trpc_record_limits& limits = {});

// Releases every list and every nested record held by pointer in record, recursively, and
// zeroes those pointers. Scalars stay. A null record is ignored.
void trpc_record_release(trpc_record_table table, void* record);

// The header line "%s%s %c %s%s" with an empty prefix and suffix: "key : value".
std::string trpc_record_line(std::string_view key, char separator, std::string_view value);

// Dotted quad "a.b.c.d" to a host-order address: one leading blank or tab skipped, four
// pieces of at most 79 characters, each a decimal number 0..255 that blanks may surround.
// Returns false (address 0) for anything else.
bool trpc_address_parse(std::string_view text, uint32_t* address);
// "%u.%u.%u.%u", most significant byte first.
std::string trpc_address_text(uint32_t address);

// ---- Host selection ----

// Two IPv4 addresses in host byte order: a host pair, or a range from first to second.
struct trpc_address_pair {
  uint32_t first;
  uint32_t second;
};

// The host selection of a download. Lists hold trpc_address_pair elements allocated with
// Kro_Unimem_Calloc; either list may be null (empty).
struct ip_filter {
  Kro_Ll* ranges;
  Kro_Ll* pairs;
  int32_t owns_lists;    // set when the record owns (and releases) its lists
  int32_t exclude_data;  // inverts the selection
};

// A zero-filled filter that owns its lists, or null when memory is exhausted.
ip_filter* ip_filter_create();
// Releases the lists (when owned) with their elements, then the record; null is ignored.
void ip_filter_free(ip_filter* filter);
// Appends one pair or range: 1, or 0 when memory is exhausted (the filter is unchanged).
int ip_filter_add_pair(ip_filter* filter, uint32_t a, uint32_t b);
int ip_filter_add_range(ip_filter* filter, uint32_t first, uint32_t second);

// True when a or b lies in a range (first <= address <= second as written, so a range
// written high end first holds nothing) or (a, b) equals a pair in either order; inverted
// when exclude_data is set. Every range and pair takes part. A null filter (no selection)
// matches everything.
bool ip_filter_matches(const ip_filter* filter, uint32_t a, uint32_t b);

// Rows "ip_pair", "ip_range", "exclude_data".
trpc_record_table ip_filter_table();

// The row of a record that holds a host selection by pointer at offset, under key name.
trpc_record_field ip_filter_row(const char* name, size_t offset);

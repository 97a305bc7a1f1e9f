// record_codec.cc -- header lines to records and back, driven by row tables: the bounded
// line reader, value parsing and formatting per kind, the list and nested-record plumbing,
// the download request with its host selection, and the throttle configuration rows.
#include "common/services/record_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/kro_buffer.h"
#include "common/services/clock.h"
#include "common/services/file_io.h"
#include "common/services/rotating_log.h"
#include "common/services/text.h"

namespace {

// The words that open ("key : begin") and close ("key : end") a nested block. The writer emits the
// same words, so a written nested record reads back.
constexpr std::string_view kBeginValue = "begin";
constexpr std::string_view kEndValue = "end";
// Longest piece of a dotted quad before its blanks are trimmed. A longer piece is refused before
// any number is parsed.
constexpr size_t kAddressPieceMax = 79;
// Longest value text repeated in a log line.
constexpr int kLogValueMax = 80;

// Only space and tab count as blanks. Line ends are stripped separately in read_level before
// blanks are trimmed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_leading(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// printf arguments for a value in a log line: at most kLogValueMax characters.
int log_length(std::string_view text) {
  // Clamps a "%.*s" length so one value never fills a log line. For example, a 200-character value
  // prints its first 80 characters, and log_bad_value then appends "...".
  return static_cast<int>(std::min<size_t>(text.size(), kLogValueMax));
}

// memcpy reads the value without requiring the record bytes at offset to be aligned for T.
template <typename T>
T load(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

template <typename T>
void save(void* record, size_t offset, T value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

bool is_list(uint32_t kind) { return (kind & TRPC_FIELD_LIST) != 0; }

// Bytes of one list element of a scalar kind; 0 for kinds that cannot be listed.
size_t element_size(uint32_t kind) {
  // Strings and nested kinds give 0, so append_element ignores such list lines and write_list
  // counts them as failures. The sizes are those of int32_t/uint32_t, double and
  // trpc_address_pair. A listed boolean is therefore always the 4-byte form.
  switch (kind) {
    case TRPC_FIELD_BOOL:
    case TRPC_FIELD_INT:
    case TRPC_FIELD_UINT:
      return 4;
    case TRPC_FIELD_DOUBLE:
    case TRPC_FIELD_TIME:
    case TRPC_FIELD_IP_PAIR:
    case TRPC_FIELD_IP_RANGE:
      return 8;
    default:
      return 0;
  }
}

trpc_record_table sub_table(const trpc_record_field& row) {
  // A null sub_table or a count of 0 or less gives an empty table. The lines of such a block are
  // then all unknown keys, skipped until "name : end", and writing emits only begin and end.
  if (row.sub_table == nullptr || row.sub_count <= 0) return {};
  return {row.sub_table, static_cast<size_t>(row.sub_count)};
}

// One number filling the whole text, or with leading set the number the text starts with
// (what follows it ignored, as a scan format reads it); a '+' may lead, as the scan formats
// allow. Doubles must be finite; a number that does not fit its type is refused.
template <typename T>
bool parse_number(std::string_view text, T* value, bool leading = false) {
  // from_chars does not accept '+', so it is stripped here: "+5" reads 5. A lone "+" is kept and
  // then fails to parse.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  T parsed{};
  // Out-of-range text fails here. For example, "3000000000" is refused for int32_t, and "-1" is
  // refused for uint32_t because from_chars takes no minus sign for unsigned types.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc()) return false;
  // With leading, "50Mbps" reads 50 because end stops at 'M'. Without it, the same text is
  // refused.
  if (!leading && end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars accepts "inf" and "nan" for doubles; they are refused here.
    if (!std::isfinite(parsed)) return false;
  }
  *value = parsed;
  return true;
}

bool within_bounds(const trpc_record_field& row, double value) {
  // Bounds apply only when min_value < max_value, so a row with both bounds 0 accepts any value.
  // With bounds 1 and 100, 0 is refused and 100 is accepted (inclusive).
  if (!(row.min_value < row.max_value)) return true;
  return value >= row.min_value && value <= row.max_value;
}

// "<seconds>.<number>": seconds + number / 10^6, each part decimal digits only.
bool parse_time(std::string_view text, double* seconds) {
  // The part after the dot is a count of microseconds, not a decimal fraction. "12.5" gives
  // 12.000005 seconds, and "12", ".5" and "12." are refused because both parts need a digit.
  uint64_t parts[2] = {0, 0};
  size_t i = 0;
  for (int part = 0; part < 2; part++) {
    const size_t begin = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const auto digit = static_cast<uint64_t>(text[i] - '0');
      // Refuses a part whose digits exceed 64 bits, before the multiply could wrap.
      if (parts[part] > (UINT64_MAX - digit) / 10) return false;
      parts[part] = parts[part] * 10 + digit;
      i++;
    }
    if (i == begin) return false;
    if (part == 0) {
      if (i >= text.size() || text[i] != '.') return false;
      i++;
    }
  }
  // Any trailing text, such as "12.5s", refuses the time. leading_numbers does not apply to this
  // kind.
  if (i != text.size()) return false;
  *seconds = static_cast<double>(parts[0]) + static_cast<double>(parts[1]) / 1e6;
  return true;
}

void report_address_error(std::string_view text) {
  std::printf("x ERROR parsing string [%.*s]\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
  trpc_log_verbose("x ERROR parsing string [%.*s]", log_length(text), text.data());
}

// Splits at the first split character and reads each side as a dotted quad; a side that
// does not parse is reported and reads 0.
trpc_address_pair parse_addresses(std::string_view text, char split) {
  const size_t at = text.find(split);
  const std::string_view sides[2] = {
      text.substr(0, at), at == std::string_view::npos ? std::string_view() : text.substr(at + 1)};
  uint32_t addresses[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    // Both sides are always parsed. A failing side stays 0 because trpc_address_parse zeroes its
    // output before parsing.
    if (!trpc_address_parse(sides[i], &addresses[i])) report_address_error(sides[i]);
  }
  return {addresses[0], addresses[1]};
}

void log_bad_value(std::string_view key, std::string_view value) {
  trpc_log_verbose("x ERROR parsing value [%.*s%s] for [%.*s]; field unchanged", log_length(value),
                   value.data(), value.size() > kLogValueMax ? "..." : "",
                   static_cast<int>(key.size()), key.data());
}

// Stores value by kind at `at` (a field of the record or a list element). size is the
// row's size: the bytes of a fixed string, or 1 for a one-byte boolean.
void store_scalar(const trpc_record_field& row, uint32_t kind, size_t size, char* at,
                  std::string_view value, bool leading_numbers) {
  const std::string_view key(row.name);
  switch (kind) {
    case TRPC_FIELD_BOOL: {
      // Matching is exact and case-sensitive: "TRUE", "no" or any other text stores false and is
      // never logged as bad.
      const bool yes = value == "true" || value == "yes" || value == "on" || value == "1";
      if (size == 1)
        save<uint8_t>(at, 0, yes ? 1 : 0);
      else
        save<int32_t>(at, 0, yes ? 1 : 0);
      return;
    }
    case TRPC_FIELD_INT: {
      int32_t v = 0;
      // On a parse or bounds failure the field keeps its previous value. Only the log line records
      // the refusal.
      if (parse_number(value, &v, leading_numbers) && within_bounds(row, v))
        save(at, 0, v);
      else
        log_bad_value(key, value);
      return;
    }
    case TRPC_FIELD_UINT: {
      uint32_t v = 0;
      if (parse_number(value, &v, leading_numbers) && within_bounds(row, v))
        save(at, 0, v);
      else
        log_bad_value(key, value);
      return;
    }
    case TRPC_FIELD_STRING: {
      // A row of size 0 has no room even for the terminator, so nothing is stored.
      if (size == 0) return;
      // The value is truncated to leave room for the terminator. With size 8, "abcdefghij" stores
      // "abcdefg".
      const size_t n = std::min(value.size(), size - 1);
      std::memcpy(at, value.data(), n);
      at[n] = '\0';
      return;
    }
    case TRPC_FIELD_DOUBLE: {
      double v = 0;
      if (parse_number(value, &v, leading_numbers) && within_bounds(row, v))
        save(at, 0, v);
      else
        log_bad_value(key, value);
      return;
    }
    case TRPC_FIELD_TIME: {
      double v = 0;
      // Unlike the number kinds, a time that fails to parse overwrites the field with 0.0.
      if (!parse_time(value, &v)) {
        trpc_log_verbose("x ERROR parsing time [%.*s] for [%s]; read as 0.0", log_length(value),
                         value.data(), row.name);
        v = 0.0;
      }
      save(at, 0, v);
      return;
    }
    // Address fields are always overwritten; a side that failed holds 0.0.0.0.
    case TRPC_FIELD_IP_PAIR:
      save(at, 0, parse_addresses(value, ','));
      return;
    case TRPC_FIELD_IP_RANGE:
      save(at, 0, parse_addresses(value, '-'));
      return;
    default:
      return;  // a kind this codec does not know: the line is ignored
  }
}

// The text of a scalar at `at`, or nothing for a kind that cannot be written.
std::optional<std::string> scalar_text(uint32_t kind, size_t size, const char* at) {
  switch (kind) {
    case TRPC_FIELD_BOOL: {
      // Reads the one-byte or the int32_t form according to the row's size, the same choice
      // store_scalar made.
      const bool yes = size == 1 ? load<uint8_t>(at, 0) != 0 : load<int32_t>(at, 0) != 0;
      return std::string(yes ? "true" : "false");
    }
    case TRPC_FIELD_INT:
      return trpc_format("%d", load<int32_t>(at, 0));
    case TRPC_FIELD_UINT:
      return trpc_format("%u", load<uint32_t>(at, 0));
    case TRPC_FIELD_STRING:
      return std::string(at, trpc_strnlen(at, size));
    case TRPC_FIELD_DOUBLE:
      // "%f" writes six decimals; for example, 2.5 is written as "2.500000".
      return trpc_format("%f", load<double>(at, 0));
    case TRPC_FIELD_TIME:
      return trpc_time_text(load<double>(at, 0));
    case TRPC_FIELD_IP_PAIR:
    case TRPC_FIELD_IP_RANGE: {
      const auto pair = load<trpc_address_pair>(at, 0);
      // The separators ", " and " - " carry the ',' and '-' that parse_addresses splits at. The
      // blank after them is the one blank trpc_address_parse skips, so written addresses read
      // back.
      return trpc_address_text(pair.first) + (kind == TRPC_FIELD_IP_PAIR ? ", " : " - ") +
             trpc_address_text(pair.second);
    }
    default:
      return std::nullopt;
  }
}

// A linear search where the first row with the name wins. Rows without a name never match.
const trpc_record_field* find_row(trpc_record_table table, std::string_view key) {
  for (const trpc_record_field& row : table) {
    if (row.name != nullptr && key == row.name) return &row;
  }
  return nullptr;
}

// One reading: the source, its limits and the count of lines taken so far.
class record_reader {
 public:
  // The source and the limits' owner are referenced, so the source must outlive the reader.
  // trpc_record_read keeps both on its stack for the whole reading.
  record_reader(char separator, const char* end_key, const trpc_line_source& source,
                const trpc_record_limits& limits)
      : separator_(separator), end_key_(end_key), source_(source), limits_(limits) {}

  // Reads the rows of one level into record until its end: the end key at the top
  // (level_key null), "level_key : end" below. Returns 0 or a negative reading code.
  int read_level(trpc_record_table table, char* record, const char* level_key, int depth) {
    std::string line;
    for (;;) {
      // Once the source runs dry, every enclosing level returns at once without asking it again.
      // With an end key this is TRPC_RECORD_NO_END; without one, even an unclosed nested block
      // ends as success.
      if (dry_ || !source_(line)) {
        dry_ = true;
        return end_key_ != nullptr ? TRPC_RECORD_NO_END : TRPC_RECORD_OK;
      }
      // lines_ counts every line at every nesting level, blanks, comments and unknown keys
      // included. It is checked before the length so the line limit wins.
      if (++lines_ > limits_.max_lines) {
        trpc_log_verbose("header refused: more than %d lines", limits_.max_lines);
        return TRPC_RECORD_TOO_MANY_LINES;
      }
      // The length is measured on the raw line, before line ends and blanks are stripped.
      if (line.size() > limits_.max_line_length) {
        trpc_log_verbose("header refused: a line of %zu characters (at most %zu)", line.size(),
                         limits_.max_line_length);
        return TRPC_RECORD_LINE_TOO_LONG;
      }
      std::string_view text(line);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      text = trim_leading(trim_trailing(text));
      // A comment must start with '#' after the leading blanks are removed; a '#' later in the
      // line is part of the value.
      if (text.empty() || text.front() == '#') continue;

      // Only the first separator splits, so with ':' the line "start : 12:30" gives key "start"
      // and value "12:30".
      const size_t at = text.find(separator_);
      if (at == std::string_view::npos) {
        // A line without a separator is ignored unless it is exactly the end key. Inside a nested
        // level, the end key aborts the reading instead of ending it.
        if (end_key_ != nullptr && text == end_key_) {
          if (level_key == nullptr) return TRPC_RECORD_OK;
          trpc_log_verbose("header refused: [%s] ended inside the unclosed record [%s]", end_key_,
                           level_key);
          return TRPC_RECORD_UNCLOSED;
        }
        continue;
      }
      const std::string_view key = trim_trailing(text.substr(0, at));
      const std::string_view value = trim_leading(text.substr(at + 1));
      // An empty value, as in "name :", is skipped, so it never clears a field.
      if (value.empty()) continue;
      // The level's close is checked before the table lookup. A close naming some other level is
      // treated like any other key at this level.
      if (level_key != nullptr && key == level_key && value == kEndValue) return TRPC_RECORD_OK;
      const trpc_record_field* row = find_row(table, key);
      if (row == nullptr) continue;
      const int rc = store(*row, record, value, depth);
      if (rc != TRPC_RECORD_OK) return rc;
    }
  }

 private:
  int store(const trpc_record_field& row, char* record, std::string_view value, int depth) {
    // List kinds carry the flag bit, so they are handled before the switch on exact kinds.
    if (is_list(row.kind)) return append_element(row, record, value);
    switch (row.kind) {
      case TRPC_FIELD_NESTED:
        // A nested key with any value other than "begin", such as "filter : yes", is ignored.
        if (value != kBeginValue) return TRPC_RECORD_OK;
        // The top level has depth 0. With max_depth 8, levels 1 to 8 open, and a "begin" met at
        // depth 8 is refused.
        if (depth >= limits_.max_depth) return too_deep(row);
        // Sub-row offsets are relative to the start of the nested record inside this one.
        return read_level(sub_table(row), record + row.offset, row.name, depth + 1);
      case TRPC_FIELD_NESTED_POINTER: {
        if (value != kBeginValue) return TRPC_RECORD_OK;
        if (depth >= limits_.max_depth) return too_deep(row);
        // An existing record is reused, so a second block with the same key fills the same record
        // again.
        void* nested = load<void*>(record, row.offset);
        if (nested == nullptr) {
          // Without a create function the block's lines fall to this level, which knows
          // none of them: the block is skipped.
          if (row.create == nullptr) return TRPC_RECORD_OK;
          nested = row.create();
          if (nested == nullptr) return TRPC_RECORD_NO_MEMORY;
          // The pointer is stored before the block is read, so even if the block fails the record
          // owns the new record and trpc_record_release frees it.
          save(record, row.offset, nested);
        }
        return read_level(sub_table(row), static_cast<char*>(nested), row.name, depth + 1);
      }
      default:
        store_scalar(row, row.kind, row.size, record + row.offset, value, limits_.leading_numbers);
        return TRPC_RECORD_OK;
    }
  }

  int append_element(const trpc_record_field& row, char* record, std::string_view value) {
    const uint32_t kind = row.kind & ~static_cast<uint32_t>(TRPC_FIELD_LIST);
    const size_t size = element_size(kind);
    if (size == 0) return TRPC_RECORD_OK;
    Kro_Ll* list = load<Kro_Ll*>(record, row.offset);
    // The count is checked before anything is allocated. With the default 4096, the 4097th element
    // is refused.
    if (Kro_Ll_Count(list) >= limits_.max_list_elements) {
      trpc_log_verbose("header refused: more than %d [%s] lines", limits_.max_list_elements,
                       row.name);
      return TRPC_RECORD_TOO_MANY_ELEMENTS;
    }
    void* element = Kro_Unimem_Calloc(static_cast<uint32_t>(size));
    if (element == nullptr) return TRPC_RECORD_NO_MEMORY;
    // The element is appended even when store_scalar logged its value as bad.
    store_scalar(row, kind, size, static_cast<char*>(element), value, limits_.leading_numbers);
    // The list is created on its first element. On each failure path the element is freed so
    // nothing is left unowned.
    if (list == nullptr) {
      list = Kro_Ll_Create();
      if (list == nullptr) {
        Kro_Unimem_Free(element);
        return TRPC_RECORD_NO_MEMORY;
      }
      save(record, row.offset, list);
    }
    if (Kro_Ll_Append(list, element) == nullptr) {
      Kro_Unimem_Free(element);
      return TRPC_RECORD_NO_MEMORY;
    }
    return TRPC_RECORD_OK;
  }

  int too_deep(const trpc_record_field& row) {
    trpc_log_verbose("header refused: [%s] nested deeper than %d levels", row.name,
                     limits_.max_depth);
    return TRPC_RECORD_TOO_DEEP;
  }

  const char separator_;
  const char* const end_key_;
  const trpc_line_source& source_;
  const trpc_record_limits limits_;
  int lines_ = 0;
  bool dry_ = false;
};

// One writing: the sink and the count of rows that could not be written.
class record_writer {
 public:
  // The sink is referenced, not copied, and must outlive the writer.
  record_writer(char separator, const trpc_line_sink& sink) : separator_(separator), sink_(sink) {}

  void write_rows(trpc_record_table table, const char* record, int depth) {
    for (const trpc_record_field& row : table) {
      // A row without a name cannot form a line and is counted as a failure.
      if (row.name == nullptr) {
        failed(row);
        continue;
      }
      if (is_list(row.kind)) {
        write_list(row, record);
        continue;
      }
      switch (row.kind) {
        case TRPC_FIELD_NESTED:
          write_nested(row, record + row.offset, depth);
          break;
        case TRPC_FIELD_NESTED_POINTER: {
          const void* nested = load<const void*>(record, row.offset);
          // A null nested pointer writes nothing and is not a failure.
          if (nested != nullptr) write_nested(row, static_cast<const char*>(nested), depth);
          break;
        }
        default: {
          const std::optional<std::string> text =
              scalar_text(row.kind, row.size, record + row.offset);
          if (text)
            line(row.name, *text);
          else
            failed(row);
        }
      }
    }
  }

  int failures() const { return failures_; }

 private:
  void write_list(const trpc_record_field& row, const char* record) {
    const uint32_t kind = row.kind & ~static_cast<uint32_t>(TRPC_FIELD_LIST);
    const size_t size = element_size(kind);
    if (size == 0) {
      failed(row);
      return;
    }
    const Kro_Ll* list = load<const Kro_Ll*>(record, row.offset);
    for (const Kro_Ll_Node* node = list ? list->head : nullptr; node != nullptr;
         node = node->next) {
      // Each element becomes its own "key : value" line, and reading appends each such line again
      // as one element.
      if (node->data == nullptr) continue;
      const std::optional<std::string> text =
          scalar_text(kind, size, static_cast<const char*>(node->data));
      if (text) line(row.name, *text);
    }
  }

  void write_nested(const trpc_record_field& row, const char* nested, int depth) {
    // Writing stops at the depth a default reading accepts. A deeper row is counted as a failure
    // and neither its begin nor its end line is written.
    if (depth >= kMaxWriteDepth) {
      failed(row);
      return;
    }
    line(row.name, kBeginValue);
    write_rows(sub_table(row), nested, depth + 1);
    line(row.name, kEndValue);
  }

  void line(std::string_view key, std::string_view value) {
    sink_(trpc_record_line(key, separator_, value));
  }

  void failed(const trpc_record_field& row) {
    std::printf("x error processing field. [%s]; type=%x\n", row.name ? row.name : "", row.kind);
    std::fflush(stdout);
    failures_++;
  }

  // Taken from a default-constructed trpc_record_limits, so it is 8.
  static constexpr int kMaxWriteDepth = trpc_record_limits{}.max_depth;
  const char separator_;
  const trpc_line_sink& sink_;
  int failures_ = 0;
};

// Gives the lines of a text one by one (split at '\n'); lines of kRecordLineMax characters
// or more are logged and passed over.
class text_lines {
 public:
  text_lines(std::string_view text, const char* name) : rest_(text), name_(name ? name : "") {}

  bool next(std::string& line) {
    while (!rest_.empty()) {
      const size_t newline = rest_.find('\n');
      const std::string_view piece = rest_.substr(0, newline);
      // A final '\n' leaves nothing behind, so it adds no empty line. "a\n\nb" gives "a", "", "b".
      rest_ = newline == std::string_view::npos ? std::string_view() : rest_.substr(newline + 1);
      number_++;
      // The limit counts the terminator: 10239 characters pass, matching the default
      // max_line_length, while 10240 or more are skipped and never reach read_level's line count.
      if (piece.size() + 1 > kRecordLineMax) {
        trpc_log_verbose("[%s]: line %d is longer than %d characters; ignored", name_, number_,
                         static_cast<int>(kRecordLineMax - 1));
        continue;
      }
      line.assign(piece);
      return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
  const char* name_;
  int number_ = 0;
};

}  // namespace

// ---- Reading and writing ----

int trpc_record_read(char separator, trpc_record_table table, const char* end_key,
                     const trpc_line_source& source, void* record,
                     const trpc_record_limits& limits) {
  // An empty std::function source cannot be called and is refused; an empty table is allowed and
  // only consumes lines.
  if (record == nullptr || !source) return TRPC_RECORD_BAD_ARGUMENTS;
  record_reader reader(separator, end_key, source, limits);
  return reader.read_level(table, static_cast<char*>(record), nullptr, 0);
}

int trpc_record_write(char separator, trpc_record_table table, const void* record,
                      const trpc_line_sink& sink) {
  // With no record or no sink, every row counts as a failure and nothing is reported.
  if (record == nullptr || !sink) return static_cast<int>(table.size());
  record_writer writer(separator, sink);
  writer.write_rows(table, static_cast<const char*>(record), 0);
  return writer.failures();
}

int trpc_record_read_text(std::string_view text, char separator, trpc_record_table table,
                          const char* end_key, void* record, const char* name_for_log,
                          const trpc_record_limits& limits) {
  text_lines lines(text, name_for_log);
  return trpc_record_read(
      separator, table, end_key, [&lines](std::string& line) { return lines.next(line); }, record,
      limits);
}

int trpc_record_read_file(const char* path, trpc_record_table table, void* record) {
  if (path == nullptr || path[0] == '\0') return TRPC_RECORD_NO_FILE;
  if (record == nullptr) return TRPC_RECORD_BAD_ARGUMENTS;
  // Non-blocking open: a FIFO must not hang the reader; it is refused below.
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return TRPC_RECORD_NO_FILE;
  struct stat st {};
  // fstat bounds the size before reading. The buffer below is one byte larger still, so a file
  // that grew after fstat shows up as an overlong read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kRecordFileMaxBytes)) {
    trpc_log_verbose("[%s] is not a regular file of at most %zu bytes", path, kRecordFileMaxBytes);
    return TRPC_RECORD_FILE_UNREADABLE;
  }
  std::string text(kRecordFileMaxBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      trpc_log_verbose("error [%d] reading [%s]", errno, path);
      return TRPC_RECORD_FILE_UNREADABLE;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > kRecordFileMaxBytes) return TRPC_RECORD_FILE_UNREADABLE;
  text.resize(done);
  // The file's size bounds its lines. Numbers are read as scan formats read them, so a value
  // followed by a unit or a comment counts.
  trpc_record_limits limits;
  limits.max_lines = INT_MAX;
  limits.leading_numbers = true;
  // The separator is ':' and there is no end key, so the whole text is read; the path names the
  // file in skipped-line log lines.
  return trpc_record_read_text(text, ':', table, nullptr, record, path, limits);
}

// Nested records by value are released in place. Records held by pointer go to the row's destroy
// when set, otherwise to a recursive release and Kro_Unimem_Free.
void trpc_record_release(trpc_record_table table, void* record) {
  if (record == nullptr) return;
  char* bytes = static_cast<char*>(record);
  for (const trpc_record_field& row : table) {
    if (is_list(row.kind)) {
      Kro_Ll_Destroy(load<Kro_Ll*>(bytes, row.offset), Kro_Unimem_Free);
      // The list pointer is zeroed so the record keeps no pointer to the released list.
      save<Kro_Ll*>(bytes, row.offset, nullptr);
    } else if (row.kind == TRPC_FIELD_NESTED) {
      trpc_record_release(sub_table(row), bytes + row.offset);
    } else if (row.kind == TRPC_FIELD_NESTED_POINTER) {
      void* nested = load<void*>(bytes, row.offset);
      if (nested == nullptr) continue;
      if (row.destroy != nullptr) {
        row.destroy(nested);
      } else {
        trpc_record_release(sub_table(row), nested);
        Kro_Unimem_Free(nested);
      }
      save<void*>(bytes, row.offset, nullptr);
    }
  }
}

std::string trpc_record_line(std::string_view key, char separator, std::string_view value) {
  std::string line;
  // The 3 extra bytes are the blank, the separator and the blank: "a", ':', "1" gives "a : 1".
  line.reserve(key.size() + value.size() + 3);
  line.append(key).append(1, ' ').append(1, separator).append(1, ' ').append(value);
  return line;
}

bool trpc_address_parse(std::string_view text, uint32_t* address) {
  uint32_t value = 0;
  // Zeroed first so every refusal below leaves 0.
  if (address != nullptr) *address = 0;
  // Only one leading blank is skipped; a second one reaches the first piece, which is trimmed
  // anyway.
  if (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  for (int i = 0; i < 4; i++) {
    const size_t dot = text.find('.');
    // The first three pieces need a dot after them and the fourth must have none. "1.2.3" fails
    // when the third piece finds no dot, and "1.2.3.4.5" fails when the fourth finds one.
    if ((i < 3) == (dot == std::string_view::npos)) return false;  // not four pieces
    std::string_view piece = text.substr(0, dot);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
    if (piece.size() > kAddressPieceMax) return false;
    piece = trim_leading(trim_trailing(piece));
    int octet = -1;
    // The octet must fill its piece (no leading mode), so "1x" fails. octet starts at -1, outside
    // 0..255.
    if (!parse_number(piece, &octet) || octet < 0 || octet > 255) return false;
    value = value << 8 | static_cast<uint32_t>(octet);
  }
  if (address != nullptr) *address = value;
  return true;
}

std::string trpc_address_text(uint32_t address) {
  return trpc_format("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// ---- Host selection ----

namespace {

// exclude_data is listed with size 4, so it uses the int32_t boolean form that ip_filter declares.
constexpr trpc_record_field kIpFilterRows[] = {
    {.name = "ip_pair",
     .kind = TRPC_FIELD_IP_PAIR | TRPC_FIELD_LIST,
     .offset = offsetof(ip_filter, pairs)},
    {.name = "ip_range",
     .kind = TRPC_FIELD_IP_RANGE | TRPC_FIELD_LIST,
     .offset = offsetof(ip_filter, ranges)},
    {.name = "exclude_data",
     .kind = TRPC_FIELD_BOOL,
     .offset = offsetof(ip_filter, exclude_data),
     .size = sizeof(int32_t)},
};

int append_pair(Kro_Ll** list, uint32_t first, uint32_t second) {
  auto* element = static_cast<trpc_address_pair*>(Kro_Unimem_Calloc(sizeof(trpc_address_pair)));
  if (element == nullptr) return 0;
  *element = {first, second};
  // Only a list made by this call is destroyed on failure; an existing list keeps its earlier
  // elements.
  const bool created = *list == nullptr;
  if (created) *list = Kro_Ll_Create();
  if (*list == nullptr || Kro_Ll_Append(*list, element) == nullptr) {
    Kro_Unimem_Free(element);
    if (created) {
      Kro_Ll_Destroy(*list, nullptr);
      *list = nullptr;
    }
    return 0;
  }
  return 1;
}

// Adapters to the void* signatures that a row's create and destroy take.
void* ip_filter_create_row() { return ip_filter_create(); }
void ip_filter_destroy_row(void* filter) { ip_filter_free(static_cast<ip_filter*>(filter)); }

}  // namespace

ip_filter* ip_filter_create() {
  auto* filter = static_cast<ip_filter*>(Kro_Unimem_Calloc(sizeof(ip_filter)));
  if (filter != nullptr) filter->owns_lists = 1;
  return filter;
}

void ip_filter_free(ip_filter* filter) {
  if (filter == nullptr) return;
  // Lists are released only when owned; a filter without owns_lists leaves them to their owner.
  if (filter->owns_lists) {
    Kro_Ll_Destroy(filter->ranges, Kro_Unimem_Free);
    Kro_Ll_Destroy(filter->pairs, Kro_Unimem_Free);
  }
  Kro_Unimem_Free(filter);
}

int ip_filter_add_pair(ip_filter* filter, uint32_t a, uint32_t b) {
  return filter != nullptr ? append_pair(&filter->pairs, a, b) : 0;
}

int ip_filter_add_range(ip_filter* filter, uint32_t first, uint32_t second) {
  return filter != nullptr ? append_pair(&filter->ranges, first, second) : 0;
}

bool ip_filter_matches(const ip_filter* filter, uint32_t a, uint32_t b) {
  // No filter means no selection, so every pair of hosts matches.
  if (filter == nullptr) return true;
  bool found = false;
  for (const Kro_Ll_Node* node = filter->ranges ? filter->ranges->head : nullptr;
       node != nullptr && !found; node = node->next) {
    const auto* range = static_cast<const trpc_address_pair*>(node->data);
    if (range == nullptr) continue;
    found = (range->first <= a && a <= range->second) || (range->first <= b && b <= range->second);
  }
  for (const Kro_Ll_Node* node = filter->pairs ? filter->pairs->head : nullptr;
       node != nullptr && !found; node = node->next) {
    const auto* pair = static_cast<const trpc_address_pair*>(node->data);
    if (pair == nullptr) continue;
    // A pair matches in either order: (A, B) matches a = B, b = A. Pairs are examined only when no
    // range matched.
    found = (pair->first == a && pair->second == b) || (pair->first == b && pair->second == a);
  }
  // A non-null filter with both lists empty matches nothing, or everything when exclude_data is
  // set.
  return filter->exclude_data ? !found : found;
}

trpc_record_table ip_filter_table() { return kIpFilterRows; }

// create and destroy make a reading allocate the filter on "name : begin" and make
// trpc_record_release call ip_filter_free, so the filter's owned lists are freed with it.
trpc_record_field ip_filter_row(const char* name, size_t offset) {
  return {.name = name,
          .kind = TRPC_FIELD_NESTED_POINTER,
          .offset = offset,
          .size = sizeof(ip_filter),
          .create = ip_filter_create_row,
          .sub_table = kIpFilterRows,
          .sub_count = static_cast<int>(std::size(kIpFilterRows)),
          .destroy = ip_filter_destroy_row};
}

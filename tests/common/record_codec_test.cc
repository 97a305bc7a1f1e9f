// record_codec_test.cc -- the header codec: every value kind written and read back, lists and
// nested records, the line rules, the download request over a real connection, host
// selection matching, the limits a client cannot pass, and the throttle configuration rows.
#include "common/services/record_codec.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/kro_buffer.h"
#include "common/messaging/framing.h"
#include "common/services/token_bucket.h"
#include "tests/support/temp_dir.h"

namespace {

using txtest::Log_Capture;
using txtest::Port_Pair;
using txtest::Temp_Dir;
using txtest::write_file;

// ---- A record with every kind ----

struct inner_record {
  // Stored in 32 bits but described as TRPC_FIELD_BOOL in kInnerRows, so it is written as true or
  // false and read back as 1 or 0.
  int32_t on;
  int32_t count;
};

// One field per value kind the codec handles, list heads for the list kinds, one embedded
// inner_record and one pointed-to inner_record; kKindsRows ties each field to a key by offset.
struct kinds_record {
  int32_t flag;
  // Its row gives .size = 1, so the codec stores this bool in one byte rather than four.
  uint8_t byte_flag;
  int32_t number;
  uint32_t unsigned_number;
  // The row gives .size = 8, so at most seven characters and the terminator are kept: "abcdefghij"
  // reads back as "abcdefg".
  char name[8];
  double ratio;
  // A TRPC_FIELD_TIME value is written as whole seconds, a dot, then the microseconds as an
  // integer: 1.000001 becomes "1.1" and 1.5 becomes "1.500000".
  double when;
  // Written as "first, second"; range below is written as "first - second", and neither is
  // reordered.
  trpc_address_pair pair;
  trpc_address_pair range;
  // List heads stay null until a first element is added, and an empty list writes no line.
  Kro_Ll* flags;
  Kro_Ll* numbers;
  Kro_Ll* unsigned_numbers;
  Kro_Ll* ratios;
  Kro_Ll* times;
  Kro_Ll* pairs;
  Kro_Ll* ranges;
  inner_record inner;
  // Filled through the row's create hook when a "held : begin" line is read; while null it writes
  // no block.
  inner_record* held;
};

// Its two rows must agree with the sub_count of 2 that the nested rows of kKindsRows and
// kChainRows give for it.
constexpr trpc_record_field kInnerRows[] = {
    {.name = "on", .kind = TRPC_FIELD_BOOL, .offset = offsetof(inner_record, on)},
    {.name = "count", .kind = TRPC_FIELD_INT, .offset = offsetof(inner_record, count)},
};

// Zeroed allocation used as the create hook, so a record built while reading starts with every
// field at zero.
void* create_inner() { return Kro_Unimem_Calloc(sizeof(inner_record)); }

// OR'd into a value kind to make a row a list of that kind, with one line written per element.
constexpr uint32_t kList = TRPC_FIELD_LIST;

// Row order is write order: kKindsLines and the empty-record output list keys in exactly this
// sequence.
constexpr trpc_record_field kKindsRows[] = {
    {.name = "flag", .kind = TRPC_FIELD_BOOL, .offset = offsetof(kinds_record, flag), .size = 4},
    {.name = "byte_flag",
     .kind = TRPC_FIELD_BOOL,
     .offset = offsetof(kinds_record, byte_flag),
     .size = 1},
    {.name = "number", .kind = TRPC_FIELD_INT, .offset = offsetof(kinds_record, number)},
    {.name = "unsigned",
     .kind = TRPC_FIELD_UINT,
     .offset = offsetof(kinds_record, unsigned_number)},
    {.name = "name", .kind = TRPC_FIELD_STRING, .offset = offsetof(kinds_record, name), .size = 8},
    {.name = "ratio", .kind = TRPC_FIELD_DOUBLE, .offset = offsetof(kinds_record, ratio)},
    {.name = "when", .kind = TRPC_FIELD_TIME, .offset = offsetof(kinds_record, when)},
    {.name = "pair", .kind = TRPC_FIELD_IP_PAIR, .offset = offsetof(kinds_record, pair)},
    {.name = "range", .kind = TRPC_FIELD_IP_RANGE, .offset = offsetof(kinds_record, range)},
    {.name = "flags", .kind = TRPC_FIELD_BOOL | kList, .offset = offsetof(kinds_record, flags)},
    {.name = "numbers", .kind = TRPC_FIELD_INT | kList, .offset = offsetof(kinds_record, numbers)},
    {.name = "unsigneds",
     .kind = TRPC_FIELD_UINT | kList,
     .offset = offsetof(kinds_record, unsigned_numbers)},
    {.name = "ratios", .kind = TRPC_FIELD_DOUBLE | kList, .offset = offsetof(kinds_record, ratios)},
    {.name = "times", .kind = TRPC_FIELD_TIME | kList, .offset = offsetof(kinds_record, times)},
    {.name = "pairs", .kind = TRPC_FIELD_IP_PAIR | kList, .offset = offsetof(kinds_record, pairs)},
    {.name = "ranges",
     .kind = TRPC_FIELD_IP_RANGE | kList,
     .offset = offsetof(kinds_record, ranges)},
    {.name = "inner",
     .kind = TRPC_FIELD_NESTED,
     .offset = offsetof(kinds_record, inner),
     .sub_table = kInnerRows,
     .sub_count = 2},
    {.name = "held",
     .kind = TRPC_FIELD_NESTED_POINTER,
     .offset = offsetof(kinds_record, held),
     .create = create_inner,
     .sub_table = kInnerRows,
     .sub_count = 2},
};

// A kinds_record that releases what it holds.
struct kinds_owner {
  // Value-initialized, so every list head and held start null and every scalar starts at zero.
  kinds_record record{};
  kinds_owner() = default;
  kinds_owner(const kinds_owner&) = delete;
  kinds_owner& operator=(const kinds_owner&) = delete;
  // Hands the record to trpc_record_release with the same table, so the lists and nested pointers
  // the table names are released with it.
  ~kinds_owner() { trpc_record_release(kKindsRows, &record); }
  kinds_record* operator->() { return &record; }
};

// Owns a request from download_request_create; get() is for calls that take the raw pointer.
struct request_owner {
  download_request_ptr request{download_request_create()};
  download_request* operator->() { return request.get(); }
  download_request* get() { return request.get(); }
};

// Creates the list on first use, then appends a separately allocated copy of value. T must match
// the row's element kind: int32_t for bool and int lists, uint32_t, double, or trpc_address_pair.
template <typename T>
void append(Kro_Ll*& list, T value) {
  if (list == nullptr) list = Kro_Ll_Create();
  auto* element = static_cast<T*>(Kro_Unimem_Calloc(sizeof(T)));
  *element = value;
  Kro_Ll_Append(list, element);
}

// Copies each element out in list order; T must be the type the list was filled with.
template <typename T>
std::vector<T> elements(Kro_Ll* list) {
  std::vector<T> out;
  for (int32_t i = 0; i < Kro_Ll_Count(list); i++)
    out.push_back(*static_cast<T*>(Kro_Ll_Get(list, i)));
  return out;
}

// Packs four octets most significant first, so ip(10, 0, 0, 1) is 0x0A000001 and ip(255, 255, 255,
// 255) is 0xffffffff.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

std::vector<std::string> write_lines(trpc_record_table table, const void* record,
                                     int* failures = nullptr) {
  std::vector<std::string> lines;
  // ':' is the key/value separator; the callback gets each finished line, and the return value
  // counts the rows that could not be written.
  const int n =
      trpc_record_write(':', table, record, [&](const std::string& l) { lines.push_back(l); });
  if (failures != nullptr) *failures = n;
  return lines;
}

// Reads the lines through a line source; *taken counts the lines the reader asked for.
int read_lines(trpc_record_table table, const std::vector<std::string>& lines, const char* end_key,
               void* record, const trpc_record_limits& limits = {}, size_t* taken = nullptr) {
  // Index of the next line to hand out; returning false when it reaches lines.size() is how the
  // reader learns the input has ended.
  size_t next = 0;
  const int rc = trpc_record_read(
      ':', table, end_key,
      [&](std::string& line) {
        if (next == lines.size()) return false;
        line = lines[next++];
        return true;
      },
      record, limits);
  // Equals the number of lines handed out, so a caller can see where reading stopped.
  if (taken != nullptr) *taken = next;
  return rc;
}

// The written line of key, or "" when none.
std::string written(trpc_record_table table, const void* record, const std::string& key) {
  // Matches "key : " at position 0 only, so asking for "flag" does not return the "flags" line;
  // the first match wins.
  for (const std::string& line : write_lines(table, record))
    if (line.rfind(key + " : ", 0) == 0) return line;
  return "";
}

// The exact write output for the record built below: the flags element 7 shows as true, doubles
// have six decimals, and times use the seconds.microseconds form.
const std::vector<std::string> kKindsLines = {
    "flag : true",
    "byte_flag : false",
    "number : -42",
    "unsigned : 4294967295",
    "name : abcdefg",
    "ratio : 2.500000",
    "when : 1.1",
    "pair : 10.0.0.1, 10.0.0.2",
    "range : 192.168.1.0 - 192.168.1.255",
    "flags : true",
    "flags : false",
    "numbers : -1",
    "numbers : 7",
    "unsigneds : 0",
    "unsigneds : 3000000000",
    "ratios : 0.125000",
    "times : 1.500000",
    "times : 1262304000.0",
    "pairs : 1.2.3.4, 5.6.7.8",
    "pairs : 255.255.255.255, 0.0.0.0",
    "ranges : 10.0.0.9 - 10.0.0.1",
    "inner : begin",
    "on : true",
    "count : 3",
    "inner : end",
    "held : begin",
    "on : false",
    "count : -5",
    "held : end",
};

// Each field is set to a value that checks its kind's text form, then written and compared line by
// line with kKindsLines. Those lines are read into a fresh record and written again; the output
// must not change. Then a few fields are checked directly, among them the largest unsigned, the
// time with one microsecond, the list order and the pointed-to record.
TEST(RecordCodec, EveryKindIsWrittenInItsFormAndReadBack) {
  kinds_owner source;
  source->flag = 1;
  source->number = -42;
  source->unsigned_number = 4294967295u;
  std::strcpy(source->name, "abcdefg");
  source->ratio = 2.5;
  source->when = 1.000001;
  source->pair = {ip(10, 0, 0, 1), ip(10, 0, 0, 2)};
  source->range = {ip(192, 168, 1, 0), ip(192, 168, 1, 255)};
  // The flags list holds int32_t, the same width as the scalar bool.
  append<int32_t>(source->flags, 7);  // any non-zero is true
  append<int32_t>(source->flags, 0);
  append<int32_t>(source->numbers, -1);
  append<int32_t>(source->numbers, 7);
  append<uint32_t>(source->unsigned_numbers, 0);
  append<uint32_t>(source->unsigned_numbers, 3000000000u);
  append<double>(source->ratios, 0.125);
  append<double>(source->times, 1.5);
  append<double>(source->times, 1262304000.0);
  append(source->pairs, trpc_address_pair{ip(1, 2, 3, 4), ip(5, 6, 7, 8)});
  append(source->pairs, trpc_address_pair{0xffffffffu, 0});
  // A range given high end first is kept and written as given, not swapped.
  append(source->ranges, trpc_address_pair{ip(10, 0, 0, 9), ip(10, 0, 0, 1)});
  source->inner = {1, 3};
  // Built with the row's own create hook, as reading would build it.
  source->held = static_cast<inner_record*>(create_inner());
  *source->held = {0, -5};

  int failures = -1;
  // No row has an unwritable kind, so the failure count must be zero.
  EXPECT_EQ(write_lines(kKindsRows, &source.record, &failures), kKindsLines);
  EXPECT_EQ(failures, 0);

  kinds_owner copy;
  // With no end key, running out of lines counts as success.
  ASSERT_EQ(read_lines(kKindsRows, kKindsLines, nullptr, &copy.record), 0);
  EXPECT_EQ(write_lines(kKindsRows, &copy.record), kKindsLines);
  EXPECT_EQ(copy->flag, 1);
  EXPECT_EQ(copy->byte_flag, 0);
  EXPECT_EQ(copy->unsigned_number, 4294967295u);
  EXPECT_STREQ(copy->name, "abcdefg");
  // A near comparison, as the time went through whole seconds and microseconds.
  EXPECT_DOUBLE_EQ(copy->when, 1.000001);
  EXPECT_EQ(copy->range.first, ip(192, 168, 1, 0));
  EXPECT_EQ(copy->range.second, ip(192, 168, 1, 255));
  EXPECT_EQ(elements<int32_t>(copy->numbers), (std::vector<int32_t>{-1, 7}));
  EXPECT_EQ(elements<double>(copy->times), (std::vector<double>{1.5, 1262304000.0}));
  ASSERT_NE(copy->held, nullptr);
  EXPECT_EQ(copy->held->count, -5);
  EXPECT_EQ(copy->inner.count, 3);
}

// A zeroed record still writes every scalar and the embedded inner block. The empty lists and the
// null held pointer write nothing, so those keys are absent.
TEST(RecordCodec, EmptyRecordWritesEveryScalarAndSkipsEmptyListsAndNullPointers) {
  kinds_owner empty;
  const std::vector<std::string> lines = write_lines(kKindsRows, &empty.record);
  const std::vector<std::string> expected = {"flag : false",
                                             "byte_flag : false",
                                             "number : 0",
                                             "unsigned : 0",
                                             "name : ",
                                             "ratio : 0.000000",
                                             "when : 0.0",
                                             "pair : 0.0.0.0, 0.0.0.0",
                                             "range : 0.0.0.0 - 0.0.0.0",
                                             "inner : begin",
                                             "on : false",
                                             "count : 0",
                                             "inner : end"};
  EXPECT_EQ(lines, expected);
}

// A row of unknown kind 7 and a string list are both unwritable. Each is counted and reported on
// stdout, and the rows between them are still written.
TEST(RecordCodec, UnwritableRowsAreCountedAndReported) {
  struct odd_record {
    int32_t value;
    Kro_Ll* strings;
  };
  const trpc_record_field rows[] = {
      {.name = "odd", .kind = 7, .offset = offsetof(odd_record, value)},
      {.name = "value", .kind = TRPC_FIELD_INT, .offset = offsetof(odd_record, value)},
      {.name = "strings",
       .kind = TRPC_FIELD_STRING | kList,
       .offset = offsetof(odd_record, strings)},
  };
  odd_record record{5, nullptr};
  // Captured because the codec reports unwritable rows with printf-style output rather than
  // through the return value.
  testing::internal::CaptureStdout();
  int failures = 0;
  const std::vector<std::string> lines = write_lines(rows, &record, &failures);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(lines, std::vector<std::string>{"value : 5"});
  EXPECT_NE(out.find("x error processing field. [odd]; type=7\n"), std::string::npos);
  EXPECT_NE(out.find("x error processing field. [strings]; type=1000004\n"), std::string::npos);

  // Reading ignores such rows.
  EXPECT_EQ(read_lines(rows, {"odd : 9", "strings : a", "value : 6"}, nullptr, &record), 0);
  EXPECT_EQ(record.value, 6);
  EXPECT_EQ(record.strings, nullptr);
}

// One value line read over a record whose fields hold earlier values; the field's written
// line shows what was stored.
TEST(RecordCodec, ValuesAreReadByTheirKindsRules) {
  // Cases: a bool takes yes, on, 1 or lowercase true; any other word, "TRUE" included, stores
  // false. Bad or out-of-range ints, unsigneds and doubles keep the old value. A bad time stores
  // 0.0. A bad address is stored as 0.0.0.0.
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"flag : yes", "flag : true"},
      {"flag : on", "flag : true"},
      {"flag : 1", "flag : true"},
      {"flag : TRUE", "flag : false"},
      {"flag : nope", "flag : false"},
      {"byte_flag : true", "byte_flag : true"},
      {"number : -12", "number : -12"},
      {"number : +7", "number : 7"},
      {"number : 12abc", "number : 5"},
      {"number : 2147483648", "number : 5"},
      {"number : 0x10", "number : 5"},
      {"unsigned : 4294967295", "unsigned : 4294967295"},
      {"unsigned : -1", "unsigned : 6"},
      {"unsigned : 4294967296", "unsigned : 6"},
      {"name : abcdefghij", "name : abcdefg"},
      {"name : a:b", "name : a:b"},
      {"ratio : 0.25", "ratio : 0.250000"},
      {"ratio : -1e3", "ratio : -1000.000000"},
      {"ratio : nan", "ratio : 1.000000"},
      {"ratio : inf", "ratio : 1.000000"},
      {"when : 5.25", "when : 5.25"},
      {"when : 1262304000.0", "when : 1262304000.0"},
      {"when : 1.500000", "when : 1.500000"},
      {"when : 1.1000000", "when : 2.0"},
      {"when : 5", "when : 0.0"},
      {"when : .5", "when : 0.0"},
      {"when : 5.25x", "when : 0.0"},
      {"when : -1.0", "when : 0.0"},
      {"when : 99999999999999999999.0", "when : 0.0"},
      {"pair : 10.0.0.1, 10.0.0.2", "pair : 10.0.0.1, 10.0.0.2"},
      {"pair : 10.0.0.1,10.0.0.2", "pair : 10.0.0.1, 10.0.0.2"},
      {"pair : 10.0.0.1, 10.0.0.300", "pair : 10.0.0.1, 0.0.0.0"},
      {"pair : 10.0.0.1", "pair : 10.0.0.1, 0.0.0.0"},
      {"range : 192.168.1.0 - 192.168.1.255", "range : 192.168.1.0 - 192.168.1.255"},
      {"range : 10.0.0.9-10.0.0.1", "range : 10.0.0.9 - 10.0.0.1"},
      {"range : 1.2.3 - 4.5.6.7", "range : 0.0.0.0 - 4.5.6.7"},
  };
  // A fresh record per case with non-zero earlier values, so a rejected value shows as the old one
  // and a stored zero stands out.
  for (const auto& c : cases) {
    kinds_owner record;
    record->flag = 1;
    record->number = 5;
    record->unsigned_number = 6;
    std::strcpy(record->name, "old");
    record->ratio = 1.0;
    record->when = 3.0;
    record->pair = {9, 9};
    // Parse errors are printed, so stdout is captured to keep the test output quiet.
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_lines(kKindsRows, {c.line}, nullptr, &record.record), 0) << c.line;
    testing::internal::GetCapturedStdout();
    const std::string expected(c.expected);
    // The key is the expected text before " : ", so each case checks only its own field.
    EXPECT_EQ(written(kKindsRows, &record.record, expected.substr(0, expected.find(" : "))),
              expected)
        << c.line;
  }
}

// The part after the dot is microseconds, not a fraction: "5.25" is 5 seconds and 25 microseconds,
// 5.000025, not 5.25.
TEST(RecordCodec, StartTimeOf5Point25Is5SecondsAnd25Microseconds) {
  request_owner request;
  ASSERT_EQ(read_lines(download_request_table(), {"start_time : 5.25"}, nullptr, request.get()), 0);
  EXPECT_DOUBLE_EQ(request->start_time, 5.000025);
}

TEST(RecordCodec, AddressParseErrorIsPrintedAndTheAddressIsZero) {
  kinds_owner record;
  testing::internal::CaptureStdout();
  // The first pair has a bad second address; it must still be appended, with only that address
  // zeroed.
  ASSERT_EQ(read_lines(kKindsRows, {"pairs : 10.0.0.1, 10.0.0.300", "pairs : 1.1.1.1, 2.2.2.2"},
                       nullptr, &record.record),
            0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The printed text is what follows the comma, leading blank included.
  EXPECT_EQ(out, "x ERROR parsing string [ 10.0.0.300]\n");
  const auto pairs = elements<trpc_address_pair>(record->pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, ip(10, 0, 0, 1));
  EXPECT_EQ(pairs[0].second, 0u);
  EXPECT_EQ(pairs[1].first, ip(1, 1, 1, 1));
}

// Blanks around the text and leading zeros in a part are accepted. Fewer or more than four parts,
// an empty part, a value above 255, a sign, letters or trailing characters fail. A failure sets
// the address to 0, which the starting 77 makes visible.
TEST(RecordCodec, DottedQuads) {
  const struct {
    std::string text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"10.0.0.1", true, ip(10, 0, 0, 1)},
      {" 10.0.0.1", true, ip(10, 0, 0, 1)},
      {"\t255.255.255.255 ", true, 0xffffffffu},
      {"010.000.000.001", true, ip(10, 0, 0, 1)},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..3.4", false, 0},
      {"256.0.0.1", false, 0},
      {"1.2.3.-1", false, 0},
      {"a.b.c.d", false, 0},
      {"1.2.3.4x", false, 0},
      {"", false, 0},
      {std::string(78, '0') + "1.2.3.4", true, ip(1, 2, 3, 4)},
      {std::string(79, '0') + "1.2.3.4", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t address = 77;
    EXPECT_EQ(trpc_address_parse(c.text, &address), c.ok) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
  // The reverse of parsing, with no leading zeros.
  EXPECT_EQ(trpc_address_text(ip(192, 168, 0, 255)), "192.168.0.255");
}

// ---- Line rules ----

TEST(RecordCodec, LineRules) {
  // task starts as "old", so a rejected line leaves it unchanged. The filter and headers_only
  // checks catch nested keys that leak into the top level.
  const struct {
    const char* what;
    std::vector<std::string> lines;
    const char* task;  // expected task
  } cases[] = {
      {"line ends, blanks and tabs are stripped", {"\t task \t:  web1 \t\r\n"}, "web1"},
      {"no blanks around the separator", {"task:web1"}, "web1"},
      {"indented comment", {"  # task : web1"}, "old"},
      {"empty value is ignored", {"task :   "}, "old"},
      {"unknown and differently cased keys", {"Task : x", "tasks : y", "other : z"}, "old"},
      {"line without separator", {"task web1"}, "old"},
      {"empty lines", {"", "\r\n", " \t "}, "old"},
      {"the first separator splits", {"task : a : b"}, "a : b"},
      {"later lines win", {"task : a", "task : b"}, "b"},
      {"a nested key at the top level is unknown", {"headers_only : true", "ip_pair : x"}, "old"},
      {"an end line without begin is ignored",
       {"output : end", "ip_filter : end", "task : t"},
       "t"},
  };
  // Each case gets a fresh request, so later lines winning is checked within one case only.
  for (const auto& c : cases) {
    request_owner request;
    std::strcpy(request->task, "old");
    EXPECT_EQ(read_lines(download_request_table(), c.lines, nullptr, request.get()), 0) << c.what;
    EXPECT_STREQ(request->task, c.task) << c.what;
    // No case opens an ip_filter block, so no selection may be created.
    EXPECT_EQ(request->filter, nullptr) << c.what;
    EXPECT_EQ(request->output.headers_only, 0) << c.what;
  }
}

// The end line may carry surrounding blanks. Reading stops right after it, so the "task : b" that
// follows is never taken.
TEST(RecordCodec, EndKeyEndsReadingAndItsAbsenceFails) {
  const trpc_record_table table = download_request_table();
  request_owner request;
  size_t taken = 0;
  EXPECT_EQ(read_lines(table, {"task : a", " $end_of_headers$ ", "task : b"}, kDownloadHeadersEnd,
                       request.get(), {}, &taken),
            0);
  EXPECT_EQ(taken, 2u);  // nothing after the end line is taken
  EXPECT_STREQ(request->task, "a");

  // If an end key is given and lines run out first, the result is NO_END. An end key found inside
  // an open nested block is UNCLOSED. A line of the end key with a value is an ordinary unknown
  // key.
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int rc;
  } cases[] = {
      {"lines run out", {"task : a"}, TRPC_RECORD_NO_END},
      {"no lines", {}, TRPC_RECORD_NO_END},
      {"end key with a value is not the end", {"$end_of_headers$ : x"}, TRPC_RECORD_NO_END},
      {"nested block cut off",
       {"ip_filter : begin", "ip_pair : 1.1.1.1, 2.2.2.2"},
       TRPC_RECORD_NO_END},
      {"end key inside a nested block",
       {"output : begin", "$end_of_headers$"},
       TRPC_RECORD_UNCLOSED},
      {"end key inside the selection",
       {"ip_filter : begin", "ip_pair : 1.1.1.1, 2.2.2.2", "$end_of_headers$"},
       TRPC_RECORD_UNCLOSED},
  };
  for (const auto& c : cases) {
    request_owner r;
    EXPECT_EQ(read_lines(table, c.lines, kDownloadHeadersEnd, r.get()), c.rc) << c.what;
  }
  // Without an end key the end of the lines is success, inside a nested block too.
  request_owner r;
  // Without an end key, input ending inside an open block is success, and the pair read so far is
  // kept.
  EXPECT_EQ(
      read_lines(table, {"ip_filter : begin", "ip_pair : 1.1.1.1, 2.2.2.2"}, nullptr, r.get()), 0);
  ASSERT_NE(r->filter, nullptr);
  EXPECT_EQ(Kro_Ll_Count(r->filter->pairs), 1);
}

TEST(RecordCodec, NestedRecordsOpenOnlyWithBeginAndCloseWithTheirOwnKey) {
  request_owner request;
  // Only a "begin" value opens a block, so "output : start" and the top-level headers_only are
  // ignored. Inside output, "snap_len : end" is a failed number, and "ip_filter : end" does not
  // close output; only "output : end" does.
  ASSERT_EQ(read_lines(download_request_table(),
                       {"output : start", "headers_only : true", "output : begin", "snap_len : 40",
                        "task : inside", "headers_only : yes", "snap_len : end", "ip_filter : end",
                        "output : end", "task : outside", "ip_filter : begin", "exclude_data : on",
                        "ip_range : 1.0.0.0 - 1.0.0.9", "ip_filter : end", "ip_filter : begin",
                        "ip_range : 2.0.0.0 - 2.0.0.9", "ip_filter : end"},
                       nullptr, request.get()),
            0);
  EXPECT_EQ(request->output.headers_only, 1);
  EXPECT_EQ(request->output.snap_len, 40);  // "end" is no number
  EXPECT_STREQ(request->task, "outside");   // task is unknown inside "output"
  ASSERT_NE(request->filter, nullptr);
  EXPECT_EQ(request->filter->exclude_data, 1);
  // A selection created while reading owns its lists.
  EXPECT_EQ(request->filter->owns_lists, 1);
  // A second block adds to the same selection.
  const auto ranges = elements<trpc_address_pair>(request->filter->ranges);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].first, ip(2, 0, 0, 0));
}

// ---- Download request ----

const std::vector<std::string> kExampleBlock = {
    "ip_filter : begin",
    "ip_pair : 10.0.0.1, 10.0.0.2",
    "ip_range : 192.168.1.0 - 192.168.1.255",
    "exclude_data : false",
    "ip_filter : end",
    "task : web1",
    "console : lab",
    "start_time : 1262304000.0",
    "stop_time : 1262304600.0",
    "output : begin",
    "headers_only : true",
    "snap_len : 0",
    "output : end",
};

// Fields match kExampleBlock; snap_len stays at its created value, which the block shows as 0.
download_request_ptr example_request() {
  download_request_ptr request(download_request_create());
  std::strcpy(request->task, "web1");
  std::strcpy(request->console, "lab");
  request->start_time = 1262304000.0;
  request->stop_time = 1262304600.0;
  request->output.headers_only = 1;
  request->filter = ip_filter_create();
  ip_filter_add_pair(request->filter, ip(10, 0, 0, 1), ip(10, 0, 0, 2));
  ip_filter_add_range(request->filter, ip(192, 168, 1, 0), ip(192, 168, 1, 255));
  return request;
}

// The selection block comes first and snap_len is written even at 0. Once the selection is freed
// and set to null, no ip_filter block is written and task comes first.
TEST(DownloadRequest, WrittenInTableOrder) {
  download_request_ptr request = example_request();
  std::vector<std::string> lines;
  EXPECT_EQ(
      download_request_write(request.get(), [&](const std::string& l) { lines.push_back(l); }), 0);
  EXPECT_EQ(lines, kExampleBlock);
  ip_filter_free(request->filter);
  request->filter = nullptr;
  lines.clear();
  download_request_write(request.get(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines.front(), "task : web1");  // no selection, no ip_filter block
}

TEST(DownloadRequest, TravelsOverAConnection) {
  Port_Pair ports;
  // Timeout on the receiving side, so a receive that never gets its end line returns instead of
  // waiting.
  trpc_port_set_timeout(ports.b, 10);
  download_request_ptr sent = example_request();
  // Thirty more pairs make 31, enough to need many lines on the connection.
  for (uint32_t i = 0; i < 30; i++)
    ip_filter_add_pair(sent->filter, ip(10, 1, 0, i), ip(10, 2, 0, i));
  ip_filter_add_range(sent->filter, ip(10, 0, 0, 9), ip(10, 0, 0, 1));
  sent->filter->exclude_data = 1;
  // One microsecond past whole seconds, to check that the time keeps microsecond precision over
  // the connection.
  sent->stop_time = 1262304600.000001;
  sent->output.snap_len = 96;
  // Returns 1 when the whole block was sent.
  ASSERT_EQ(download_request_send(ports.a, sent.get()), 1);

  const download_request_ptr got = download_request_receive(ports.b);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->task, "web1");
  EXPECT_STREQ(got->console, "lab");
  // An exact comparison is fine here because the value is whole seconds.
  EXPECT_EQ(got->start_time, 1262304000.0);
  EXPECT_DOUBLE_EQ(got->stop_time, 1262304600.000001);
  EXPECT_EQ(got->output.headers_only, 1);
  EXPECT_EQ(got->output.snap_len, 96);
  ASSERT_NE(got->filter, nullptr);
  EXPECT_EQ(got->filter->exclude_data, 1);
  const auto pairs = elements<trpc_address_pair>(got->filter->pairs);
  ASSERT_EQ(pairs.size(), 31u);
  EXPECT_EQ(pairs[0].first, ip(10, 0, 0, 1));
  EXPECT_EQ(pairs[30].second, ip(10, 2, 0, 29));
  const auto ranges = elements<trpc_address_pair>(got->filter->ranges);
  ASSERT_EQ(ranges.size(), 2u);
  // The reversed range arrives as written, high end first.
  EXPECT_EQ(ranges[1].first, ip(10, 0, 0, 9));  // as written
  EXPECT_EQ(ranges[1].second, ip(10, 0, 0, 1));
}

// Each case sends raw lines, then either closes the sender or sends a line one length past
// kRecordLineMax followed by the end line. Every case must yield no request and log the same
// message.
TEST(DownloadRequest, ABrokenBlockYieldsNoRequest) {
  const struct {
    const char* what;
    std::vector<std::string> lines;  // sent before the sender closes
    bool long_line;
  } cases[] = {
      {"connection closed before the end line", {"task : web1", "ip_filter : begin"}, false},
      {"connection closed at once", {}, false},
      {"end line inside the selection", {"ip_filter : begin", "$end_of_headers$"}, false},
      {"a line longer than the header limit", {"task : web1"}, true},
  };
  // Fresh ports and log capture per case, so one case's log or closed port cannot affect the next.
  for (const auto& c : cases) {
    Log_Capture log;
    Port_Pair ports;
    trpc_port_set_timeout(ports.b, 10);
    for (const std::string& line : c.lines) ASSERT_EQ(trpc_string_send(ports.a, line.c_str()), 1);
    if (c.long_line) {
      ports.a->peer_version = 17;  // large strings
      // "task : " adds seven characters to kRecordLineMax, so the line exceeds the limit.
      const std::string line = "task : " + std::string(kRecordLineMax, 'x');
      ASSERT_EQ(trpc_string_send(ports.a, line.c_str()), 1);
      ASSERT_EQ(trpc_string_send(ports.a, kDownloadHeadersEnd), 1);
    } else {
      // The receiver then reaches end of input before any end line.
      trpc_port_close(ports.a);
      ports.a = nullptr;
    }
    EXPECT_EQ(download_request_receive(ports.b), nullptr) << c.what;
    EXPECT_TRUE(log.contains("unable to receive/parse download headers")) << c.what;
  }
}

// ---- Host selection ----

TEST(IpFilter, Matches) {
  ip_filter* filter = ip_filter_create();
  ASSERT_NE(filter, nullptr);
  ip_filter_add_pair(filter, ip(10, 0, 0, 1), ip(10, 0, 0, 2));
  ip_filter_add_pair(filter, ip(10, 0, 0, 7), ip(10, 0, 0, 7));
  ip_filter_add_range(filter, ip(192, 168, 1, 10), ip(192, 168, 1, 20));
  ip_filter_add_range(filter, ip(172, 16, 0, 9), ip(172, 16, 0, 1));  // high end first: empty
  const struct {
    const char* what;
    uint32_t a, b;
    bool match;
  } cases[] = {
      {"pair in order", ip(10, 0, 0, 1), ip(10, 0, 0, 2), true},
      {"pair reversed", ip(10, 0, 0, 2), ip(10, 0, 0, 1), true},
      {"one host of a pair only", ip(10, 0, 0, 1), ip(10, 0, 0, 3), false},
      {"same-host pair", ip(10, 0, 0, 7), ip(10, 0, 0, 7), true},
      {"same-host pair needs both", ip(10, 0, 0, 7), ip(10, 0, 0, 8), false},
      {"range low end, first address", ip(192, 168, 1, 10), ip(1, 1, 1, 1), true},
      {"range high end, second address", ip(1, 1, 1, 1), ip(192, 168, 1, 20), true},
      {"below the range", ip(192, 168, 1, 9), ip(1, 1, 1, 1), false},
      {"above the range", ip(1, 1, 1, 1), ip(192, 168, 1, 21), false},
      {"range written high end first", ip(172, 16, 0, 5), ip(172, 16, 0, 5), false},
  };
  // Each case runs twice on the same filter, once including and once excluding, and the second
  // result must be the opposite.
  for (const auto& c : cases) {
    filter->exclude_data = 0;
    EXPECT_EQ(ip_filter_matches(filter, c.a, c.b), c.match) << c.what;
    filter->exclude_data = 1;
    EXPECT_EQ(ip_filter_matches(filter, c.a, c.b), !c.match) << c.what << " (exclude)";
  }
  ip_filter_free(filter);

  // An empty selection matches nothing, or everything when excluding. A null filter means no
  // selection and matches every pair.
  ip_filter* empty = ip_filter_create();
  EXPECT_FALSE(ip_filter_matches(empty, 1, 2));
  empty->exclude_data = 1;
  EXPECT_TRUE(ip_filter_matches(empty, 1, 2));
  ip_filter_free(empty);
  EXPECT_TRUE(ip_filter_matches(nullptr, 1, 2));  // no selection: all hosts
}

// The borrower uses the owner's pair list with owns_lists 0. Freeing the borrower must leave that
// list alive and unchanged, so the owner still counts one pair and frees it.
TEST(IpFilter, ListsNotOwnedAreLeftToTheirOwner) {
  ip_filter* owner = ip_filter_create();
  ip_filter_add_pair(owner, 1, 2);
  ip_filter* borrower = ip_filter_create();
  borrower->pairs = owner->pairs;
  borrower->owns_lists = 0;
  EXPECT_TRUE(ip_filter_matches(borrower, 2, 1));
  ip_filter_free(borrower);
  EXPECT_EQ(Kro_Ll_Count(owner->pairs), 1);
  ip_filter_free(owner);
}

// ---- Limits ----

// A table whose record holds a record of its own kind by pointer: nesting as deep as lines go.
struct chain_record {
  // Points to a record of the same kind, so nesting has no bound from the table itself.
  chain_record* next;
  int32_t value;
};
void* create_chain() { return Kro_Unimem_Calloc(sizeof(chain_record)); }
// The first row names kChainRows as its own sub_table. Reading depth is therefore bounded only by
// trpc_record_limits.
const trpc_record_field kChainRows[] = {
    {.name = "next",
     .kind = TRPC_FIELD_NESTED_POINTER,
     .offset = offsetof(chain_record, next),
     .create = create_chain,
     .sub_table = kChainRows,
     .sub_count = 2},
    {.name = "value", .kind = TRPC_FIELD_INT, .offset = offsetof(chain_record, value)},
};

// depth begin lines, one value, then depth end lines: depth 2 gives "next : begin" twice, "value :
// 1", then "next : end" twice.
std::vector<std::string> nested_lines(int depth) {
  std::vector<std::string> lines(static_cast<size_t>(depth), "next : begin");
  lines.push_back("value : 1");
  lines.insert(lines.end(), static_cast<size_t>(depth), "next : end");
  return lines;
}

// Uses the default limits. block(n) makes a selection with n pairs plus the end line, and
// padded(n) makes n lines in all, the last being the end line. Each limit is checked at its value
// and one past it.
TEST(RecordLimits, WhatOneClientMaySendIsBounded) {
  trpc_record_limits limits;
  const std::string pair_line = "ip_pair : 1.1.1.1, 2.2.2.2";
  const auto block = [&](size_t pairs) {
    std::vector<std::string> lines{"ip_filter : begin"};
    lines.insert(lines.end(), pairs, pair_line);
    lines.push_back("ip_filter : end");
    lines.push_back(kDownloadHeadersEnd);
    return lines;
  };
  const auto padded = [](size_t lines) {
    // Comment lines count toward max_lines like any other line.
    std::vector<std::string> out(lines - 1, "# comment");
    out.push_back(kDownloadHeadersEnd);
    return out;
  };
  const size_t max_elements = static_cast<size_t>(limits.max_list_elements);
  const size_t max_lines = static_cast<size_t>(limits.max_lines);
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int rc;
  } cases[] = {
      {"as many elements as allowed", block(max_elements), 0},
      {"one element too many", block(max_elements + 1), TRPC_RECORD_TOO_MANY_ELEMENTS},
      {"as many lines as allowed", padded(max_lines), 0},
      {"one line too many", padded(max_lines + 1), TRPC_RECORD_TOO_MANY_LINES},
      {"longest line",
       {"task : " + std::string(limits.max_line_length - 7, 'x'), kDownloadHeadersEnd},
       0},
      {"line too long",
       {"# " + std::string(limits.max_line_length - 1, 'x'), kDownloadHeadersEnd},
       TRPC_RECORD_LINE_TOO_LONG},
  };
  for (const auto& c : cases) {
    request_owner request;
    EXPECT_EQ(read_lines(download_request_table(), c.lines, kDownloadHeadersEnd, request.get()),
              c.rc)
        << c.what;
  }

  // One past max_depth fails with TOO_DEEP. The chain built before the failure is still max_depth
  // long, and release must free all of it and null next.
  for (int depth : {limits.max_depth, limits.max_depth + 1}) {
    chain_record chain{};
    const int rc = read_lines(kChainRows, nested_lines(depth), nullptr, &chain);
    EXPECT_EQ(rc, depth > limits.max_depth ? TRPC_RECORD_TOO_DEEP : 0) << depth;
    int found = 0;
    for (chain_record* c = chain.next; c != nullptr; c = c->next) found++;
    EXPECT_EQ(found, std::min(depth, limits.max_depth)) << depth;
    trpc_record_release(kChainRows, &chain);  // ASan: the whole chain goes
    EXPECT_EQ(chain.next, nullptr);
  }
}

// A client sends one more range than max_list_elements over a real connection. The receive must
// refuse the request and log the limit.
TEST(RecordLimits, AFloodOverAConnectionIsRefused) {
  Log_Capture log;
  Port_Pair ports;
  trpc_port_set_timeout(ports.b, 10);
  const int elements = trpc_record_limits{}.max_list_elements + 1;
  // The sender runs on its own thread so the receiver can read while lines are still being sent.
  std::thread sender([&] {
    trpc_string_send(ports.a, "ip_filter : begin");
    for (int i = 0; i < elements; i++) trpc_string_send(ports.a, "ip_range : 1.0.0.0 - 2.0.0.0");
    trpc_string_send(ports.a, "ip_filter : end");
    trpc_string_send(ports.a, kDownloadHeadersEnd);
  });
  EXPECT_EQ(download_request_receive(ports.b), nullptr);
  sender.join();
  EXPECT_TRUE(log.contains("more than 4096 [ip_range] lines"));
}

// ---- Files and the throttle configuration ----

TEST(RecordFile, ThrottleConfigurationReadsAsTheThrottlesOwnReaderDoes) {
  const std::string long_line = "# " + std::string(kRecordLineMax, 'x');
  const char* texts[] = {
      "",
      "\t token_bucket.growth_rate_mbps\t:  42 \r\ntoken_bucket.num_chunks:3\r\n",
      "# token_bucket.num_chunks : 99\n\n   \n  # c\nother.key : 5\ntoken_bucket.num_chunks 7\n"
      "token_bucket.num_chunks :\ngarbage\x01\x02\n",
      "token_bucket.num_chunks : 2\ntoken_bucket.num_chunks : 3",
      "Token_Bucket.num_chunks : 2\ntoken_bucket.num_chunks2 : 3\n",
      "token_bucket.growth_rate_mbps : -1\n",
      "token_bucket.growth_rate_mbps : 0\ntoken_bucket.num_chunks : 0\n",
      "token_bucket.num_seconds_available : +12\n",
      "token_bucket.num_seconds_available : 4294967296\n",
      "token_bucket.num_seconds_available : 4294967295\n",
      "token_bucket.num_chunks : 99999999999999999999999\n",
      "token_bucket.num_chunks : -1\n",
      "token_bucket.num_chunks : 12abc\n",
      "token_bucket.growth_rate_mbps : 1e308\n",
      "token_bucket.growth_rate_mbps : 1000000\n",
      "token_bucket.growth_rate_mbps : inf\ntoken_bucket.growth_rate_mbps : nan\n",
      "token_bucket.sleep_period_seconds : 1e9\n",
      "token_bucket.sleep_period_seconds : -2\n",
      "token_bucket.sleep_period_seconds : 0\n",
      "token_bucket.sleep_period_seconds : 3600.0\n",
      "token_bucket.growth_rate_mbps : 2.5e1 \ntoken_bucket.sleep_period_seconds : .5\n",
  };
  Temp_Dir dir;
  std::vector<std::string> cases(std::begin(texts), std::end(texts));
  // An over-long comment line followed by a valid line: both readers must agree on whether the
  // later line is taken.
  cases.push_back(long_line + "\ntoken_bucket.num_seconds_available : 9\n");
  for (const std::string& text : cases) {
    const std::string path = dir.file("throttle.conf");
    write_file(path, text);
    token_bucket_config own;
    token_bucket_config codec;
    // Both readers return 0 for every text, even one full of rejected values; bad lines do not
    // fail the file.
    ASSERT_EQ(token_bucket_config_read_file(path.c_str(), &own), 0) << text;
    ASSERT_EQ(trpc_record_read_file(path.c_str(), token_bucket_config_table(), &codec), 0) << text;
    EXPECT_EQ(codec.growth_rate_mbps, own.growth_rate_mbps) << text;
    EXPECT_EQ(codec.num_seconds_available, own.num_seconds_available) << text;
    EXPECT_EQ(codec.num_chunks, own.num_chunks) << text;
    EXPECT_EQ(codec.sleep_period_seconds, own.sleep_period_seconds) << text;
  }
}

// Unset options are written with their defaults; doubles have six decimals and unsigned values
// none.
TEST(RecordFile, ThrottleOptionsAreWrittenAsTheLogLines) {
  token_bucket_config config;
  config.num_chunks = 4;
  const std::vector<std::string> expected = {
      "token_bucket.growth_rate_mbps : 100.000000",
      "token_bucket.num_seconds_available : 30",
      "token_bucket.num_chunks : 4",
      "token_bucket.sleep_period_seconds : 30.000000",
  };
  EXPECT_EQ(write_lines(token_bucket_config_table(), &config), expected);
}

// A missing path or null gives NO_FILE. A directory, /dev/zero and a file one byte over
// kRecordFileMaxBytes give FILE_UNREADABLE.
TEST(RecordFile, OnlySmallRegularFilesAreRead) {
  Temp_Dir dir;
  token_bucket_config config;
  const trpc_record_table table = token_bucket_config_table();
  EXPECT_EQ(trpc_record_read_file(dir.file("missing").c_str(), table, &config),
            TRPC_RECORD_NO_FILE);
  EXPECT_EQ(trpc_record_read_file(nullptr, table, &config), TRPC_RECORD_NO_FILE);
  EXPECT_EQ(trpc_record_read_file(dir.path().c_str(), table, &config), TRPC_RECORD_FILE_UNREADABLE);
  EXPECT_EQ(trpc_record_read_file("/dev/zero", table, &config), TRPC_RECORD_FILE_UNREADABLE);
  const std::string big = dir.file("big");
  write_file(big, std::string(kRecordFileMaxBytes + 1, '#'));
  EXPECT_EQ(trpc_record_read_file(big.c_str(), table, &config), TRPC_RECORD_FILE_UNREADABLE);
  // A file of the largest size with more lines than a client may send is read whole.
  const std::string many = dir.file("many");
  // kRecordFileMaxBytes - 40 newlines plus the 28-character line make a file 12 bytes under the
  // limit. It holds far more lines than a client may send, yet the file is read whole and the last
  // line is stored.
  std::string text(kRecordFileMaxBytes - 40, '\n');
  text += "token_bucket.num_chunks : 5\n";
  write_file(many, text);
  EXPECT_EQ(trpc_record_read_file(many.c_str(), table, &config), 0);
  EXPECT_EQ(config.num_chunks, 5u);
}

}  // namespace

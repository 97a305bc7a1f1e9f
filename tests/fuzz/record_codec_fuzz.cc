// record_codec_fuzz.cc -- libFuzzer target for the header reader: any bytes as the lines of a
// download request, of a record with every value kind, and of the throttle configuration.
// Whatever was read must write out, read back and write out again to the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/kro_buffer.h"
#include "common/capture/bpf_filter_text.h"
#include "common/services/record_codec.h"
#include "common/services/token_bucket.h"

namespace {

struct inner_record {
  int32_t on;
  int32_t count;
};

struct kinds_record {
  int32_t flag;
  int32_t number;
  uint32_t unsigned_number;
  char name[8];
  double ratio;
  double when;
  trpc_address_pair pair;
  Kro_Ll* numbers;
  Kro_Ll* ratios;
  Kro_Ll* times;
  Kro_Ll* ranges;
  inner_record inner;
  inner_record* held;
};

constexpr trpc_record_field kInnerRows[] = {
    {.name = "on", .kind = TRPC_FIELD_BOOL, .offset = offsetof(inner_record, on)},
    {.name = "count", .kind = TRPC_FIELD_INT, .offset = offsetof(inner_record, count)},
};

void* create_inner() { return Kro_Unimem_Calloc(sizeof(inner_record)); }

constexpr trpc_record_field kKindsRows[] = {
    {.name = "flag", .kind = TRPC_FIELD_BOOL, .offset = offsetof(kinds_record, flag)},
    {.name = "number", .kind = TRPC_FIELD_INT, .offset = offsetof(kinds_record, number)},
    {.name = "unsigned",
     .kind = TRPC_FIELD_UINT,
     .offset = offsetof(kinds_record, unsigned_number)},
    {.name = "name", .kind = TRPC_FIELD_STRING, .offset = offsetof(kinds_record, name), .size = 8},
    {.name = "ratio", .kind = TRPC_FIELD_DOUBLE, .offset = offsetof(kinds_record, ratio)},
    {.name = "when", .kind = TRPC_FIELD_TIME, .offset = offsetof(kinds_record, when)},
    {.name = "pair", .kind = TRPC_FIELD_IP_PAIR, .offset = offsetof(kinds_record, pair)},
    {.name = "numbers",
     .kind = TRPC_FIELD_INT | TRPC_FIELD_LIST,
     .offset = offsetof(kinds_record, numbers)},
    {.name = "ratios",
     .kind = TRPC_FIELD_DOUBLE | TRPC_FIELD_LIST,
     .offset = offsetof(kinds_record, ratios)},
    {.name = "times",
     .kind = TRPC_FIELD_TIME | TRPC_FIELD_LIST,
     .offset = offsetof(kinds_record, times)},
    {.name = "ranges",
     .kind = TRPC_FIELD_IP_RANGE | TRPC_FIELD_LIST,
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

// Small limits keep each run fast; written text must fit them again (2 lists x 64 + rows).
trpc_record_limits fuzz_limits() {
  trpc_record_limits limits;
  limits.max_lines = 400;
  limits.max_list_elements = 64;
  limits.max_line_length = 512;
  return limits;
}

std::string write_text(trpc_record_table table, const void* record, const char* end_key) {
  std::string text;
  if (trpc_record_write(':', table, record, [&](const std::string& line) {
        text += line;
        text += '\n';
      }) != 0)
    __builtin_trap();
  if (end_key != nullptr) text.append(end_key).append("\n");
  return text;
}

// Reads text into a new record (released by release), returning what it writes out.
template <typename Make, typename Release>
std::string read_write(std::string_view text, trpc_record_table table, const char* end_key,
                       Make make, Release release, int* rc) {
  auto* record = make();
  if (record == nullptr) return "";
  *rc = trpc_record_read_text(text, ':', table, end_key, record, "fuzz", fuzz_limits());
  std::string written = write_text(table, record, end_key);
  release(record);
  return written;
}

// Read and write until the written text reads back to itself. Every round can only drop
// trailing characters of a value (each read strips one run of line ends and one of blanks,
// and a cut may expose more) or settle a number's form, so the rounds are bounded by the
// longest value.
template <typename Make, typename Release>
void check_round_trip(std::string_view input, trpc_record_table table, const char* end_key,
                      Make make, Release release) {
  int rc = 0;
  std::string previous = read_write(input, table, end_key, make, release, &rc);
  for (int round = 0; round < 600; round++) {
    std::string next = read_write(previous, table, end_key, make, release, &rc);
    if (rc != 0) __builtin_trap();  // written text must always read
    if (next == previous) return;
    if (next.size() > previous.size() && round > 1) __builtin_trap();
    previous = std::move(next);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A download request, also handed to its users.
  download_request* request = download_request_create();
  if (request == nullptr) return 0;
  trpc_record_read_text(input, ':', download_request_table(), kDownloadHeadersEnd, request, "fuzz",
                        fuzz_limits());
  if (request->task[sizeof request->task - 1] != '\0') __builtin_trap();
  ip_filter_matches(request->filter, 0x0a000001, 0x0a000002);
  Kro_Buffer* buffer = Kro_Buffer_Create();
  if (bpf_filter_text(request->filter, true, buffer) != 1) __builtin_trap();
  Kro_Buffer_Destroy(buffer);
  download_request_free(request);

  check_round_trip(
      input, download_request_table(), kDownloadHeadersEnd,
      [] { return download_request_create(); },
      [](download_request* r) { download_request_free(r); });
  check_round_trip(
      input, kKindsRows, nullptr,
      [] { return static_cast<kinds_record*>(Kro_Unimem_Calloc(sizeof(kinds_record))); },
      [](kinds_record* r) {
        trpc_record_release(kKindsRows, r);
        Kro_Unimem_Free(r);
      });

  // The throttle configuration keeps its values within the throttle's bounds.
  token_bucket_config config;
  trpc_record_read_text(input, ':', token_bucket_config_table(), nullptr, &config, "fuzz");
  if (!(config.growth_rate_mbps <= kTokenBucketMaxGrowthRateMbps) ||
      !(config.sleep_period_seconds >= 0 &&
        config.sleep_period_seconds <= kTokenBucketMaxSleepPeriod))
    __builtin_trap();
  return 0;
}

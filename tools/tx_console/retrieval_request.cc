// retrieval_request.cc -- command-line times, host pairs and ranges of the retrieval
// subcommands, the download request made of them, and safe names for received files.
#include "tools/tx_console/retrieval_request.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/storage/file_util.h"
#include "tools/tx_console/exchange.h"

namespace {

// Reads exactly count decimal digits at text[*at]: true with the value, advancing *at.
bool digits(std::string_view text, size_t* at, size_t count, int* value) {
  // Fails before reading when fewer than count characters remain; on a non-digit it fails mid-way,
  // and since *at and *value are written only after the loop, a failure leaves both unchanged.
  if (*at + count > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; i++) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += count;
  *value = v;
  return true;
}

// Reads a decimal fraction after the point (at least one digit) as microseconds, rounded
// down: true, advancing *at.
bool fraction(std::string_view text, size_t* at, uint32_t* micro) {
  // Each digit is weighted by scale, starting at 100000: ".25" gives 2*100000 + 5*10000 = 250000
  // µs. From the seventh digit on scale is 0, so further digits are consumed but add nothing,
  // which is the rounding down.
  uint32_t value = 0, scale = 100000;
  size_t start = *at;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) {
    value += static_cast<uint32_t>(text[*at] - '0') * scale;
    scale /= 10;
    ++*at;
  }
  *micro = value;
  return *at > start;
}

// The largest value the unsigned 32-bit seconds field of trpc_time_pair holds; later times cannot
// be represented.
constexpr int64_t kLastSecond = 4294967295LL;

bool to_time_pair(int64_t seconds, uint32_t micro, trpc_time_pair* out) {
  // A negative count comes from an ISO time before 1970, such as 1970-01-01T00:30+01:00, or from
  // mktime's -1 on failure.
  if (seconds < 0 || seconds > kLastSecond) return false;
  *out = {static_cast<uint32_t>(seconds), micro};
  return true;
}

// Plain seconds since 1970 with an optional fraction.
bool parse_seconds(std::string_view text, trpc_time_pair* out) {
  size_t at = 0;
  int64_t seconds = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    // Checking the bound after each digit keeps the int64 from overflowing: at most the bound
    // times ten plus 9 is ever held.
    seconds = seconds * 10 + (text[at] - '0');
    if (seconds > kLastSecond) return false;
    at++;
  }
  if (at == 0) return false;
  uint32_t micro = 0;
  if (at < text.size() && text[at] == '.') {
    at++;
    if (!fraction(text, &at, &micro)) return false;
  }
  // Any trailing text refuses the whole string: "2026-12-12" stops after "2026" and so falls
  // through to parse_iso.
  return at == text.size() && to_time_pair(seconds, micro, out);
}

// "YYYY-MM-DD", then optionally 'T' (or a blank) and "hh:mm[:ss[.frac]]", then optionally
// "Z", "+hh:mm", "-hh:mm", "+hhmm" or "-hhmm".
bool parse_iso(std::string_view text, trpc_time_pair* out) {
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t micro = 0;
  // Fields are fixed width, so "2026-1-5" is refused; at is bounds-checked before each separator
  // is read.
  if (!digits(text, &at, 4, &year) || at >= text.size() || text[at++] != '-' ||
      !digits(text, &at, 2, &month) || at >= text.size() || text[at++] != '-' ||
      !digits(text, &at, 2, &day))
    return false;
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    at++;
    if (!digits(text, &at, 2, &hour) || at >= text.size() || text[at++] != ':' ||
        !digits(text, &at, 2, &minute))
      return false;
    // Seconds are optional, and a fraction, after '.' or ',', is read only after seconds.
    if (at < text.size() && text[at] == ':') {
      at++;
      if (!digits(text, &at, 2, &second)) return false;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        at++;
        if (!fraction(text, &at, &micro)) return false;
      }
    }
  }
  int offset_minutes = 0;
  bool zoned = false;
  // Anything left after the date and time counts as a zone; a character other than Z, + or -
  // leaves at in place, so the end check below refuses it.
  if (at < text.size()) {
    zoned = true;
    if (text[at] == 'Z' || text[at] == 'z') {
      at++;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(text, &at, 2, &oh)) return false;
      if (at < text.size() && text[at] == ':') at++;
      if (!digits(text, &at, 2, &om) || oh > 23 || om > 59) return false;
      // The colon is optional; "+05:30" and "+0530" both give 330 minutes.
      offset_minutes = sign * (oh * 60 + om);
    }
  }
  // Day 31 passes here for every month and second 60 is allowed; month length is checked only
  // after mktime or timegm have normalised the fields.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Without a zone the time is read as the console shows times: local, or UTC with --utc.
  const bool local = !zoned && !console_utc();
  // -1 lets mktime work out whether daylight saving applies at that local time.
  parts.tm_isdst = -1;
  // Example: 2026-02-30 comes back as March 2, so tm_mday no longer matches and the date is
  // refused; 23:59:60 rolls into the next day and is refused the same way.
  const time_t utc = local ? mktime(&parts) : timegm(&parts);
  // Both move days past the month's end into the next month; such a date is refused.
  if (parts.tm_mday != day || parts.tm_mon != month - 1) return false;
  // The offset is subtracted because a time at +hh:mm lies that far ahead of UTC: 10:00+05:30
  // becomes 04:30 UTC.
  return to_time_pair(static_cast<int64_t>(utc) - offset_minutes * 60LL, micro, out);
}

bool parse_address(std::string_view text, uint32_t* address) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  // Four decimal pieces only: the codec's reader is lenient about blanks inside.
  int dots = 0;
  // Exactly three dots and otherwise only digits, so "1.2.3" and "1.2.3.4.5" fail here; the range
  // of each piece is left to trpc_address_parse.
  for (char c : text) {
    if (c == '.') dots++;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3 && trpc_address_parse(text, address);
}

bool fits(const std::string& name, std::string* error, const char* what) {
  // A name of kDownloadNameSize - 1 characters passes and one more fails, matching the length the
  // message names.
  if (name.size() < kDownloadNameSize) return true;
  *error = std::string(what) + " is longer than " + std::to_string(kDownloadNameSize - 1) + " characters";
  return false;
}

}  // namespace

bool retrieval_parse_time(const std::string& text, double now, trpc_time_pair* out) {
  if (text.empty()) return false;
  // A leading '-' marks a time relative to now, such as "-5m"; results at or past 2^32 seconds
  // cannot fit the 32-bit field and are refused.
  if (text[0] == '-') {
    double seconds = 0;
    if (!console_parse_time_argument(text, now, &seconds) || seconds >= 4294967296.0) return false;
    *out = trpc_time_from_double(seconds);
    return true;
  }
  return parse_seconds(text, out) || parse_iso(text, out);
}

bool retrieval_parse_pair(const std::string& text, uint32_t* a, uint32_t* b) {
  // The first comma splits the text; a second comma stays in B's part, where parse_address refuses
  // it.
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  std::string_view view(text);
  return parse_address(view.substr(0, comma), a) && parse_address(view.substr(comma + 1), b);
}

bool retrieval_parse_range(const std::string& text, uint32_t* low, uint32_t* high) {
  std::string_view view(text);
  uint32_t first = 0, second = 0;
  if (const size_t slash = view.find('/'); slash != std::string_view::npos) {
    int bits = 0;
    size_t at = slash + 1;
    const std::string_view length = view.substr(at);
    // The prefix length must be one or two characters; digits then refuses any non-digit among
    // them.
    if (length.empty() || length.size() > 2) return false;
    size_t pos = 0;
    if (!digits(length, &pos, length.size(), &bits) || bits > 32 ||
        !parse_address(view.substr(0, slash), &first))
      return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    *low = first & mask;
    *high = *low | ~mask;
    return true;
  }
  // Without a slash the first dash splits the two addresses, which are swapped when given high
  // first.
  const size_t dash = view.find('-');
  if (dash == std::string_view::npos || !parse_address(view.substr(0, dash), &first) ||
      !parse_address(view.substr(dash + 1), &second))
    return false;
  *low = first < second ? first : second;
  *high = first < second ? second : first;
  return true;
}

bool retrieval_resolve_range(const retrieval_selection& s, double now, retrieval_range* out,
                             std::string* error) {
  *out = {};
  // *out was zeroed, so a bound not given stays zero, meaning unbounded.
  if (!s.from.empty() && !retrieval_parse_time(s.from, now, &out->from)) {
    *error = "--from \"" + s.from + "\" is not a time (seconds since 1970, 2026-12-12T10:00:00Z or -5m)";
    return false;
  }
  if (!s.to.empty() && !retrieval_parse_time(s.to, now, &out->to)) {
    *error = "--to \"" + s.to + "\" is not a time (seconds since 1970, 2026-12-12T10:00:00Z or -5m)";
    return false;
  }
  // The order check runs only when both bounds are set; equal bounds pass.
  if (!trpc_time_is_zero(out->from) && !trpc_time_is_zero(out->to) && out->to < out->from) {
    *error = "--from lies after --to";
    return false;
  }
  return true;
}

download_request_ptr retrieval_build_request(const retrieval_selection& s, double now,
                                             std::string* error) {
  // Every check that needs no allocation runs before the request is created.
  if (!fits(s.task, error, "--task") || !fits(s.console, error, "--console")) return nullptr;
  if (s.snap_len < 0) {
    *error = "--snaplen must not be negative";
    return nullptr;
  }
  // Without a pair or range no filter is built below, so there would be nothing to exclude by.
  if (s.exclude && s.pairs.empty() && s.ranges.empty()) {
    *error = "--exclude needs at least one --pair or --range";
    return nullptr;
  }
  retrieval_range range;
  if (!retrieval_resolve_range(s, now, &range, error)) return nullptr;
  download_request_ptr request(download_request_create());
  if (!request) {
    *error = "out of memory";
    return nullptr;
  }
  std::snprintf(request->task, sizeof request->task, "%s", s.task.c_str());
  std::snprintf(request->console, sizeof request->console, "%s", s.console.c_str());
  request->start_time = trpc_time_to_double(range.from);
  request->stop_time = trpc_time_to_double(range.to);
  request->output.headers_only = s.headers_only ? 1 : 0;
  request->output.snap_len = s.snap_len;
  // Without pairs or ranges the request carries no filter.
  if (s.pairs.empty() && s.ranges.empty()) return request;

  request->filter = ip_filter_create();
  if (request->filter == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  for (const std::string& text : s.pairs) {
    uint32_t a = 0, b = 0;
    if (!retrieval_parse_pair(text, &a, &b)) {
      *error = "--pair \"" + text + "\" is not two IPv4 addresses A,B";
      return nullptr;
    }
    // Any return other than 1 is reported as lack of memory.
    if (ip_filter_add_pair(request->filter, a, b) != 1) {
      *error = "out of memory";
      return nullptr;
    }
  }
  for (const std::string& text : s.ranges) {
    uint32_t low = 0, high = 0;
    if (!retrieval_parse_range(text, &low, &high)) {
      *error = "--range \"" + text + "\" is not an IPv4 range LOW-HIGH or A.B.C.D/N";
      return nullptr;
    }
    if (ip_filter_add_range(request->filter, low, high) != 1) {
      *error = "out of memory";
      return nullptr;
    }
  }
  request->filter->exclude_data = s.exclude ? 1 : 0;
  return request;
}

std::string retrieval_safe_file_name(const std::string& name) {
  // Truncating to 200 first keeps later steps within that length; each non-ASCII byte, including
  // each byte of a multibyte character, becomes its own '_'.
  std::string out = name.substr(0, 200);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u < 128 && std::isalnum(u)) || c == '.' || c == '_' || c == '@' || c == '-';
    if (!keep) c = '_';
  }
  // The second dot of each pair is replaced until none is left: "a...b" becomes "a._.b".
  for (size_t at; (at = out.find("..")) != std::string::npos;) out[at + 1] = '_';
  if (out.empty()) return "_";
  // A leading dot is replaced so the result is not hidden: ".profile" becomes "_profile", and ".."
  // ends as "__".
  if (out[0] == '.') out[0] = '_';
  return out;
}

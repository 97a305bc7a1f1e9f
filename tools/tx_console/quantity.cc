// quantity.cc -- durations and sizes with units on the tx_console command line.
#include "tools/tx_console/quantity.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

// The longest duration taken: about 100 years, far beyond any capture, and still exact in
// the integers it is converted to.
constexpr double kMaxSeconds = 100.0 * 366 * 86400;

// Reads an unsigned decimal number ("12", "1.5", ".5") at the start of text: true with the
// value and *rest pointing behind it.
bool leading_number(std::string_view text, double* value, std::string_view* rest) {
  // Integer and fraction digits are counted together; text with none (".", "s") or more than 30 is
  // refused, and no sign is read, so "-5" fails.
  size_t at = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) at++;
  size_t digits = at;
  if (at < text.size() && text[at] == '.') {
    at++;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      at++;
      digits++;
    }
  }
  if (digits == 0 || digits > 30) return false;
  *value = std::strtod(std::string(text.substr(0, at)).c_str(), nullptr);
  *rest = text.substr(at);
  return std::isfinite(*value);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Prints six decimals, then drops trailing zeros and a bare point: 2.5 gives "2.5", 90 gives "90".
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

bool console_parse_duration(const std::string& text, double* seconds) {
  double value = 0;
  std::string_view rest;
  if (!leading_number(text, &value, &rest)) return false;
  const std::string unit = lower(rest);
  double scale = 0;
  // Units are compared in lower case, so "5M" is five minutes here; text without a unit counts as
  // seconds.
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs") scale = 1;
  else if (unit == "ms") scale = 0.001;
  else if (unit == "m" || unit == "min" || unit == "mins") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  // kMaxSeconds is 3,162,240,000 s; "1.5h" passes as 5400 s, while an unknown unit leaves scale at
  // 0 and fails.
  if (scale == 0 || value * scale > kMaxSeconds) return false;
  *seconds = value * scale;
  return true;
}

bool console_parse_size(const std::string& text, uint64_t plain_unit, uint64_t* bytes) {
  double value = 0;
  std::string_view rest;
  if (!leading_number(text, &value, &rest)) return false;
  std::string unit = lower(rest);
  // A trailing "ib", or else a single trailing "b" after another letter, is dropped: "10MiB" and
  // "10MB" both become "m"; a lone "b" stays, and is taken only for sizes in bytes.
  if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "ib") == 0) unit.resize(unit.size() - 2);
  else if (unit.size() >= 2 && unit.back() == 'b') unit.pop_back();
  double scale = 0;
  if (unit.empty()) scale = static_cast<double>(plain_unit);
  else if (unit == "b" && plain_unit == 1) scale = 1;
  else if (unit == "k") scale = 1024.0;
  else if (unit == "m") scale = 1024.0 * 1024;
  else if (unit == "g") scale = 1024.0 * 1024 * 1024;
  else if (unit == "t") scale = 1024.0 * 1024 * 1024 * 1024;
  if (scale == 0) return false;
  // Rounds up to whole bytes: "1.5k" is exactly 1536, "0.1k" becomes 103.
  const double total = std::ceil(value * scale);
  // Keeps the total below 2^63 (about 9.22e18), so the conversion to uint64_t stays in range.
  if (!(total < 9.2e18)) return false;
  *bytes = static_cast<uint64_t>(total);
  return true;
}

CLI::Validator console_duration_option(bool allow_zero, const std::string& what_zero_means, bool whole_seconds) {
  return CLI::Validator(
      [allow_zero, what_zero_means, whole_seconds](std::string& text) -> std::string {
        double seconds = 0;
        if (!console_parse_duration(text, &seconds) || (seconds == 0 && !allow_zero)) {
          return "\"" + text + "\" is not a length of time: give seconds (90, 2.5) or a number with a unit: 500ms, 30s, "
                 "5m, 1h, 1d" + (allow_zero ? "; 0 " + what_zero_means : "; it must be above 0");
        }
        // With whole_seconds, 2.5 becomes 3; the text handed on to the option is the plain number
        // as number_text prints it.
        if (whole_seconds) seconds = std::ceil(seconds);
        text = number_text(seconds);
        return "";
      },
      "DURATION");
}

namespace {

CLI::Validator size_option(uint64_t plain_unit, uint64_t max_value, const char* plain_name) {
  return CLI::Validator(
      [plain_unit, max_value, plain_name](std::string& text) -> std::string {
        uint64_t bytes = 0;
        // The byte count is rounded up to whole plain units: for megabytes, "1.5G" is 1610612736
        // bytes, which gives 1536, and "1k" gives 1.
        const uint64_t value = console_parse_size(text, plain_unit, &bytes) ? (bytes + plain_unit - 1) / plain_unit : 0;
        if (!console_parse_size(text, plain_unit, &bytes) || value > max_value)
          return "\"" + text + "\" is not a size up to " + std::to_string(max_value) + " " + plain_name + ": give " +
                 plain_name + " (a plain number) or a number with a unit: 64k, 10M, 1.5G (powers of 1024)";
        // The option receives the count in its own unit, so "64k" reaches a bytes option as 65536.
        text = std::to_string(value);
        return "";
      },
      "SIZE");
}

}  // namespace

CLI::Validator console_bytes_option(uint64_t max_bytes) { return size_option(1, max_bytes, "bytes"); }

CLI::Validator console_megabytes_option(uint64_t max_megabytes) {
  return size_option(1024 * 1024, max_megabytes, "MB");
}

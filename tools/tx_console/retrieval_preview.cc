// retrieval_preview.cc -- sums streamed preview files per host pair and time slice and
// writes them as a table, CSV, JSON or an SVG chart.
#include "tools/tx_console/retrieval_preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "common/previews/preview_reader.h"
#include "common/services/record_codec.h"
#include "tools/tx_console/exchange.h"

namespace {

// Formats one double with a printf pattern into a 64-byte buffer; longer results are cut short by
// snprintf, so patterns here stay short, such as "%.1f" or "%g s".
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string pair_text(const preview_pair_total& p) {
  return trpc_address_text(p.lower) + " - " + trpc_address_text(p.higher);
}

// The pairs a view shows: the first top of the summary's (already ordered) pairs.
std::vector<preview_pair_total> shown_pairs(const preview_summary& s, const preview_view& view) {
  // A top of 0 means no limit; otherwise the count is clamped to the number of pairs, so asking
  // for 20 of 7 pairs shows all 7.
  const size_t n = view.top == 0 ? s.pairs.size() : std::min(view.top, s.pairs.size());
  return {s.pairs.begin(), s.pairs.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::string share_text(uint64_t part, uint64_t whole) {
  // A zero whole yields "0.0%" instead of dividing by zero; for example, 1 of 3 bytes gives
  // "33.3%".
  return whole == 0 ? "0.0%" : format("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string duration_text(double seconds) { return format("%g s", seconds); }

// A byte count with decimal units: "950 B", "1.5 kB", "12 MB".
std::string si_bytes(double value) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // Divides by 1000 until the value is below 1000 or the last unit, TB, is reached; 1500 becomes
  // 1.5 and prints "1.5 kB" because %.3g drops trailing zeros.
  while (std::fabs(value) >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    unit++;
  }
  return format("%.3g", value) + " " + kUnits[unit];
}

std::string xml_escape(const std::string& text) {
  std::string out;
  // Iterates as unsigned char so bytes of 0x80 and above are not negative; they are copied through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab, line feed and carriage return are not XML.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += '?';
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// The smallest of 1, 2, 5 times a power of ten that is at least value.
double nice_step(double value) {
  // A zero, negative or NaN value fails this test and gets a step of 1, which also keeps log10
  // away from non-positive input.
  if (!(value > 0)) return 1;
  // The power of ten at or below the value; for 46 it is 10, and the loop then returns 50, since
  // 10 and 20 are too small.
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= value) return m * power;
  return 10 * power;
}

// Seconds between time labels: a whole clock step giving at most about eight labels.
double time_step(double span) {
  // Clock-friendly steps in seconds, from one second up to a 365-day year; longer spans fall back
  // to nice_step.
  static const double kSteps[] = {1,    2,    5,    10,    15,    30,    60,     120,    300,
                                  600,  900,  1800, 3600,  7200,  10800, 21600,  43200,  86400,
                                  172800, 604800, 2592000, 31536000};
  // Takes the first step that fits; a one-hour span of 3600 s rejects 300 (12 labels) and returns
  // 600 (6 labels).
  for (double step : kSteps)
    if (span / step <= 8) return step;
  return nice_step(span / 8);
}

// A label of the time axis in the console's zone (local, or UTC with --utc).
std::string clock_label(double seconds, bool with_date) {
  // Flooring drops fractional seconds, so a label never shows a later second than the tick's time.
  const auto whole = static_cast<time_t>(std::floor(seconds));
  tm parts{};
  if (console_utc()) gmtime_r(&whole, &parts);
  else localtime_r(&whole, &parts);
  char text[64];
  // Spans of a day or more need the date, shown as month-day and hours:minutes; shorter spans show
  // hours, minutes and seconds.
  if (with_date)
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// "UTC", or the local zone's abbreviation and offset ("CET, +01:00").
std::string zone_name(double at) {
  if (console_utc()) return "UTC";
  const auto whole = static_cast<time_t>(std::floor(at));
  tm parts{};
  localtime_r(&whole, &parts);
  // tm_gmtoff is the zone's offset east of UTC in seconds; the sign is printed separately and the
  // magnitude split, so 19800 prints "+05:30".
  const long offset = parts.tm_gmtoff < 0 ? -parts.tm_gmtoff : parts.tm_gmtoff;
  char text[64];
  // tm_zone may be null, in which case the word "local" stands in for the abbreviation.
  std::snprintf(text, sizeof text, "%s, %c%02ld:%02ld", parts.tm_zone ? parts.tm_zone : "local",
                parts.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
  return text;
}

// Ten series colours; pair i uses entry i modulo 10, so the eleventh pair repeats the first
// colour.
constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

}  // namespace

// Parses one preview file and merges it only after every check passes, so a rejected file leaves
// the collector's counts, slices and totals untouched.
bool preview_collector::add_file(std::span<const uint8_t> bytes, std::string* error) {
  preview_reader reader;
  preview_contents contents;
  if (!reader.open_memory(bytes) || !preview_read_contents(reader, &contents)) {
    *error = reader.error().empty() ? "not a preview file" : reader.error();
    return false;
  }
  std::map<uint32_t, preview_pair_key> index;
  for (const preview_pair_entry& e : contents.pairs)
    index[e.index] = {std::min(e.lower, e.higher), std::max(e.lower, e.higher)};

  const double start = contents.header.start_time;
  const double duration = contents.header.bucket_duration;
  // The bucket limit is checked against the sum of existing and new slices, before any overlap
  // with existing slices is merged.
  if (buckets_.size() + contents.buckets.size() > kMaxBuckets) {
    *error = "more than " + std::to_string(kMaxBuckets) + " time slices";
    return false;
  }
  std::map<double, preview_summary::bucket> buckets;
  size_t entries = 0;
  for (size_t i = 0; i < contents.buckets.size(); i++) {
    // Slice i starts i durations after the header's start time; with a start of 100 and 60 s
    // slices, slice 2 covers 220 to 280.
    const double bucket_start = start + static_cast<double>(i) * duration;
    // Every slice is created, even one with no records, so the series sees it as present with zero
    // bytes instead of as a gap.
    preview_summary::bucket& b = buckets[bucket_start];
    b.end = bucket_start + duration;
    for (const preview_record& r : contents.buckets[i]) {
      const auto found = index.find(r.index);
      if (found == index.end()) {
        *error = "a record names a host pair missing from the table";
        return false;
      }
      // Zero-byte records add no entry, which keeps them out of the entry count and the per-pair
      // totals.
      if (r.bytes > 0) b.bytes[found->second] += r.bytes;
    }
    // Counts distinct pairs per slice in this file; this sum is what the entry limit below is
    // checked against.
    entries += b.bytes.size();
  }
  if (entries_ + entries > kMaxEntries) {
    *error = "more than " + std::to_string(kMaxEntries) + " host pair entries";
    return false;
  }
  // Sound: merge.
  if (files_ == 0) bucket_duration_ = duration;
  files_++;
  entries_ += entries;
  for (auto& [at, b] : buckets) {
    preview_summary::bucket& into = buckets_[at];
    // Where two files share a slice start, the merged slice ends at the later of their ends.
    into.end = std::max(into.end, b.end);
    for (const auto& [pair, n] : b.bytes) {
      into.bytes[pair] += n;
      totals_[pair] += n;
    }
  }
  return true;
}

// Builds a snapshot with the pairs sorted by descending total bytes; stable_sort keeps ties in the
// order the totals were iterated.
preview_summary preview_collector::summary() const {
  preview_summary s;
  s.files = files_;
  s.bucket_duration = bucket_duration_;
  s.buckets = buckets_;
  if (!buckets_.empty()) {
    s.first = buckets_.begin()->first;
    // The last time is the greatest slice end, not the end of the first-keyed slice, since merged
    // slices may differ in length.
    for (const auto& [at, b] : buckets_) s.last = std::max(s.last, b.end);
  }
  for (const auto& [pair, n] : totals_) {
    s.pairs.push_back({pair.first, pair.second, n});
    s.total_bytes += n;
  }
  std::stable_sort(s.pairs.begin(), s.pairs.end(),
                   [](const preview_pair_total& a, const preview_pair_total& b) { return a.bytes > b.bytes; });
  return s;
}

std::string preview_table_text(const preview_summary& s, const preview_view& view) {
  std::ostringstream out;
  out << "Preview of task " << view.task << ", console " << view.console << "\n";
  if (s.buckets.empty()) {
    out << "No traffic in the selection.\n";
    return out.str();
  }
  const std::vector<preview_pair_total> shown = shown_pairs(s, view);
  // Explicit from and to bounds in the view take precedence over the data's span; a value of 0
  // means none was given.
  out << "From " << console_time_text(view.from > 0 ? view.from : s.first) << " to "
      << console_time_text(view.to > 0 ? view.to : s.last) << " (" << s.files << (s.files == 1 ? " file" : " files")
      << ", slices of " << duration_text(s.bucket_duration) << ")\n";
  out << s.total_bytes << " bytes between " << s.pairs.size() << " host pairs";
  // Notes the cut only when the view's top actually dropped pairs.
  if (shown.size() < s.pairs.size()) out << "; the top " << shown.size() << " by bytes";
  out << "\n\n";
  // Aligned columns, the numbers right-aligned.
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"RANK", "HOST A", "HOST B", "BYTES", "SHARE"});
  for (size_t i = 0; i < shown.size(); i++)
    rows.push_back({std::to_string(i + 1), trpc_address_text(shown[i].lower), trpc_address_text(shown[i].higher),
                    std::to_string(shown[i].bytes), share_text(shown[i].bytes, s.total_bytes)});
  // Five columns, each as wide as its longest cell, header included.
  std::vector<size_t> widths(5, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); c++) widths[c] = std::max(widths[c], row[c].size());
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); c++) {
      const std::string pad(widths[c] - row[c].size(), ' ');
      // Rank, bytes and share are right-aligned; the two host columns are left-aligned.
      const bool right = c == 0 || c >= 3;
      line += right ? pad + row[c] : row[c] + pad;
      if (c + 1 < row.size()) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  return out.str();
}

std::string preview_csv_text(const preview_summary& s, const preview_view& view) {
  // Lists only the shown pairs with their totals, one row each; slices are not included.
  std::string out = "host_a,host_b,bytes\n";
  for (const preview_pair_total& p : shown_pairs(s, view))
    out += trpc_address_text(p.lower) + "," + trpc_address_text(p.higher) + "," + std::to_string(p.bytes) + "\n";
  return out;
}

std::string preview_json_text(const preview_summary& s, const preview_view& view) {
  const std::vector<preview_pair_total> shown = shown_pairs(s, view);
  std::ostringstream out;
  out << "{\"task\":" << console_json_string(view.task) << ",\"console\":" << console_json_string(view.console)
      << ",\"files\":" << s.files;
  // Time fields appear only when there is at least one slice, so a summary with no slices lacks
  // start, end and bucket_seconds.
  if (!s.buckets.empty()) {
    out << ",\"start\":" << format("%.6f", s.first) << ",\"end\":" << format("%.6f", s.last)
        << ",\"start_text\":\"" << console_time_text(s.first) << "\",\"end_text\":\""
        << console_time_text(s.last) << "\",\"bucket_seconds\":" << format("%g", s.bucket_duration);
  }
  out << ",\"total_bytes\":" << s.total_bytes << ",\"pair_count\":" << s.pairs.size() << ",\"pairs\":[";
  for (size_t i = 0; i < shown.size(); i++)
    out << (i ? "," : "") << "{\"a\":\"" << trpc_address_text(shown[i].lower) << "\",\"b\":\""
        << trpc_address_text(shown[i].higher) << "\",\"bytes\":" << shown[i].bytes << "}";
  out << "],\"buckets\":[";
  bool first = true;
  for (const auto& [at, b] : s.buckets) {
    uint64_t total = 0;
    // A slice's total sums every pair in it, including pairs beyond the shown top.
    for (const auto& [pair, n] : b.bytes) total += n;
    out << (first ? "" : ",") << "{\"start\":" << format("%.6f", at) << ",\"bytes\":" << total << ",\"by_pair\":[";
    // Each by_pair array follows the order of the "pairs" array, with 0 where a shown pair had no
    // bytes in that slice.
    for (size_t i = 0; i < shown.size(); i++) {
      const auto found = b.bytes.find({shown[i].lower, shown[i].higher});
      out << (i ? "," : "") << (found == b.bytes.end() ? 0 : found->second);
    }
    out << "]}";
    first = false;
  }
  out << "]}\n";
  return out.str();
}

std::string preview_svg_text(const preview_summary& s, const preview_view& view) {
  const std::vector<preview_pair_total> shown = shown_pairs(s, view);
  constexpr double kWidth = 1000, kHeight = 500;
  constexpr double kLeft = 80, kRight = 700, kTop = 60, kBottom = 420;
  const double t0 = s.buckets.empty() ? 0 : s.first;
  // A span of zero length or no slices at all is widened to one second, so the x mapping never
  // divides by zero.
  const double t1 = s.buckets.empty() || !(s.last > s.first) ? t0 + 1 : s.last;
  uint64_t peak = 0;
  // The peak looks only at shown pairs in single slices, matching what the series draw.
  for (const auto& [at, b] : s.buckets)
    for (const preview_pair_total& p : shown) {
      const auto found = b.bytes.find({p.lower, p.higher});
      if (found != b.bytes.end()) peak = std::max(peak, found->second);
    }
  // Aims at about five gridlines; a peak of 230 gives nice_step(46) = 50 and y_max = 50 ×
  // ceil(4.6) = 250, six labels from 0 to 250.
  const double y_step = nice_step(peak == 0 ? 1.0 : static_cast<double>(peak) / 5);
  const double y_max = y_step * std::max(1.0, std::ceil(static_cast<double>(peak) / y_step));
  // Maps a time linearly from [t0, t1] onto the plot's x range from 80 to 700.
  auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * (kRight - kLeft); };
  auto y = [&](double v) { return kBottom - v / y_max * (kBottom - kTop); };
  auto num = [](double v) { return format("%.1f", v); };

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect x=\"0\" y=\"0\" width=\"" << kWidth << "\" height=\"" << kHeight << "\" fill=\"white\"/>\n";
  const std::string title = "Bytes per " + duration_text(s.bucket_duration) + " slice, top " +
                            std::to_string(shown.size()) + " host pairs: task " + view.task + ", console " +
                            view.console;
  out << "<text x=\"" << kWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">"
      << xml_escape(title) << "</text>\n";

  // Axes with their grid and labels.
  out << "<g class=\"axes\" stroke=\"black\" stroke-width=\"1\">\n"
      << "<line x1=\"" << kLeft << "\" y1=\"" << kBottom << "\" x2=\"" << kRight << "\" y2=\"" << kBottom << "\"/>\n"
      << "<line x1=\"" << kLeft << "\" y1=\"" << kTop << "\" x2=\"" << kLeft << "\" y2=\"" << kBottom << "\"/>\n"
      << "</g>\n<g class=\"y-labels\" text-anchor=\"end\">\n";
  // The tiny excess over y_max tolerates rounding in the repeated addition so the top gridline is
  // still drawn.
  for (double v = 0; v <= y_max * 1.0000001; v += y_step) {
    out << "<line x1=\"" << num(kLeft - 4) << "\" y1=\"" << num(y(v)) << "\" x2=\"" << num(kRight) << "\" y2=\""
        << num(y(v)) << "\" stroke=\"#dddddd\"/>\n"
        << "<text x=\"" << num(kLeft - 8) << "\" y=\"" << num(y(v) + 4) << "\">" << xml_escape(si_bytes(v))
        << "</text>\n";
  }
  out << "</g>\n<g class=\"x-labels\" text-anchor=\"middle\">\n";
  const double step = time_step(t1 - t0);
  const bool with_date = t1 - t0 >= 86400;
  // Ticks start at the first multiple of the step at or after t0, so labels fall on whole clock
  // times; the small margin keeps a tick landing exactly on t1.
  for (double t = std::ceil(t0 / step) * step; t <= t1 + 1e-6; t += step) {
    out << "<line x1=\"" << num(x(t)) << "\" y1=\"" << num(kBottom) << "\" x2=\"" << num(x(t)) << "\" y2=\""
        << num(kBottom + 5) << "\" stroke=\"black\"/>\n"
        << "<text x=\"" << num(x(t)) << "\" y=\"" << num(kBottom + 20) << "\">" << clock_label(t, with_date)
        << "</text>\n";
  }
  out << "</g>\n<text x=\"" << (kLeft + kRight) / 2 << "\" y=\"" << kBottom + 45
      << "\" text-anchor=\"middle\">time (" << zone_name(t0) << ") from " << console_time_text(t0) << " to "
      << console_time_text(t1) << "</text>\n"
      << "<text x=\"20\" y=\"" << (kTop + kBottom) / 2 << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 "
      << (kTop + kBottom) / 2 << ")\">bytes per slice</text>\n";

  // One line per shown pair through the middle of every slice (0 where it carried nothing);
  // the line breaks where slices are missing (time between files that holds no capture).
  out << "<g class=\"series\" fill=\"none\" stroke-width=\"2\">\n";
  for (size_t i = 0; i < shown.size(); i++) {
    const char* colour = kPalette[i % std::size(kPalette)];
    std::string path;
    double previous_end = 0;
    for (const auto& [at, b] : s.buckets) {
      const auto found = b.bytes.find({shown[i].lower, shown[i].higher});
      const double v = found == b.bytes.end() ? 0 : static_cast<double>(found->second);
      // A slice continues the line only if it starts less than half its own length after the
      // previous slice ended; with 60 s slices, a 20 s gap joins but a 60 s gap starts a new
      // subpath with M.
      const bool joined = !path.empty() && at - previous_end < 0.5 * (b.end - at);
      // Each point sits at the middle of its slice; absent pairs plot at zero height.
      path += std::string(path.empty() ? "" : " ") + (joined ? "L" : "M") + num(x((at + b.end) / 2)) + "," + num(y(v));
      previous_end = b.end;
    }
    out << "<path stroke=\"" << colour << "\" d=\"" << path << "\">\n<title>"
        << xml_escape(pair_text(shown[i])) << "</title>\n</path>\n";
    // Dots mark only slices where the pair has an entry, and only when there are at most 60
    // slices, so that dense charts stay legible.
    if (s.buckets.size() <= 60) {
      for (const auto& [at, b] : s.buckets) {
        const auto found = b.bytes.find({shown[i].lower, shown[i].higher});
        if (found == b.bytes.end()) continue;
        out << "<circle cx=\"" << num(x((at + b.end) / 2)) << "\" cy=\"" << num(y(static_cast<double>(found->second)))
            << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
      }
    }
  }
  out << "</g>\n";

  // The legend: colour, pair and its total.
  out << "<g class=\"legend\">\n<text x=\"" << kRight + 30 << "\" y=\"" << kTop << "\" font-weight=\"bold\">"
      << (shown.empty() ? "no traffic in the selection" : "host pair (bytes)") << "</text>\n";
  for (size_t i = 0; i < shown.size(); i++) {
    // Legend rows are 18 units apart from y = 80; rows past 490 are dropped, which allows 23
    // entries at most.
    const double row = kTop + 20 + static_cast<double>(i) * 18;
    if (row > kHeight - 10) break;
    out << "<rect x=\"" << kRight + 30 << "\" y=\"" << num(row - 10) << "\" width=\"12\" height=\"12\" fill=\""
        << kPalette[i % std::size(kPalette)] << "\"/>\n"
        << "<text x=\"" << kRight + 48 << "\" y=\"" << num(row) << "\">"
        << xml_escape(pair_text(shown[i]) + " (" + si_bytes(static_cast<double>(shown[i].bytes)) + ")")
        << "</text>\n";
  }
  out << "</g>\n</svg>\n";
  return out.str();
}

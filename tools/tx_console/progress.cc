// progress.cc -- the transfer progress bar of tx_console, drawn on standard error when it is
// a terminal.
#include "tools/tx_console/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tools/tx_console/exchange.h"

namespace {

// A steady clock, so a change of the wall-clock time does not distort the rate or the redraw
// spacing.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// At most one redraw per 0.1 s from update (ten a second); finish draws regardless.
constexpr double kRedrawInterval = 0.1;
constexpr int kBarWidth = 24;

}  // namespace

std::string console_size_text(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1024 until the value is below 1024 or the unit is TB, the largest: 1536 gives "1.5
  // KB", while 812 stays "812 B", printed as an exact whole number.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Whether to draw is decided once here; a bar that is not visible still tracks bytes and percent
// but writes nothing.
console_progress::console_progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), start_(now_seconds()), visible_(isatty(STDERR_FILENO) == 1 && !console_quiet()) {}

console_progress::~console_progress() { finish(); }

std::string console_progress::render(const std::string& label, uint64_t bytes, double seconds, int percent) {
  std::string line = label;
  line += ' ';
  if (percent >= 0) {
    int shown = percent > 100 ? 100 : percent;
    // With kBarWidth 24, 50 % fills 12 cells with '#' and leaves 12 blank; values above 100 are
    // clamped first, so the blank count never goes below zero.
    size_t filled = static_cast<size_t>(shown * kBarWidth / 100);
    line += '[';
    line.append(filled, '#');
    line.append(static_cast<size_t>(kBarWidth) - filled, ' ');
    line += "] ";
    line += std::to_string(shown);
    line += "% ";
  }
  line += console_size_text(bytes);
  if (seconds > 0) {
    line += "  ";
    line += console_size_text(static_cast<uint64_t>(static_cast<double>(bytes) / seconds));
    line += "/s";
  }
  return line;
}

void console_progress::update(uint64_t bytes, int percent) {
  if (finished_) return;
  bytes_ = bytes;
  if (percent >= 0) percent_ = percent > 100 ? 100 : percent;
  else if (total_ > 0) percent_ = static_cast<int>(bytes >= total_ ? 100 : bytes * 100 / total_);
  if (!visible_) return;
  double now = now_seconds();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw(false);
}

void console_progress::finish() {
  // finished_ makes a second call, such as the destructor's after an explicit finish, do nothing.
  if (finished_) return;
  finished_ = true;
  if (visible_) draw(true);
}

void console_progress::draw(bool final) {
  std::string line = render(label_, bytes_, now_seconds() - start_, percent_);
  // Carriage return and clear-to-end keep the bar on one line.
  std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
  std::fflush(stderr);
}

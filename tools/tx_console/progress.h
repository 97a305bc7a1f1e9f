// progress.h -- the progress bar every tx_console transfer shows on standard error: bytes
// so far, rate, and the percentage when the sender's total or percentage is known. Drawn only
// when standard error is a terminal and the console is not quiet; otherwise nothing is
// written at all.
#pragma once

#include <cstdint>
#include <string>

class console_progress {
 public:
  // label names what arrives ("capture", "preview", ...); total is the announced size in
  // bytes, 0 when unknown (streamed data).
  explicit console_progress(std::string label, uint64_t total = 0);
  ~console_progress();
  console_progress(const console_progress&) = delete;
  console_progress& operator=(const console_progress&) = delete;

  // Bytes received so far; percent is the sender's own percentage (0..100), or -1 to derive
  // it from the total (no percentage when neither is known). Redraws at most ten times a
  // second.
  void update(uint64_t bytes, int percent = -1);
  // Draws the final state and ends the line; called again (or by the destructor) it does
  // nothing.
  void finish();

  // True when the bar is drawn (standard error is a terminal, not quiet).
  bool visible() const { return visible_; }

  // One line of the bar as it would be drawn: label, bytes, rate, percentage. Exposed so
  // that its wording can be checked without a terminal.
  static std::string render(const std::string& label, uint64_t bytes, double seconds, int percent);

 private:
  void draw(bool final);

  std::string label_;
  uint64_t total_;
  uint64_t bytes_ = 0;
  int percent_ = -1;
  double start_;
  double last_draw_ = 0;
  bool visible_;
  bool finished_ = false;
};

// "1.5 MB", "812 B": a byte count in readable units (powers of 1024).
std::string console_size_text(uint64_t bytes);

/*
 * Draws a one-line progress bar on standard error and turns byte counts into text. update keeps
 * the largest count it has been given and redraws at most every 100 ms; finish draws the end state
 * and closes the line. If an error comes first, the destructor closes it instead, with drawn_
 * telling the two cases apart.
 */
#include "packer/cli/progress.h"

#include <cstdio>

#include "packer/system/file_io.h"

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

std::string format_bytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  }
  return text;
}

ProgressMeter::ProgressMeter(uint64_t total_bytes, bool enabled)
    : total_(total_bytes), enabled_(enabled), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

ProgressMeter::~ProgressMeter() {
  // Leave the terminal on a fresh line if an error interrupted the bar.
  if (drawn_) std::fputc('\n', stderr);
}

double ProgressMeter::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressMeter::update(uint64_t done) {
  if (done <= done_) return;
  done_ = done;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // last_draw_ starts out equal to start_, so a job done within 100 ms shows nothing until finish,
  // which draws without this test.
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressMeter::finish() {
  if (!enabled_) return;
  draw();
  std::fputc('\n', stderr);
  // Tells the destructor that the line is already ended, or it would print a second newline.
  drawn_ = false;
}

void ProgressMeter::draw() {
  // Half of the total gives 0.5, 15 of 30 '#' and 50%; an empty total counts as done, which avoids
  // dividing by zero.
  double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
  if (fraction > 1.0) fraction = 1.0;
  int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  double seconds = elapsed_seconds();
  uint64_t rate = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done_) / seconds) : 0;
  std::fprintf(stderr, "\rpacking [%s] %3d%%  %s / %s  %s/s", bar, static_cast<int>(fraction * 100),
               format_bytes(done_).c_str(), format_bytes(total_).c_str(), format_bytes(rate).c_str());
  clear_rest_of_standard_error_line();
  std::fflush(stderr);
  drawn_ = true;
}

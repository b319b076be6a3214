// A progress bar on the terminal while the entry stream is read and
// compressed: bytes done and total, and the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "packer/attached_data/writer.h"

class ProgressMeter : public CompressionProgress {
 public:
  ProgressMeter(uint64_t total_bytes, bool enabled);
  ~ProgressMeter() override;
  // Bytes of the total done so far (never moves back).
  void update(uint64_t done) override;
  void finish() override;

 private:
  double elapsed_seconds() const;
  void draw();
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// "176.5 MB" style: decimal units, one decimal.
std::string format_bytes(uint64_t bytes);

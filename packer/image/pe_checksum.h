// The optional header's CheckSum: the 16-bit words of the whole file summed
// with the carries folded back in (the CheckSum field itself counted as
// zero), plus the file's length. Pieces may come in any order, each with its
// offset in the file.
#pragma once

#include <cstdint>
#include <span>

class PeChecksum {
 public:
  void add(uint64_t file_offset, std::span<const uint8_t> bytes);
  uint32_t value(uint64_t file_length) const;

 private:
  uint64_t sum_ = 0;  // folded often enough never to overflow
};

#include "packer/image/pe_checksum.h"

#include <bit>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little, "the words are read in place");

uint64_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

void PeChecksum::add(uint64_t file_offset, std::span<const uint8_t> bytes) {
  size_t i = 0;
  // A byte at an odd offset is the high half of its word.
  if (file_offset % 2 && !bytes.empty()) sum_ += static_cast<uint64_t>(bytes[i++]) << 8;
  uint64_t sum = 0;
  // Four little-endian words at a time; 2^16 rounds of at most 4 * 0xFFFF
  // each stay far below 2^64.
  for (size_t rounds = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t block;
    std::memcpy(&block, bytes.data() + i, 8);
    sum += (block & 0xFFFF) + (block >> 16 & 0xFFFF) + (block >> 32 & 0xFFFF) + (block >> 48);
    if (++rounds == 1 << 16) sum = fold(sum), rounds = 0;
  }
  for (; i + 2 <= bytes.size(); i += 2) sum += static_cast<uint64_t>(bytes[i] | bytes[i + 1] << 8);
  if (i < bytes.size()) sum += bytes[i];
  sum_ = fold(fold(sum_) + fold(sum));
}

uint32_t PeChecksum::value(uint64_t file_length) const { return static_cast<uint32_t>(fold(sum_) + file_length); }

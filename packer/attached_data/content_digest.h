// SHA-256 (FIPS 180-4): the identity of the attached data that a
// launcher with a kept target directory compares with the folder's marker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using ContentDigest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  void update(std::span<const uint8_t> bytes);
  ContentDigest finish();

 private:
  void compress(const uint8_t* block);
  std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> block_{};
  size_t block_used_ = 0;
  uint64_t total_bytes_ = 0;
};

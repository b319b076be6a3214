// Reading and writing the little-endian integers of the PE and resource
// formats, and of the attached data, in byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Nothing is bounds-checked here: the caller must know that at + 1 lies inside the bytes. The
// bytes 64 86 read as 0x8664.
inline uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
inline uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  // Both halves are widened before the shift, so a set top bit never lands in a signed int.
  return static_cast<uint32_t>(u16_at(bytes, at)) | static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16;
}
inline uint64_t u64_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint64_t>(u32_at(bytes, at)) | static_cast<uint64_t>(u32_at(bytes, at + 4)) << 32;
}

// The put functions overwrite in place and never grow the buffer, so it must already reach past
// the last byte written.
inline void put_u16(std::span<uint8_t> bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void put_u32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  put_u16(bytes, at, static_cast<uint16_t>(value));
  put_u16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}
inline void put_u64(std::span<uint8_t> bytes, size_t at, uint64_t value) {
  put_u32(bytes, at, static_cast<uint32_t>(value));
  put_u32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

// The append functions grow the vector, which can invalidate spans and pointers into it.
inline void append_u16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
inline void append_u32(std::vector<uint8_t>& bytes, uint32_t value) {
  append_u16(bytes, static_cast<uint16_t>(value));
  append_u16(bytes, static_cast<uint16_t>(value >> 16));
}
inline void append_u64(std::vector<uint8_t>& bytes, uint64_t value) {
  append_u32(bytes, static_cast<uint32_t>(value));
  append_u32(bytes, static_cast<uint32_t>(value >> 32));
}
inline void append_utf16(std::vector<uint8_t>& bytes, std::u16string_view text) {
  // Writes the code units alone, with no length and no terminating NUL.
  for (char16_t unit : text) append_u16(bytes, unit);
}
// Counts from the start of the buffer, and alignment must not be 0. A size of 13 with alignment 4
// gains three zeros; 16 gains none.
inline void pad_to(std::vector<uint8_t>& bytes, size_t alignment) {
  while (bytes.size() % alignment) bytes.push_back(0);
}

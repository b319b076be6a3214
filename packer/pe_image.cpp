/*
 * Recognises PE images by their signatures and finds a section's stored bytes, reading header
 * fields straight from the byte buffer. Each query goes through coff_header_offset first, and the
 * other field offsets count from the position it returns. The check on a path reads the head of
 * the file and hands it to the in-memory check. A found section is a view into the caller's image,
 * which must outlive it.
 */
#include "pe_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pack_error.h"

namespace {

constexpr uint16_t kImageFileDll = 0x2000;
constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kCoffHeaderBytes = 20;
constexpr size_t kSectionHeaderBytes = 40;

uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(u16_at(bytes, at)) | static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16;
}

// Where the COFF file header starts, or 0 when the bytes are no PE image.
size_t coff_header_offset(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLfanewOffset + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return 0;
  size_t pe = u32_at(bytes, kLfanewOffset);
  // Requires the whole COFF header to fit too, so callers may read its fields without a check of
  // their own.
  if (pe + 4 + kCoffHeaderBytes > bytes.size() || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return 0;
  // At least 4 even when e_lfanew is 0, which keeps 0 free to mean no image.
  return pe + 4;
}

}  // namespace

bool is_pe_dll_image(std::span<const uint8_t> head) {
  size_t coff = coff_header_offset(head);
  return coff != 0 && (u16_at(head, coff + 18) & kImageFileDll) != 0;
}

bool is_pe_dll_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError(path, "cannot open: " + system_error_text(errno));
  // The PE headers sit within the first 4 KiB of any image a linker writes;
  // e_lfanew may point further, so read up to where it says.
  std::vector<uint8_t> head(4096);
  ssize_t got = pread(fd, head.data(), head.size(), 0);
  if (got >= static_cast<ssize_t>(kLfanewOffset + 4)) {
    size_t needed = u32_at(head, kLfanewOffset) + 4 + kCoffHeaderBytes;
    // With e_lfanew at 5000, needed is 5024 and the head is read again from the start. The 64 MiB
    // limit stops a wild offset from forcing a huge allocation; the short head then fails the
    // signature check.
    if (needed > head.size() && needed < (64u << 20)) {
      head.resize(needed);
      got = pread(fd, head.data(), head.size(), 0);
    }
  }
  // Kept because close may overwrite errno.
  int saved = errno;
  close(fd);
  if (got < 0) throw PackError(path, "cannot read: " + system_error_text(saved));
  head.resize(static_cast<size_t>(got));
  return is_pe_dll_image(head);
}

bool looks_like_pe_image(std::span<const uint8_t> bytes) { return coff_header_offset(bytes) != 0; }

std::optional<std::span<const uint8_t>> find_pe_section(std::span<const uint8_t> image, std::string_view name) {
  size_t coff = coff_header_offset(image);
  if (coff == 0) return std::nullopt;
  size_t sections = u16_at(image, coff + 2);
  // The section table follows the optional header, whose size is the field at 16: a COFF header at
  // 132 with 240 optional bytes puts it at 392.
  size_t table = coff + kCoffHeaderBytes + u16_at(image, coff + 16);
  for (size_t i = 0; i < sections; ++i) {
    size_t header = table + i * kSectionHeaderBytes;
    if (header + kSectionHeaderBytes > image.size()) return std::nullopt;
    std::string_view section_name(reinterpret_cast<const char*>(image.data() + header), 8);
    // A name that fills all eight bytes has no NUL; find then gives npos and substr keeps the
    // whole name.
    section_name = section_name.substr(0, section_name.find('\0'));
    if (section_name != name) continue;
    size_t raw_size = u32_at(image, header + 16);
    size_t raw_offset = u32_at(image, header + 20);
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (raw_offset > image.size() || raw_size > image.size() - raw_offset) return std::nullopt;
    return image.subspan(raw_offset, raw_size);
  }
  return std::nullopt;
}

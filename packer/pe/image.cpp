#include "packer/pe/image.h"

#include <cstring>
#include <vector>

#include "packer/system/file_io.h"
#include "packer/pe/little_endian.h"
#include "packer/system/pack_error.h"

namespace {

constexpr uint16_t kImageFileDll = 0x2000;
constexpr size_t kLfanewOffset = 0x3C;

// Where the COFF file header starts, or 0 when the bytes are no PE image.
size_t coff_header_offset(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLfanewOffset + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return 0;
  size_t pe = u32_at(bytes, kLfanewOffset);
  if (pe + 4 + pe::kCoffHeaderBytes > bytes.size() || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return 0;
  return pe + 4;
}

std::string section_name(std::span<const uint8_t> header) {
  std::string_view name(reinterpret_cast<const char*>(header.data()), 8);
  return std::string(name.substr(0, name.find('\0')));
}

}  // namespace

bool is_pe_dll_image(std::span<const uint8_t> head) {
  size_t coff = coff_header_offset(head);
  return coff != 0 && (u16_at(head, coff + pe::kCoffCharacteristics) & kImageFileDll) != 0;
}

bool looks_like_pe_image(std::span<const uint8_t> bytes) { return coff_header_offset(bytes) != 0; }

std::optional<std::span<const uint8_t>> find_pe_section(std::span<const uint8_t> image, std::string_view name) {
  size_t coff = coff_header_offset(image);
  if (coff == 0) return std::nullopt;
  size_t sections = u16_at(image, coff + pe::kCoffSectionCount);
  size_t table = coff + pe::kCoffHeaderBytes + u16_at(image, coff + pe::kCoffOptionalHeaderSize);
  for (size_t i = 0; i < sections; ++i) {
    size_t header = table + i * pe::kSectionHeaderBytes;
    if (header + pe::kSectionHeaderBytes > image.size()) return std::nullopt;
    if (section_name(image.subspan(header)) != name) continue;
    size_t raw_size = u32_at(image, header + pe::kSecRawSize);
    size_t raw_offset = u32_at(image, header + pe::kSecRawOffset);
    if (raw_offset > image.size() || raw_size > image.size() - raw_offset) return std::nullopt;
    return image.subspan(raw_offset, raw_size);
  }
  return std::nullopt;
}

std::optional<ImageLayout> read_pe_layout(std::span<const uint8_t> image) {
  ImageLayout layout;
  layout.coff_header = coff_header_offset(image);
  if (layout.coff_header == 0) return std::nullopt;
  layout.optional_header = layout.coff_header + pe::kCoffHeaderBytes;
  size_t optional_size = u16_at(image, layout.coff_header + pe::kCoffOptionalHeaderSize);
  layout.section_table = layout.optional_header + optional_size;
  if (optional_size < pe::kOptDirectories || layout.section_table > image.size()) return std::nullopt;
  layout.magic = u16_at(image, layout.optional_header + pe::kOptMagic);
  if (layout.magic != pe::kPe32PlusMagic) return layout;  // the rest is laid out differently
  layout.section_alignment = u32_at(image, layout.optional_header + pe::kOptSectionAlignment);
  layout.file_alignment = u32_at(image, layout.optional_header + pe::kOptFileAlignment);
  layout.size_of_headers = u32_at(image, layout.optional_header + pe::kOptSizeOfHeaders);
  layout.directory_count = u32_at(image, layout.optional_header + pe::kOptDirectoryCount);
  if (layout.directory_count > (optional_size - pe::kOptDirectories) / 8) return std::nullopt;
  size_t count = u16_at(image, layout.coff_header + pe::kCoffSectionCount);
  if (layout.section_table + count * pe::kSectionHeaderBytes > image.size()) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    size_t header = layout.section_table + i * pe::kSectionHeaderBytes;
    ImageSection section{section_name(image.subspan(header)), u32_at(image, header + pe::kSecVirtualSize),
                      u32_at(image, header + pe::kSecVirtualAddress), u32_at(image, header + pe::kSecRawSize),
                      u32_at(image, header + pe::kSecRawOffset), u32_at(image, header + pe::kSecCharacteristics)};
    if (section.raw_offset > image.size() || section.raw_size > image.size() - section.raw_offset)
      return std::nullopt;
    layout.sections.push_back(std::move(section));
  }
  return layout;
}

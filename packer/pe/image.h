// Just enough of the PE format: telling a DLL image from other files,
// finding a section's bytes, and the layout of headers and sections that the
// launcher image is completed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Offsets of the fields the packer reads or writes.
namespace pe {
constexpr size_t kCoffHeaderBytes = 20;
constexpr size_t kSectionHeaderBytes = 40;
constexpr size_t kCoffMachine = 0, kCoffSectionCount = 2, kCoffOptionalHeaderSize = 16, kCoffCharacteristics = 18;
// In the PE32+ optional header.
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr size_t kOptMagic = 0, kOptSizeOfInitializedData = 8, kOptAddressOfEntryPoint = 16, kOptSectionAlignment = 32, kOptFileAlignment = 36,
                 kOptSizeOfImage = 56, kOptSizeOfHeaders = 60, kOptCheckSum = 64, kOptSubsystem = 68,
                 kOptDllCharacteristics = 70, kOptDirectoryCount = 108, kOptDirectories = 112;
constexpr size_t kDirectoryResource = 2, kDirectoryCertificate = 4, kDirectoryBaseRelocation = 5;
// In a section header.
constexpr size_t kSecVirtualSize = 8, kSecVirtualAddress = 12, kSecRawSize = 16, kSecRawOffset = 20,
                 kSecCharacteristics = 36;
constexpr uint32_t kSectionInitializedData = 0x40, kSectionDiscardable = 0x02000000, kSectionRead = 0x40000000;
}  // namespace pe

// True when the bytes start like a PE image ("MZ", then "PE\0\0" at the
// offset in e_lfanew) whose file header has IMAGE_FILE_DLL set.
bool is_pe_dll_image(std::span<const uint8_t> head);

bool looks_like_pe_image(std::span<const uint8_t> bytes);
// The raw bytes of the named section as stored in the file, or nothing.
std::optional<std::span<const uint8_t>> find_pe_section(std::span<const uint8_t> image, std::string_view name);

struct ImageSection {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;
};

struct ImageLayout {
  size_t coff_header = 0;      // file offset of the COFF file header
  size_t optional_header = 0;  // and of the optional header
  size_t section_table = 0;
  uint16_t magic = 0;          // 0x20B for PE32+
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_headers = 0;
  uint32_t directory_count = 0;
  std::vector<ImageSection> sections;  // in table order, each inside the file
};

// The headers and section table of a whole image file, or nothing when the
// bytes are no PE image or a section lies outside them.
std::optional<ImageLayout> read_pe_layout(std::span<const uint8_t> image);

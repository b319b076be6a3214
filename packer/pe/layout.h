// A PE image's headers and section table read from its file bytes, with every
// offset checked against the file: the base of the DLL checks at pack time
// and of verify's look at a launcher image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A PE structure that points outside the file or contradicts itself.
class PeFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint16_t kMachineX86_64 = 0x8664;

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

struct PeDataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

class PeLayout {
 public:
  // Nothing when the bytes do not start like a PE image ("MZ", then "PE\0\0"
  // where e_lfanew points); throws PeFormatError when the headers that follow
  // do not fit the file.
  static std::optional<PeLayout> read(std::span<const uint8_t> bytes);

  uint16_t machine() const { return machine_; }
  bool is_dll() const { return is_dll_; }
  bool is_pe32_plus() const { return pe32_plus_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  // The export (0) or import (1) directory, or a zero one when the image has none.
  PeDataDirectory data_directory(size_t index) const;

  // The file bytes behind an RVA, at least `count` of them; throws when the
  // RVA lies in no section's file data.
  std::span<const uint8_t> at_rva(uint32_t rva, size_t count) const;
  // The NUL-terminated ASCII string at an RVA.
  std::string string_at_rva(uint32_t rva) const;

  // The first rule the section table breaks that the Windows loader relies
  // on, in the format's terms, or an empty string.
  std::string section_table_problem() const;

 private:
  std::span<const uint8_t> bytes_;
  uint16_t machine_ = 0;
  bool is_dll_ = false;
  bool pe32_plus_ = false;
  uint32_t entry_point_ = 0;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  size_t section_table_end_ = 0;
  std::vector<PeDataDirectory> directories_;
  std::vector<PeSection> sections_;
};

uint16_t pe_u16(std::span<const uint8_t> bytes, size_t at);
uint32_t pe_u32(std::span<const uint8_t> bytes, size_t at);

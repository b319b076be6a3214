// The one PE reader: a PE image's headers and section table read from its
// file bytes, every offset checked against the file. It serves the launcher
// image writer, the DLL checks at pack time and verify's look at a launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

// Offsets and values of the fields the packer reads or writes.
constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kSignatureBytes = 4;  // "PE\0\0"
constexpr size_t kCoffHeaderBytes = 20;
constexpr size_t kCoffMachine = 0, kCoffSectionCount = 2, kCoffOptionalHeaderSize = 16, kCoffCharacteristics = 18;
constexpr uint16_t kImageFileDll = 0x2000;
constexpr uint16_t kMachineAmd64 = 0x8664;
// In the optional header; the directory count moves with the magic.
constexpr uint16_t kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr size_t kOptMagic = 0, kOptSizeOfInitializedData = 8, kOptAddressOfEntryPoint = 16, kOptSectionAlignment = 32,
                 kOptFileAlignment = 36, kOptSizeOfImage = 56, kOptSizeOfHeaders = 60, kOptCheckSum = 64,
                 kOptSubsystem = 68;
constexpr size_t kOptDirectoryCountPe32 = 92, kOptDirectoryCountPe32Plus = 108, kOptDirectoriesPe32Plus = 112;
// The fields read from every optional header end here.
constexpr size_t kOptMinimumBytes = 64;
constexpr size_t kDataDirectoryBytes = 8;
constexpr size_t kDirectoryExport = 0, kDirectoryImport = 1, kDirectoryResource = 2, kDirectoryCertificate = 4,
                 kDirectoryBaseRelocation = 5;
// In a section header.
constexpr size_t kSectionHeaderBytes = 40;
constexpr size_t kSectionNameBytes = 8;
constexpr size_t kSecVirtualSize = 8, kSecVirtualAddress = 12, kSecRawSize = 16, kSecRawOffset = 20,
                 kSecCharacteristics = 36;
constexpr uint32_t kSectionInitializedData = 0x40, kSectionExecutable = 0x20000000, kSectionRead = 0x40000000;

// Windows maps no image of 2 GiB or more.
constexpr uint64_t kMaxImageBytes = 2ull << 30;

// A PE structure that does not fit the file or contradicts itself.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Section {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// The next multiple of a power of two (or any alignment); 0 leaves the value.
uint64_t align_up(uint64_t value, uint64_t alignment);

// Whether the bytes start like a PE image whose file header has
// IMAGE_FILE_DLL set. Only the headers up to the file header need to be
// there, so that the first bytes of a file can answer.
bool is_dll_image(std::span<const uint8_t> head);

class Image {
 public:
  Image() = default;  // of no bytes, with no sections

  // Nothing when the bytes do not start like a PE image ("MZ", then "PE\0\0"
  // where e_lfanew points); throws FormatError when the headers and the
  // section table that follow do not fit the file or the magic is neither
  // PE32 nor PE32+. Sections whose file data lies past the end of the file
  // are listed, but their data is never read (section_data, at_rva) and
  // section_table_problem names them. The bytes must outlive the image.
  static std::optional<Image> parse(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return bytes_; }
  uint16_t machine() const { return machine_; }
  bool is_dll() const { return is_dll_; }
  bool is_pe32_plus() const { return pe32_plus_; }
  // File offsets of the COFF file header, the optional header and the section table.
  size_t coff_header() const { return coff_header_; }
  size_t optional_header() const { return optional_header_; }
  size_t section_table() const { return section_table_; }
  uint32_t entry_point() const { return entry_point_; }
  uint32_t section_alignment() const { return section_alignment_; }
  uint32_t file_alignment() const { return file_alignment_; }
  uint32_t size_of_headers() const { return size_of_headers_; }
  // The data directories the optional header holds: its count, cut to those that fit it.
  size_t directory_count() const { return directories_.size(); }
  // One of them, or a zero one when the image has none at that index.
  DataDirectory data_directory(size_t index) const;
  // In table order.
  const std::vector<Section>& sections() const { return sections_; }

  // A section's file data, or nothing when it lies (even partly) past the end of the file.
  std::optional<std::span<const uint8_t>> section_data(const Section& section) const;
  // The file data of the first section of that name, or nothing: there is
  // none, or its data is not all in the file.
  std::optional<std::span<const uint8_t>> section_data(std::string_view name) const;

  // The file bytes behind an RVA, at least `count` of them; throws
  // FormatError when the RVA lies in the file data of no readable section.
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
  size_t coff_header_ = 0;
  size_t optional_header_ = 0;
  size_t section_table_ = 0;
  uint32_t entry_point_ = 0;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  std::vector<DataDirectory> directories_;
  std::vector<Section> sections_;
};

}  // namespace pe

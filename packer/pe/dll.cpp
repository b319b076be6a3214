/*
 * Answers questions about a DLL from its parsed pe::Image, without loading it. The export and
 * import lists start at a data directory and follow RVAs through at_rva and string_at_rva, whose
 * FormatError passes on to the caller. The debug size works with file offsets from the COFF header
 * instead, and leaves out what does not fit the file.
 */
#include "packer/pe/dll.h"

#include <cstring>

#include "packer/pe/little_endian.h"

namespace {

constexpr size_t kExportDirectoryBytes = 40, kExportNameCount = 24, kExportNamePointers = 32;
constexpr size_t kImportDescriptorBytes = 20, kImportDescriptorName = 12;
// Far more names than any real DLL has: a bound on a damaged count.
constexpr uint32_t kMaxTableNames = 1 << 20;
constexpr size_t kCoffSymbolTablePointer = 8, kCoffSymbolCount = 12, kCoffSymbolBytes = 18;

}  // namespace

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case pe::kMachineAmd64:
      return "x86-64";
    case 0x014C:
      return "x86 (32-bit)";
    case 0xAA64:
      return "ARM64";
    case 0x01C4:
      return "ARM (32-bit)";
    case 0x0200:
      return "Itanium";
    default:
      // An unlisted value is shown in decimal, so 0x1234 gives "machine type 4660".
      return "machine type " + std::to_string(machine);
  }
}

std::vector<std::string> exported_names(const pe::Image& image) {
  std::vector<std::string> names;
  pe::DataDirectory directory = image.data_directory(pe::kDirectoryExport);
  if (directory.rva == 0 || directory.size == 0) return names;
  std::span<const uint8_t> table = image.at_rva(directory.rva, kExportDirectoryBytes);
  uint32_t count = u32_at(table, kExportNameCount);
  uint32_t names_rva = u32_at(table, kExportNamePointers);
  if (count > kMaxTableNames) throw pe::FormatError("the export directory claims " + std::to_string(count) + " names");
  // With no names the table's RVA has no meaning and may be zero, so it must not be looked up.
  if (count == 0) return names;
  std::span<const uint8_t> name_pointers = image.at_rva(names_rva, size_t{count} * 4);
  // Each entry is a four-byte RVA of a name: three names make a 12-byte table, read at 0, 4 and 8.
  for (uint32_t i = 0; i < count; ++i) names.push_back(image.string_at_rva(u32_at(name_pointers, 4 * i)));
  return names;
}

std::vector<std::string> imported_dll_names(const pe::Image& image) {
  std::vector<std::string> names;
  pe::DataDirectory directory = image.data_directory(pe::kDirectoryImport);
  if (directory.rva == 0 || directory.size == 0) return names;
  // The descriptors end with an all-zero one; the directory size is not
  // always exact, so the table is walked to that end.
  for (uint32_t i = 0; i < kMaxTableNames; ++i) {
    std::span<const uint8_t> descriptor =
        image.at_rva(directory.rva + i * static_cast<uint32_t>(kImportDescriptorBytes), kImportDescriptorBytes);
    uint32_t name_rva = u32_at(descriptor, kImportDescriptorName);
    // The name RVA alone decides the end; the other fields of the descriptor are not looked at.
    if (name_rva == 0) return names;
    names.push_back(image.string_at_rva(name_rva));
  }
  throw pe::FormatError("the import directory has no end");
}

uint64_t debug_data_bytes(const pe::Image& image) {
  std::span<const uint8_t> bytes = image.bytes();
  uint64_t symbols = u32_at(bytes, image.coff_header() + kCoffSymbolTablePointer);
  // The string table directly follows the symbols, 18 bytes each: symbols at 1000 and a count of
  // 10 put it at 1180. The 64-bit product cannot wrap.
  uint64_t strings = symbols + uint64_t{u32_at(bytes, image.coff_header() + kCoffSymbolCount)} * kCoffSymbolBytes;
  // The string table starts with its own size, those four bytes included.
  uint64_t strings_size = symbols != 0 && strings + 4 <= bytes.size() ? u32_at(bytes, strings) : 0;
  // A string table that runs past the file is treated as absent. Long section names then stay in
  // their "/123" form and do not count as debug sections, while the symbols still count below.
  if (strings + strings_size > bytes.size()) strings_size = 0;
  auto name_of = [&](const pe::Section& section) -> std::string {
    // "/123": the name stands at offset 123 of the string table.
    if (section.name.size() < 2 || section.name[0] != '/' || strings_size == 0) return section.name;
    uint64_t offset = 0;
    for (char digit : section.name.substr(1)) {
      if (digit < '0' || digit > '9') return section.name;
      offset = offset * 10 + static_cast<uint64_t>(digit - '0');
    }
    if (offset >= strings_size) return section.name;
    const char* start = reinterpret_cast<const char*>(bytes.data() + strings + offset);
    // The length is capped at the end of the string table, in case the last name has no NUL.
    return std::string(start, strnlen(start, strings_size - offset));
  };
  uint64_t total = 0;
  for (const pe::Section& section : image.sections())
    if (name_of(section).starts_with(".debug") && image.section_data(section)) total += section.raw_size;
  // In the example above, a string table of 50 bytes gives 180 + 50 = 230 bytes.
  if (symbols != 0 && strings <= bytes.size()) total += strings - symbols + strings_size;
  return total;
}

#include "packer/pe/dll.h"

#include "packer/pe/little_endian.h"

namespace {

constexpr size_t kExportDirectoryBytes = 40, kExportNameCount = 24, kExportNamePointers = 32;
constexpr size_t kImportDescriptorBytes = 20, kImportDescriptorName = 12;
// Far more names than any real DLL has: a bound on a damaged count.
constexpr uint32_t kMaxTableNames = 1 << 20;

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
  if (count == 0) return names;
  std::span<const uint8_t> name_pointers = image.at_rva(names_rva, size_t{count} * 4);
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
    if (name_rva == 0) return names;
    names.push_back(image.string_at_rva(name_rva));
  }
  throw pe::FormatError("the import directory has no end");
}

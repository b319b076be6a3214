#include "packer/pe/resources.h"

#include "packer/pe/little_endian.h"

namespace pe {

std::optional<std::span<const uint8_t>> resource_data(const Image& image, uint32_t type) {
  uint32_t root = image.data_directory(kDirectoryResource).rva;
  if (root == 0) return std::nullopt;
  try {
    // One level: what the entry of `key` (any entry, without one) leads to, as an offset from the root.
    auto entry_of = [&](uint32_t table, std::optional<uint32_t> key) -> std::optional<uint32_t> {
      std::span<const uint8_t> head = image.at_rva(root + table, kResourceTableBytes);
      size_t count = size_t{u16_at(head, 12)} + u16_at(head, 14);
      std::span<const uint8_t> entries = image.at_rva(root + table + kResourceTableBytes, count * kResourceEntryBytes);
      for (size_t i = 0; i < count; ++i) {
        uint32_t name = u32_at(entries, i * kResourceEntryBytes);
        if (!key || name == *key) return u32_at(entries, i * kResourceEntryBytes + 4);
      }
      return std::nullopt;
    };
    std::optional<uint32_t> ids = entry_of(0, type);
    if (!ids || !(*ids & kResourceSubtable)) return std::nullopt;
    std::optional<uint32_t> languages = entry_of(*ids & ~kResourceSubtable, std::nullopt);
    if (!languages || !(*languages & kResourceSubtable)) return std::nullopt;
    std::optional<uint32_t> data = entry_of(*languages & ~kResourceSubtable, std::nullopt);
    if (!data || (*data & kResourceSubtable)) return std::nullopt;
    std::span<const uint8_t> entry = image.at_rva(root + *data, kResourceDataEntryBytes);
    uint32_t size = u32_at(entry, 4);
    return image.at_rva(u32_at(entry, 0), size).first(size);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

}  // namespace pe

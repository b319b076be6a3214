// The resource directory of a PE image: three levels of tables (type, id,
// language) whose entries lead to data entries, as the launcher image writer
// lays it out and list reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "packer/pe/image.h"

namespace pe {

// A table's head, one of its entries (a name or id, then the offset from the
// directory's start of what it leads to) and a data entry (the data's
// relative address and size).
constexpr size_t kResourceTableBytes = 16, kResourceEntryBytes = 8, kResourceDataEntryBytes = 16;
// In an entry's offset: it leads to a table, not to a data entry.
constexpr uint32_t kResourceSubtable = 0x80000000;

constexpr uint16_t kResourceTypeBitmap = 2;
constexpr uint16_t kResourceTypeIcon = 3;
constexpr uint16_t kResourceTypeGroupIcon = 14;
constexpr uint16_t kResourceTypeVersion = 16;
constexpr uint16_t kResourceTypeManifest = 24;

// The data of the first resource of type (in its first language), or nothing
// where the image has none or the directory does not fit the file.
std::optional<std::span<const uint8_t>> resource_data(const Image& image, uint32_t type);

}  // namespace pe

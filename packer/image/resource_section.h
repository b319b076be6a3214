// The .rsrc section: the resource directory (type, then id, then language)
// and the resource data it points to by relative address.
#pragma once

#include <cstdint>
#include <vector>

#include "packer/pe/resources.h"

struct Resource {
  uint16_t type = 0;
  uint16_t id = 0;  // every resource is language neutral (0)
  std::vector<uint8_t> data;
};

// The section's bytes for a section that starts at section_rva: all
// directories first, then the data entries, then the data, each piece on an
// 8-byte boundary.
std::vector<uint8_t> resource_section(std::vector<Resource> resources, uint32_t section_rva);

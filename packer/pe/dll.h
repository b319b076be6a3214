// What a DLL tells about itself in its headers: its machine, the names it
// exports and the DLLs it imports at load time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packer/pe/image.h"

// "x86-64", "x86 (32-bit)", "ARM64"... for a COFF machine value.
std::string machine_name(uint16_t machine);

// The names in the export directory (exports by ordinal alone have none).
// Throws pe::FormatError when the directory points outside the file.
std::vector<std::string> exported_names(const pe::Image& image);

// The DLL names of the import directory, in table order. Delay-loaded DLLs
// are left out: they are looked for only when first called.
std::vector<std::string> imported_dll_names(const pe::Image& image);

// The bytes of the file that only debuggers read, and that stripping the DLL
// removes: the sections whose name begins with ".debug" (a long name is
// looked up in the COFF string table) and that table with the COFF symbols.
// Parts that lie outside the file count for nothing.
uint64_t debug_data_bytes(const pe::Image& image);

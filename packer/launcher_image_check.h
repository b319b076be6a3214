// verify's look at a launcher executable itself, before its attached data:
// the image must be one the Windows loader maps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

// Throws PackError naming the file and, in the PE format's terms, the first
// fault of the image headers or the section table. Bytes that are no PE
// image (a file made by 'pack') pass.
void check_launcher_image(const std::filesystem::path& file, std::span<const uint8_t> bytes);

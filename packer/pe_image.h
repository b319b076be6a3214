// Just enough of the PE format: telling a DLL image from other files, and
// finding a section's bytes in an executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

// True when the bytes start like a PE image ("MZ", then "PE\0\0" at the
// offset in e_lfanew) whose file header has IMAGE_FILE_DLL set.
bool is_pe_dll_image(std::span<const uint8_t> head);
bool is_pe_dll_file(const std::filesystem::path& path);

bool looks_like_pe_image(std::span<const uint8_t> bytes);
// The raw bytes of the named section as stored in the file, or nothing.
std::optional<std::span<const uint8_t>> find_pe_section(std::span<const uint8_t> image, std::string_view name);

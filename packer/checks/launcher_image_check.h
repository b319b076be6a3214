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

// The launcher's own part of a built executable (every section but the
// packer's constants and attached data, and the resources it writes) must be
// the toolkit's prebuilt image byte for byte, so that damaged code is found.
// Throws PackError naming the first section that differs or is missing.
void check_launcher_part(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                         const std::filesystem::path& prebuilt_image, std::span<const uint8_t> prebuilt);

// The bytes of the signatures a signing tool (signtool, osslsigncode) put
// into the image's security directory; 0 for an unsigned image. The
// signatures themselves are not checked.
uint32_t signature_bytes(std::span<const uint8_t> bytes);

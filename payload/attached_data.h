// The attached data: "KAY", one zstd frame, a pad byte 0x00 and an 8-byte
// little-endian trailer holding the number of bytes in front of it. The
// packer links it into the image as read-only data; the launcher knows its
// address and length from these symbols and never opens its own file.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t kAttachedDataHeader[3] = {0x4B, 0x41, 0x59};
constexpr size_t kAttachedDataHeaderBytes = 3;
constexpr size_t kAttachedDataPadBytes = 1;
constexpr size_t kAttachedDataTrailerBytes = 8;
constexpr size_t kEntryNameUnits = 1024;  // a name of at most 1023 units and its NUL

extern "C" const uint8_t travek_attached_data[];
extern "C" const uint64_t travek_attached_data_size;

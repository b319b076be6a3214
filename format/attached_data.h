// The attached data, as the packer writes it and the launcher reads it:
// "KAY", one zstd frame holding the entry stream, a pad byte 0x00 and an
// 8-byte little-endian trailer holding the number of bytes in front of it.
// The entry stream is a sequence of entries (a NUL-terminated UTF-16LE name,
// an 8-byte little-endian size, the bytes) ended by an empty name.
// Plain constants, so that both programs compile the same definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t kAttachedDataHeader[3] = {0x4B, 0x41, 0x59};
constexpr size_t kAttachedDataHeaderBytes = sizeof kAttachedDataHeader;
constexpr uint8_t kAttachedDataPad = 0x00;
constexpr size_t kAttachedDataPadBytes = 1;
constexpr size_t kAttachedDataTrailerBytes = 8;
// What the attached data adds around its frame.
constexpr size_t kAttachedDataFramingBytes =
    kAttachedDataHeaderBytes + kAttachedDataPadBytes + kAttachedDataTrailerBytes;

// The first bytes of every zstd frame, which follow the header.
constexpr uint8_t kZstdFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The launcher decodes with zstd's default window limit.
constexpr unsigned kMaxWindowLog = 27;
// The launcher decodes the entry stream through a window of this many bytes.
constexpr size_t kDecodeWindowBytes = 131072;

// An executable image stays below 2 GiB; the rest is room for the launcher's code.
constexpr uint64_t kMaxAttachedDataBytes = (2ull << 30) - (64ull << 20);

// An entry's size field, in bytes.
constexpr size_t kEntrySizeBytes = 8;
// A name's UTF-16LE unit, in bytes; the stream ends with one 0x0000 unit.
constexpr size_t kEntryNameUnitBytes = 2;
constexpr size_t kEntryStreamTerminatorBytes = kEntryNameUnitBytes;
// A name of at most 1023 units and its NUL.
constexpr size_t kEntryNameUnits = 1024;
constexpr size_t kMaxEntryNameUnits = kEntryNameUnits - 1;

// The constants the packer writes into each launcher: the product's name,
// company and versions (from the same values that fill its version block),
// the directory spec of its target directory, its attached data and that
// data's digest. The launcher knows the attached data's address and length
// from these symbols and never opens its own file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/constants_section.h"

extern "C" const wchar_t travek_product_name[];
extern "C" const wchar_t travek_company_name[];
extern "C" const wchar_t travek_file_version[];
extern "C" const wchar_t travek_product_version[];

// NUL-terminated UTF-16; TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC unless the
// packer was given another.
extern "C" const wchar_t travek_target_directory_spec[];

// TRAVEK_FLAG_* switches; 0 unless the packer was told otherwise.
extern "C" const uint32_t travek_launcher_flags;

// SHA-256 of the attached data as the packer wrote it: the identity a kept
// target directory must carry to be reused.
constexpr size_t kAttachedDataDigestBytes = TRAVEK_ATTACHED_DATA_DIGEST_BYTES;
extern "C" const uint8_t travek_attached_data_digest[kAttachedDataDigestBytes];

// The digest as lower-case hex text: digit 2i is the high half of byte i.
inline char attached_data_digest_hex_digit(size_t digit) {
  uint8_t byte = travek_attached_data_digest[digit / 2];
  return "0123456789abcdef"[digit % 2 == 0 ? byte >> 4 : byte & 0xF];
}

// The attached data as the packer appended it (format/attached_data.h).
extern "C" const uint8_t travek_attached_data[];
extern "C" const uint64_t travek_attached_data_size;

// The version resource (VS_VERSIONINFO): the fixed part with the numeric
// versions and one string table, "000004b0" (language neutral, UTF-16),
// written directly from the values, so no field's text can change another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using VersionNumbers = std::array<uint16_t, 4>;

// A.B.C.D, each part decimal digits of value 0..65535 (leading zeros read as
// decimal too: "1.010.0.0" is 1.10.0.0), or nothing.
std::optional<VersionNumbers> parse_version_numbers(std::string_view text);

struct VersionInfo {
  VersionNumbers file_version{};
  VersionNumbers product_version{};
  // The string table's keys and values, in this order.
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// The resource's bytes; its length fits the format's 16-bit length field
// only when version_block_fits says so.
std::vector<uint8_t> version_block(const VersionInfo& info);
bool version_block_fits(const VersionInfo& info);

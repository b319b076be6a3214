// UTF-8 on the packer's side (command line, messages, file names on Linux)
// and UTF-16 in the entry stream and the Windows calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The UTF-16 form of strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), or nothing when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

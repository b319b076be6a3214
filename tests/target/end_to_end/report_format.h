// How the probe DLLs write what they received, so that the driver can build
// the same text from what it expects: one "key=value" line each, values in
// UTF-8 with backslash, control characters and non-ASCII escaped.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string>

inline std::string escape_report_value(const std::wstring &text) {
  std::string out;
  char unit_text[8];
  for (wchar_t unit : text) {
    if (unit == L'\\') {
      out += "\\\\";
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      snprintf(unit_text, sizeof unit_text, "\\u%04x", static_cast<unsigned>(unit));
      out += unit_text;
    }
  }
  return out;
}

// FNV-1a, 64 bits: enough to tell file contents apart in a test.
inline uint64_t content_hash(const void *data, size_t size, uint64_t hash = 14695981039346656037ull) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

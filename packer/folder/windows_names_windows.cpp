// Letter case on Windows: the system's own upper-case mapping.
#include <windows.h>

#include "packer/folder/windows_names.h"

std::u16string fold_letter_case(std::u16string_view name) {
  // One unit at a time, as the file system compares names.
  std::u16string out(name);
  for (char16_t& unit : out) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    wchar_t letter = static_cast<wchar_t>(unit), upper = letter;
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &letter, 1, &upper, 1, nullptr, nullptr,
                  0);  // units written, 0 on failure
    unit = static_cast<char16_t>(upper);
  }
  return out;
}

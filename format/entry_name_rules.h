// The rules every payload entry's name keeps, in one place for both sides:
// the packer refuses to write a name that breaks them and the launcher
// refuses to unpack one. A name is levels joined by single backslashes, each
// level a valid Windows file name, so no name can reach outside the target
// directory: no empty level, no "." or "..", no drive, no ":" or "/".
// Plain code over 16-bit units, so that the launcher (wchar_t) and the
// packer (char16_t) compile the same definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum class EntryNameProblem : uint8_t {
  kNone,
  kEmptyLevel,          // also a leading, trailing or doubled backslash
  kControlCharacter,    // below U+0020
  kReservedCharacter,   // < > : " / | ? *
  kEndsInDotOrBlank,    // also "." and ".."
  kReservedDeviceName,  // CON, PRN, AUX, NUL, COM1-9 and COM¹²³, LPT1-9 and LPT¹²³, CONIN$, CONOUT$, any extension
};

namespace entry_name_rules {

template <typename Unit>
constexpr Unit ascii_upper(Unit unit) {
  return unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - 32) : unit;
}

template <typename Unit>
constexpr bool is_reserved_character(Unit unit) {
  for (const char *reserved = "<>:\"/\\|?*"; *reserved != '\0'; ++reserved) {
    if (unit == static_cast<Unit>(*reserved)) return true;
  }
  return false;
}

template <typename Unit>
constexpr bool starts_with_upper(const Unit *level, const char *ascii, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (ascii_upper(level[i]) != static_cast<Unit>(ascii[i])) return false;
  }
  return true;
}

// The digits of COM and LPT ports: 1 to 9, and the superscript one, two and
// three, which Windows reserves as well.
template <typename Unit>
constexpr bool is_port_digit(Unit unit) {
  return (unit >= '1' && unit <= '9') || unit == static_cast<Unit>(0x00B9) || unit == static_cast<Unit>(0x00B2) ||
         unit == static_cast<Unit>(0x00B3);
}

// Device names stay reserved with any extension and trailing blanks:
// "nul.txt" and "CON .log" open the device.
template <typename Unit>
constexpr bool is_reserved_device_name(const Unit *level, size_t count) {
  size_t stem = 0;
  while (stem < count && level[stem] != '.') ++stem;
  while (stem > 0 && level[stem - 1] == ' ') --stem;
  if (stem == 3) {
    return starts_with_upper(level, "CON", 3) || starts_with_upper(level, "PRN", 3) ||
           starts_with_upper(level, "AUX", 3) || starts_with_upper(level, "NUL", 3);
  }
  if (stem == 6) return starts_with_upper(level, "CONIN$", 6);
  if (stem == 7) return starts_with_upper(level, "CONOUT$", 7);
  if (stem != 4 || !is_port_digit(level[3])) return false;
  return starts_with_upper(level, "COM", 3) || starts_with_upper(level, "LPT", 3);
}

}  // namespace entry_name_rules

// Why one level (a file or directory name, without backslashes) cannot be
// created on Windows as it stands. *offending gets the reserved character.
template <typename Unit>
constexpr EntryNameProblem entry_level_problem(const Unit *level, size_t count, Unit *offending = nullptr) {
  if (count == 0) return EntryNameProblem::kEmptyLevel;
  for (size_t i = 0; i < count; ++i) {
    if (level[i] < 0x20) return EntryNameProblem::kControlCharacter;
    if (entry_name_rules::is_reserved_character(level[i])) {
      if (offending != nullptr) *offending = level[i];
      return EntryNameProblem::kReservedCharacter;
    }
  }
  if (level[count - 1] == '.' || level[count - 1] == ' ') return EntryNameProblem::kEndsInDotOrBlank;
  if (entry_name_rules::is_reserved_device_name(level, count)) return EntryNameProblem::kReservedDeviceName;
  return EntryNameProblem::kNone;
}

// The first problem of a whole name, level by level.
template <typename Unit>
constexpr EntryNameProblem entry_name_problem(const Unit *name, size_t count) {
  size_t start = 0;
  for (size_t i = 0; i <= count; ++i) {
    if (i < count && name[i] != '\\') continue;
    EntryNameProblem problem = entry_level_problem(name + start, i - start);
    if (problem != EntryNameProblem::kNone) return problem;
    start = i + 1;
  }
  return EntryNameProblem::kNone;
}

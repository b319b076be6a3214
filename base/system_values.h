// The two shapes of system results that many calls share: a text filled into
// the caller's buffer, and a FILETIME.
#pragma once

#include "base/platform.h"

// The calls that fill a caller's buffer with text (GetFullPathNameW,
// GetModuleFileNameW, GetWindowsDirectoryW, GetFinalPathNameByHandleW...)
// return the length without the NUL when it fit, 0 on failure, and either the
// size they need (the NUL included) or the capacity itself when the text was
// cut. fill(buffer, room) makes the call with a room that fits a DWORD; the
// result is the length when the whole text fit with its NUL, 0 otherwise, and
// *cut tells a cut text from a failure (a call whose cut text is a fault).
// What a cut call left in the buffer stays there.
template <typename Fill>
size_t fill_text_buffer(wchar_t *buffer, size_t capacity, Fill fill, bool *cut) {
  DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  *cut = false;
  if (room == 0) return 0;
  DWORD length = fill(buffer, room);
  *cut = length >= room;
  return length != 0 && length < room ? length : 0;
}

template <typename Fill>
size_t fill_text_buffer(wchar_t *buffer, size_t capacity, Fill fill) {
  bool cut = false;
  return fill_text_buffer(buffer, capacity, fill, &cut);
}

// A FILETIME as one count of 100 ns intervals since 1601.
inline uint64_t file_time_ticks(const FILETIME &time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

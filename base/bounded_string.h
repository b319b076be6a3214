// Bounded buffers: fixed arrays of UTF-16 units whose capacity counts the
// terminating NUL. A write that would not fit ends the process at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kEnvironmentNameUnits = 40;      // names of at most 39 characters
constexpr size_t kEnvironmentValueUnits = 32768;  // the longest value the system allows, and its NUL

void append_narrow_string(wchar_t *buffer, const char *text, size_t capacity);
void append_wide_string(wchar_t *buffer, const wchar_t *text, size_t capacity);

// Formats into buffer (capacity units, the NUL included); returns the units
// written without the NUL, or -1. Never writes past capacity: a result that
// does not fit with its NUL is cut to capacity - 1 units and a NUL, and gives
// -1. A null buffer or a capacity of 0 gives -1 and writes nothing.
int format_wide(wchar_t *buffer, size_t capacity, const wchar_t *format, ...);

#include "base/bounded_string.h"

#include <stdarg.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/error_reporting.h"

namespace {

// The length of the content; a buffer without a NUL inside its capacity is
// already broken, so it ends the process like an overflow.
size_t find_content_length(const wchar_t *buffer, size_t capacity) {
  size_t length = wcsnlen(buffer, capacity);
  if (length == capacity) silent_guard();
  return length;
}

}  // namespace

void append_narrow_string(wchar_t *buffer, const char *text, size_t capacity) {
  size_t length = find_content_length(buffer, capacity);
  for (const char *byte = text; *byte != '\0'; ++byte) {
    // Byte by byte, so a byte that is not a whole character on its own ends
    // the process instead of merging with its neighbour.
    const char single[2] = {*byte, '\0'};
    wchar_t converted[2];
    if (mbstowcs(converted, single, 2) != 1) silent_guard();
    if (length + 1 >= capacity) silent_guard();  // no room for the unit and the NUL
    buffer[length++] = converted[0];
    buffer[length] = L'\0';
  }
}

void append_wide_string(wchar_t *buffer, const wchar_t *text, size_t capacity) {
  if (text == nullptr) silent_guard();
  size_t length = find_content_length(buffer, capacity);
  for (const wchar_t *unit = text; *unit != L'\0'; ++unit) {
    if (length + 1 >= capacity) silent_guard();  // no room for the unit and the NUL
    buffer[length++] = *unit;
  }
  buffer[length] = L'\0';
}

// msvcrt's _vsnwprintf writes at most capacity units; it returns -1 when the
// result is longer, and leaves out the NUL when the result is exactly capacity
// units long. Both cases count as "did not fit": the buffer then holds the
// result cut to capacity - 1 units and a NUL, and the result is -1.
int format_wide(wchar_t *buffer, size_t capacity, const wchar_t *format, ...) {
  if (buffer == nullptr || capacity == 0) return -1;
  va_list arguments;
  va_start(arguments, format);
  int written = _vsnwprintf(buffer, capacity, format, arguments);
  va_end(arguments);
  if (written < 0 || static_cast<size_t>(written) >= capacity) {
    buffer[capacity - 1] = L'\0';
    return -1;
  }
  return written;
}

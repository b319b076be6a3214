#include "base/error_line.h"

#include <stdio.h>

namespace {

// Every line of a valid run fits and goes out in one write: a path has at
// most 4095 units. A longer line goes out in several, never cut.
constexpr size_t kErrorLineUnits = 8192;
// A unit becomes at most three bytes of UTF-8; a pair of two units, four.
constexpr size_t kErrorLineBytes = 3 * kErrorLineUnits;

// The line being written. Only the main thread writes lines.
struct ErrorLine {
  HANDLE stream;
  bool console;
  size_t length;
  wchar_t units[kErrorLineUnits];
};

ErrorLine error_line;
char error_line_bytes[kErrorLineBytes];

// Every line written so far, for the failure dialog: two whole lines of a
// valid run fit; the dialog of a longer text shows what fits.
constexpr size_t kWrittenLinesUnits = 2 * kErrorLineUnits;
wchar_t written_lines[kWrittenLinesUnits];
size_t written_lines_length;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A unit without its pair becomes U+FFFD, as in every UTF-8 writer.
size_t encode_utf8(const wchar_t *units, size_t count, char *bytes) {
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t code_point = static_cast<uint16_t>(units[i]);
    if (is_high_surrogate(code_point) && i + 1 < count && is_low_surrogate(static_cast<uint16_t>(units[i + 1]))) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<uint16_t>(units[++i]) - 0xDC00);
    } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
      code_point = 0xFFFD;
    }
    if (code_point < 0x80) {
      bytes[end++] = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      bytes[end++] = static_cast<char>(0xC0 | (code_point >> 6));
      bytes[end++] = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      bytes[end++] = static_cast<char>(0xE0 | (code_point >> 12));
      bytes[end++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      bytes[end++] = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      bytes[end++] = static_cast<char>(0xF0 | (code_point >> 18));
      bytes[end++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      bytes[end++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      bytes[end++] = static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
  return end;
}

// A failed write is not reported: there is nowhere left to report it.
void write_units(const wchar_t *units, size_t count) {
  if (error_line.stream == nullptr || error_line.stream == INVALID_HANDLE_VALUE) return;
  if (error_line.console) {
    while (count > 0) {
      DWORD written = 0;
      // Writes up to the count given and tells how many units it wrote.
      if (!WriteConsoleW(error_line.stream, units, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
        return;
      }
      units += written;
      count -= written;
    }
    return;
  }
  const char *bytes = error_line_bytes;
  size_t remaining = encode_utf8(units, count, error_line_bytes);
  while (remaining > 0) {
    DWORD written = 0;
    // Tells how many bytes it wrote; a pipe or a file takes them all.
    if (!WriteFile(error_line.stream, bytes, static_cast<DWORD>(remaining), &written, nullptr) || written == 0) {
      return;
    }
    bytes += written;
    remaining -= written;
  }
}

// A surrogate pair never straddles two writes: before the line is complete,
// a high surrogate at the end waits for its partner.
void write_pending_units(bool line_complete) {
  size_t count = error_line.length;
  if (!line_complete && count > 0 && is_high_surrogate(static_cast<uint16_t>(error_line.units[count - 1]))) --count;
  write_units(error_line.units, count);
  size_t kept = error_line.length - count;
  if (kept != 0) error_line.units[0] = error_line.units[count];
  error_line.length = kept;
}

void add_unit(wchar_t unit) {
  if (written_lines_length + 1 < kWrittenLinesUnits) written_lines[written_lines_length++] = unit;
  if (error_line.length == kErrorLineUnits) write_pending_units(false);
  error_line.units[error_line.length++] = unit;
}

}  // namespace

void add_error_text(const char *text) {
  for (; *text != '\0'; ++text) add_unit(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

void add_error_text(const wchar_t *text) {
  for (; *text != L'\0'; ++text) add_unit(*text);
}

void start_error_line(DWORD standard_handle) {
  // What the run-time library still holds goes out first, so lines keep their order.
  fflush(stdout);
  fflush(stderr);
  error_line.stream = GetStdHandle(standard_handle);
  DWORD mode = 0;
  error_line.console = GetConsoleMode(error_line.stream, &mode) != FALSE;  // only a console has a mode
  error_line.length = 0;
}

void finish_error_line() {
  add_error_text("\r\n");
  write_pending_units(true);
}

const wchar_t *lines_written() {
  // Without the last line end; the lines between keep their CR LF.
  size_t length = written_lines_length;
  while (length > 0 && (written_lines[length - 1] == L'\r' || written_lines[length - 1] == L'\n')) --length;
  written_lines[length] = L'\0';
  return written_lines;
}

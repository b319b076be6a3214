#include "base/error_reporting.h"

#include <stdio.h>
#include <stdlib.h>

#include "launcher/cleanup.h"
#include "base/platform.h"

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
  if (error_line.length == kErrorLineUnits) write_pending_units(false);
  error_line.units[error_line.length++] = unit;
}

// The launcher's own texts are ASCII, one unit a byte.
void add_text(const char *text) {
  for (; *text != '\0'; ++text) add_unit(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

void add_text(const wchar_t *text) {
  for (; *text != L'\0'; ++text) add_unit(*text);
}

// On a console, UTF-16 through WriteConsoleW, so that every character shows
// whatever the console's code page; anywhere else (a pipe, a file), UTF-8.
void start_error_line(DWORD standard_handle) {
  // What the run-time library still holds goes out first, so lines keep their order.
  fflush(stdout);
  fflush(stderr);
  error_line.stream = GetStdHandle(standard_handle);
  DWORD mode = 0;
  error_line.console = GetConsoleMode(error_line.stream, &mode) != FALSE;  // only a console has a mode
  error_line.length = 0;
}

// Lines end with CR LF, as the run-time library's text streams end them.
void finish_error_line() {
  add_text("\r\n");
  write_pending_units(true);
}

// Every silent guard and the spec expansion failure end here: once a parent
// has removed the target directory it made, at once, with no handler and no
// path that could show a dialog, unlike the run-time library's abort().
[[noreturn]] void end_after_guard() {
  remove_target_directory_after_failure();
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kGuardExitCode);
  ExitProcess(kGuardExitCode);  // not reached: the process ends inside the call above
}

}  // namespace

void print_error_with_code(const char *message, uint32_t code) {
  wchar_t *system_text = nullptr;
  // Returns the length in units without the NUL; 0 means no text for the code.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                nullptr, code, 0x0409, reinterpret_cast<LPWSTR>(&system_text), 0, nullptr);
  const wchar_t *shown = L"";
  if (length != 0 && system_text != nullptr) {
    for (DWORD end = length; end > 0 && (system_text[end - 1] == L'\r' || system_text[end - 1] == L'\n'); --end) {
      system_text[end - 1] = L'\0';
    }
    shown = system_text;
  }
  char code_text[16];
  snprintf(code_text, sizeof code_text, "%ld", static_cast<long>(static_cast<int32_t>(code)));
  start_error_line(STD_ERROR_HANDLE);
  add_text(message);
  add_text(" ([Error ");
  add_text(code_text);
  add_text("] ");
  add_text(shown);
  add_text(")");
  finish_error_line();
  if (system_text != nullptr) LocalFree(system_text);
}

void fail_spec_expansion(const wchar_t *spec) {
  start_error_line(STD_ERROR_HANDLE);
  add_text("Error, couldn't runtime expand spec '");
  add_text(spec);
  add_text("'.");
  finish_error_line();
  end_after_guard();
}

void fail_with_output_line(const char *line) {
  start_error_line(STD_OUTPUT_HANDLE);
  add_text(line);
  finish_error_line();
  exit_after_failure();
}

void fail_with_system_error(const char *message, uint32_t code) {
  print_error_with_code(message, code);
  exit_after_failure();
}

void fail_with_path_line(const char *before, const wchar_t *path, const char *after) {
  start_error_line(STD_ERROR_HANDLE);
  add_text(before);
  add_text(path);
  add_text(after);
  finish_error_line();
  exit_after_failure();
}

// Every failure with one of the launcher's lines ends here.
void exit_after_failure() {
  remove_target_directory_after_failure();
  exit(kFailureExitCode);
}

void silent_guard() { end_after_guard(); }

/*
 * Reports a failure and ends the process; each ending path prints its line, if it has one, then
 * calls remove_target_directory_after_failure, because neither exit() nor abort() returns.
 */
#include "launcher/error_reporting.h"

#include <stdio.h>
#include <stdlib.h>

#include "launcher/cleanup.h"
#include "launcher/platform.h"

void print_error_with_code(const char *message, uint32_t code) {
  char *system_text = nullptr;
  // Returns the length in bytes without the NUL; 0 means no text for the code.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                nullptr, code, 0x0409, reinterpret_cast<LPSTR>(&system_text), 0, nullptr);
  const char *shown = "";
  if (length != 0 && system_text != nullptr) {
    // System texts end in a line break, which would split the report: "Access is denied.\r\n"
    // shrinks from 19 characters to 17.
    for (DWORD end = length; end > 0 && (system_text[end - 1] == '\r' || system_text[end - 1] == '\n'); --end) {
      system_text[end - 1] = '\0';
    }
    shown = system_text;
  }
  // Signed, so codes from 0x80000000 up print as negative: 0xC000013A gives -1073741510.
  fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int32_t>(code)), shown);
  // Freed only after printing, since shown may point into this buffer.
  if (system_text != nullptr) LocalFree(system_text);
}

void fail_spec_expansion(const wchar_t *spec) {
  fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
  remove_target_directory_after_failure();
  abort();
}

void exit_after_failure() {
  remove_target_directory_after_failure();
  exit(kFailureExitCode);
}

void fail_with_output_line(const char *line) {
  puts(line);
  // exit() also flushes the line puts may have left buffered.
  exit_after_failure();
}

void fail_with_system_error(const char *message, uint32_t code) {
  print_error_with_code(message, code);
  exit_after_failure();
}

void silent_guard() {
  remove_target_directory_after_failure();
  abort();
}

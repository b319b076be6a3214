#include "base/error_reporting.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/error_line.h"
#include "base/platform.h"
#include "base/undo_steps.h"

namespace {

// Null until the progress window is started.
void (*failure_window_end)() = nullptr;

// Null until the launcher sets the dialog that shows the lines where they
// reach nobody.
void (*failure_dialog)() = nullptr;

// Every silent guard and the spec expansion failure end here: once a parent
// has undone what it made (the target directory), at once, with no handler
// and no path that could show a dialog, unlike the run-time library's abort().
[[noreturn]] void end_after_guard() {
  run_undo_steps();
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kGuardExitCode);
  ExitProcess(kGuardExitCode);  // not reached: the process ends inside the call above
}

FailureMeaning current_failure_meaning = FailureMeaning::kOther;
bool failure_meaning_named = false;
wchar_t current_failure_part[kFailurePartUnits];

// The lines of the layers above that each mean one thing to the person, by
// their fixed start; a step that knows more names the kind itself.
struct LineKind {
  const char *start;
  FailureMeaning kind;
};
constexpr LineKind kLineKinds[] = {
    {"Error, couldn't decode attached data.", FailureMeaning::kDamagedFile},
    {"Error, couldn't find attached data header.", FailureMeaning::kDamagedFile},
    {kMemoryMessage, FailureMeaning::kNoMemory},
    {"Error, target directory '", FailureMeaning::kTargetDirectoryRefused},
    {"Error, couldn't create target directory '", FailureMeaning::kTargetDirectoryRefused},
    {"Error, couldn't replace the outdated target directory '", FailureMeaning::kTargetDirectoryRefused},
    {"Error, couldn't move the unpacked files into place at '", FailureMeaning::kTargetDirectoryRefused},
};

void derive_failure_meaning(const char *line) {
  if (failure_meaning_named) return;
  for (const LineKind &row : kLineKinds) {
    if (strncmp(line, row.start, strlen(row.start)) == 0) {
      current_failure_meaning = row.kind;
      return;
    }
  }
}

void derive_failure_meaning_of_code(uint32_t code) {
  if (failure_meaning_named) return;
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) current_failure_meaning = FailureMeaning::kDiskFull;
  if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY) current_failure_meaning = FailureMeaning::kNoMemory;
}

void print_spec_line(const wchar_t *spec) {
  start_error_line(STD_ERROR_HANDLE);
  add_error_text("Error, couldn't runtime expand spec '");
  add_error_text(spec);
  add_error_text("'.");
  finish_error_line();
}

}  // namespace

void print_error_with_code(const char *message, uint32_t code) {
  wchar_t *system_text = nullptr;
  // Returns the length in units without the NUL; 0 means no text for the code.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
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
  add_error_text(message);
  add_error_text(" ([Error ");
  add_error_text(code_text);
  add_error_text("] ");
  add_error_text(shown);
  add_error_text(")");
  finish_error_line();
  if (system_text != nullptr) LocalFree(system_text);
}

void set_failure_meaning(FailureMeaning kind, const wchar_t *part) {
  current_failure_meaning = kind;
  failure_meaning_named = true;
  size_t length = 0;
  for (; part != nullptr && part[length] != L'\0' && length + 1 < kFailurePartUnits; ++length) {
    current_failure_part[length] = part[length];
  }
  current_failure_part[length] = L'\0';
}

FailureMeaning failure_meaning() { return current_failure_meaning; }

const wchar_t *failure_part() { return current_failure_part; }

void fail_spec_expansion(const wchar_t *spec) {
  print_spec_line(spec);
  end_after_guard();
}

void fail_unusable_spec(const wchar_t *spec) {
  print_spec_line(spec);
  if (!failure_meaning_named) current_failure_meaning = FailureMeaning::kTargetDirectoryRefused;
  exit_after_failure();
}

void fail_with_output_line(const char *line) {
  derive_failure_meaning(line);
  start_error_line(STD_OUTPUT_HANDLE);
  add_error_text(line);
  finish_error_line();
  exit_after_failure();
}

void fail_with_system_error(const char *message, uint32_t code) {
  derive_failure_meaning_of_code(code);
  print_error_with_code(message, code);
  exit_after_failure();
}

void fail_with_path_line(const char *before, const wchar_t *path, const char *after) {
  derive_failure_meaning(before);
  start_error_line(STD_ERROR_HANDLE);
  add_error_text(before);
  add_error_text(path);
  add_error_text(after);
  finish_error_line();
  exit_after_failure();
}

// Every failure with one of the launcher's lines ends here: the progress
// window goes, what the run made is undone, and only then the dialog waits for
// the user.
void exit_after_failure() {
  if (failure_window_end != nullptr) failure_window_end();
  run_undo_steps();
  if (failure_dialog != nullptr) failure_dialog();
  exit(kFailureExitCode);
}

void silent_guard() { end_after_guard(); }

void set_failure_window_end(void (*end)()) { failure_window_end = end; }

void set_failure_dialog(void (*show)()) { failure_dialog = show; }

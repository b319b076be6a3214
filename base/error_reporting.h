// Every failure prints its line and ends the process at once, without ever
// asking the user. Where the lines reach nobody (a GUI build whose standard
// error leads nowhere, on an interactive window station), a failure with exit
// code 2 also shows them in a message box before it ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kFailureExitCode = 2;
// A silent guard, or a directory spec that cannot be expanded: the code the
// run-time library's abort() gives, without the dialog that it can show.
constexpr unsigned kGuardExitCode = 3;

// The line of every allocation that a run cannot do without.
constexpr const char *kMemoryMessage = "Error, couldn't allocate memory.";

// One line on standard error: "<message> ([Error <code>] <system text>)".
void print_error_with_code(const char *message, uint32_t code);

// "Error, couldn't runtime expand spec '<spec>'." on standard error, then the
// end of a guard.
[[noreturn]] void fail_spec_expansion(const wchar_t *spec);

// The same line for a spec that gives no usable folder at start-up (no
// temporary folder, a drive's root), then exit code 2.
[[noreturn]] void fail_unusable_spec(const wchar_t *spec);

// What a failure means for the person who started the program, said in the
// failure dialog's first sentence before the lines.
enum class FailureMeaning {
  kOther,
  kMissingPart,  // a DLL of the application missing or unloadable; the part names it
  kDamagedFile,
  kPolicyBlocked,
  kTargetDirectoryRefused,
  kDiskFull,
  kNoMemory,
};

// At most this many units of a part's name are kept (a DLL's file name).
constexpr size_t kFailurePartUnits = 256;

// Set by the failing step before its ending; where no step sets it, the
// ending derives it from its line and code.
void set_failure_meaning(FailureMeaning kind, const wchar_t *part = nullptr);
FailureMeaning failure_meaning();
// The part's name for kMissingPart, else empty.
const wchar_t *failure_part();

// A fixed line on standard output, then exit code 2.
[[noreturn]] void fail_with_output_line(const char *line);

// print_error_with_code, then exit code 2.
[[noreturn]] void fail_with_system_error(const char *message, uint32_t code);

// "<before><path><after>" on standard error, then exit code 2.
[[noreturn]] void fail_with_path_line(const char *before, const wchar_t *path, const char *after);

// The end of every reported failure: the progress window goes, the undo steps
// run (base/undo_steps: a parent removes the target directory it has made),
// the dialog shows the lines where they reach nobody, then the process ends
// with exit code 2.
[[noreturn]] void exit_after_failure();

// A state a valid run never reaches, or a buffer that would overflow: no
// line; after the same clean-up, exit code 3 with no dialog.
[[noreturn]] void silent_guard();

// What every failure ending runs before anything else: the end of the
// progress window, once it has been started.
void set_failure_window_end(void (*end)());

// What every failure ending with exit code 2 runs last, after the undo steps:
// the dialog that shows the lines where they reach nobody. Set once at
// start-up by the entry routine's body; none in a test program.
void set_failure_dialog(void (*show)());

// Every failure prints at most one line and ends the process at once.
#pragma once

#include <stdint.h>

// One line on standard error: "<message> ([Error <code>] <system text>)".
void print_error_with_code(const char *message, uint32_t code);

// "Error, couldn't runtime expand spec '<spec>'." on standard error, then abort().
[[noreturn]] void fail_spec_expansion(const wchar_t *spec);

// A fixed line on standard output, then exit code 2.
[[noreturn]] void fail_with_output_line(const char *line);

// print_error_with_code, then exit code 2.
[[noreturn]] void fail_with_system_error(const char *message, uint32_t code);

// The end of every reported failure: a parent first removes the target
// directory it has made, then the process ends with exit code 2.
[[noreturn]] void exit_after_failure();

// A state a valid run never reaches, or a buffer that would overflow: abort()
// without a line, after the same removal.
[[noreturn]] void silent_guard();

constexpr int kFailureExitCode = 2;

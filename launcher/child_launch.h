// The parent instance starts its own executable again as the child instance,
// waits for it and ends with its exit code.
#pragma once

#include <stddef.h>

constexpr size_t kLaunchPathUnits = 4096;
constexpr size_t kProgramDirectoryUnits = 4097;
constexpr size_t kChildCommandLineUnits = 32768;

extern wchar_t child_command_line[kChildCommandLineUnits];

int run_child_instance();
void set_child_environment();
void build_child_command_line();
void append_child_argument(const wchar_t *argument);

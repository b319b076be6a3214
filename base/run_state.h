// The values of the run that every layer reads: the target directory both
// instances agree on, the own image path and the program's arguments.
#pragma once

#include <stddef.h>

constexpr size_t kTargetDirectoryUnits = 4096;
constexpr size_t kOwnPathUnits = 4097;

// The full path, set at start-up in both roles from the directory spec.
extern wchar_t target_directory[kTargetDirectoryUnits];
// Set at start-up in both roles from the directory spec: every start names
// the same folder, which is kept and reused.
extern bool target_directory_kept;
// The own image path as the system reports it, not normalized.
extern wchar_t reported_own_path[kOwnPathUnits];

// The run-time library's argument vector, taken at entry.
extern int program_argument_count;
extern wchar_t **program_arguments;

// Fills reported_own_path on first use.
void fill_reported_own_path();

// Start-up: which role this process plays, and the target directory both
// instances agree on.
#pragma once

#include <stddef.h>

constexpr size_t kTargetDirectoryUnits = 4096;
constexpr size_t kOwnPathUnits = 4097;
constexpr size_t kWorkBufferUnits = 32768;
constexpr size_t kProcessIdTextBytes = 128;

extern wchar_t target_directory[kTargetDirectoryUnits];
extern wchar_t normalized_own_path[kOwnPathUnits];
// The own image path as the system reports it, not normalized.
extern wchar_t reported_own_path[kOwnPathUnits];

// The run-time library's argument vector, taken at entry.
extern int program_argument_count;
extern wchar_t **program_arguments;

// Fills reported_own_path on first use.
void fill_reported_own_path();

bool detect_parent_instance();
void prepare_parent_environment();
void resolve_target_directory();

// The entry routine's body after the arguments are taken; returns the exit code.
int run_launcher();

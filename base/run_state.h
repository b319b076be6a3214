// The values of the run that every layer reads: the target directory both
// instances agree on, the own image path and the program's arguments.
#pragma once

#include <atomic>
#include <stddef.h>

constexpr size_t kTargetDirectoryUnits = 4096;
constexpr size_t kOwnPathUnits = 4097;

// The full path, set at start-up in both roles from the directory spec.
extern wchar_t target_directory[kTargetDirectoryUnits];
// Set at start-up in both roles from the directory spec: every start names
// the same folder, which is kept and reused.
extern bool target_directory_kept;
// Where the entries go, and what a clean-up removes while this run owns it:
// the target directory itself, or the fresh sibling a kept target directory
// is unpacked into. Written before unpack_directory_owned is set.
extern const wchar_t *unpack_directory;
// Set by the parent's main thread once it has made the unpack directory,
// which from then on is this run's to remove; cleared when a kept one is
// placed and so no longer the run's. Read by the console control handler
// without a lock.
extern std::atomic<bool> unpack_directory_owned;
// The own image path as the system reports it, not normalized.
extern wchar_t reported_own_path[kOwnPathUnits];

// The run-time library's argument vector, taken at entry.
extern int program_argument_count;
extern wchar_t **program_arguments;

// Fills reported_own_path on first use.
void fill_reported_own_path();

// The entry sequence: payload entries written below the target directory,
// and the directories their names need.
#pragma once

#include <atomic>
#include <stddef.h>

#include "payload/attached_data.h"

constexpr size_t kTargetPathUnits = 4096;
constexpr size_t kMainDllPathUnits = 4096;
constexpr size_t kCopyBufferBytes = 32768;
constexpr size_t kKnownDirectoryLimit = 1024;

// Set by the main thread once, right after the reader is opened; read by the
// console control handler without a lock.
extern std::atomic<bool> extraction_started;

extern wchar_t entry_name[kEntryNameUnits];
extern wchar_t target_path[kTargetPathUnits];
extern wchar_t main_dll_path[kMainDllPathUnits];

bool read_entry_name();
void build_target_path();
// Parent instance: every entry to the terminator, then close the reader.
void extract_entries();
// Child instance: the first entry name and its target path as the main DLL path.
void record_main_dll_path();

void create_parent_directories(const wchar_t *path);
bool ensure_directory(const wchar_t *path);

// Parent instance, before the first entry: makes the target directory afresh,
// for the current user alone, or fails with its line and exit code 2.
void create_target_directory();

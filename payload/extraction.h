// The entry sequence: payload entries written below the target directory,
// and the directories their names need.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "format/attached_data.h"

constexpr size_t kTargetPathUnits = 4096;
constexpr size_t kMainDllPathUnits = 4096;
constexpr size_t kCopyBufferBytes = 32768;
constexpr size_t kDirectoryPathUnits = 4096;  // the local copies of the directory walk
// Entries of one directory mostly come together, so a few slots find nearly
// every known directory; memory stays the same however many folders the
// payload has.
constexpr size_t kKnownDirectorySlots = 8;

extern wchar_t entry_name[kEntryNameUnits];
extern wchar_t target_path[kTargetPathUnits];
extern wchar_t main_dll_path[kMainDllPathUnits];

// Directories known to exist, filled in the order they were added; the first
// is the user's profile directory (empty until a climb needs it) and stays,
// the least recently used of the others gives way to a new one once all are
// filled.
extern wchar_t known_directories[kKnownDirectorySlots][kDirectoryPathUnits];
extern int32_t known_directory_count;

// The next name; false at the terminator. A name that breaks the entry name
// rules is a decode failure.
bool read_entry_name();
void build_target_path();
struct PackedFolders;

// Parent instance: every entry to the terminator, then close the reader.
void extract_entries();
// The same into a kept directory's fresh sibling, noting the folders that
// hold packed files, whose files its marker records.
void extract_kept_entries(PackedFolders &folders);
// Child instance: the first entry name and its target path as the main DLL path.
void record_main_dll_path();

// The failure clean-up once this run has made the directory it unpacks into
// (base/error_reporting.h): stops the writer threads, which close their
// files, and removes the directory, while it is still this run's to remove.
void remove_target_directory_after_failure();

void create_parent_directories(const wchar_t *path);
bool ensure_directory(const wchar_t *path);
// Puts path in a free slot, or in place of the least recently used one.
void remember_known_directory(const wchar_t *path);

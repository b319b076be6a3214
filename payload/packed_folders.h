// The folders that hold packed files, as paths below the unpack directory,
// each once, in the order the entry stream first names them: a kept
// directory's marker lists these folders alone, and no listing has to find
// them.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kPackedFolderStaticNameUnits = 16384;
constexpr size_t kPackedFolderStaticSlots = 1024;

// The folders' paths, each NUL-terminated, and a table of where each starts
// (offset + 1; 0 is a free slot), found by a hash of the path. Both start in
// the static room and move to the heap when a payload outgrows it. Its
// owner keeps it where a fixed buffer may be (not on a thread's stack).
struct PackedFolders {
  wchar_t static_names[kPackedFolderStaticNameUnits];
  uint32_t static_slots[kPackedFolderStaticSlots];
  wchar_t *names;
  size_t name_capacity;
  size_t name_units;
  uint32_t *slots;
  size_t slot_count;
  size_t folder_count;
};

// Before an unpacking of the payload: no folder noted (the room it has grown
// into stays).
void forget_packed_folders(PackedFolders &folders);

// The folder part of an entry name: its units before the last backslash (0
// for a file at the top). Repeats are passed over.
void note_packed_folder(PackedFolders &folders, const wchar_t *relative, size_t units);

// The folder at *cursor (start at 0), which then moves on; false after the last.
bool next_packed_folder(const PackedFolders &folders, size_t *cursor, const wchar_t **relative, size_t *units);

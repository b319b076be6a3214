// The folders that hold packed files, as paths below the unpack directory,
// each once, in the order the entry stream first names them, and the files
// of each as the stream names them: a kept directory's marker lists these
// folders and files alone, taken while the payload unpacks, so that no
// listing has to find them.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kPackedFolderStaticNameUnits = 16384;
constexpr size_t kPackedFolderStaticSlots = 1024;

// One packed file: its folder's place in the order, its name (the units
// after its folder's backslash) in the names, its size, and the next file of
// its folder (0: none; else index + 1).
struct PackedFile {
  uint32_t folder;
  uint32_t name_offset;
  uint32_t name_units;
  uint64_t size;
  uint32_t next;
};

// The folders' paths and the files' names, each NUL-terminated, a table of
// where each folder starts (offset + 1; 0 is a free slot), found by a hash of
// the path, and a table of the files, found by a hash of their folder and
// name. Everything starts in the static room or on the heap as the payload
// needs it. Its owner keeps it where a fixed buffer may be (not on a
// thread's stack).
struct PackedFolders {
  wchar_t static_names[kPackedFolderStaticNameUnits];
  uint32_t static_slots[kPackedFolderStaticSlots];
  wchar_t *names;
  size_t name_capacity;
  size_t name_units;
  uint32_t *slots;
  size_t slot_count;
  size_t folder_count;
  // Per folder in the order noted: its name's offset, its first and last file
  // (index + 1, 0: none).
  uint32_t *folder_names;
  uint32_t *first_files;
  uint32_t *last_files;
  size_t folder_capacity;
  PackedFile *files;
  size_t file_count;
  size_t file_capacity;
  uint32_t *file_slots;  // index + 1 of a file; 0 is a free slot
  size_t file_slot_count;
  // The last-write time every unpacked file gets before it is closed.
  uint64_t write_ticks;
};

// Before an unpacking of the payload: no folder noted (the room it has grown
// into stays).
void forget_packed_folders(PackedFolders &folders);

// An entry's name of units, whose folder part is its units before the last
// backslash (none for a file at the top), and its size. A name noted again
// (up to ASCII case, as a later entry that writes the same file) keeps the
// first name, which the file keeps on disk, and takes the later size.
void note_packed_file(PackedFolders &folders, const wchar_t *name, size_t units, uint64_t size);

// The folder at *cursor (start at 0), which then moves on; false after the last.
bool next_packed_folder(const PackedFolders &folders, size_t *cursor, const wchar_t **relative, size_t *units);

// The file at *cursor of the folder given by its place in the order (start
// *cursor at 0), which then moves on; false after the folder's last.
bool next_packed_file(const PackedFolders &folders, size_t folder, uint32_t *cursor, const wchar_t **name,
                      size_t *units, uint64_t *size);

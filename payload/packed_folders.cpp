#include "payload/packed_folders.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/error_reporting.h"
#include "base/system_calls.h"

namespace {

constexpr uint64_t kHashStart = 14695981039346656037ull;  // FNV-1a
constexpr uint64_t kHashFactor = 1099511628211ull;

uint64_t hash_of(const wchar_t *text, size_t units, uint64_t hash = kHashStart) {
  for (size_t i = 0; i < units; ++i) hash = (hash ^ static_cast<uint64_t>(text[i])) * kHashFactor;
  return hash;
}

wchar_t ascii_upper(wchar_t unit) { return unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - 32) : unit; }

// A file's name folded to ASCII upper case, as the system folds at least.
uint64_t folded_hash_of(const wchar_t *text, size_t units, uint64_t hash) {
  for (size_t i = 0; i < units; ++i) hash = (hash ^ static_cast<uint64_t>(ascii_upper(text[i]))) * kHashFactor;
  return hash;
}

bool same_folded(const wchar_t *a, const wchar_t *b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

void *allocate_or_fail(size_t bytes) {
  void *block = system_calls.allocate(bytes);
  if (block == nullptr) fail_with_output_line(kMemoryMessage);
  return block;
}

const wchar_t *folder_name(const PackedFolders &folders, size_t folder) {
  return folders.names + folders.folder_names[folder];
}

// The slot that holds the folder, or the free slot where it belongs.
size_t find_slot(const PackedFolders &folders, const wchar_t *relative, size_t units) {
  size_t mask = folders.slot_count - 1;
  for (size_t slot = static_cast<size_t>(hash_of(relative, units)) & mask;; slot = (slot + 1) & mask) {
    if (folders.slots[slot] == 0) return slot;
    const wchar_t *known = folder_name(folders, folders.slots[slot] - 1);
    if (wcslen(known) == units && wmemcmp(known, relative, units) == 0) return slot;
  }
}

uint64_t file_hash(size_t folder, const wchar_t *leaf, size_t units) {
  return folded_hash_of(leaf, units, kHashStart ^ (static_cast<uint64_t>(folder) * kHashFactor));
}

// The slot that holds the file of folder, or the free slot where it belongs.
size_t find_file_slot(const PackedFolders &folders, uint64_t hash, size_t folder, const wchar_t *leaf, size_t units) {
  size_t mask = folders.file_slot_count - 1;
  for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    uint32_t taken = folders.file_slots[slot];
    if (taken == 0) return slot;
    const PackedFile &file = folders.files[taken - 1];
    if (file.folder == folder && file.name_units == units &&
        same_folded(folders.names + file.name_offset, leaf, units)) {
      return slot;
    }
  }
}

// At most half the slots are taken, so that a search ends soon.
void grow_slots(PackedFolders &folders) {
  size_t old_count = folders.slot_count;
  uint32_t *old_slots = folders.slots;
  folders.slot_count = 2 * old_count;
  folders.slots = static_cast<uint32_t *>(allocate_or_fail(folders.slot_count * sizeof(uint32_t)));
  memset(folders.slots, 0, folders.slot_count * sizeof(uint32_t));
  for (size_t i = 0; i < old_count; ++i) {
    if (old_slots[i] == 0) continue;
    const wchar_t *known = folder_name(folders, old_slots[i] - 1);
    folders.slots[find_slot(folders, known, wcslen(known))] = old_slots[i];
  }
  if (old_slots != folders.static_slots) free(old_slots);
}

void grow_names(PackedFolders &folders, size_t needed) {
  size_t capacity = 2 * folders.name_capacity + needed;
  wchar_t *grown = static_cast<wchar_t *>(allocate_or_fail(capacity * sizeof(wchar_t)));
  wmemcpy(grown, folders.names, folders.name_units);
  if (folders.names != folders.static_names) free(folders.names);
  folders.names = grown;
  folders.name_capacity = capacity;
}

template <typename T>
void grow_array(T **array, size_t used, size_t capacity) {
  T *grown = static_cast<T *>(allocate_or_fail(capacity * sizeof(T)));
  if (used > 0) memcpy(grown, *array, used * sizeof(T));
  free(*array);
  *array = grown;
}

void grow_folders(PackedFolders &folders) {
  size_t capacity = folders.folder_capacity == 0 ? 256 : 2 * folders.folder_capacity;
  grow_array(&folders.folder_names, folders.folder_count, capacity);
  grow_array(&folders.first_files, folders.folder_count, capacity);
  grow_array(&folders.last_files, folders.folder_count, capacity);
  folders.folder_capacity = capacity;
}

// The files' table is rebuilt at twice the size.
void grow_file_slots(PackedFolders &folders) {
  size_t count = folders.file_slot_count == 0 ? 1024 : 2 * folders.file_slot_count;
  free(folders.file_slots);
  folders.file_slots = static_cast<uint32_t *>(allocate_or_fail(count * sizeof(uint32_t)));
  memset(folders.file_slots, 0, count * sizeof(uint32_t));
  folders.file_slot_count = count;
  size_t mask = count - 1;
  for (size_t i = 0; i < folders.file_count; ++i) {
    const PackedFile &file = folders.files[i];
    size_t slot = static_cast<size_t>(file_hash(file.folder, folders.names + file.name_offset, file.name_units)) & mask;
    while (folders.file_slots[slot] != 0) slot = (slot + 1) & mask;
    folders.file_slots[slot] = static_cast<uint32_t>(i + 1);
  }
}

// Offsets fit the tables' 32 bits: no entry stream names that much.
uint32_t put_name(PackedFolders &folders, const wchar_t *text, size_t units) {
  if (units + 1 > folders.name_capacity - folders.name_units) grow_names(folders, units + 1);
  if (folders.name_units + units + 1 > UINT32_MAX) silent_guard();
  uint32_t offset = static_cast<uint32_t>(folders.name_units);
  wmemcpy(folders.names + offset, text, units);
  folders.names[offset + units] = L'\0';
  folders.name_units += units + 1;
  return offset;
}

size_t note_folder(PackedFolders &folders, const wchar_t *relative, size_t units) {
  size_t slot = find_slot(folders, relative, units);
  if (folders.slots[slot] != 0) return folders.slots[slot] - 1;
  if (folders.folder_count == folders.folder_capacity) grow_folders(folders);
  size_t folder = folders.folder_count++;
  folders.folder_names[folder] = put_name(folders, relative, units);
  folders.first_files[folder] = 0;
  folders.last_files[folder] = 0;
  folders.slots[slot] = static_cast<uint32_t>(folder + 1);
  if (folders.folder_count > folders.slot_count / 2) grow_slots(folders);
  return folder;
}

}  // namespace

void forget_packed_folders(PackedFolders &folders) {
  if (folders.names == nullptr) {
    folders.names = folders.static_names;
    folders.name_capacity = kPackedFolderStaticNameUnits;
    folders.slots = folders.static_slots;
    folders.slot_count = kPackedFolderStaticSlots;
  }
  folders.name_units = 0;
  folders.folder_count = 0;
  folders.file_count = 0;
  memset(folders.slots, 0, folders.slot_count * sizeof(uint32_t));
  if (folders.file_slots != nullptr) memset(folders.file_slots, 0, folders.file_slot_count * sizeof(uint32_t));
}

void note_packed_file(PackedFolders &folders, const wchar_t *name, size_t units, uint64_t size) {
  size_t folder_units = 0;
  for (size_t i = 0; i < units; ++i) {
    if (name[i] == L'\\') folder_units = i;
  }
  size_t folder = note_folder(folders, name, folder_units);
  const wchar_t *leaf = folder_units == 0 ? name : name + folder_units + 1;
  size_t leaf_units = folder_units == 0 ? units : units - folder_units - 1;
  if (folders.file_count + 1 > folders.file_slot_count / 2) grow_file_slots(folders);
  uint64_t hash = file_hash(folder, leaf, leaf_units);
  size_t slot = find_file_slot(folders, hash, folder, leaf, leaf_units);
  if (folders.file_slots[slot] != 0) {
    folders.files[folders.file_slots[slot] - 1].size = size;  // the later entry wins
    return;
  }
  if (folders.file_count == folders.file_capacity) {
    size_t capacity = folders.file_capacity == 0 ? 1024 : 2 * folders.file_capacity;
    grow_array(&folders.files, folders.file_count, capacity);
    folders.file_capacity = capacity;
  }
  if (folders.file_count + 1 > UINT32_MAX) silent_guard();
  uint32_t index = static_cast<uint32_t>(++folders.file_count);
  folders.files[index - 1] = PackedFile{static_cast<uint32_t>(folder), put_name(folders, leaf, leaf_units),
                                        static_cast<uint32_t>(leaf_units), size, 0};
  if (folders.last_files[folder] != 0) {
    folders.files[folders.last_files[folder] - 1].next = index;
  } else {
    folders.first_files[folder] = index;
  }
  folders.last_files[folder] = index;
  folders.file_slots[slot] = index;
}

bool next_packed_folder(const PackedFolders &folders, size_t *cursor, const wchar_t **relative, size_t *units) {
  if (*cursor >= folders.folder_count) return false;
  *relative = folder_name(folders, *cursor);
  *units = wcslen(*relative);
  ++*cursor;
  return true;
}

bool next_packed_file(const PackedFolders &folders, size_t folder, uint32_t *cursor, const wchar_t **name,
                      size_t *units, uint64_t *size) {
  uint32_t index = *cursor == 0 ? folders.first_files[folder] : folders.files[*cursor - 1].next;
  if (index == 0) return false;
  const PackedFile &file = folders.files[index - 1];
  *name = folders.names + file.name_offset;
  *units = file.name_units;
  *size = file.size;
  *cursor = index;
  return true;
}

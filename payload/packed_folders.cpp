#include "payload/packed_folders.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/error_reporting.h"
#include "base/system_calls.h"

namespace {

uint64_t hash_of(const wchar_t *text, size_t units) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < units; ++i) hash = (hash ^ static_cast<uint64_t>(text[i])) * 1099511628211ull;
  return hash;
}

void *allocate_or_fail(size_t bytes) {
  void *block = system_calls.allocate(bytes);
  if (block == nullptr) fail_with_output_line(kMemoryMessage);
  return block;
}

// The slot that holds the path, or the free slot where it belongs.
size_t find_slot(const PackedFolders &folders, const wchar_t *relative, size_t units) {
  size_t mask = folders.slot_count - 1;
  for (size_t slot = static_cast<size_t>(hash_of(relative, units)) & mask;; slot = (slot + 1) & mask) {
    if (folders.slots[slot] == 0) return slot;
    const wchar_t *known = folders.names + folders.slots[slot] - 1;
    if (wcslen(known) == units && wmemcmp(known, relative, units) == 0) return slot;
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
    const wchar_t *known = folders.names + old_slots[i] - 1;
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
  memset(folders.slots, 0, folders.slot_count * sizeof(uint32_t));
}

void note_packed_folder(PackedFolders &folders, const wchar_t *relative, size_t units) {
  size_t slot = find_slot(folders, relative, units);
  if (folders.slots[slot] != 0) return;
  if (units + 1 > folders.name_capacity - folders.name_units) grow_names(folders, units + 1);
  // Offsets fit the table's 32 bits: no entry stream names that many folders.
  if (folders.name_units + 1 > UINT32_MAX) silent_guard();
  wmemcpy(folders.names + folders.name_units, relative, units);
  folders.names[folders.name_units + units] = L'\0';
  folders.slots[slot] = static_cast<uint32_t>(folders.name_units + 1);
  folders.name_units += units + 1;
  if (++folders.folder_count > folders.slot_count / 2) grow_slots(folders);
}

bool next_packed_folder(const PackedFolders &folders, size_t *cursor, const wchar_t **relative, size_t *units) {
  if (*cursor >= folders.name_units) return false;
  *relative = folders.names + *cursor;
  *units = wcslen(*relative);
  *cursor += *units + 1;
  return true;
}

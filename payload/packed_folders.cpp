#include "payload/packed_folders.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/error_reporting.h"
#include "base/system_calls.h"

namespace {

// The folders' paths, each NUL-terminated, and a table of where each starts
// (offset + 1; 0 is a free slot), found by a hash of the path. Both start in
// static room and move to the heap when a payload outgrows it.
constexpr size_t kStaticNameUnits = 16384;
constexpr size_t kStaticSlots = 1024;
wchar_t static_names[kStaticNameUnits];
uint32_t static_slots[kStaticSlots];
wchar_t *names = static_names;
size_t name_capacity = kStaticNameUnits;
size_t name_units;
uint32_t *slots = static_slots;
size_t slot_count = kStaticSlots;
size_t folder_count;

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
size_t find_slot(const wchar_t *relative, size_t units) {
  size_t mask = slot_count - 1;
  for (size_t slot = static_cast<size_t>(hash_of(relative, units)) & mask;; slot = (slot + 1) & mask) {
    if (slots[slot] == 0) return slot;
    const wchar_t *known = names + slots[slot] - 1;
    if (wcslen(known) == units && wmemcmp(known, relative, units) == 0) return slot;
  }
}

// At most half the slots are taken, so that a search ends soon.
void grow_slots() {
  size_t old_count = slot_count;
  uint32_t *old_slots = slots;
  slot_count = 2 * old_count;
  slots = static_cast<uint32_t *>(allocate_or_fail(slot_count * sizeof(uint32_t)));
  memset(slots, 0, slot_count * sizeof(uint32_t));
  for (size_t i = 0; i < old_count; ++i) {
    if (old_slots[i] == 0) continue;
    const wchar_t *known = names + old_slots[i] - 1;
    slots[find_slot(known, wcslen(known))] = old_slots[i];
  }
  if (old_slots != static_slots) free(old_slots);
}

void grow_names(size_t needed) {
  size_t capacity = 2 * name_capacity + needed;
  wchar_t *grown = static_cast<wchar_t *>(allocate_or_fail(capacity * sizeof(wchar_t)));
  wmemcpy(grown, names, name_units);
  if (names != static_names) free(names);
  names = grown;
  name_capacity = capacity;
}

}  // namespace

void note_packed_folder(const wchar_t *relative, size_t units) {
  size_t slot = find_slot(relative, units);
  if (slots[slot] != 0) return;
  if (units + 1 > name_capacity - name_units) grow_names(units + 1);
  // Offsets fit the table's 32 bits: no entry stream names that many folders.
  if (name_units + 1 > UINT32_MAX) silent_guard();
  wmemcpy(names + name_units, relative, units);
  names[name_units + units] = L'\0';
  slots[slot] = static_cast<uint32_t>(name_units + 1);
  name_units += units + 1;
  if (++folder_count > slot_count / 2) grow_slots();
}

bool next_packed_folder(size_t *cursor, const wchar_t **relative, size_t *units) {
  if (*cursor >= name_units) return false;
  *relative = names + *cursor;
  *units = wcslen(*relative);
  *cursor += *units + 1;
  return true;
}

void forget_packed_folders() {
  name_units = 0;
  folder_count = 0;
  memset(slots, 0, slot_count * sizeof(uint32_t));
}

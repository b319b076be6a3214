#include "payload/extraction.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"
#include "paths/directory_removal.h"
#include "paths/directory_spec.h"
#include "payload/attached_data_reader.h"
#include "payload/entry_pipeline.h"
#include "payload/packed_folders.h"

wchar_t entry_name[kEntryNameUnits];
wchar_t target_path[kTargetPathUnits];
wchar_t main_dll_path[kMainDllPathUnits];
wchar_t known_directories[kKnownDirectorySlots][kDirectoryPathUnits];
int32_t known_directory_count;

namespace {

// When each slot was last found or filled; the profile directory's slot is
// never given away.
uint32_t known_directory_use[kKnownDirectorySlots];
uint32_t known_directory_clock;

void copy_bounded(wchar_t *buffer, const wchar_t *text, size_t capacity) {
  buffer[0] = L'\0';
  append_wide_string(buffer, text, capacity);
}

// The profile directory is known, so it is never created. It has the first
// slot, and is asked of the system (shell32) only when a climb above a missing
// level needs it.
void seed_known_directories() {
  static bool seeded = false;  // only the main thread climbs above a missing level
  if (seeded) return;
  seeded = true;
  if (!expand_directory_spec(known_directories[0], kHomeDirectorySpec, kDirectoryPathUnits)) {
    fail_spec_expansion(kHomeDirectorySpec);
  }
  if (known_directory_count == 0) known_directory_count = 1;
  known_directory_use[0] = ++known_directory_clock;
}

// Nothing below the directory this run made is the profile directory: a climb
// there ends at that directory without asking for the profile directory.
bool below_unpack_directory(const wchar_t *path) {
  if (!unpack_directory_owned.load()) return false;
  size_t length = wcslen(unpack_directory);
  return wcsncmp(path, unpack_directory, length) == 0 && path[length] == L'\\';
}

bool is_known_directory(const wchar_t *path) {
  for (int32_t i = 0; i < known_directory_count; ++i) {
    if (wcscmp(known_directories[i], path) == 0) {
      known_directory_use[i] = ++known_directory_clock;
      return true;
    }
  }
  return false;
}

int32_t free_known_directory_slot() {
  if (known_directory_count == 0) known_directory_count = 1;  // the first waits, empty, for the profile directory
  if (known_directory_count < static_cast<int32_t>(kKnownDirectorySlots)) return known_directory_count++;
  int32_t oldest = 1;
  for (int32_t i = 2; i < known_directory_count; ++i) {
    if (known_directory_use[i] < known_directory_use[oldest]) oldest = i;
  }
  return oldest;
}

// A console event stops the parsing between two entries; the writers stop
// between two chunks of theirs.
void stop_if_interrupted() {
  if (run_interrupted.load()) wait_for_interrupted_end();
}

enum class NameUnit : uint8_t { kMore, kName, kTerminator, kRefused };

// One unit of a name at place i of the entry name buffer.
NameUnit take_name_unit(size_t i, wchar_t unit) {
  // The last place of the buffer is for the terminating unit alone: a
  // longer name is no valid entry stream.
  if (i == kEntryNameUnits - 1 && unit != L'\0') return NameUnit::kRefused;
  entry_name[i] = unit;
  if (unit != L'\0') return NameUnit::kMore;
  if (i == 0) return NameUnit::kTerminator;
  // A name the packer would refuse could reach outside the target
  // directory ("..", a drive, a leading backslash): nothing is written for it.
  if (entry_name_problem(entry_name, i) != EntryNameProblem::kNone) return NameUnit::kRefused;
  // A kept directory's marker stands beside the entries: none may take its place.
  if (target_directory_kept && entry_names_identity_marker(entry_name, i)) return NameUnit::kRefused;
  return NameUnit::kName;
}

// A size field can point past any stream: such an end is never reached, and
// the decoding fails first.
uint64_t stream_end_after(uint64_t offset, uint64_t bytes) {
  return offset > UINT64_MAX - bytes ? UINT64_MAX : offset + bytes;
}

uint16_t stream_unit(uint64_t offset) {
  return static_cast<uint16_t>(stream_byte(offset) | (stream_byte(offset + 1) << 8));
}

// Where the decoding stopped, in stream order: inside the data of the entry
// published last, or at the name of the next one.
StreamPosition decode_position(const PipelineEntry &last, bool any_published, uint64_t sequence) {
  uint64_t decoded = decoded_stream_bytes();
  if (any_published && decoded >= last.data_offset && decoded - last.data_offset < last.size) {
    return StreamPosition{last.sequence, FailureStage::kData, decoded - last.data_offset, 0};
  }
  return StreamPosition{sequence, FailureStage::kName, 0, 0};
}

// Parses the next name at *offset into the entry name buffer and moves
// *offset past it. kMore: the decoding failed or the run stops.
NameUnit parse_entry_name(uint64_t *offset, uint32_t *units) {
  for (size_t i = 0;; ++i) {
    if (!decode_stream_to(stream_end_after(*offset, kEntryNameUnitBytes))) return NameUnit::kMore;
    NameUnit result = take_name_unit(i, static_cast<wchar_t>(stream_unit(*offset)));
    *offset += kEntryNameUnitBytes;
    if (result == NameUnit::kMore) continue;
    *units = static_cast<uint32_t>(i);
    return result;
  }
}

bool parse_entry_size(uint64_t *offset, uint64_t *size) {
  if (!decode_stream_to(stream_end_after(*offset, kEntrySizeBytes))) return false;
  *size = 0;
  for (size_t i = kEntrySizeBytes; i > 0; --i) *size = (*size << 8) | stream_byte(*offset + i - 1);
  *offset += kEntrySizeBytes;
  return true;
}

bool target_path_fits(uint32_t name_units) { return wcslen(unpack_directory) + 1 + name_units < kTargetPathUnits; }

// A directory level below the unpack directory may be the file of an entry
// still in flight: that entry is written first, as in stream order.
void wait_for_entries_at(const wchar_t *path) {
  size_t base = wcslen(unpack_directory);
  if (wcsncmp(path, unpack_directory, base) != 0 || path[base] != L'\\') return;
  PipelineEntry keys{};
  compute_entry_keys(path + base + 1, wcslen(path + base + 1), &keys);
  wait_for_conflicting_entries(keys);
}

// A kept directory's marker lists the folders of the packed files.
void note_entry_folder(PackedFolders &folders, uint32_t name_units) {
  size_t folder_units = 0;
  for (uint32_t i = 0; i < name_units; ++i) {
    if (entry_name[i] == L'\\') folder_units = i;
  }
  note_packed_folder(folders, entry_name, folder_units);
}

// When the writers make the directories: the unpack directory is made (or
// found) first, as for any entry, so that every level left is below it.
void make_unpack_directory() {
  copy_bounded(target_path, unpack_directory, kTargetPathUnits);
  append_wide_string(target_path, L"\\*", kTargetPathUnits);
  create_parent_directories(target_path);
}

// When the writers make the directories: the entry's writer makes its levels
// from the first that is not known on, and from then on they count as known.
// A later entry whose file may be one of them waits for this one, as in
// stream order; so does this one for an earlier entry whose file may be one.
void plan_entry_levels(PipelineEntry *entry) {
  size_t base = wcslen(unpack_directory);
  uint32_t level = 0;
  for (size_t i = base + 1; target_path[i] != L'\0'; ++i) {
    if (target_path[i] != L'\\') continue;
    target_path[i] = L'\0';
    if (!is_known_directory(target_path)) {
      if (level < entry->first_level_to_make) entry->first_level_to_make = level;
      remember_known_directory(target_path);
    }
    target_path[i] = L'\\';
    ++level;
  }
}

void record_first_target_path() {
  if (main_dll_path[0] == L'\0') copy_bounded(main_dll_path, target_path, kMainDllPathUnits);
}

}  // namespace

void remove_target_directory_after_failure() {
  if (!unpack_directory_owned.load()) return;  // not made by this run: never removed
  stop_entry_writers();
  remove_directory_tree(unpack_directory);
}

bool read_entry_name() {
  for (size_t i = 0;; ++i) {
    uint8_t bytes[kEntryNameUnitBytes];
    read_attached_data(bytes, sizeof bytes);
    switch (take_name_unit(i, static_cast<wchar_t>(bytes[0] | (bytes[1] << 8)))) {
      case NameUnit::kMore:
        continue;
      case NameUnit::kName:
        return true;
      case NameUnit::kTerminator:
        return false;
      case NameUnit::kRefused:
        fail_with_output_line(kDecodeMessage);
    }
  }
}

void build_target_path() {
  copy_bounded(target_path, unpack_directory, kTargetPathUnits);
  append_wide_string(target_path, L"\\", kTargetPathUnits);
  append_wide_string(target_path, entry_name, kTargetPathUnits);
}

namespace {

// Every entry to the terminator; folders (may be null) notes the folders of
// the packed files.
void unpack_entries(PackedFolders *folders) {
  main_thread_writing.store(true);
  uint64_t content_bytes = 0;
  bool size_known = attached_data_content_size(&content_bytes);
  start_entry_pipeline(unpack_directory, size_known, content_bytes);
  if (writers_make_directories()) make_unpack_directory();
  uint64_t offset = 0;
  PipelineEntry last{};
  bool any_published = false;
  for (uint64_t sequence = 0;; ++sequence) {
    stop_if_interrupted();
    set_parse_start(offset);
    StreamPosition here{sequence, FailureStage::kName, 0, 0};
    PipelineEntry entry{};
    entry.sequence = sequence;
    entry.name_offset = offset;
    NameUnit name = parse_entry_name(&offset, &entry.name_units);
    if (name == NameUnit::kMore) {
      record_failure(decode_position(last, any_published, sequence), FailureKind::kDecode, 0, nullptr);
      break;
    }
    if (name == NameUnit::kRefused) {
      record_failure(here, FailureKind::kDecode, 0, nullptr);
      break;
    }
    if (name == NameUnit::kTerminator) {
      // Decoded bytes behind the terminator mean a corrupt entry stream.
      if (decoded_stream_bytes() != offset) record_failure(here, FailureKind::kDecode, 0, nullptr);
      break;
    }
    if (!parse_entry_size(&offset, &entry.size)) {
      record_failure(decode_position(last, any_published, sequence), FailureKind::kDecode, 0, nullptr);
      break;
    }
    if (!target_path_fits(entry.name_units)) {
      record_failure(here, FailureKind::kGuard, 0, nullptr);
      break;
    }
    build_target_path();
    record_first_target_path();
    if (!writers_make_directories()) create_parent_directories(target_path);
    if (folders != nullptr) note_entry_folder(*folders, entry.name_units);
    entry.data_offset = offset;
    compute_entry_keys(entry_name, entry.name_units, &entry);
    if (writers_make_directories()) plan_entry_levels(&entry);
    // A name that may be the file of an entry in flight waits for it, so that
    // a name's writes keep stream order and the later entry wins.
    wait_for_conflicting_entries(entry);
    if (stopping_at(here)) break;
    publish_entry(entry);
    last = entry;
    any_published = true;
    offset = stream_end_after(offset, entry.size);
  }
  // Every entry before the first failure is written first; the first
  // failure in stream order ends the run with its line.
  finish_entry_pipeline();
  // A payload whose frame fails its checks is never run, even when its
  // entries decoded.
  finish_attached_data();
  close_attached_data();
  main_thread_writing.store(false);
}

}  // namespace

void extract_entries() { unpack_entries(nullptr); }

void extract_kept_entries(PackedFolders &folders) { unpack_entries(&folders); }

void record_main_dll_path() {
  // A stream without any entry has no main DLL.
  if (!read_entry_name()) fail_with_output_line(kDecodeMessage);
  build_target_path();
  record_first_target_path();
}

void create_parent_directories(const wchar_t *path) {
  wchar_t levels[kDirectoryPathUnits];
  copy_bounded(levels, path, kDirectoryPathUnits);
  // Climb from the file's own directory while a level cannot be made; each
  // level is cut off at its backslash, which is put back on the way down.
  size_t length = wcslen(levels);
  int cuts = 0;
  bool top_exists = false;
  for (;;) {
    size_t i = length;
    while (i > 1 && levels[i - 1] != L'\\') --i;  // the first unit is never examined
    if (i <= 1) break;
    length = i - 1;
    levels[length] = L'\0';
    ++cuts;
    if (ensure_directory(levels)) {
      top_exists = true;
      break;
    }
    // The level above a missing one may be the profile directory.
    if (!below_unpack_directory(levels)) seed_known_directories();
  }
  if (cuts == 0) return;
  // Make the missing levels from the top down; one that still fails shows
  // when the file is opened.
  if (!top_exists) ensure_directory(levels);
  while (--cuts > 0) {
    levels[length] = L'\\';
    length = wcslen(levels);
    ensure_directory(levels);
  }
}

bool ensure_directory(const wchar_t *path) {
  if (is_known_directory(path)) return true;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;  // a drive such as C:
  wait_for_entries_at(path);
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  remember_known_directory(path);
  return true;
}

void remember_known_directory(const wchar_t *path) {
  int32_t slot = free_known_directory_slot();
  copy_bounded(known_directories[slot], path, kDirectoryPathUnits);
  known_directory_use[slot] = ++known_directory_clock;
}

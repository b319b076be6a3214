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
#include "base/system_values.h"
#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"
#include "paths/directory_removal.h"
#include "paths/directory_spec.h"
#include "payload/attached_data_reader.h"
#include "payload/entry_pipeline.h"
#include "payload/packed_folders.h"

namespace {

// Directories known to exist, filled in the order they were added; the first
// is the user's profile directory (empty until a climb needs it) and stays,
// the least recently used of the others gives way to a new one once all are
// filled.
struct KnownDirectories {
  wchar_t paths[kKnownDirectorySlots][kDirectoryPathUnits];
  // When each slot was last found or filled; the profile directory's slot is
  // never given away.
  uint32_t last_use[kKnownDirectorySlots];
  uint32_t clock;
  int32_t count;
  bool profile_seeded;  // only the main thread climbs above a missing level
};

// The run's: the target directory's maker fills them before the unpacking.
KnownDirectories run_known_directories;
wchar_t recorded_main_dll_path[kMainDllPathUnits];

}  // namespace

const wchar_t *const main_dll_path = recorded_main_dll_path;

namespace {

void copy_bounded(wchar_t *buffer, const wchar_t *text, size_t capacity) {
  buffer[0] = L'\0';
  append_wide_string(buffer, text, capacity);
}

// The profile directory is known, so it is never created. It has the first
// slot, and is asked of the system (shell32) only when a climb above a missing
// level needs it.
void seed_known_directories(KnownDirectories &known) {
  if (known.profile_seeded) return;
  known.profile_seeded = true;
  if (!expand_directory_spec(known.paths[0], kHomeDirectorySpec, kDirectoryPathUnits)) {
    fail_spec_expansion(kHomeDirectorySpec);
  }
  if (known.count == 0) known.count = 1;
  known.last_use[0] = ++known.clock;
}

// Nothing below the directory this run made is the profile directory: a climb
// there ends at that directory without asking for the profile directory.
bool below_unpack_directory(const wchar_t *path) {
  if (!unpack_directory_owned.load()) return false;
  size_t length = wcslen(unpack_directory);
  return wcsncmp(path, unpack_directory, length) == 0 && path[length] == L'\\';
}

bool is_known_directory(KnownDirectories &known, const wchar_t *path) {
  for (int32_t i = 0; i < known.count; ++i) {
    if (wcscmp(known.paths[i], path) == 0) {
      known.last_use[i] = ++known.clock;
      return true;
    }
  }
  return false;
}

int32_t free_known_directory_slot(KnownDirectories &known) {
  if (known.count == 0) known.count = 1;  // the first waits, empty, for the profile directory
  if (known.count < static_cast<int32_t>(kKnownDirectorySlots)) return known.count++;
  int32_t oldest = 1;
  for (int32_t i = 2; i < known.count; ++i) {
    if (known.last_use[i] < known.last_use[oldest]) oldest = i;
  }
  return oldest;
}

void add_known_directory(KnownDirectories &known, const wchar_t *path) {
  int32_t slot = free_known_directory_slot(known);
  copy_bounded(known.paths[slot], path, kDirectoryPathUnits);
  known.last_use[slot] = ++known.clock;
}

// A console event stops the parsing between two entries; the writers stop
// between two chunks of theirs.
void stop_if_interrupted() {
  if (run_interrupted.load()) wait_for_interrupted_end();
}

enum class NameUnit : uint8_t { kMore, kName, kTerminator, kRefused };

// One unit of a name at place i of the parser's name buffer.
NameUnit take_name_unit(EntryParser &parser, size_t i, wchar_t unit) {
  // The last place of the buffer is for the terminating unit alone: a
  // longer name is no valid entry stream.
  if (i == kEntryNameUnits - 1 && unit != L'\0') return NameUnit::kRefused;
  parser.name[i] = unit;
  if (unit != L'\0') return NameUnit::kMore;
  if (i == 0) return NameUnit::kTerminator;
  // A name the packer would refuse could reach outside the target
  // directory ("..", a drive, a leading backslash): nothing is written for it.
  if (entry_name_problem(parser.name, i) != EntryNameProblem::kNone) return NameUnit::kRefused;
  // A kept directory's marker stands beside the entries: none may take its place.
  if (parser.kept_directory && entry_names_identity_marker(parser.name, i)) return NameUnit::kRefused;
  return NameUnit::kName;
}

// A size field can point past any stream: such an end is never reached, and
// the decoding fails first.
uint64_t stream_end_after(uint64_t offset, uint64_t bytes) {
  return offset > UINT64_MAX - bytes ? UINT64_MAX : offset + bytes;
}

// The unpacking's source: the pipeline's ring, decoded as the parser asks.
bool reach_in_ring(void *owner, uint64_t end) { return decode_stream_to(*static_cast<EntryPipeline *>(owner), end); }
uint8_t ring_byte(void *owner, uint64_t offset) { return stream_byte(*static_cast<EntryPipeline *>(owner), offset); }
uint64_t ring_given(void *owner) { return decoded_stream_bytes(*static_cast<EntryPipeline *>(owner)); }

// The child's source: the first name's units, read from the reader as the
// parser asks for them, which ends the process on a corrupt stream itself.
struct FirstNameBytes {
  uint8_t bytes[kEntryNameUnits * kEntryNameUnitBytes];
  uint64_t given;
};

bool reach_in_reader(void *owner, uint64_t end) {
  FirstNameBytes &read = *static_cast<FirstNameBytes *>(owner);
  if (end > sizeof read.bytes) return false;  // the parser refuses a longer name first
  if (end > read.given) {
    read_attached_data(read.bytes + read.given, end - read.given);
    read.given = end;
  }
  return true;
}
uint8_t reader_byte(void *owner, uint64_t offset) { return static_cast<FirstNameBytes *>(owner)->bytes[offset]; }
uint64_t reader_given(void *owner) { return static_cast<FirstNameBytes *>(owner)->given; }

// Where the decoding stopped, in stream order: inside the data of the entry
// published last, or at the name of the next one.
StreamPosition decode_position(const EntryPipeline &pipeline, const PipelineEntry &last, bool any_published,
                               uint64_t sequence) {
  uint64_t decoded = decoded_stream_bytes(pipeline);
  if (any_published && decoded >= last.data_offset && decoded - last.data_offset < last.size) {
    return StreamPosition{last.sequence, FailureStage::kData, decoded - last.data_offset, 0};
  }
  return StreamPosition{sequence, FailureStage::kName, 0, 0};
}

bool target_path_fits(uint32_t name_units) { return wcslen(unpack_directory) + 1 + name_units < kTargetPathUnits; }

void build_target_path(EntryParser &parser) {
  copy_bounded(parser.target_path, unpack_directory, kTargetPathUnits);
  append_wide_string(parser.target_path, L"\\", kTargetPathUnits);
  append_wide_string(parser.target_path, parser.name, kTargetPathUnits);
}

void record_first_target_path(const EntryParser &parser) {
  if (recorded_main_dll_path[0] == L'\0') copy_bounded(recorded_main_dll_path, parser.target_path, kMainDllPathUnits);
}

// What one unpacking works with: the run's known directories, its pipeline
// and its parser.
struct Unpacking {
  KnownDirectories &known;
  EntryPipeline &pipeline;
  EntryParser &parser;
};

// A directory level below the unpack directory may be the file of an entry
// still in flight: that entry is written first, as in stream order.
void wait_for_entries_at(EntryPipeline &pipeline, const wchar_t *path) {
  size_t base = wcslen(unpack_directory);
  if (wcsncmp(path, unpack_directory, base) != 0 || path[base] != L'\\') return;
  PipelineEntry keys{};
  compute_entry_keys(path + base + 1, wcslen(path + base + 1), &keys);
  wait_for_conflicting_entries(pipeline, keys);
}

bool ensure_directory(Unpacking &unpacking, const wchar_t *path) {
  if (is_known_directory(unpacking.known, path)) return true;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;  // a drive such as C:
  wait_for_entries_at(unpacking.pipeline, path);
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  add_known_directory(unpacking.known, path);
  return true;
}

void create_parent_directories(Unpacking &unpacking, const wchar_t *path) {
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
    if (ensure_directory(unpacking, levels)) {
      top_exists = true;
      break;
    }
    // The level above a missing one may be the profile directory.
    if (!below_unpack_directory(levels)) seed_known_directories(unpacking.known);
  }
  if (cuts == 0) return;
  // Make the missing levels from the top down; one that still fails shows
  // when the file is opened.
  if (!top_exists) ensure_directory(unpacking, levels);
  while (--cuts > 0) {
    levels[length] = L'\\';
    length = wcslen(levels);
    ensure_directory(unpacking, levels);
  }
}

// Whole seconds in twos, which every file system the folder may be on keeps
// as they are (FAT keeps last-write times to two seconds).
constexpr uint64_t kWriteTimeGrainTicks = 20000000;

// The last-write time a kept directory's files get: now, to the grain.
uint64_t kept_write_ticks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = file_time_ticks(now);
  return ticks - ticks % kWriteTimeGrainTicks;
}

// When the writers make the directories: the unpack directory is made (or
// found) first, as for any entry, so that every level left is below it.
void make_unpack_directory(Unpacking &unpacking) {
  wchar_t *path = unpacking.parser.target_path;
  copy_bounded(path, unpack_directory, kTargetPathUnits);
  append_wide_string(path, L"\\*", kTargetPathUnits);
  create_parent_directories(unpacking, path);
}

// When the writers make the directories: the entry's writer makes its levels
// from the first that is not known on, and from then on they count as known.
// A later entry whose file may be one of them waits for this one, as in
// stream order; so does this one for an earlier entry whose file may be one.
void plan_entry_levels(Unpacking &unpacking, PipelineEntry *entry) {
  wchar_t *path = unpacking.parser.target_path;
  size_t base = wcslen(unpack_directory);
  uint32_t level = 0;
  for (size_t i = base + 1; path[i] != L'\0'; ++i) {
    if (path[i] != L'\\') continue;
    path[i] = L'\0';
    if (!is_known_directory(unpacking.known, path)) {
      if (level < entry->first_level_to_make) entry->first_level_to_make = level;
      add_known_directory(unpacking.known, path);
    }
    path[i] = L'\\';
    ++level;
  }
}

// Every entry to the terminator; folders (may be null) notes the folders and
// files of the packed files, whose writers give each the same last-write time
// before they close it, so that the record is taken without a listing.
void unpack_entries(PackedFolders *folders) {
  main_thread_writing.store(true);
  uint64_t content_bytes = 0;
  bool size_known = attached_data_content_size(&content_bytes);
  if (folders != nullptr) folders->write_ticks = kept_write_ticks();
  EntryPipeline &pipeline =
      start_entry_pipeline(unpack_directory, size_known, content_bytes, folders != nullptr ? folders->write_ticks : 0);
  EntryParser parser{};
  parser.kept_directory = target_directory_kept;
  Unpacking unpacking{run_known_directories, pipeline, parser};
  const EntrySource source{reach_in_ring, ring_byte, ring_given, &pipeline};
  if (writers_make_directories(pipeline)) make_unpack_directory(unpacking);
  uint64_t offset = 0;
  PipelineEntry last{};
  bool any_published = false;
  for (uint64_t sequence = 0;; ++sequence) {
    stop_if_interrupted();
    set_parse_start(pipeline, offset);
    StreamPosition here{sequence, FailureStage::kName, 0, 0};
    PipelineEntry entry{};
    entry.sequence = sequence;
    entry.name_offset = offset;
    EntryRead name = read_entry_name(parser, source, &offset, &entry.name_units);
    if (name == EntryRead::kCut) {
      record_failure(pipeline, decode_position(pipeline, last, any_published, sequence), FailureKind::kDecode, 0,
                     nullptr);
      break;
    }
    // A refused name, or decoded bytes behind the terminator: a corrupt entry stream.
    if (name == EntryRead::kCorrupt) {
      record_failure(pipeline, here, FailureKind::kDecode, 0, nullptr);
      break;
    }
    if (name == EntryRead::kEnd) break;
    if (read_entry_size(source, &offset, &entry.size) != EntryRead::kEntry) {
      record_failure(pipeline, decode_position(pipeline, last, any_published, sequence), FailureKind::kDecode, 0,
                     nullptr);
      break;
    }
    if (!target_path_fits(entry.name_units)) {
      record_failure(pipeline, here, FailureKind::kGuard, 0, nullptr);
      break;
    }
    build_target_path(parser);
    record_first_target_path(parser);
    if (!writers_make_directories(pipeline)) create_parent_directories(unpacking, parser.target_path);
    if (folders != nullptr) note_packed_file(*folders, parser.name, entry.name_units, entry.size);
    entry.data_offset = offset;
    compute_entry_keys(parser.name, entry.name_units, &entry);
    if (writers_make_directories(pipeline)) plan_entry_levels(unpacking, &entry);
    // A name that may be the file of an entry in flight waits for it, so that
    // a name's writes keep stream order and the later entry wins.
    wait_for_conflicting_entries(pipeline, entry);
    if (stopping_at(pipeline, here)) break;
    publish_entry(pipeline, entry);
    last = entry;
    any_published = true;
    offset = stream_end_after(offset, entry.size);
  }
  // Every entry before the first failure is written first; the first
  // failure in stream order ends the run with its line.
  finish_entry_pipeline(pipeline);
  // A payload whose frame fails its checks is never run, even when its
  // entries decoded.
  finish_attached_data();
  close_attached_data();
  main_thread_writing.store(false);
}

}  // namespace

EntryRead read_entry_name(EntryParser &parser, const EntrySource &source, uint64_t *offset, uint32_t *units) {
  for (size_t i = 0;; ++i) {
    if (!source.reach(source.owner, stream_end_after(*offset, kEntryNameUnitBytes))) return EntryRead::kCut;
    uint8_t low = source.byte_at(source.owner, *offset);
    uint8_t high = source.byte_at(source.owner, *offset + 1);
    NameUnit result = take_name_unit(parser, i, static_cast<wchar_t>(low | (high << 8)));
    *offset += kEntryNameUnitBytes;
    switch (result) {
      case NameUnit::kMore:
        continue;
      case NameUnit::kName:
        *units = static_cast<uint32_t>(i);
        return EntryRead::kEntry;
      case NameUnit::kTerminator:
        // Decoded bytes behind the terminator mean a corrupt entry stream.
        return source.given(source.owner) == *offset ? EntryRead::kEnd : EntryRead::kCorrupt;
      case NameUnit::kRefused:
        return EntryRead::kCorrupt;
    }
  }
}

EntryRead read_entry_size(const EntrySource &source, uint64_t *offset, uint64_t *size) {
  if (!source.reach(source.owner, stream_end_after(*offset, kEntrySizeBytes))) return EntryRead::kCut;
  *size = 0;
  for (size_t i = kEntrySizeBytes; i > 0; --i) *size = (*size << 8) | source.byte_at(source.owner, *offset + i - 1);
  *offset += kEntrySizeBytes;
  return EntryRead::kEntry;
}

void remove_owned_unpack_directory() {
  if (!unpack_directory_owned.load()) return;  // not made by this run: never removed
  stop_entry_writers();
  remove_directory_tree(unpack_directory);
}

void extract_entries() { unpack_entries(nullptr); }

void extract_kept_entries(PackedFolders &folders) { unpack_entries(&folders); }

void record_main_dll_path() {
  EntryParser parser{};
  parser.kept_directory = target_directory_kept;
  FirstNameBytes read{};
  const EntrySource source{reach_in_reader, reader_byte, reader_given, &read};
  uint64_t offset = 0;
  uint32_t units = 0;
  // A stream without any entry has no main DLL; the reader has ended the
  // process already where the stream itself is corrupt.
  if (read_entry_name(parser, source, &offset, &units) != EntryRead::kEntry) fail_with_output_line(kDecodeMessage);
  build_target_path(parser);
  record_first_target_path(parser);
}

void remember_known_directory(const wchar_t *path) { add_known_directory(run_known_directories, path); }

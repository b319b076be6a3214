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

std::atomic<bool> extraction_started{false};
const wchar_t *unpack_directory = target_directory;
wchar_t entry_name[kEntryNameUnits];
wchar_t target_path[kTargetPathUnits];
wchar_t main_dll_path[kMainDllPathUnits];
wchar_t known_directories[kKnownDirectorySlots][kDirectoryPathUnits];
int32_t known_directory_count;

namespace {

constexpr const char *kDecodeMessage = "Error, couldn't decode attached data.";

uint8_t copy_buffer[kCopyBufferBytes];
// When each slot was last found or filled; the profile directory's slot is
// never given away.
uint32_t known_directory_use[kKnownDirectorySlots];
uint32_t known_directory_clock;
// The file being written, owned here until it is closed; a failure or an
// interruption closes it before the directory is removed.
HANDLE entry_file = INVALID_HANDLE_VALUE;

void copy_bounded(wchar_t *buffer, const wchar_t *text, size_t capacity) {
  buffer[0] = L'\0';
  append_wide_string(buffer, text, capacity);
}

// The profile directory is known, so it is never created. It has the first
// slot, and is asked of the system (shell32) only when a climb above a missing
// level needs it.
void seed_known_directories() {
  static bool seeded = false;  // the main thread alone makes directories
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
  if (!extraction_started.load()) return false;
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

uint64_t read_entry_size() {
  uint8_t bytes[kEntrySizeBytes];
  read_attached_data(bytes, sizeof bytes);
  uint64_t size = 0;
  for (size_t i = kEntrySizeBytes; i > 0; --i) size = (size << 8) | bytes[i - 1];
  return size;
}

// A console event stops the unpacking between two chunks, so that the
// clean-up never removes a file that is still being written.
void stop_if_interrupted() {
  if (!run_interrupted.load()) return;
  close_entry_file();
  wait_for_interrupted_end();
}

void write_entry_data(uint64_t size) {
  while (size > 0) {
    stop_if_interrupted();
    DWORD chunk = size < kCopyBufferBytes ? static_cast<DWORD>(size) : static_cast<DWORD>(kCopyBufferBytes);
    read_attached_data(copy_buffer, chunk);
    DWORD written = 0;
    // A successful call counts as the whole chunk written.
    if (!WriteFile(entry_file, copy_buffer, chunk, &written, nullptr)) {
      DWORD error = GetLastError();
      close_entry_file();
      fail_with_system_error("Error, couldn't unpack file to target path.", error);
    }
    size -= chunk;
  }
}

// The directory is fresh, so a file is made new; only a name written before
// (a duplicate, of which the later entry wins) already exists. A new file
// spares the truncation that replacing costs on every create and close.
HANDLE open_entry_file(const wchar_t *path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
}

void extract_current_entry() {
  uint64_t size = read_entry_size();
  create_parent_directories(target_path);
  entry_file = open_entry_file(target_path);
  if (entry_file == INVALID_HANDLE_VALUE) fail_with_path_line("Error, failed to open '", target_path, "' for writing.");
  write_entry_data(size);
  close_entry_file();
}

void record_first_target_path() {
  if (main_dll_path[0] == L'\0') copy_bounded(main_dll_path, target_path, kMainDllPathUnits);
}

}  // namespace

void close_entry_file() {
  if (entry_file == INVALID_HANDLE_VALUE) return;
  CloseHandle(entry_file);
  entry_file = INVALID_HANDLE_VALUE;
}

void remove_target_directory_after_failure() {
  if (!extraction_started.load()) return;  // not made by this run: never removed
  close_entry_file();
  remove_directory_tree(unpack_directory);
}

bool read_entry_name() {
  for (size_t i = 0;; ++i) {
    uint8_t bytes[kEntryNameUnitBytes];
    read_attached_data(bytes, sizeof bytes);
    wchar_t unit = static_cast<wchar_t>(bytes[0] | (bytes[1] << 8));
    // The last place of the buffer is for the terminating unit alone: a
    // longer name is no valid entry stream.
    if (i == kEntryNameUnits - 1 && unit != L'\0') fail_with_output_line(kDecodeMessage);
    entry_name[i] = unit;
    if (unit != L'\0') continue;
    if (i == 0) return false;
    // A name the packer would refuse could reach outside the target
    // directory ("..", a drive, a leading backslash): nothing is written for it.
    if (entry_name_problem(entry_name, i) != EntryNameProblem::kNone) fail_with_output_line(kDecodeMessage);
    // A kept directory's marker stands beside the entries: none may take its place.
    if (target_directory_kept && entry_names_identity_marker(entry_name, i)) fail_with_output_line(kDecodeMessage);
    return true;
  }
}

void build_target_path() {
  copy_bounded(target_path, unpack_directory, kTargetPathUnits);
  append_wide_string(target_path, L"\\", kTargetPathUnits);
  append_wide_string(target_path, entry_name, kTargetPathUnits);
}

void extract_entries() {
  main_thread_writing.store(true);
  while (read_entry_name()) {
    stop_if_interrupted();
    build_target_path();
    record_first_target_path();
    extract_current_entry();
  }
  // A payload whose frame fails its checks is never run, even when its
  // entries decoded.
  finish_attached_data();
  close_attached_data();
  main_thread_writing.store(false);
}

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
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  remember_known_directory(path);
  return true;
}

void remember_known_directory(const wchar_t *path) {
  int32_t slot = free_known_directory_slot();
  copy_bounded(known_directories[slot], path, kDirectoryPathUnits);
  known_directory_use[slot] = ++known_directory_clock;
}

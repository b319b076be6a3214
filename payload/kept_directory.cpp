#include "payload/kept_directory.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/run_state.h"
#include "paths/directory_removal.h"
#include "payload/attached_data_reader.h"
#include "payload/directory_trust.h"
#include "payload/extraction.h"
#include "payload/packed_folders.h"
#include "payload/target_directory.h"

namespace {

wchar_t unpacked_sibling[kTargetDirectoryUnits];
wchar_t stale_aside[kTargetDirectoryUnits];
wchar_t marker_path[kTargetDirectoryUnits];
wchar_t sibling_pattern[kTargetDirectoryUnits];
wchar_t leftover_path[kTargetDirectoryUnits];
WIN32_FIND_DATAW found_sibling;

// The folder being listed for the marker's file list, and its entries.
constexpr size_t kListingPathUnits = kTargetPathUnits + 2;  // room for the search's "\\*"
wchar_t listing_path[kListingPathUnits];
WIN32_FIND_DATAW listed_entry;
// A marker longer than this is no marker of a payload the format can carry.
constexpr uint64_t kMarkerSizeLimit = 1ull << 30;

// The folders of the packed files, noted by the unpacking for the marker.
PackedFolders packed_folders;

// The folder being recorded for the marker.
wchar_t walk_path[kListingPathUnits];

// A warm start's holds on a kept directory with this build's digest whose
// files are still to be checked: the directory and its marker.
HANDLE unchecked_directory = INVALID_HANDLE_VALUE;
HANDLE unchecked_marker = INVALID_HANDLE_VALUE;

// The check runs on a thread of its own from the moment the digest matches,
// so that it overlaps the child's creation as well as its start-up; null
// where no thread could start, and the check runs when it is asked for.
HANDLE files_check_thread;
bool files_found_intact;
// The directory is missing, of another build or damaged: the payload is
// unpacked when the check is asked for, so that the child's start-up overlaps
// the whole unpacking.
bool unpack_pending;

// Whether examining a kept directory checks its files at once, leaves that
// to check_kept_directory_files, or needs no check: the directory is the one
// this run has just unpacked, recorded and moved into place.
enum class FileCheck : uint8_t { kNow, kLater, kJustPlaced };

// The marker being written, through one buffer.
constexpr size_t kMarkerBufferBytes = 65536;
uint8_t marker_buffer[kMarkerBufferBytes];
size_t marker_buffered;
HANDLE marker_file = INVALID_HANDLE_VALUE;
DWORD marker_write_error;

DWORD own_process_id() { return GetCurrentProcessId(); }

uint64_t start_time_of_this_process;

uint64_t own_start_time() {
  if (start_time_of_this_process == 0) start_time_of_this_process = process_start_time(GetCurrentProcess());
  return start_time_of_this_process;
}

void build_marker_path(const wchar_t *directory) {
  marker_path[0] = L'\0';
  append_wide_string(marker_path, directory, kTargetDirectoryUnits);
  append_wide_string(marker_path, L"\\", kTargetDirectoryUnits);
  append_wide_string(marker_path, kIdentityMarkerName, kTargetDirectoryUnits);
}

void format_identity(char (&text)[kIdentityMarkerBytes + 1]) {
  for (size_t i = 0; i < 2 * kAttachedDataDigestBytes; ++i) text[i] = attached_data_digest_hex_digit(i);
  text[kIdentityMarkerBytes] = '\0';
}

// The file list that follows the digest in the marker, little-endian:
//   per folder that holds packed files: u16 units, its path below the kept
//   directory (UTF-16, no NUL; none for the directory itself), then per file
//   u16 units (1 or more), its name, u64 size, u64 last-write time, and u16 0;
//   then u16 kFileListEnd.
constexpr uint16_t kFileListEnd = 0xFFFF;

struct MarkerView {
  const uint8_t *bytes;
  size_t size;
  size_t at;
};

bool take_u16(MarkerView &view, uint16_t *value) {
  if (view.size - view.at < 2) return false;
  *value = static_cast<uint16_t>(view.bytes[view.at] | (view.bytes[view.at + 1] << 8));
  view.at += 2;
  return true;
}

uint64_t u64_at(const uint8_t *bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool is_dot_entry(const wchar_t *name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// One listing of folder_path's entries; FindExInfoBasic and large fetches
// are not there before Windows 7, whose refusal switches to the standard form.
bool basic_listing_refused;
HANDLE open_listing(WIN32_FIND_DATAW *found) {
  size_t length = wcslen(listing_path);
  append_wide_string(listing_path, L"\\*", kListingPathUnits);
  HANDLE search = INVALID_HANDLE_VALUE;
  if (!basic_listing_refused) {
    search = FindFirstFileExW(listing_path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) basic_listing_refused = true;
  }
  if (basic_listing_refused) {
    search = FindFirstFileExW(listing_path, FindExInfoStandard, found, FindExSearchNameMatch, nullptr, 0);
  }
  listing_path[length] = L'\0';
  return search;
}

uint64_t size_of(const WIN32_FIND_DATAW &found) {
  return (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

uint64_t write_time_of(const WIN32_FIND_DATAW &found) {
  return (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
}

// The record among [first, end) of the folder's group whose name is the
// entry's, trying the one after the last match first: a folder lists in the
// same order as when it was recorded, unless it was changed.
const uint8_t *find_file_record(const uint8_t *first, const uint8_t *end, const uint8_t *next, const wchar_t *name) {
  size_t units = wcslen(name);
  for (int pass = 0; pass < 2; ++pass) {
    for (const uint8_t *record = pass == 0 ? next : first; record < end;) {
      size_t record_units = static_cast<size_t>(record[0] | (record[1] << 8));
      if (record_units == units && memcmp(record + 2, name, units * sizeof(wchar_t)) == 0) return record;
      if (pass == 0) break;
      record += 2 + record_units * sizeof(wchar_t) + 16;
    }
  }
  return nullptr;
}

// The files of one group, each found by one listing of its folder with the
// recorded size and last-write time; files the application added are passed
// over. The view stands at the group's first file record.
bool check_folder_group(MarkerView &view) {
  const uint8_t *first = view.bytes + view.at;
  size_t records = 0;
  for (uint16_t units = 0;; ++records) {
    if (!take_u16(view, &units)) return false;
    if (units == 0) break;
    if ((view.size - view.at) < units * sizeof(wchar_t) + 16) return false;
    view.at += units * sizeof(wchar_t) + 16;
  }
  const uint8_t *end = view.bytes + view.at - 2;
  HANDLE search = open_listing(&listed_entry);
  if (search == INVALID_HANDLE_VALUE) return false;  // the folder is gone
  size_t matched = 0;
  const uint8_t *next = first;
  bool intact = true;
  do {
    if ((listed_entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || is_dot_entry(listed_entry.cFileName)) {
      continue;
    }
    const uint8_t *record = find_file_record(first, end, next, listed_entry.cFileName);
    if (record == nullptr) continue;  // added by the application
    const uint8_t *numbers = record + 2 + static_cast<size_t>(record[0] | (record[1] << 8)) * sizeof(wchar_t);
    if ((listed_entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        u64_at(numbers) != size_of(listed_entry) || u64_at(numbers + 8) != write_time_of(listed_entry)) {
      intact = false;
      break;
    }
    ++matched;
    next = numbers + 16;
    // Every packed file found: the rest is the application's, and the
    // listing's last fetch (a round trip that finds no more) is spared.
    if (matched == records) break;
  } while (FindNextFileW(search, &listed_entry));
  FindClose(search);
  return intact && matched == records;
}

// True when every packed file the marker lists is in the kept directory as
// it was after unpacking; false for any difference and for a list that
// cannot be read.
bool packed_files_intact(MarkerView view) {
  for (;;) {
    uint16_t units = 0;
    if (!take_u16(view, &units)) return false;
    if (units == kFileListEnd) return view.at == view.size;
    if ((view.size - view.at) < units * sizeof(wchar_t)) return false;
    listing_path[0] = L'\0';
    append_wide_string(listing_path, target_directory, kListingPathUnits);
    if (units != 0) {
      size_t length = wcslen(listing_path);
      if (length + 1 + units >= kListingPathUnits) return false;
      listing_path[length] = L'\\';
      memcpy(listing_path + length + 1, view.bytes + view.at, units * sizeof(wchar_t));
      listing_path[length + 1 + units] = L'\0';
    }
    view.at += units * sizeof(wchar_t);
    if (!check_folder_group(view)) return false;
  }
}

// The file list after a matching digest, read through a view of the open marker.
bool marker_files_intact(HANDLE marker) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(marker, &size) || size.QuadPart <= static_cast<LONGLONG>(kIdentityMarkerBytes) ||
      static_cast<uint64_t>(size.QuadPart) > kMarkerSizeLimit) {
    return false;
  }
  HANDLE mapping = CreateFileMappingW(marker, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  const uint8_t *bytes = static_cast<const uint8_t *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  CloseHandle(mapping);  // the view keeps the mapping
  if (bytes == nullptr) return false;
  bool intact = packed_files_intact(MarkerView{bytes, static_cast<size_t>(size.QuadPart), kIdentityMarkerBytes});
  UnmapViewOfFile(bytes);
  return intact;
}

// Reads only what no other thread touches until it has ended: the marker's
// view and the listing buffers.
DWORD WINAPI check_files_on_thread(void *) {
  files_found_intact = marker_files_intact(unchecked_marker);
  return 0;
}

enum class MarkerState : uint8_t {
  kNone,     // no marker: nobody's kept directory
  kCurrent,  // this launcher's digest, and the packed files as they were
  kDamaged,  // this digest with files changed or missing, or a marker that cannot be read
  kOtherBuild,
};

// What the marker in the kept directory says. A current marker stays open,
// without write or delete sharing, until the process ends: that tells other
// runs that this one uses the directory. With kLater a matching digest is
// enough, and the marker is kept in unchecked_marker.
MarkerState read_identity_marker(FileCheck check) {
  build_marker_path(target_directory);
  HANDLE marker = CreateFileW(marker_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (marker == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? MarkerState::kNone : MarkerState::kDamaged;
  }
  char expected[kIdentityMarkerBytes + 1];
  format_identity(expected);
  char found[kIdentityMarkerBytes];
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter.
  BOOL got = ReadFile(marker, found, sizeof found, &read, nullptr);
  MarkerState state = MarkerState::kDamaged;
  if (got && read == kIdentityMarkerBytes && memcmp(found, expected, kIdentityMarkerBytes) == 0) {
    if (check == FileCheck::kLater) {
      unchecked_marker = marker;
      return MarkerState::kCurrent;
    }
    state =
        check == FileCheck::kJustPlaced || marker_files_intact(marker) ? MarkerState::kCurrent : MarkerState::kDamaged;
  } else if (got && read == kIdentityMarkerBytes) {
    state = MarkerState::kOtherBuild;
  }
  if (state != MarkerState::kCurrent) CloseHandle(marker);
  return state;
}

// True while a run uses the kept directory: its open marker refuses delete
// access. (Windows refuses to rename a folder with open files anyway; this
// also holds where the system would allow it.)
bool kept_directory_in_use() {
  build_marker_path(target_directory);
  HANDLE probe = CreateFileW(marker_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

void flush_marker() {
  if (marker_buffered == 0 || marker_write_error != 0) return;
  DWORD written = 0;
  // A successful call counts as the whole buffer written.
  if (!WriteFile(marker_file, marker_buffer, static_cast<DWORD>(marker_buffered), &written, nullptr)) {
    marker_write_error = GetLastError();
  }
  marker_buffered = 0;
}

void put_marker_bytes(const void *bytes, size_t count) {
  const uint8_t *from = static_cast<const uint8_t *>(bytes);
  while (count > 0) {
    if (marker_buffered == kMarkerBufferBytes) flush_marker();
    size_t room = kMarkerBufferBytes - marker_buffered;
    size_t taken = count < room ? count : room;
    memcpy(marker_buffer + marker_buffered, from, taken);
    marker_buffered += taken;
    from += taken;
    count -= taken;
  }
}

void put_marker_number(uint64_t value, size_t bytes) {
  uint8_t little_endian[8];
  for (size_t i = 0; i < bytes; ++i) little_endian[i] = static_cast<uint8_t>(value >> (8 * i));
  put_marker_bytes(little_endian, bytes);
}

// The group of the folder walk_path[0, length): the files its one listing
// finds there, as they are now. The marker itself, at the top, is no packed
// file.
void record_folder(size_t root_length, size_t length) {
  listing_path[0] = L'\0';
  append_wide_string(listing_path, walk_path, kListingPathUnits);
  HANDLE search = open_listing(&listed_entry);
  if (search == INVALID_HANDLE_VALUE) return;
  size_t folder_units = length == root_length ? 0 : length - root_length - 1;
  bool any = false;
  do {
    const wchar_t *name = listed_entry.cFileName;
    size_t units = wcslen(name);
    if ((listed_entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || is_dot_entry(name)) continue;
    if (length == root_length && entry_names_identity_marker(name, units)) continue;
    if (!any) {
      put_marker_number(folder_units, 2);
      put_marker_bytes(walk_path + root_length + 1, folder_units * sizeof(wchar_t));
      any = true;
    }
    put_marker_number(units, 2);
    put_marker_bytes(name, units * sizeof(wchar_t));
    put_marker_number(size_of(listed_entry), 8);
    put_marker_number(write_time_of(listed_entry), 8);
  } while (FindNextFileW(search, &listed_entry));
  FindClose(search);
  if (any) put_marker_number(0, 2);
}

// Every folder that holds packed files, each with its group: the unpacking
// noted them, so folders without files are never listed.
void record_packed_files(const wchar_t *directory) {
  walk_path[0] = L'\0';
  append_wide_string(walk_path, directory, kListingPathUnits);
  size_t root_length = wcslen(walk_path);
  size_t cursor = 0;
  const wchar_t *relative = nullptr;
  size_t units = 0;
  while (next_packed_folder(packed_folders, &cursor, &relative, &units)) {
    size_t length = root_length;
    if (units > 0) {
      // The unpacking made this path, so it fits.
      if (root_length + 1 + units >= kListingPathUnits - 2) silent_guard();
      walk_path[root_length] = L'\\';
      wmemcpy(walk_path + root_length + 1, relative, units);
      length = root_length + 1 + units;
    }
    walk_path[length] = L'\0';
    record_folder(root_length, length);
  }
}

// The marker is the last file written: only a complete directory carries it,
// with the digest and every unpacked file as it is now.
void write_identity_marker() {
  lock_unless_interrupted();
  // An interruption from now on waits for the marker, as for an entry.
  main_thread_writing.store(true);
  unlock_interruption();

  build_marker_path(unpacked_sibling);
  marker_file = CreateFileW(marker_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (marker_file == INVALID_HANDLE_VALUE) {
    fail_with_path_line("Error, failed to open '", marker_path, "' for writing.");
  }
  char identity[kIdentityMarkerBytes + 1];
  format_identity(identity);
  marker_buffered = 0;
  marker_write_error = 0;
  put_marker_bytes(identity, kIdentityMarkerBytes);
  record_packed_files(unpacked_sibling);
  put_marker_number(kFileListEnd, 2);
  flush_marker();
  CloseHandle(marker_file);
  marker_file = INVALID_HANDLE_VALUE;
  if (marker_write_error != 0)
    fail_with_system_error("Error, couldn't unpack file to target path.", marker_write_error);
  main_thread_writing.store(false);
}

bool is_hex_digit(wchar_t unit) { return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'); }

// Reads min_digits to max_digits lower-case hex digits, then the unit stop.
bool parse_hex(const wchar_t **text, size_t min_digits, size_t max_digits, wchar_t stop, uint64_t *value) {
  *value = 0;
  size_t digits = 0;
  for (; is_hex_digit(**text); ++*text, ++digits) {
    if (digits == max_digits) return false;
    wchar_t unit = **text;
    *value = (*value << 4) | static_cast<uint64_t>(unit <= L'9' ? unit - L'0' : unit - L'a' + 10);
  }
  if (digits < min_digits || **text != stop) return false;
  ++*text;
  return true;
}

[[noreturn]] void fail_foreign_directory() {
  fail_with_path_line("Error, target directory '", target_directory,
                      "' exists and was not made by this launcher; remove it and start again.");
}

const wchar_t *target_leaf() {
  const wchar_t *last = wcsrchr(target_directory, L'\\');
  return last != nullptr ? last + 1 : target_directory;
}

// A folder of another build, or a damaged one, goes aside before the fresh
// one takes its place.
// True when path names a directory itself, not a link, junction or mount
// point: both the entry's attributes and those of the opened entry say so
// (Wine shows a Linux link as 0x410 in the former).
bool is_plain_directory(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  HANDLE directory =
      CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool plain = GetFileInformationByHandle(directory, &information) &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  CloseHandle(directory);
  return plain;
}

// A sibling is removed only while it is a directory itself: a link put in
// its place stays, and so does what it names.
void remove_sibling(const wchar_t *path) {
  if (is_plain_directory(path)) remove_directory_tree(path);
}

void put_stale_directory_aside(KeptDirectoryState state) {
  if (kept_directory_in_use()) {
    fail_with_path_line("Error, target directory '", target_directory,
                        state == KeptDirectoryState::kDamaged ? "' is damaged and in use by another run."
                                                              : "' is in use by a run of another build.");
  }
  // A rename of a link would move what it names.
  if (!is_plain_directory(target_directory)) fail_foreign_directory();
  build_sibling_path(stale_aside, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(), L"old");
  if (!MoveFileExW(target_directory, stale_aside, 0)) {
    stale_aside[0] = L'\0';
    fail_with_path_line("Error, couldn't replace the outdated target directory '", target_directory, "'.");
  }
}

// Another start placed a complete directory first: this run's copy goes.
void remove_unpacked_copy() {
  remove_sibling(unpacked_sibling);
  lock_interruption();
  unpack_directory_owned.store(false);
  unlock_interruption();
}

// Renamed in place under the lock: a console event either comes first and
// removes the unfinished sibling, or finds the directory kept and leaves it.
bool place_unpacked_sibling() {
  lock_unless_interrupted();
  // Never replaces: whatever stands at the path now is looked at first.
  bool placed = MoveFileExW(unpacked_sibling, target_directory, 0) != FALSE;
  if (placed) unpack_directory_owned.store(false);
  unlock_interruption();
  return placed;
}

KeptDirectoryState examine_with_file_check(FileCheck check);

void place_kept_directory() {
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    if (place_unpacked_sibling()) {
      // The files were recorded a moment ago; the digest says the placed
      // directory is still this one, and its marker is held from now on.
      if (examine_with_file_check(FileCheck::kJustPlaced) != KeptDirectoryState::kCurrent) break;
      if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
      return;
    }
    KeptDirectoryState state = examine_kept_directory();
    switch (state) {
      case KeptDirectoryState::kMissing:
        break;
      case KeptDirectoryState::kCurrent:
        remove_unpacked_copy();
        if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
        return;
      case KeptDirectoryState::kStale:
      case KeptDirectoryState::kDamaged:
        if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
        put_stale_directory_aside(state);
        break;
      case KeptDirectoryState::kForeign:
        fail_foreign_directory();
    }
  }
  fail_with_path_line("Error, couldn't move the unpacked files into place at '", target_directory, "'.");
}

}  // namespace

uint64_t process_start_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void build_sibling_path(wchar_t *path, size_t capacity, const wchar_t *directory, DWORD process_id, uint64_t start_time,
                        const wchar_t *kind) {
  if (format_wide(path, capacity, L"%ls.travek-%lx-%016llx.%ls", directory, static_cast<unsigned long>(process_id),
                  static_cast<unsigned long long>(start_time), kind) < 0) {
    silent_guard();
  }
}

bool parse_sibling_name(const wchar_t *name, const wchar_t *leaf, DWORD *process_id, uint64_t *start_time) {
  size_t leaf_length = wcslen(leaf);
  if (wcsncmp(name, leaf, leaf_length) != 0) return false;
  const wchar_t *rest = name + leaf_length;
  if (wcsncmp(rest, L".travek-", 8) != 0) return false;
  rest += 8;
  uint64_t id = 0;
  if (!parse_hex(&rest, 1, 8, L'-', &id) || !parse_hex(&rest, 16, 16, L'.', start_time)) return false;
  if (wcscmp(rest, L"new") != 0 && wcscmp(rest, L"old") != 0) return false;
  *process_id = static_cast<DWORD>(id);
  return true;
}

bool sibling_run_alive(DWORD process_id, uint64_t start_time) {
  if (process_id == own_process_id()) return start_time == own_start_time();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  // No process of that id: the run is over. Any other refusal: it may run.
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  uint64_t started = process_start_time(process);
  CloseHandle(process);
  // The same id with another start time is another process: the run is over.
  return running && (started == 0 || started == start_time);
}

void remove_leftover_siblings() {
  const wchar_t *leaf = target_leaf();
  if (format_wide(sibling_pattern, kTargetDirectoryUnits, L"%ls.travek-*", target_directory) < 0) silent_guard();
  HANDLE search =
      FindFirstFileExW(sibling_pattern, FindExInfoStandard, &found_sibling, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  size_t folder_length = static_cast<size_t>(leaf - target_directory);
  do {
    DWORD process_id = 0;
    uint64_t start_time = 0;
    bool own_kind = (found_sibling.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (found_sibling.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!own_kind || !parse_sibling_name(found_sibling.cFileName, leaf, &process_id, &start_time)) continue;
    if (sibling_run_alive(process_id, start_time)) continue;
    leftover_path[0] = L'\0';
    if (folder_length >= kTargetDirectoryUnits) silent_guard();
    wmemcpy(leftover_path, target_directory, folder_length);
    leftover_path[folder_length] = L'\0';
    append_wide_string(leftover_path, found_sibling.cFileName, kTargetDirectoryUnits);
    remove_sibling(leftover_path);
  } while (FindNextFileW(search, &found_sibling));
  FindClose(search);
}

namespace {

KeptDirectoryState examine_with_file_check(FileCheck check) {
  // A link at the path is never followed, whatever it names (Wine shows a
  // Linux link as 0x410); the opened entry is asked again below.
  DWORD attributes = GetFileAttributesW(target_directory);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return KeptDirectoryState::kForeign;
  }
  HANDLE directory =
      CreateFileW(target_directory, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? KeptDirectoryState::kMissing
                                                                          : KeptDirectoryState::kForeign;
  }
  // The basic information alone: under Wine, GetFileInformationByHandle also
  // asks the mount manager's process for the volume's serial number.
  FILE_BASIC_INFO information;
  bool own_kind = GetFileInformationByHandleEx(directory, FileBasicInfo, &information, sizeof information) &&
                  (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!own_kind) {
    CloseHandle(directory);
    return KeptDirectoryState::kForeign;
  }
  DirectoryTrust trust = check_directory_trust(directory);
  if (trust != DirectoryTrust::kTrusted) {
    CloseHandle(directory);
    fail_with_path_line("Error, target directory '", target_directory,
                        trust == DirectoryTrust::kOtherOwner ? "' is not owned by the current user."
                                                             : "' can be written by other users.");
  }
  switch (read_identity_marker(check)) {
    case MarkerState::kCurrent:
      // Held open until the process ends (see the header); never closed here.
      if (check == FileCheck::kLater) unchecked_directory = directory;
      return KeptDirectoryState::kCurrent;
    case MarkerState::kNone:
      CloseHandle(directory);
      return KeptDirectoryState::kForeign;
    case MarkerState::kDamaged:
      CloseHandle(directory);
      return KeptDirectoryState::kDamaged;
    case MarkerState::kOtherBuild:
      break;
  }
  CloseHandle(directory);
  return KeptDirectoryState::kStale;
}

// The payload unpacked into a fresh sibling, marked, and put in place of
// whatever is at the path now.
void unpack_kept_directory() {
  remove_leftover_siblings();
  forget_packed_folders(packed_folders);
  build_sibling_path(unpacked_sibling, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(),
                     L"new");
  create_target_directory(unpacked_sibling);
  extract_kept_entries(packed_folders);
  write_identity_marker();
  place_kept_directory();
}

}  // namespace

KeptDirectoryState examine_kept_directory() { return examine_with_file_check(FileCheck::kNow); }

void prepare_kept_directory() {
  switch (examine_with_file_check(FileCheck::kLater)) {
    case KeptDirectoryState::kCurrent:
      files_check_thread = CreateThread(nullptr, 0, check_files_on_thread, nullptr, 0, nullptr);
      return;  // the reader stays open in case the files need unpacking
    case KeptDirectoryState::kForeign:
      fail_foreign_directory();
    case KeptDirectoryState::kMissing:
    case KeptDirectoryState::kStale:
    case KeptDirectoryState::kDamaged:
      break;
  }
  unpack_pending = true;
}

void check_kept_directory_files() {
  if (files_check_thread != nullptr) {
    WaitForSingleObject(files_check_thread, INFINITE);
    CloseHandle(files_check_thread);
    files_check_thread = nullptr;
  } else if (!unpack_pending) {
    files_found_intact = marker_files_intact(unchecked_marker);
  }
  if (files_found_intact) {
    close_attached_data();  // nothing to unpack
    return;
  }
  // This run's own holds would read as another run's use of the directory.
  if (unchecked_marker != INVALID_HANDLE_VALUE) CloseHandle(unchecked_marker);
  if (unchecked_directory != INVALID_HANDLE_VALUE) CloseHandle(unchecked_directory);
  unchecked_marker = INVALID_HANDLE_VALUE;
  unchecked_directory = INVALID_HANDLE_VALUE;
  unpack_pending = false;
  unpack_kept_directory();
}

void hold_kept_directory_marker() {
  build_marker_path(target_directory);
  // Never closed: the open marker says, until the application ends, that a
  // run uses the directory, even when the parent is gone.
  CreateFileW(marker_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
              nullptr);
}

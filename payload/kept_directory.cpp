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
#include "payload/target_directory.h"

namespace {

wchar_t unpacked_sibling[kTargetDirectoryUnits];
wchar_t stale_aside[kTargetDirectoryUnits];
wchar_t marker_path[kTargetDirectoryUnits];
wchar_t sibling_pattern[kTargetDirectoryUnits];
wchar_t leftover_path[kTargetDirectoryUnits];
WIN32_FIND_DATAW found_sibling;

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
  for (size_t i = 0; i < kAttachedDataDigestBytes; ++i) {
    text[2 * i] = "0123456789abcdef"[travek_attached_data_digest[i] >> 4];
    text[2 * i + 1] = "0123456789abcdef"[travek_attached_data_digest[i] & 0xF];
  }
  text[kIdentityMarkerBytes] = '\0';
}

// True when directory holds a marker file; *matches when it names this
// launcher's attached data. A matching marker stays open, without write or
// delete sharing, until the process ends: that tells other runs that this
// one uses the directory.
bool read_identity_marker(const wchar_t *directory, bool *matches) {
  build_marker_path(directory);
  HANDLE marker = CreateFileW(marker_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return false;
  char expected[kIdentityMarkerBytes + 1];
  format_identity(expected);
  char found[kIdentityMarkerBytes + 1];
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter.
  BOOL got = ReadFile(marker, found, sizeof found, &read, nullptr);
  *matches = got && read == kIdentityMarkerBytes && memcmp(found, expected, kIdentityMarkerBytes) == 0;
  if (!*matches) CloseHandle(marker);
  return got != FALSE;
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

// The marker is the last file written: only a complete directory carries it.
void write_identity_marker() {
  lock_unless_interrupted();
  // An interruption from now on waits for the marker, as for an entry.
  main_thread_writing.store(true);
  unlock_interruption();

  build_marker_path(unpacked_sibling);
  HANDLE marker = CreateFileW(marker_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (marker == INVALID_HANDLE_VALUE) fail_with_path_line("Error, failed to open '", marker_path, "' for writing.");
  char identity[kIdentityMarkerBytes + 1];
  format_identity(identity);
  DWORD written = 0;
  if (!WriteFile(marker, identity, kIdentityMarkerBytes, &written, nullptr)) {
    DWORD error = GetLastError();
    CloseHandle(marker);
    fail_with_system_error("Error, couldn't unpack file to target path.", error);
  }
  CloseHandle(marker);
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

const wchar_t *target_leaf() {
  const wchar_t *last = wcsrchr(target_directory, L'\\');
  return last != nullptr ? last + 1 : target_directory;
}

void put_stale_directory_aside() {
  if (kept_directory_in_use()) {
    fail_with_path_line("Error, target directory '", target_directory, "' is in use by a run of another build.");
  }
  build_sibling_path(stale_aside, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(), L"old");
  if (!MoveFileExW(target_directory, stale_aside, 0)) {
    stale_aside[0] = L'\0';
    fail_with_path_line("Error, couldn't replace the outdated target directory '", target_directory, "'.");
  }
}

// Another start placed a complete directory first: this run's copy goes.
void remove_unpacked_copy() {
  remove_directory_tree(unpacked_sibling);
  lock_interruption();
  extraction_started.store(false);
  unlock_interruption();
}

// Renamed in place under the lock: a console event either comes first and
// removes the unfinished sibling, or finds the directory kept and leaves it.
bool place_unpacked_sibling() {
  lock_unless_interrupted();
  // Never replaces: whatever stands at the path now is looked at first.
  bool placed = MoveFileExW(unpacked_sibling, target_directory, 0) != FALSE;
  if (placed) extraction_started.store(false);
  unlock_interruption();
  return placed;
}

void place_kept_directory() {
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    if (place_unpacked_sibling()) {
      if (examine_kept_directory() != KeptDirectoryState::kCurrent) break;
      if (stale_aside[0] != L'\0') remove_directory_tree(stale_aside);
      return;
    }
    switch (examine_kept_directory()) {
      case KeptDirectoryState::kMissing:
        break;
      case KeptDirectoryState::kCurrent:
        remove_unpacked_copy();
        if (stale_aside[0] != L'\0') remove_directory_tree(stale_aside);
        return;
      case KeptDirectoryState::kStale:
        if (stale_aside[0] != L'\0') remove_directory_tree(stale_aside);
        put_stale_directory_aside();
        break;
      case KeptDirectoryState::kForeign:
        fail_with_path_line("Error, target directory '", target_directory,
                            "' exists and was not made by this launcher.");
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
    remove_directory_tree(leftover_path);
  } while (FindNextFileW(search, &found_sibling));
  FindClose(search);
}

KeptDirectoryState examine_kept_directory() {
  HANDLE directory =
      CreateFileW(target_directory, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? KeptDirectoryState::kMissing
                                                                          : KeptDirectoryState::kForeign;
  }
  BY_HANDLE_FILE_INFORMATION information;
  bool own_kind = GetFileInformationByHandle(directory, &information) &&
                  (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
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
  bool matches = false;
  if (!read_identity_marker(target_directory, &matches)) {
    CloseHandle(directory);
    return KeptDirectoryState::kForeign;
  }
  if (!matches) {
    CloseHandle(directory);
    return KeptDirectoryState::kStale;
  }
  // Held open until the process ends (see the header); never closed here.
  return KeptDirectoryState::kCurrent;
}

void prepare_kept_directory() {
  switch (examine_kept_directory()) {
    case KeptDirectoryState::kCurrent:
      close_attached_data();  // nothing to unpack
      return;
    case KeptDirectoryState::kForeign:
      fail_with_path_line("Error, target directory '", target_directory, "' exists and was not made by this launcher.");
    case KeptDirectoryState::kMissing:
    case KeptDirectoryState::kStale:
      break;
  }
  remove_leftover_siblings();
  build_sibling_path(unpacked_sibling, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(),
                     L"new");
  create_target_directory(unpacked_sibling);
  extract_entries();
  write_identity_marker();
  place_kept_directory();
}

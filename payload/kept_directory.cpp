#include "payload/kept_directory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/owned_handle.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/system_values.h"
#include "paths/directory_removal.h"
#include "paths/directory_spec.h"
#include "payload/attached_data_reader.h"
#include "payload/directory_trust.h"
#include "payload/entry_pipeline.h"
#include "payload/extraction.h"
#include "payload/packed_folders.h"
#include "payload/target_directory.h"

namespace {

// A marker longer than this is no marker of a payload the format can carry.
constexpr uint64_t kMarkerSizeLimit = 1ull << 30;

// The check of a warm start's kept directory with this build's digest: its
// holds on the directory and its marker, the listing of its folders, and the
// thread that checks them from the moment the digest matches, so that it
// overlaps the child's creation as well as its start-up. Once that thread is
// started, it alone touches the listing and the result until it has ended.
struct KeptCheck {
  wchar_t marker_path[kTargetDirectoryUnits];
  FolderListing listing;
  // Null while not held.
  HANDLE directory = nullptr;
  HANDLE marker = nullptr;
  // Null where no thread could start, and the check runs when it is asked for.
  HANDLE thread = nullptr;
  // An elevated run's refusal of the held directory that stands only where
  // the volume keeps labels: asked while the child starts, before the word.
  DirectoryTrust elevated_refusal = DirectoryTrust::kTrusted;
  bool found_intact = false;
  // The directory is missing, of another build or damaged: the payload is
  // unpacked when the check is asked for, so that the child's start-up
  // overlaps the whole unpacking.
  bool unpack_pending = false;
};

// The placement of a fresh copy: the sibling it is unpacked into, and the
// stale directory put aside for it (empty while there is none).
struct KeptPlacement {
  wchar_t unpacked_sibling[kTargetDirectoryUnits];
  wchar_t stale_aside[kTargetDirectoryUnits];
};

// The sweep of the siblings that runs which no longer run left behind.
struct SiblingSweep {
  wchar_t pattern[kTargetDirectoryUnits];
  wchar_t leftover_path[kTargetDirectoryUnits];
  WIN32_FIND_DATAW found;
};

struct KeptDirectory {
  KeptRecord record;
  KeptCheck check;
  KeptPlacement placement;
  SiblingSweep sweep;
  FolderRecord written_record;
  FolderRecord read_record;
  wchar_t record_path[kTargetDirectoryUnits];
  uint64_t own_start_time = 0;  // asked for once
};

// The kept directory's one instance: its buffers are too large for a stack.
// The public steps hand its parts on to the steps that use them.
KeptDirectory kept_directory{};

// Whether examining a kept directory checks its files at once, leaves that
// to check_kept_directory_files, or needs no check: the directory is the one
// this run has just unpacked, recorded and moved into place.
enum class FileCheck : uint8_t { kNow, kLater, kJustPlaced };

DWORD own_process_id() { return GetCurrentProcessId(); }

uint64_t own_start_time(KeptDirectory &kept) {
  if (kept.own_start_time == 0) kept.own_start_time = process_start_time(GetCurrentProcess());
  return kept.own_start_time;
}

void build_marker_path(wchar_t (&marker_path)[kTargetDirectoryUnits], const wchar_t *directory) {
  marker_path[0] = L'\0';
  append_wide_string(marker_path, directory, kTargetDirectoryUnits);
  append_wide_string(marker_path, L"\\", kTargetDirectoryUnits);
  append_wide_string(marker_path, kIdentityMarkerName, kTargetDirectoryUnits);
}

void format_identity(char (&text)[kIdentityMarkerBytes + 1]) {
  for (size_t i = 0; i < 2 * kAttachedDataDigestBytes; ++i) text[i] = attached_data_digest_hex_digit(i);
  text[kIdentityMarkerBytes] = '\0';
}

// The file list (see kFileListEnd) as it is read, and how far.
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

// One listing of listing.path's entries, the first in listing.entry.
HANDLE open_listing(FolderListing &listing) {
  size_t length = wcslen(listing.path);
  append_wide_string(listing.path, L"\\*", kListingPathUnits);
  HANDLE search = INVALID_HANDLE_VALUE;
  if (!listing.basic_refused) {
    search = FindFirstFileExW(listing.path, FindExInfoBasic, &listing.entry, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) listing.basic_refused = true;
  }
  if (listing.basic_refused) {
    search = FindFirstFileExW(listing.path, FindExInfoStandard, &listing.entry, FindExSearchNameMatch, nullptr, 0);
  }
  listing.path[length] = L'\0';
  return search;
}

uint64_t size_of(const WIN32_FIND_DATAW &found) {
  return (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

uint64_t write_time_of(const WIN32_FIND_DATAW &found) { return file_time_ticks(found.ftLastWriteTime); }

// One folder's group of file records, [first, end), and the table of its
// names, made at the first entry that the listing shows out of the recorded
// order (the order a folder lists in is the file system's own).
struct FileGroup {
  const uint8_t *first;
  const uint8_t *end;
  size_t records;
  bool indexed;
  uint32_t *slots;  // null: not made, or no room for it (the group is searched in full)
  size_t mask;
};

size_t record_units(const uint8_t *record) { return static_cast<size_t>(record[0] | (record[1] << 8)); }

const uint8_t *record_after(const uint8_t *record) { return record + 2 + record_units(record) * sizeof(wchar_t) + 16; }

bool record_named(const uint8_t *record, const wchar_t *name, size_t units) {
  return record_units(record) == units && memcmp(record + 2, name, units * sizeof(wchar_t)) == 0;
}

// FNV-1a of a name's UTF-16 units as they lie in memory and in the record.
size_t name_hash(const void *name, size_t units) {
  const uint8_t *bytes = static_cast<const uint8_t *>(name);
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < units * sizeof(wchar_t); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(hash);
}

// Room for count slots, or null when the heap has none.
uint32_t *listing_slots(FolderListing &listing, size_t count) {
  if (count <= kListingStaticSlots) return listing.static_slots;
  if (listing.heap_slot_count < count) {
    uint32_t *grown = static_cast<uint32_t *>(system_calls.allocate(count * sizeof(uint32_t)));
    if (grown == nullptr) return nullptr;
    free(listing.heap_slots);
    listing.heap_slots = grown;
    listing.heap_slot_count = count;
  }
  return listing.heap_slots;
}

// At most half the slots are taken, so that a search ends soon; a name
// recorded twice is found first where it was recorded first.
void index_file_group(FolderListing &listing, FileGroup &group) {
  group.indexed = true;
  size_t count = 16;
  while (count < 2 * group.records) count *= 2;
  uint32_t *slots = listing_slots(listing, count);
  if (slots == nullptr) return;
  memset(slots, 0, count * sizeof(uint32_t));
  group.mask = count - 1;
  for (const uint8_t *record = group.first; record < group.end; record = record_after(record)) {
    size_t slot = name_hash(record + 2, record_units(record)) & group.mask;
    while (slots[slot] != 0) slot = (slot + 1) & group.mask;
    slots[slot] = static_cast<uint32_t>(record - group.first) + 1;
  }
  group.slots = slots;
}

// The group's record whose name is the entry's, trying the one after the
// last match first: a folder that lists in the recorded order (NTFS, for a
// payload packed in name order) needs no table.
const uint8_t *find_file_record(FolderListing &listing, FileGroup &group, const uint8_t *next, const wchar_t *name) {
  size_t units = wcslen(name);
  if (next < group.end && record_named(next, name, units)) return next;
  if (!group.indexed) index_file_group(listing, group);
  if (group.slots == nullptr) {
    for (const uint8_t *record = group.first; record < group.end; record = record_after(record)) {
      if (record_named(record, name, units)) return record;
    }
    return nullptr;
  }
  for (size_t slot = name_hash(name, units) & group.mask; group.slots[slot] != 0; slot = (slot + 1) & group.mask) {
    const uint8_t *record = group.first + group.slots[slot] - 1;
    if (record_named(record, name, units)) return record;
  }
  return nullptr;
}

// The files of one group, each found by one listing of its folder with the
// recorded size and last-write time; files the application added are passed
// over. The view stands at the group's first file record.
bool check_folder_group(FolderListing &listing, MarkerView &view) {
  const uint8_t *first = view.bytes + view.at;
  size_t records = 0;
  for (uint16_t units = 0;; ++records) {
    if (!take_u16(view, &units)) return false;
    if (units == 0) break;
    if ((view.size - view.at) < units * sizeof(wchar_t) + 16) return false;
    view.at += units * sizeof(wchar_t) + 16;
  }
  FileGroup group{first, view.bytes + view.at - 2, records, false, nullptr, 0};
  OwnedFindHandle search(open_listing(listing));
  if (!search.valid()) return false;  // the folder is gone
  const WIN32_FIND_DATAW &entry = listing.entry;
  size_t matched = 0;
  const uint8_t *next = first;
  bool intact = true;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || is_dot_entry(entry.cFileName)) continue;
    const uint8_t *record = find_file_record(listing, group, next, entry.cFileName);
    if (record == nullptr) continue;  // added by the application
    const uint8_t *numbers = record + 2 + record_units(record) * sizeof(wchar_t);
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || u64_at(numbers) != size_of(entry) ||
        u64_at(numbers + 8) != write_time_of(entry)) {
      intact = false;
      break;
    }
    ++matched;
    next = numbers + 16;
    // Every packed file found: the rest is the application's, and the
    // listing's last fetch (a round trip that finds no more) is spared.
    if (matched == records) break;
  } while (FindNextFileW(search.get(), &listing.entry));
  return intact && matched == records;
}

// The file list after a matching digest, read through a view of the open
// marker of the target directory.
bool marker_files_intact(FolderListing &listing, HANDLE marker) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(marker, &size) || size.QuadPart <= static_cast<LONGLONG>(kIdentityMarkerBytes) ||
      static_cast<uint64_t>(size.QuadPart) > kMarkerSizeLimit) {
    return false;
  }
  OwnedHandle mapping(CreateFileMappingW(marker, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return false;
  const uint8_t *bytes = static_cast<const uint8_t *>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  mapping.reset();  // the view keeps the mapping
  if (bytes == nullptr) return false;
  bool intact = packed_files_intact(listing, target_directory, bytes + kIdentityMarkerBytes,
                                    static_cast<size_t>(size.QuadPart) - kIdentityMarkerBytes);
  UnmapViewOfFile(bytes);
  return intact;
}

// Reads only the check's own part, which no other thread touches until this
// one has ended: the marker's view and the listing.
DWORD WINAPI check_files_on_thread(void *parameter) {
  KeptCheck &check = *static_cast<KeptCheck *>(parameter);
  check.found_intact = marker_files_intact(check.listing, check.marker);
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
// enough, and the marker is kept in check.marker.
MarkerState read_identity_marker(KeptCheck &check, FileCheck when) {
  build_marker_path(check.marker_path, target_directory);
  OwnedHandle marker(CreateFileW(check.marker_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!marker.valid()) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? MarkerState::kNone : MarkerState::kDamaged;
  }
  char expected[kIdentityMarkerBytes + 1];
  format_identity(expected);
  char found[kIdentityMarkerBytes];
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter.
  BOOL got = ReadFile(marker.get(), found, sizeof found, &read, nullptr);
  if (!got || read != kIdentityMarkerBytes) return MarkerState::kDamaged;
  if (memcmp(found, expected, kIdentityMarkerBytes) != 0) return MarkerState::kOtherBuild;
  if (when == FileCheck::kLater) {
    check.marker = marker.release();
    return MarkerState::kCurrent;
  }
  if (when != FileCheck::kJustPlaced && !marker_files_intact(check.listing, marker.get())) return MarkerState::kDamaged;
  marker.release();  // held until the process ends
  return MarkerState::kCurrent;
}

// True while a run uses the kept directory: its open marker refuses delete
// access. (Windows refuses to rename a folder with open files anyway; this
// also holds where the system would allow it.)
bool kept_directory_in_use(KeptCheck &check) {
  build_marker_path(check.marker_path, target_directory);
  HANDLE probe = CreateFileW(check.marker_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

void flush_marker(KeptRecord &record) {
  if (record.buffered == 0 || record.write_error != 0) return;
  DWORD written = 0;
  // A successful call counts as the whole buffer written.
  if (!WriteFile(record.file, record.buffer, static_cast<DWORD>(record.buffered), &written, nullptr)) {
    record.write_error = GetLastError();
  }
  record.buffered = 0;
}

void put_marker_bytes(KeptRecord &record, const void *bytes, size_t count) {
  const uint8_t *from = static_cast<const uint8_t *>(bytes);
  while (count > 0) {
    if (record.buffered == kMarkerBufferBytes) flush_marker(record);
    size_t room = kMarkerBufferBytes - record.buffered;
    size_t taken = count < room ? count : room;
    memcpy(record.buffer + record.buffered, from, taken);
    record.buffered += taken;
    from += taken;
    count -= taken;
  }
}

void put_marker_number(KeptRecord &record, uint64_t value, size_t bytes) {
  uint8_t little_endian[8];
  for (size_t i = 0; i < bytes; ++i) little_endian[i] = static_cast<uint8_t>(value >> (8 * i));
  put_marker_bytes(record, little_endian, bytes);
}

// Every folder that holds packed files, each with its group, as the
// unpacking noted them: the names the entries gave, their sizes, and the
// last-write time the writers gave every file before its close.
void record_packed_files(KeptRecord &record) {
  const PackedFolders &folders = record.packed_folders;
  size_t cursor = 0;
  const wchar_t *relative = nullptr;
  size_t units = 0;
  for (size_t folder = 0; next_packed_folder(folders, &cursor, &relative, &units); ++folder) {
    put_marker_number(record, units, 2);
    put_marker_bytes(record, relative, units * sizeof(wchar_t));
    uint32_t file_cursor = 0;
    const wchar_t *name = nullptr;
    size_t name_units = 0;
    uint64_t size = 0;
    while (next_packed_file(folders, folder, &file_cursor, &name, &name_units, &size)) {
      put_marker_number(record, name_units, 2);
      put_marker_bytes(record, name, name_units * sizeof(wchar_t));
      put_marker_number(record, size, 8);
      put_marker_number(record, folders.write_ticks, 8);
    }
    put_marker_number(record, 0, 2);
  }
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

// One of the user's or the system's base folders, or a drive's root: a kept
// path an older packer let through, which nobody is to remove.
bool target_is_base_folder() {
  if (target_directory[0] != L'\0' && target_directory[1] == L':' && target_directory[2] == L'\\' &&
      target_directory[3] == L'\0') {
    return true;
  }
  for (const wchar_t *spec : {L"{TEMP}", L"{CACHE_DIR}", L"{HOME}"}) {
    wchar_t folder[kTargetDirectoryUnits];
    wchar_t full[kTargetDirectoryUnits];
    if (!expand_directory_spec(folder, spec, kTargetDirectoryUnits)) continue;
    // The length without the NUL, or the room needed, or 0 on failure.
    DWORD length = GetFullPathNameW(folder, kTargetDirectoryUnits, full, nullptr);
    if (length == 0 || length >= kTargetDirectoryUnits) continue;
    while (length > 3 && full[length - 1] == L'\\') full[--length] = L'\0';
    if (_wcsicmp(full, target_directory) == 0) return true;
  }
  return false;
}

[[noreturn]] void fail_foreign_directory() {
  if (target_is_base_folder()) {
    fail_with_path_line("Error, target directory '", target_directory,
                        "' is a system folder; the publisher of this build must fix it.");
  }
  fail_with_path_line("Error, target directory '", target_directory,
                      "' exists and was not made by this launcher; remove it and start again.");
}

const wchar_t *target_leaf() {
  const wchar_t *last = wcsrchr(target_directory, L'\\');
  return last != nullptr ? last + 1 : target_directory;
}

// True when path names a directory itself, not a link, junction or mount
// point: both the entry's attributes and those of the opened entry say so
// (Wine shows a Linux link as 0x410 in the former). identity (may be null)
// gets the opened directory's.
bool plain_directory_identity(const wchar_t *path, FolderIdentity *identity) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  OwnedHandle directory(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
  if (!directory.valid()) return false;
  // The basic information alone: the volume's serial number, which the
  // identity asks for once, is a round trip to the mount manager under Wine.
  FILE_BASIC_INFO information;
  bool plain = GetFileInformationByHandleEx(directory.get(), FileBasicInfo, &information, sizeof information) &&
               (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return plain && (identity == nullptr || read_folder_identity(directory.get(), identity));
}

// A sibling is removed only while it is a directory itself: a link put in
// its place stays, and so does what it names.
void remove_sibling(const wchar_t *path) {
  if (plain_directory_identity(path, nullptr)) remove_directory_tree(path);
}

// In the background: one attempt, and only on the folder that was checked,
// so that a link swapped in after the check is never walked.
void remove_sibling_once(const wchar_t *path, const std::atomic<bool> *stop) {
  FolderIdentity identity;
  if (plain_directory_identity(path, &identity)) remove_directory_tree(path, stop, &identity, 0);
}

// True while the process that made a sibling may still run; own_start is
// this process's start time.
bool run_of_sibling_alive(DWORD process_id, uint64_t start_time, uint64_t own_start) {
  if (process_id == own_process_id()) return start_time == own_start;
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

// The siblings of runs that ended, at most limit of them; with stop (the
// background's) each gets one attempt, bound to the folder that was checked.
void sweep_leftover_siblings(SiblingSweep &sweep, uint64_t own_start, const std::atomic<bool> *stop = nullptr,
                             int limit = INT32_MAX) {
  const wchar_t *leaf = target_leaf();
  if (format_wide(sweep.pattern, kTargetDirectoryUnits, L"%ls.travek-*", target_directory) < 0) silent_guard();
  OwnedFindHandle search(
      FindFirstFileExW(sweep.pattern, FindExInfoStandard, &sweep.found, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return;
  size_t folder_length = static_cast<size_t>(leaf - target_directory);
  int looked_at = 0;
  do {
    if (stop != nullptr && (stop->load() || run_interrupted.load())) return;
    DWORD process_id = 0;
    uint64_t start_time = 0;
    bool own_kind = (sweep.found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (sweep.found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!own_kind || !parse_sibling_name(sweep.found.cFileName, leaf, &process_id, &start_time)) continue;
    if (run_of_sibling_alive(process_id, start_time, own_start)) continue;
    sweep.leftover_path[0] = L'\0';
    if (folder_length >= kTargetDirectoryUnits) silent_guard();
    wmemcpy(sweep.leftover_path, target_directory, folder_length);
    sweep.leftover_path[folder_length] = L'\0';
    append_wide_string(sweep.leftover_path, sweep.found.cFileName, kTargetDirectoryUnits);
    if (stop != nullptr) {
      remove_sibling_once(sweep.leftover_path, stop);
    } else {
      remove_sibling(sweep.leftover_path);
    }
  } while (++looked_at < limit && FindNextFileW(search.get(), &sweep.found));
}

// "<directory>.travek-identity": the record beside directory.
void build_folder_record_path(wchar_t (&path)[kTargetDirectoryUnits], const wchar_t *directory) {
  if (format_wide(path, kTargetDirectoryUnits, L"%ls%ls", directory, kIdentityMarkerName) < 0) silent_guard();
}

// The record of the folder now in place, written beside it under another
// name and renamed over the earlier one: a link at the record's name is
// replaced, never written through. A record that cannot be written leaves
// the folder as it is: its inner marker still proves it.
void write_folder_record(KeptDirectory &kept) {
  FolderIdentity identity;
  if (!plain_directory_identity(target_directory, &identity)) return;
  compose_folder_record(identity, kept.written_record);
  wchar_t *written = kept.sweep.leftover_path;  // the sweep has ended
  build_sibling_path(written, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(kept),
                     L"record");
  OwnedHandle file(CreateFileW(written, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!file.valid()) return;
  DWORD wrote = 0;
  // A successful call counts as the whole record written.
  bool complete = WriteFile(file.get(), kept.written_record.bytes, static_cast<DWORD>(kept.written_record.size), &wrote,
                            nullptr) != FALSE;
  file.reset();
  build_folder_record_path(kept.record_path, target_directory);
  if (!complete || !MoveFileExW(written, kept.record_path, MOVEFILE_REPLACE_EXISTING)) DeleteFileW(written);
}

// A folder at the kept path whose inner marker is gone: its record beside it
// still proves it the launcher's while it names this very folder.
KeptDirectoryState judge_by_folder_record(KeptDirectory &kept, HANDLE directory) {
  FolderIdentity found;
  FolderIdentity recorded;
  build_folder_record_path(kept.record_path, target_directory);
  if (!read_folder_record(kept.record_path, kept.read_record) || !read_folder_identity(directory, &found)) {
    return KeptDirectoryState::kForeign;
  }
  RecordedBuild build = judge_folder_record(kept.read_record.bytes, kept.read_record.size, &recorded);
  if (build == RecordedBuild::kUnreadable || !same_folder_identity(recorded, found))
    return KeptDirectoryState::kForeign;
  return build == RecordedBuild::kThisBuild ? KeptDirectoryState::kDamaged : KeptDirectoryState::kStale;
}

// A folder of another build, or a damaged one, goes aside before the fresh
// one takes its place.
void put_stale_directory_aside(KeptDirectory &kept, KeptDirectoryState state) {
  if (kept_directory_in_use(kept.check)) {
    fail_with_path_line("Error, target directory '", target_directory,
                        state == KeptDirectoryState::kDamaged ? "' is damaged and in use by another run."
                                                              : "' is in use by a run of another build.");
  }
  // A rename of a link would move what it names.
  if (!plain_directory_identity(target_directory, nullptr)) fail_foreign_directory();
  wchar_t *stale_aside = kept.placement.stale_aside;
  build_sibling_path(stale_aside, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(kept),
                     L"old");
  if (!MoveFileExW(target_directory, stale_aside, 0)) {
    stale_aside[0] = L'\0';
    fail_with_path_line("Error, couldn't replace the outdated target directory '", target_directory, "'.");
  }
}

// Another start placed a complete directory first: this run's copy goes.
void remove_unpacked_copy(KeptPlacement &placement) {
  remove_sibling(placement.unpacked_sibling);
  lock_interruption();
  unpack_directory_owned.store(false);
  unlock_interruption();
}

// Renamed in place under the lock: a console event either comes first and
// removes the unfinished sibling, or finds the directory kept and leaves it.
bool place_unpacked_sibling(KeptPlacement &placement) {
  lock_unless_interrupted();
  // Never replaces: whatever stands at the path now is looked at first.
  bool placed = MoveFileExW(placement.unpacked_sibling, target_directory, 0) != FALSE;
  if (placed) unpack_directory_owned.store(false);
  unlock_interruption();
  return placed;
}

[[noreturn]] void fail_untrusted_directory(OwnedHandle &directory, DirectoryTrust trust) {
  directory.reset();
  fail_with_path_line("Error, target directory '", target_directory,
                      trust == DirectoryTrust::kOtherOwner ? "' is not owned by the current user."
                                                           : "' can be written by other users.");
}

KeptDirectoryState examine_with_file_check(KeptCheck &check, FileCheck when) {
  // A link at the path is never followed, whatever it names (Wine shows a
  // Linux link as 0x410); the opened entry is asked again below.
  DWORD attributes = GetFileAttributesW(target_directory);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return KeptDirectoryState::kForeign;
  }
  OwnedHandle directory(CreateFileW(target_directory, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory.valid()) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? KeptDirectoryState::kMissing
                                                                          : KeptDirectoryState::kForeign;
  }
  // The basic information alone: under Wine, GetFileInformationByHandle also
  // asks the mount manager's process for the volume's serial number.
  FILE_BASIC_INFO information;
  bool own_kind = GetFileInformationByHandleEx(directory.get(), FileBasicInfo, &information, sizeof information) &&
                  (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!own_kind) return KeptDirectoryState::kForeign;
  DirectoryTrust elevated_refusal = DirectoryTrust::kTrusted;
  DirectoryTrust trust = judge_directory_trust(directory.get(), &elevated_refusal);
  if (trust != DirectoryTrust::kTrusted) fail_untrusted_directory(directory, trust);
  MarkerState marker = read_identity_marker(check, when);
  if (marker == MarkerState::kCurrent && when == FileCheck::kLater) {
    // Held open until the process ends (see the header); never closed here.
    // The volume's question waits for the child's start: nothing loads from
    // the folder before the word, which follows the answer.
    check.directory = directory.release();
    check.elevated_refusal = elevated_refusal;
    return KeptDirectoryState::kCurrent;
  }
  trust = confirm_elevated_refusal(directory.get(), elevated_refusal);
  if (trust != DirectoryTrust::kTrusted) fail_untrusted_directory(directory, trust);
  switch (marker) {
    case MarkerState::kCurrent:
      directory.release();  // held until the process ends
      return KeptDirectoryState::kCurrent;
    case MarkerState::kNone:
      return judge_by_folder_record(kept_directory, directory.get());
    case MarkerState::kDamaged:
      return KeptDirectoryState::kDamaged;
    case MarkerState::kOtherBuild:
      break;
  }
  return KeptDirectoryState::kStale;
}

void place_kept_directory(KeptDirectory &kept) {
  wchar_t *stale_aside = kept.placement.stale_aside;
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    if (place_unpacked_sibling(kept.placement)) {
      // The files were recorded a moment ago; the digest says the placed
      // directory is still this one, and its marker is held from now on.
      if (examine_with_file_check(kept.check, FileCheck::kJustPlaced) != KeptDirectoryState::kCurrent) break;
      write_folder_record(kept);
      if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
      return;
    }
    KeptDirectoryState state = examine_with_file_check(kept.check, FileCheck::kNow);
    switch (state) {
      case KeptDirectoryState::kMissing:
        break;
      case KeptDirectoryState::kCurrent:
        remove_unpacked_copy(kept.placement);
        if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
        return;
      case KeptDirectoryState::kStale:
      case KeptDirectoryState::kDamaged:
        if (stale_aside[0] != L'\0') remove_sibling(stale_aside);
        put_stale_directory_aside(kept, state);
        break;
      case KeptDirectoryState::kForeign:
        fail_foreign_directory();
    }
  }
  fail_with_path_line("Error, couldn't move the unpacked files into place at '", target_directory, "'.");
}

// The payload unpacked into a fresh sibling, marked, and put in place of
// whatever is at the path now.
void unpack_kept_directory(KeptDirectory &kept) {
  sweep_leftover_siblings(kept.sweep, own_start_time(kept));
  KeptRecord &record = kept.record;
  forget_packed_folders(record.packed_folders);
  wchar_t *unpacked_sibling = kept.placement.unpacked_sibling;
  build_sibling_path(unpacked_sibling, kTargetDirectoryUnits, target_directory, own_process_id(), own_start_time(kept),
                     L"new");
  create_target_directory(unpacked_sibling);
  extract_kept_entries(record.packed_folders);
  write_identity_marker(record, unpacked_sibling);
  place_kept_directory(kept);
}

}  // namespace

bool packed_files_intact(FolderListing &listing, const wchar_t *directory, const uint8_t *list, size_t bytes) {
  MarkerView view{list, bytes, 0};
  for (;;) {
    uint16_t units = 0;
    if (!take_u16(view, &units)) return false;
    if (units == kFileListEnd) return view.at == view.size;
    if ((view.size - view.at) < units * sizeof(wchar_t)) return false;
    listing.path[0] = L'\0';
    append_wide_string(listing.path, directory, kListingPathUnits);
    if (units != 0) {
      size_t length = wcslen(listing.path);
      // With room for the search's "\\*" too: a longer path is a damaged
      // list, which heals, not the end of the run.
      if (length + 1 + units + 2 >= kListingPathUnits) return false;
      listing.path[length] = L'\\';
      memcpy(listing.path + length + 1, view.bytes + view.at, units * sizeof(wchar_t));
      listing.path[length + 1 + units] = L'\0';
    }
    view.at += units * sizeof(wchar_t);
    if (!check_folder_group(listing, view)) return false;
  }
}

// The marker is the last file written: only a complete directory carries it,
// with the digest and every unpacked file as it is now.
void write_identity_marker(KeptRecord &record, const wchar_t *directory) {
  lock_unless_interrupted();
  // An interruption from now on waits for the marker, as for an entry.
  main_thread_writing.store(true);
  unlock_interruption();

  build_marker_path(record.marker_path, directory);
  record.file = CreateFileW(record.marker_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (record.file == INVALID_HANDLE_VALUE) {
    fail_file_open_for_writing(record.marker_path);
  }
  char identity[kIdentityMarkerBytes + 1];
  format_identity(identity);
  record.buffered = 0;
  record.write_error = 0;
  put_marker_bytes(record, identity, kIdentityMarkerBytes);
  record_packed_files(record);
  put_marker_number(record, kFileListEnd, 2);
  flush_marker(record);
  CloseHandle(record.file);
  record.file = INVALID_HANDLE_VALUE;
  if (record.write_error != 0) fail_file_write(record.write_error);
  main_thread_writing.store(false);
}

uint64_t process_start_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return file_time_ticks(created);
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
  return run_of_sibling_alive(process_id, start_time, own_start_time(kept_directory));
}

void remove_leftover_siblings(const std::atomic<bool> *stop, int limit) {
  sweep_leftover_siblings(kept_directory.sweep, own_start_time(kept_directory), stop, limit);
}

bool is_plain_directory(const wchar_t *path, FolderIdentity *identity) {
  return plain_directory_identity(path, identity);
}

namespace {

void put_record_bytes(FolderRecord &record, const void *bytes, size_t count) {
  if (count > kFolderRecordBytesLimit - record.size) silent_guard();  // the fields' limits fit
  memcpy(record.bytes + record.size, bytes, count);
  record.size += count;
}

void put_record_number(FolderRecord &record, uint64_t value, size_t bytes) {
  uint8_t little_endian[8];
  for (size_t i = 0; i < bytes; ++i) little_endian[i] = static_cast<uint8_t>(value >> (8 * i));
  put_record_bytes(record, little_endian, bytes);
}

void put_record_text(FolderRecord &record, const wchar_t *text) {
  size_t units = wcslen(text);
  put_record_number(record, units, 2);
  put_record_bytes(record, text, units * sizeof(wchar_t));
}

// The text at the view's place equals text; false also for a cut record.
bool take_record_text(MarkerView &view, const wchar_t *text, bool *equal) {
  uint16_t units = 0;
  if (!take_u16(view, &units) || (view.size - view.at) / sizeof(wchar_t) < units) return false;
  *equal = wcslen(text) == units && memcmp(view.bytes + view.at, text, units * sizeof(wchar_t)) == 0;
  view.at += units * sizeof(wchar_t);
  return true;
}

}  // namespace

void compose_folder_record(const FolderIdentity &identity, FolderRecord &record) {
  char digest[kIdentityMarkerBytes + 1];
  format_identity(digest);
  record.size = 0;
  put_record_bytes(record, digest, kIdentityMarkerBytes);
  put_record_number(record, identity.volume_serial, 8);
  put_record_bytes(record, identity.file_id, sizeof identity.file_id);
  put_record_number(record, identity.creation_ticks, 8);
  put_record_text(record, travek_product_name);
  put_record_text(record, travek_company_name);
  put_record_text(record, travek_target_directory_spec);
}

RecordedBuild judge_folder_record(const uint8_t *bytes, size_t size, FolderIdentity *identity) {
  constexpr size_t kIdentityBytes = 8 + sizeof identity->file_id + 8;
  if (size < kIdentityMarkerBytes + kIdentityBytes) return RecordedBuild::kUnreadable;
  for (size_t i = 0; i < kIdentityMarkerBytes; ++i) {
    if (!is_hex_digit(static_cast<wchar_t>(bytes[i]))) return RecordedBuild::kUnreadable;
  }
  const uint8_t *at = bytes + kIdentityMarkerBytes;
  identity->volume_serial = u64_at(at);
  memcpy(identity->file_id, at + 8, sizeof identity->file_id);
  identity->creation_ticks = u64_at(at + 8 + sizeof identity->file_id);
  MarkerView view{bytes, size, kIdentityMarkerBytes + kIdentityBytes};
  bool product = false, company = false, spec = false;
  if (!take_record_text(view, travek_product_name, &product) ||
      !take_record_text(view, travek_company_name, &company) ||
      !take_record_text(view, travek_target_directory_spec, &spec) || view.at != view.size) {
    return RecordedBuild::kUnreadable;
  }
  char digest[kIdentityMarkerBytes + 1];
  format_identity(digest);
  if (memcmp(bytes, digest, kIdentityMarkerBytes) == 0) return RecordedBuild::kThisBuild;
  return product && company && spec ? RecordedBuild::kOtherBuild : RecordedBuild::kOtherProduct;
}

bool read_folder_record(const wchar_t *path, FolderRecord &record) {
  // Wine shows a Linux link as 0x410 by its path alone.
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  OwnedHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;
  FILE_BASIC_INFO information;
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &information, sizeof information) ||
      (information.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter; one that
  // fills the buffer is no record.
  if (!ReadFile(file.get(), record.bytes, kFolderRecordBytesLimit, &read, nullptr) || read == kFolderRecordBytesLimit) {
    return false;
  }
  record.size = read;
  return true;
}

bool kept_marker_held(const wchar_t *directory) {
  wchar_t marker_path[kTargetDirectoryUnits];
  build_marker_path(marker_path, directory);
  HANDLE probe = CreateFileW(marker_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

KeptDirectoryState examine_kept_directory() { return examine_with_file_check(kept_directory.check, FileCheck::kNow); }

void prepare_kept_directory() {
  KeptCheck &check = kept_directory.check;
  switch (examine_with_file_check(check, FileCheck::kLater)) {
    case KeptDirectoryState::kCurrent:
      check.thread = CreateThread(nullptr, 0, check_files_on_thread, &check, 0, nullptr);
      return;  // the reader stays open in case the files need unpacking
    case KeptDirectoryState::kForeign:
      fail_foreign_directory();
    case KeptDirectoryState::kMissing:
    case KeptDirectoryState::kStale:
    case KeptDirectoryState::kDamaged:
      break;
  }
  check.unpack_pending = true;
}

void check_kept_directory_files() {
  KeptCheck &check = kept_directory.check;
  // On this thread while the files are listed on the other.
  DirectoryTrust trust = DirectoryTrust::kTrusted;
  if (check.directory != nullptr) trust = confirm_elevated_refusal(check.directory, check.elevated_refusal);
  bool listed = check.thread != nullptr;
  if (listed) {
    WaitForSingleObject(check.thread, INFINITE);
    CloseHandle(check.thread);
    check.thread = nullptr;
  }
  if (trust != DirectoryTrust::kTrusted) {
    OwnedHandle directory(check.directory);
    check.directory = nullptr;
    fail_untrusted_directory(directory, trust);
  }
  if (!listed && !check.unpack_pending) check.found_intact = marker_files_intact(check.listing, check.marker);
  if (check.found_intact) {
    close_attached_data();  // nothing to unpack
    return;
  }
  // This run's own holds would read as another run's use of the directory.
  if (check.marker != nullptr) CloseHandle(check.marker);
  if (check.directory != nullptr) CloseHandle(check.directory);
  check.marker = nullptr;
  check.directory = nullptr;
  check.unpack_pending = false;
  unpack_kept_directory(kept_directory);
}

bool hold_kept_directory_marker() {
  wchar_t(&marker_path)[kTargetDirectoryUnits] = kept_directory.check.marker_path;
  build_marker_path(marker_path, target_directory);
  // Never closed: the open marker says, until the application ends, that a
  // run uses the directory, even when the parent is gone.
  return CreateFileW(marker_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr) != INVALID_HANDLE_VALUE;
}

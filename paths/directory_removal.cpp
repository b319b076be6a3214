#include "paths/directory_removal.h"

#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/owned_handle.h"
#include "base/platform.h"
#include "base/system_calls.h"

namespace {

// ntdll's forms of a counted name, the attributes of an open and its status,
// declared here since no header of the launcher brings the native API in.
struct NtName {
  USHORT bytes;  // without a NUL
  USHORT maximum_bytes;
  const wchar_t *buffer;
};
struct NtObjectAttributes {
  ULONG length;
  HANDLE root_directory;  // the open directory that the name is relative to
  NtName *name;
  ULONG attributes;
  void *security_descriptor;
  void *security_quality_of_service;
};
struct NtIoStatus {
  union {
    LONG status;
    void *pointer;
  };
  ULONG_PTR information;
};
// A listing's entry in the FileIdFullDirectoryInformation class: the name,
// the attributes and the file ID the file system gives.
struct DirectoryEntry {
  ULONG next_entry_offset;
  ULONG file_index;
  LARGE_INTEGER times_and_sizes[6];
  ULONG file_attributes;
  ULONG file_name_bytes;
  ULONG ea_size;
  LARGE_INTEGER file_id;
  wchar_t file_name[1];
};
using NtCreateFileFunction = LONG(WINAPI *)(HANDLE *, ACCESS_MASK, NtObjectAttributes *, NtIoStatus *, LARGE_INTEGER *,
                                            ULONG, ULONG, ULONG, ULONG, void *, ULONG);
using NtQueryDirectoryFileFunction = LONG(WINAPI *)(HANDLE, HANDLE, void *, void *, NtIoStatus *, void *, ULONG, int,
                                                    BOOLEAN, NtName *, BOOLEAN);
using NtQueryObjectFunction = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
using NtQueryInformationFileFunction = LONG(WINAPI *)(HANDLE, NtIoStatus *, void *, ULONG, int);

constexpr int kFileIdFullDirectoryInformation = 38;
constexpr int kObjectNameInformation = 1;
constexpr int kFileInternalInformation = 6;
constexpr int kFileAttributeTagInformation = 35;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kSynchronousIo = 0x20;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kDeleteOnClose = 0x1000;
constexpr ULONG kOpenForBackupIntent = 0x4000;
constexpr ULONG kOpenReparsePoint = 0x200000;
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The native calls the walk makes, looked up in ntdll once. Under Wine an
// open follows a Linux link without showing it, and the close of a handle
// set for deletion unlinks the name it was opened under: there every open
// entry is checked through its handle before it is deleted or entered.
struct NativeCalls {
  NtCreateFileFunction create_file;
  NtQueryDirectoryFileFunction query_directory;
  NtQueryObjectFunction query_object;
  NtQueryInformationFileFunction query_information;
  bool under_wine;
  bool looked_up;
};

// The entry a name lookup in the root's parent gave, with room for its name.
constexpr size_t kFoundNameUnits = 4096;  // far above any file system's longest name
struct FoundEntry {
  union {
    DirectoryEntry entry;
    uint8_t bytes[sizeof(DirectoryEntry) + kFoundNameUnits * sizeof(wchar_t)];
  };
};

// Each level being walked: its directory, open for listing and, where the
// system allows, for deleting it once empty; the entries the last query gave;
// where its own name and its path end in the walk's path; its attributes and
// file index as its handle gives them.
constexpr DWORD kListingBytes = 65536;
struct RemovalLevel {
  HANDLE directory;
  bool deletable;
  uint8_t *listing;
  size_t next;   // where the next entry of listing starts
  bool listed;   // listing holds entries from next on
  bool restart;  // the next query lists the directory from its start
  size_t name_start;
  size_t path_length;
  DWORD attributes;
  uint64_t file_index;
};

// An open file's name as ntdll's NtQueryObject gives it, with room for the
// longest path and a device name in front of it.
struct ObjectName {
  union {
    struct {
      USHORT bytes;  // without a NUL
      USHORT maximum_bytes;
      wchar_t *buffer;
    } header;
    uint8_t bytes[16 + (kRemovalPathUnits + 256) * sizeof(wchar_t)];
  };
};

// A second thread that deletes every other file of a long listing under
// Wine, where each file costs four round trips to Wine's server (the name
// check among them): two threads' requests overlap. It has its own copy of
// the level's path and its own name buffer; the batch is the listing of one
// level, which stays open and unchanged until the helper is done with it.
struct FileHelper {
  HANDLE thread;
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  bool posted;  // a batch waits for the helper, or is being deleted
  bool taken;   // the helper has begun on the batch posted
  bool quit;
  HANDLE directory;
  const uint8_t *listing;
  size_t path_length;
  wchar_t path[kRemovalPathUnits];
  ObjectName entry_name;
};

// What a removal works on: the root's extended path with the entry being
// worked on behind it, the levels, the names of the root and of the entry
// being checked, and whether another thread has called it off.
struct RemovalContext {
  wchar_t path[kRemovalPathUnits];
  size_t root_length;
  size_t leaf_start;  // where the root's own name starts in path
  // The root's file index since its first open (0: not open yet).
  uint64_t root_file_index;
  RemovalLevel levels[kRemovalDepthLimit];
  FoundEntry root_entry;
  // Set for the time of a removal that another thread may call off.
  const std::atomic<bool> *stop;
  ObjectName root_name;
  size_t root_name_units;
  ObjectName entry_name;
  NativeCalls native;
  FileHelper helper;  // thread null: none
};

// One removal at a time: the console handler's thread and the main thread
// may both remove the target directory. The context is far too large for a
// stack: one instance, which the lock guards.
SRWLOCK removal_lock = SRWLOCK_INIT;
RemovalContext removal_context;
// Removals waiting for the lock: one that may be called off (the
// collection's, in the background) gives way to them between two entries.
std::atomic<int> removals_waiting{0};

bool removal_called_off(const RemovalContext &removal) {
  return removal.stop != nullptr && (removal.stop->load() || removals_waiting.load() > 0);
}

bool is_path_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

bool is_drive_letter(wchar_t unit) { return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z'); }

bool starts_with(const wchar_t *text, const wchar_t *prefix) { return wcsncmp(text, prefix, wcslen(prefix)) == 0; }

bool is_dot_entry(const wchar_t *name, size_t units) {
  return name[0] == L'.' && (units == 1 || (units == 2 && name[1] == L'.'));
}

bool look_up_native_calls(NativeCalls *native) {
  if (!native->looked_up) {
    native->looked_up = true;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");  // in every process; never loaded here
    if (ntdll != nullptr) {
      native->create_file =
          reinterpret_cast<NtCreateFileFunction>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtCreateFile")));
      native->query_directory = reinterpret_cast<NtQueryDirectoryFileFunction>(
          reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryDirectoryFile")));
      native->query_object =
          reinterpret_cast<NtQueryObjectFunction>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryObject")));
      native->query_information = reinterpret_cast<NtQueryInformationFileFunction>(
          reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationFile")));
      native->under_wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }
  }
  return native->create_file != nullptr && native->query_directory != nullptr && native->query_object != nullptr &&
         native->query_information != nullptr;
}

// Opens the entry of units units at name, relative to the open directory
// parent, as itself: a link is opened as the link where the system can.
HANDLE open_relative(const RemovalContext &removal, HANDLE parent, const wchar_t *name, size_t units,
                     ACCESS_MASK access, ULONG options, LONG *status) {
  NtName text{static_cast<USHORT>(units * sizeof(wchar_t)), static_cast<USHORT>(units * sizeof(wchar_t)), name};
  NtObjectAttributes object{sizeof object, parent, &text, 0, nullptr, nullptr};
  NtIoStatus io{};
  HANDLE opened = nullptr;
  *status = removal.native.create_file(&opened, access, &object, &io, nullptr, 0, kShareAll, kFileOpen,
                                       options | kOpenReparsePoint | kOpenForBackupIntent, nullptr, 0);
  return *status < 0 ? INVALID_HANDLE_VALUE : opened;
}

// The entry at path[name_start, end) in the level's directory.
HANDLE open_in_level(const RemovalContext &removal, HANDLE parent, size_t name_start, size_t end, ACCESS_MASK access,
                     ULONG options, LONG *status) {
  return open_relative(removal, parent, removal.path + name_start, end - name_start, access, options, status);
}

// The attributes and file index of an open file; false when unknown. Two
// queries of the file itself: GetFileInformationByHandle would also ask for
// the volume, which under Wine is a round trip to another process.
bool read_handle_facts(const RemovalContext &removal, HANDLE file, DWORD *attributes, uint64_t *file_index) {
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } tag{};
  LARGE_INTEGER index{};
  NtIoStatus io{};
  if (removal.native.query_information(file, &io, &tag, sizeof tag, kFileAttributeTagInformation) < 0 ||
      removal.native.query_information(file, &io, &index, sizeof index, kFileInternalInformation) < 0) {
    return false;
  }
  *attributes = tag.attributes;
  *file_index = static_cast<uint64_t>(index.QuadPart);
  return true;
}

// The name of an open file as NtQueryObject gives it, in units; 0 when unknown.
size_t query_object_name(const RemovalContext &removal, HANDLE file, ObjectName *name) {
  ULONG returned = 0;  // the bytes written, or needed when the buffer is too small
  if (removal.native.query_object(file, kObjectNameInformation, name->bytes, sizeof name->bytes, &returned) < 0) {
    return 0;
  }
  return name->header.bytes / sizeof(wchar_t);
}

bool equal_ignoring_case(const wchar_t *a, const wchar_t *b, size_t count) {
  return count == 0 || CompareStringOrdinal(a, static_cast<int>(count), b, static_cast<int>(count), TRUE) == CSTR_EQUAL;
}

// Under Wine: the open entry is where path[0, length) says, not what a link
// there names (the name through the handle is where the open led, and where
// a deletion would unlink). The part below the root is compared first; the
// root's part is the system's own text both times, so it must match unit for
// unit. Elsewhere an open as itself never follows a link.
bool opened_in_place(const RemovalContext &removal, HANDLE entry, const wchar_t *path, size_t length,
                     ObjectName *found) {
  if (!removal.native.under_wine) return true;
  size_t units = query_object_name(removal, entry, found);
  size_t relative_units = length - removal.root_length;
  if (units != removal.root_name_units + relative_units) return false;
  const wchar_t *name = found->header.buffer;
  return equal_ignoring_case(name + removal.root_name_units, path + removal.root_length, relative_units) &&
         wmemcmp(name, removal.root_name.header.buffer, removal.root_name_units) == 0;
}

bool opened_in_place(RemovalContext &removal, HANDLE entry, size_t length) {
  return opened_in_place(removal, entry, removal.path, length, &removal.entry_name);
}

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Makes a read-only entry deletable through its handle (opened for writing
// attributes), then sets it for deletion; true once it is set.
bool set_for_deletion(HANDLE entry, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Zero times leave the times alone; zero attributes would too, so an
    // entry with nothing else set becomes "normal".
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

ACCESS_MASK deletion_access(DWORD attributes) {
  return attributes & FILE_ATTRIBUTE_READONLY ? DELETE | FILE_WRITE_ATTRIBUTES : DELETE;
}

// Deletes the file path[name_start, end) of the level open in parent.
// Elsewhere than under Wine the entry opened as itself is what goes, so one
// open for deletion on close does it all; a read-only file is made writable
// first. Under Wine the name through the handle is checked, never the file
// ID alone: its listing gives a Linux link to a file the ID of what it names.
void delete_file_entry(const RemovalContext &removal, HANDLE parent, const wchar_t *path, size_t name_start, size_t end,
                       DWORD attributes, ObjectName *found) {
  LONG status = 0;
  if (!removal.native.under_wine && (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    HANDLE file = open_relative(removal, parent, path + name_start, end - name_start, DELETE,
                                kNonDirectoryFile | kDeleteOnClose, &status);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return;
    }
    // Held open without sharing, or gone: a later attempt. Read-only since
    // the listing: made writable below.
    if (status != kStatusCannotDelete) return;
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  OwnedHandle file(open_relative(removal, parent, path + name_start, end - name_start, deletion_access(attributes),
                                 kNonDirectoryFile, &status));
  if (!file.valid() || !opened_in_place(removal, file.get(), path, end, found)) return;
  set_for_deletion(file.get(), attributes);
}

// A link is removed as itself, never entered and never changed: opened as
// itself, it goes through its own handle. Under Wine a Linux link is opened
// through, shows as what it names, and stays (with its directory).
void remove_link_entry(RemovalContext &removal, HANDLE parent, size_t name_start, size_t end) {
  LONG status = 0;
  OwnedHandle link(open_in_level(removal, parent, name_start, end, DELETE, 0, &status));
  if (!link.valid() || !opened_in_place(removal, link.get(), end)) return;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

// Opens the directory path[name_start, end) of parent as a level, given what
// the listing said of it; false when it cannot be listed or is not the
// directory listed. A link put in its place since is removed as itself.
bool open_level(RemovalContext &removal, HANDLE parent, size_t name_start, size_t end, const DirectoryEntry &listed,
                RemovalLevel *level) {
  const ACCESS_MASK listing_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const ULONG options = kDirectoryFile | kSynchronousIo;
  LONG status = 0;
  bool deletable = true;
  HANDLE opened = open_in_level(removal, parent, name_start, end,
                                listing_access | deletion_access(listed.file_attributes), options, &status);
  if (opened == INVALID_HANDLE_VALUE) {
    // Open elsewhere without delete sharing: deleted by its name once empty.
    deletable = false;
    opened = open_in_level(removal, parent, name_start, end, listing_access, options, &status);
    if (opened == INVALID_HANDLE_VALUE) return false;
  }
  OwnedHandle directory(opened);
  DWORD attributes = 0;
  uint64_t file_index = 0;
  if (!read_handle_facts(removal, directory.get(), &attributes, &file_index)) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (deletable) {
      FILE_DISPOSITION_INFO disposition{TRUE};
      SetFileInformationByHandle(directory.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  // Under Wine the listing's file ID is that of what its name named then; an
  // open that a swapped name led elsewhere has another.
  uint64_t listed_id = static_cast<uint64_t>(listed.file_id.QuadPart);
  if (removal.native.under_wine && listed_id != 0 && listed_id != file_index) return false;
  uint8_t *listing = static_cast<uint8_t *>(system_calls.allocate(kListingBytes));
  if (listing == nullptr) return false;
  *level =
      RemovalLevel{directory.release(), deletable, listing, 0, false, true, name_start, end, attributes, file_index};
  return true;
}

void close_level(RemovalLevel *level) {
  CloseHandle(level->directory);
  free(level->listing);
  level->directory = INVALID_HANDLE_VALUE;
  level->listing = nullptr;
}

// The level's next entry; null once there is none (or the listing fails,
// which a later attempt retries). *fetched tells whether the entry starts a
// listing that a query has just given.
const DirectoryEntry *next_level_entry(const RemovalContext &removal, RemovalLevel *level, bool *fetched) {
  *fetched = !level->listed;
  if (!level->listed) {
    NtIoStatus io{};
    // Fails (a negative status) with no more files after the last entry.
    LONG status =
        removal.native.query_directory(level->directory, nullptr, nullptr, nullptr, &io, level->listing, kListingBytes,
                                       kFileIdFullDirectoryInformation, FALSE, nullptr, level->restart);
    level->restart = false;
    if (status < 0 || io.information == 0) return nullptr;
    level->next = 0;
    level->listed = true;
  }
  const DirectoryEntry *entry = reinterpret_cast<const DirectoryEntry *>(level->listing + level->next);
  if (entry->next_entry_offset == 0) {
    level->listed = false;
  } else {
    level->next += entry->next_entry_offset;
  }
  return entry;
}

// Deletes the level's directory, now empty: through its own handle, or one
// opened by its name in parent that finds the same directory. True once it
// is set for deletion; it goes when the level's handle closes.
bool delete_level_directory(RemovalContext &removal, HANDLE parent, const RemovalLevel &level) {
  if (level.deletable) return set_for_deletion(level.directory, level.attributes);
  LONG status = 0;
  OwnedHandle directory(open_in_level(removal, parent, level.name_start, level.path_length,
                                      deletion_access(level.attributes) | FILE_READ_ATTRIBUTES, kDirectoryFile,
                                      &status));
  DWORD attributes = 0;
  uint64_t file_index = 0;
  return directory.valid() && read_handle_facts(removal, directory.get(), &attributes, &file_index) &&
         file_index == level.file_index && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         opened_in_place(removal, directory.get(), level.path_length) &&
         set_for_deletion(directory.get(), level.attributes);
}

// The end of the entry's name in path once it follows the level's path
// there, or 0 when it has no name this walk could delete.
size_t entry_name_end(const DirectoryEntry &entry, size_t path_length) {
  size_t units = entry.file_name_bytes / sizeof(wchar_t);
  size_t name_start = path_length + 1;
  if (units == 0 || units >= kFoundNameUnits || is_dot_entry(entry.file_name, units) ||
      name_start + units >= kRemovalPathUnits) {
    return 0;
  }
  return name_start + units;
}

bool is_plain_file(const DirectoryEntry &entry) {
  return (entry.file_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Deletes the files of a listing of the level open in directory, whose path
// is path[0, path_length): every file, or with part 0 or 1 of 2 the even or
// the odd ones.
void delete_listed_files(const RemovalContext &removal, HANDLE directory, const uint8_t *listing, wchar_t *path,
                         size_t path_length, ObjectName *found, int part, int parts) {
  int index = 0;
  for (size_t next = 0;;) {
    const DirectoryEntry *entry = reinterpret_cast<const DirectoryEntry *>(listing + next);
    size_t end = entry_name_end(*entry, path_length);
    if (end != 0 && is_plain_file(*entry) && index++ % parts == part) {
      if (removal_called_off(removal)) return;
      path[path_length] = L'\\';
      wmemcpy(path + path_length + 1, entry->file_name, end - path_length - 1);
      path[end] = L'\0';
      delete_file_entry(removal, directory, path, path_length + 1, end, entry->file_attributes, found);
    }
    if (entry->next_entry_offset == 0) return;
    next += entry->next_entry_offset;
  }
}

DWORD WINAPI run_file_helper(void *context) {
  RemovalContext &removal = *static_cast<RemovalContext *>(context);
  FileHelper &helper = removal.helper;
  AcquireSRWLockExclusive(&helper.lock);
  for (;;) {
    while (!helper.posted && !helper.quit) SleepConditionVariableSRW(&helper.changed, &helper.lock, INFINITE, 0);
    if (helper.quit) break;
    helper.taken = true;
    ReleaseSRWLockExclusive(&helper.lock);
    delete_listed_files(removal, helper.directory, helper.listing, helper.path, helper.path_length, &helper.entry_name,
                        1, 2);
    AcquireSRWLockExclusive(&helper.lock);
    helper.posted = false;
    helper.taken = false;
    WakeAllConditionVariable(&helper.changed);
  }
  ReleaseSRWLockExclusive(&helper.lock);
  return 0;
}

// Under Wine a listing with this many files or more is shared with the
// helper; below it, handing it over costs more than it saves.
constexpr int kSharedListingFiles = 8;
constexpr SIZE_T kHelperStackBytes = 64u << 10;

// Deletes the files of the level's listing that the last query gave, with
// the helper where there is one and the listing is long enough.
void delete_level_files(RemovalContext &removal, const RemovalLevel &level) {
  FileHelper &helper = removal.helper;
  int files = 0;
  for (size_t next = 0;;) {
    const DirectoryEntry *entry = reinterpret_cast<const DirectoryEntry *>(level.listing + next);
    files += is_plain_file(*entry);
    if (entry->next_entry_offset == 0) break;
    next += entry->next_entry_offset;
  }
  if (helper.thread == nullptr || files < kSharedListingFiles) {
    delete_listed_files(removal, level.directory, level.listing, removal.path, level.path_length, &removal.entry_name,
                        0, 1);
    return;
  }
  wmemcpy(helper.path, removal.path, level.path_length);
  AcquireSRWLockExclusive(&helper.lock);
  helper.directory = level.directory;
  helper.listing = level.listing;
  helper.path_length = level.path_length;
  helper.posted = true;
  WakeAllConditionVariable(&helper.changed);
  ReleaseSRWLockExclusive(&helper.lock);
  delete_listed_files(removal, level.directory, level.listing, removal.path, level.path_length, &removal.entry_name, 0,
                      2);
  // The level's listing and handle stay as they are until the helper is
  // done; a helper that has not begun yet (a busy machine, a thread that
  // never ran) has its share taken back.
  AcquireSRWLockExclusive(&helper.lock);
  bool taken_back = helper.posted && !helper.taken;
  if (taken_back) helper.posted = false;
  while (helper.posted) SleepConditionVariableSRW(&helper.changed, &helper.lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&helper.lock);
  if (taken_back) {
    delete_listed_files(removal, level.directory, level.listing, removal.path, level.path_length, &removal.entry_name,
                        1, 2);
  }
}

void start_file_helper(RemovalContext &removal) {
  FileHelper &helper = removal.helper;
  helper.thread = nullptr;
  if (!removal.native.under_wine) return;
  helper.lock = SRWLOCK_INIT;
  helper.changed = CONDITION_VARIABLE_INIT;
  helper.posted = false;
  helper.taken = false;
  helper.quit = false;
  helper.thread =
      CreateThread(nullptr, kHelperStackBytes, run_file_helper, &removal, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

void stop_file_helper(RemovalContext &removal) {
  FileHelper &helper = removal.helper;
  if (helper.thread == nullptr) return;
  AcquireSRWLockExclusive(&helper.lock);
  helper.quit = true;
  WakeAllConditionVariable(&helper.changed);
  ReleaseSRWLockExclusive(&helper.lock);
  WaitForSingleObject(helper.thread, INFINITE);
  CloseHandle(helper.thread);
  helper.thread = nullptr;
}

// One pass over the tree below the root (levels[0], open in root with parent
// its parent's handle): the files of each listing as it comes, then its
// links, each directory once its own walk has ended. Failures are passed over; the next
// attempt finds what is left. True once the root itself is gone.
bool remove_tree_once(RemovalContext &removal, HANDLE parent, OwnedHandle *root) {
  RemovalLevel *levels = removal.levels;
  levels[0].listed = false;
  levels[0].restart = true;
  size_t depth = 0;
  for (;;) {
    if (removal_called_off(removal)) {
      for (; depth > 0; --depth) close_level(&levels[depth]);
      return false;
    }
    RemovalLevel &level = levels[depth];
    bool fetched = false;
    const DirectoryEntry *entry = next_level_entry(removal, &level, &fetched);
    // A listing's files go first, all together; its directories and links then, one by one.
    if (entry != nullptr && fetched) delete_level_files(removal, level);
    if (entry == nullptr) {
      if (depth == 0) {
        bool set = delete_level_directory(removal, parent, level);
        // The root goes as its handle closes; one that stays is tried again.
        if (set) root->reset();
        return set;
      }
      // The levels whose listing has ended are deleted, deepest first.
      delete_level_directory(removal, levels[depth - 1].directory, level);
      close_level(&level);
      --depth;
      continue;
    }
    size_t end = entry_name_end(*entry, level.path_length);
    if (end == 0 || is_plain_file(*entry)) continue;  // no name this walk could delete, or a file gone already
    size_t name_start = level.path_length + 1;
    removal.path[level.path_length] = L'\\';
    wmemcpy(removal.path + name_start, entry->file_name, end - name_start);
    removal.path[end] = L'\0';
    DWORD attributes = entry->file_attributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      remove_link_entry(removal, level.directory, name_start, end);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (depth + 1 < kRemovalDepthLimit &&
          open_level(removal, level.directory, name_start, end, *entry, &levels[depth + 1])) {
        if (opened_in_place(removal, levels[depth + 1].directory, end)) {
          ++depth;
        } else {
          close_level(&levels[depth + 1]);
        }
      }
    }
  }
}

// A path of one level or more below a root: "X:\a", "\\server\share\a".
bool names_a_level_below_root(const wchar_t *rest, size_t root_levels) {
  size_t levels = 0;
  for (const wchar_t *unit = rest; *unit != L'\0';) {
    if (is_path_separator(*unit)) return false;  // an empty level
    while (*unit != L'\0' && !is_path_separator(*unit)) ++unit;
    ++levels;
    if (*unit != L'\0') ++unit;
    if (*unit == L'\0' && is_path_separator(unit[-1])) return false;  // a trailing separator
  }
  return levels > root_levels;
}

}  // namespace

size_t build_extended_path(const wchar_t *path, wchar_t *extended, size_t capacity) {
  const wchar_t *prefix = nullptr;
  const wchar_t *rest = nullptr;
  size_t root_levels = 0;
  if (starts_with(path, L"\\\\?\\UNC\\")) {
    prefix = L"\\\\?\\UNC\\", rest = path + 8, root_levels = 2;
  } else if (starts_with(path, L"\\\\?\\")) {
    prefix = L"\\\\?\\", rest = path + 4, root_levels = 1;
    if (!(is_drive_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\')) return 0;
  } else if (is_path_separator(path[0]) && is_path_separator(path[1]) && path[2] == L'.' &&
             is_path_separator(path[3]) && is_drive_letter(path[4]) && path[5] == L':' && is_path_separator(path[6])) {
    // A drive's device path names the same files as its extended path.
    prefix = L"\\\\?\\", rest = path + 4, root_levels = 1;
  } else if (is_path_separator(path[0]) && is_path_separator(path[1])) {
    if (path[2] == L'?' || path[2] == L'.') return 0;  // other device paths are nobody's target directory
    prefix = L"\\\\?\\UNC\\", rest = path + 2, root_levels = 2;
  } else if (is_drive_letter(path[0]) && path[1] == L':' && is_path_separator(path[2])) {
    prefix = L"\\\\?\\", rest = path, root_levels = 1;
  } else {
    return 0;  // relative: it would depend on the current directory
  }
  // The drive of a drive path counts as its root level.
  if (!names_a_level_below_root(rest, root_levels)) return 0;
  // An extended path is taken as it stands, so "." and ".." must not occur.
  for (const wchar_t *level = rest; *level != L'\0';) {
    const wchar_t *end = level;
    while (*end != L'\0' && !is_path_separator(*end)) ++end;
    size_t count = static_cast<size_t>(end - level);
    if ((count == 1 && level[0] == L'.') || (count == 2 && level[0] == L'.' && level[1] == L'.')) return 0;
    level = *end == L'\0' ? end : end + 1;
  }
  size_t prefix_length = wcslen(prefix);
  size_t rest_length = wcslen(rest);
  if (prefix_length + rest_length >= capacity) return 0;
  wmemcpy(extended, prefix, prefix_length);
  for (size_t i = 0; i < rest_length; ++i) extended[prefix_length + i] = is_path_separator(rest[i]) ? L'\\' : rest[i];
  extended[prefix_length + rest_length] = L'\0';
  return prefix_length + rest_length;
}

namespace {

// Opens the parent of the root, through whatever links its path holds: the
// path means them. Kept open for the whole removal, with the root's name
// looked up and opened in it.
bool open_parent(RemovalContext &removal, OwnedHandle *parent) {
  size_t root_length = removal.root_length;
  size_t leaf_start = root_length;
  while (leaf_start > 0 && removal.path[leaf_start - 1] != L'\\') --leaf_start;
  if (leaf_start == root_length || root_length - leaf_start >= kFoundNameUnits) return false;
  removal.leaf_start = leaf_start;
  // The parent with its backslash, which a drive's root needs.
  wchar_t first = removal.path[leaf_start];
  removal.path[leaf_start] = L'\0';
  parent->reset(CreateFileW(removal.path, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  removal.path[leaf_start] = first;
  return parent->valid();
}

// Opens the root as levels[0], relative to its parent's handle: it must be
// a directory itself, no reparse point by its own handle, with the identity
// expected where one is given, and after its first open the same directory
// as then. Under Wine, where an open follows a Linux link, it must also have
// the file ID that its parent's listing gives its name and, through its
// handle, the path's own name.
bool open_root(RemovalContext &removal, HANDLE parent, const FolderIdentity *expected, OwnedHandle *root) {
  size_t root_length = removal.root_length;
  size_t leaf_start = removal.leaf_start;
  size_t leaf_units = root_length - leaf_start;
  NtName leaf{static_cast<USHORT>(leaf_units * sizeof(wchar_t)), static_cast<USHORT>(leaf_units * sizeof(wchar_t)),
              removal.path + leaf_start};
  NtIoStatus io{};
  // The name alone, looked up without following a link: gone, or no
  // directory, is nothing to remove.
  if (removal.native.query_directory(parent, nullptr, nullptr, nullptr, &io, removal.root_entry.bytes,
                                     sizeof removal.root_entry.bytes, kFileIdFullDirectoryInformation, TRUE, &leaf,
                                     TRUE) < 0) {
    return false;
  }
  const DirectoryEntry &listed = removal.root_entry.entry;
  if ((listed.file_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if (listed.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    remove_link_entry(removal, parent, leaf_start, root_length);
    return false;
  }
  free(removal.levels[0].listing);
  removal.levels[0].listing = nullptr;
  if (!open_level(removal, parent, leaf_start, root_length, listed, &removal.levels[0])) return false;
  root->reset(removal.levels[0].directory);
  uint64_t file_index = removal.levels[0].file_index;
  if (removal.root_file_index != 0 && file_index != removal.root_file_index) return false;
  removal.root_file_index = file_index;
  if (removal.native.under_wine) {
    // "\??\" stands before the name where "\\?\" stands before the path.
    size_t units = query_object_name(removal, root->get(), &removal.root_name);
    if (units != root_length ||
        !equal_ignoring_case(removal.root_name.header.buffer + 4, removal.path + 4, root_length - 4)) {
      return false;
    }
    removal.root_name_units = units;
  }
  FolderIdentity found;
  return expected == nullptr || (read_folder_identity(root->get(), &found) && same_folder_identity(found, *expected));
}

}  // namespace

void remove_directory_tree(const wchar_t *directory, const std::atomic<bool> *stop, const FolderIdentity *expected,
                           int retries) {
  removals_waiting.fetch_add(1);
  AcquireSRWLockExclusive(&removal_lock);
  removals_waiting.fetch_sub(1);
  RemovalContext &removal = removal_context;
  removal.stop = stop;
  removal.root_length = build_extended_path(directory, removal.path, kRemovalPathUnits);
  removal.root_name_units = 0;
  removal.root_file_index = 0;
  removal.levels[0].listing = nullptr;
  OwnedHandle parent;
  OwnedHandle root;
  if (removal.root_length != 0 && look_up_native_calls(&removal.native) && open_parent(removal, &parent) &&
      open_root(removal, parent.get(), expected, &root)) {
    // The root stays open from one attempt to the next. Wine may take a
    // deletion of a directory that is not empty yet and then keep it: a root
    // set for deletion is looked up again in its parent, and while the same
    // directory is there, the next attempt goes on with it.
    start_file_helper(removal);
    for (int attempt = 0;; ++attempt) {
      if (remove_tree_once(removal, parent.get(), &root) && !open_root(removal, parent.get(), expected, &root)) break;
      if (attempt >= retries || removal_called_off(removal)) break;
      Sleep(kRemovalPauseMs);
    }
    stop_file_helper(removal);
  }
  free(removal.levels[0].listing);
  removal.levels[0].listing = nullptr;
  root.reset();
  parent.reset();
  removal.stop = nullptr;
  ReleaseSRWLockExclusive(&removal_lock);
}

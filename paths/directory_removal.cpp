#include "paths/directory_removal.h"

#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/owned_handle.h"
#include "base/platform.h"
#include "base/system_calls.h"

namespace {

// The entry a level's listing gave last: its name and attributes.
constexpr size_t kFoundNameUnits = 4096;  // far above any file system's longest name

// Each level being walked: its directory, open for listing and, where the
// system allows, for deleting it once empty (one open serves both, where a
// search and a later removal by path would open it twice); the entries the
// last query gave; the path length and attributes of that directory.
constexpr DWORD kListingBytes = 65536;
struct RemovalLevel {
  HANDLE directory;
  bool deletable;
  uint8_t *listing;
  size_t next;  // where the next entry of listing starts
  bool listed;  // listing holds entries from next on
  size_t directory_length;
  DWORD attributes;
};

// Where the root really is, as the system names an open file: the place of
// every entry is checked against it before the entry is deleted or entered.
struct FileNameBuffer {
  union {
    FILE_NAME_INFO info;
    // Room for the longest path and a device name in front of it.
    uint8_t bytes[sizeof(FILE_NAME_INFO) + (kRemovalPathUnits + 256) * sizeof(wchar_t)];
  };
};

// The object name of an open file, as ntdll's NtQueryObject gives it: the
// same check as the file's own name, one server round trip fewer under Wine
// (it needs no file descriptor). ObjectNameInformation is class 1.
struct ObjectName {
  USHORT length;  // in bytes, without a NUL
  USHORT maximum_length;
  wchar_t *buffer;
};
using QueryObjectFunction = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
constexpr int kObjectNameInformation = 1;

// What a removal works on: the path being walked, the entry found last, the
// levels, the names of the root and of the entry being checked, and whether
// another thread has called it off.
struct RemovalContext {
  wchar_t path[kRemovalPathUnits];
  wchar_t found_name[kFoundNameUnits];
  DWORD found_attributes;
  RemovalLevel levels[kRemovalDepthLimit];
  // Set for the time of a removal that another thread may call off.
  const std::atomic<bool> *stop;
  // Empty (0 units): the check cannot be made, and the removal trusts the
  // attributes a search reports.
  FileNameBuffer root_name;
  size_t root_name_length;
  FileNameBuffer entry_name_found;
  // Looked up in ntdll on first use; null where it has none.
  QueryObjectFunction query_object;
  bool query_object_looked_up;
};

// One removal at a time: the console handler's thread and the main thread
// may both remove the target directory. The context is far too large for a
// stack: one instance, which the lock guards.
SRWLOCK removal_lock = SRWLOCK_INIT;
RemovalContext removal_context;

bool removal_called_off(const RemovalContext &removal) { return removal.stop != nullptr && removal.stop->load(); }

bool is_path_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

bool is_drive_letter(wchar_t unit) { return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z'); }

bool starts_with(const wchar_t *text, const wchar_t *prefix) { return wcsncmp(text, prefix, wcslen(prefix)) == 0; }

bool append_units(RemovalContext &removal, size_t *length, const wchar_t *text) {
  size_t count = wcslen(text);
  if (*length + count >= kRemovalPathUnits) return false;
  wmemcpy(removal.path + *length, text, count);
  *length += count;
  removal.path[*length] = L'\0';
  return true;
}

void cut_path(RemovalContext &removal, size_t length) { removal.path[length] = L'\0'; }

bool is_dot_entry(const wchar_t *name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

void clear_read_only(const RemovalContext &removal, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(removal.path, attributes & ~FILE_ATTRIBUTE_READONLY);
}

// The entry itself, not what it may name: a link is opened as the link.
HANDLE open_entry(const RemovalContext &removal, DWORD access) {
  return CreateFileW(removal.path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the directory named by the path's first length units as a level,
// itself and not what it may name; false when it cannot be listed.
bool open_level(RemovalContext &removal, size_t length, DWORD attributes, RemovalLevel *level) {
  cut_path(removal, length);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  // A read-only directory is made writable by its path once it is empty.
  bool deletable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  HANDLE directory = deletable ? CreateFileW(removal.path, FILE_LIST_DIRECTORY | DELETE | SYNCHRONIZE, share, nullptr,
                                             OPEN_EXISTING, flags, nullptr)
                               : INVALID_HANDLE_VALUE;
  if (directory == INVALID_HANDLE_VALUE) {
    deletable = false;
    directory =
        CreateFileW(removal.path, FILE_LIST_DIRECTORY | SYNCHRONIZE, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
  }
  uint8_t *listing = static_cast<uint8_t *>(system_calls.allocate(kListingBytes));
  if (listing == nullptr) {
    CloseHandle(directory);
    return false;
  }
  *level = RemovalLevel{directory, deletable, listing, 0, false, length, attributes};
  return true;
}

// The level's next entry into found_name and found_attributes; false once
// there is none (or the listing fails, which a later attempt retries).
bool next_level_entry(RemovalContext &removal, RemovalLevel *level) {
  for (;;) {
    if (level->listed) {
      const FILE_FULL_DIR_INFO *info = reinterpret_cast<const FILE_FULL_DIR_INFO *>(level->listing + level->next);
      if (info->NextEntryOffset == 0) {
        level->listed = false;
      } else {
        level->next += info->NextEntryOffset;
      }
      size_t units = info->FileNameLength / sizeof(wchar_t);
      if (units == 0 || units >= kFoundNameUnits) continue;  // no name this walk could delete
      wmemcpy(removal.found_name, info->FileName, units);
      removal.found_name[units] = L'\0';
      removal.found_attributes = info->FileAttributes;
      return true;
    }
    // Fails with ERROR_NO_MORE_FILES after the last entry.
    if (!GetFileInformationByHandleEx(level->directory, FileFullDirectoryInfo, level->listing, kListingBytes)) {
      return false;
    }
    level->next = 0;
    level->listed = true;
  }
}

void remove_emptied_directory(const RemovalContext &removal, DWORD attributes);

// Ends the level with the path cut to its directory: the directory, now
// empty, is deleted through the level's handle, or by its path.
void close_level(const RemovalContext &removal, RemovalLevel *level, bool remove) {
  bool removed = false;
  if (remove && level->deletable) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    removed = SetFileInformationByHandle(level->directory, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  }
  CloseHandle(level->directory);
  free(level->listing);
  if (remove && !removed) remove_emptied_directory(removal, level->attributes);
}

bool equal_ignoring_case(const wchar_t *a, const wchar_t *b, size_t count) {
  return count == 0 || CompareStringOrdinal(a, static_cast<int>(count), b, static_cast<int>(count), TRUE) == CSTR_EQUAL;
}

// The name of an open file, in units; 0 when unknown. Root and entries are
// always named the same way: the object name where ntdll has the call, else
// the volume-relative file name.
size_t query_file_name(RemovalContext &removal, HANDLE file, FileNameBuffer *name) {
  if (!removal.query_object_looked_up) {
    removal.query_object_looked_up = true;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");  // in every process; never loaded here
    if (ntdll != nullptr) {
      removal.query_object =
          reinterpret_cast<QueryObjectFunction>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryObject")));
    }
  }
  if (removal.query_object != nullptr) {
    ULONG returned = 0;  // the bytes written, or needed when the buffer is too small
    if (removal.query_object(file, kObjectNameInformation, name->bytes, sizeof name->bytes, &returned) < 0) return 0;
    const ObjectName *object = reinterpret_cast<const ObjectName *>(name->bytes);
    // The name lies behind the header in the same buffer; moved to where the
    // file name form keeps it.
    wmemmove(name->info.FileName, object->buffer, object->length / sizeof(wchar_t));
    return object->length / sizeof(wchar_t);
  }
  if (!GetFileInformationByHandleEx(file, FileNameInfo, &name->info, sizeof name->bytes)) return 0;
  return name->info.FileNameLength / sizeof(wchar_t);
}

// True when the open entry is where its path says, below the root: not a
// link that the system follows without showing it as one. (Wine shows a
// Linux link to a file as a plain file, and deletes what it names.) The part
// below the root, where a difference is likely, is compared first; the root's
// part is the system's own text both times, so it must match unit for unit.
bool entry_in_place(RemovalContext &removal, HANDLE entry, size_t length, size_t root_length) {
  if (removal.root_name_length == 0) return true;
  size_t name_length = query_file_name(removal, entry, &removal.entry_name_found);
  size_t relative_length = length - root_length;
  if (name_length != removal.root_name_length + relative_length) return false;
  const wchar_t *name = removal.entry_name_found.info.FileName;
  return equal_ignoring_case(name + removal.root_name_length, removal.path + root_length, relative_length) &&
         wmemcmp(name, removal.root_name.info.FileName, removal.root_name_length) == 0;
}

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Deletes the file at the path through a handle on the entry itself, once it
// is known to be in place; a read-only file is made writable first.
void delete_file_entry(RemovalContext &removal, size_t length, size_t root_length, DWORD attributes) {
  // The fewest rights: the name needs none, attributes are written only to
  // make a read-only file deletable.
  HANDLE file = open_entry(removal, attributes & FILE_ATTRIBUTE_READONLY ? DELETE | FILE_WRITE_ATTRIBUTES : DELETE);
  if (file == INVALID_HANDLE_VALUE) return;  // held open without sharing: a later attempt
  if (entry_in_place(removal, file, length, root_length)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      // Zero times leave the times alone; zero attributes would too, so a
      // file with nothing else set becomes "normal".
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = attributes & kSettableAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(file);
}

// A link is removed as itself, never entered and never changed: both calls
// act on the link, not on what it names. One that the system will not
// remove stays, and with it the directory.
void remove_link(const RemovalContext &removal, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(removal.path);
  } else {
    DeleteFileW(removal.path);
  }
}

void remove_emptied_directory(const RemovalContext &removal, DWORD attributes) {
  clear_read_only(removal, attributes);
  RemoveDirectoryW(removal.path);
}

// One pass over the tree below the path's first root_length units, which
// name a real directory: files and links are removed as they are found, each
// directory once its own walk has ended. Failures are passed over; the next
// attempt finds what is left.
void remove_tree_once(RemovalContext &removal, size_t root_length, DWORD root_attributes) {
  size_t depth = 0;
  removal.root_name_length = 0;
  if (!open_level(removal, root_length, root_attributes, &removal.levels[0])) {
    remove_emptied_directory(removal, root_attributes);
    return;
  }
  // Where the root really is, named through the handle that lists it.
  removal.root_name_length = query_file_name(removal, removal.levels[0].directory, &removal.root_name);
  for (;;) {
    if (removal_called_off(removal)) {
      for (size_t open = 0; open <= depth; ++open) close_level(removal, &removal.levels[open], false);
      return;
    }
    RemovalLevel &level = removal.levels[depth];
    cut_path(removal, level.directory_length);
    if (!next_level_entry(removal, &level)) {
      // The levels whose listing has ended are closed and removed, deepest first.
      close_level(removal, &level, true);
      if (depth == 0) return;
      --depth;
      continue;
    }
    const wchar_t *name = removal.found_name;
    DWORD attributes = removal.found_attributes;
    size_t length = level.directory_length;
    if (is_dot_entry(name) || !append_units(removal, &length, L"\\") || !append_units(removal, &length, name)) continue;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      remove_link(removal, attributes);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a directory always shows as a reparse point, so this is a
      // real directory below the root.
      if (depth + 1 < kRemovalDepthLimit && open_level(removal, length, attributes, &removal.levels[depth + 1])) {
        ++depth;
      } else {
        remove_emptied_directory(removal, attributes);
      }
    } else {
      delete_file_entry(removal, length, root_length, attributes);
    }
  }
}

// One attempt; false once nothing is left to try: the directory is gone, is
// no directory, or is a link itself, which is removed as such.
bool attempt_removal(RemovalContext &removal, size_t root_length) {
  cut_path(removal, root_length);
  DWORD attributes = GetFileAttributesW(removal.path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    remove_link(removal, attributes);
    return false;
  }
  remove_tree_once(removal, root_length, attributes);
  return true;
}

bool directory_remains(RemovalContext &removal, size_t root_length) {
  cut_path(removal, root_length);
  DWORD attributes = GetFileAttributesW(removal.path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

// The directory at the path is the one expected: opened as itself, never
// through a link, it has the identity its mark or record names.
bool root_has_identity(const wchar_t *path, const FolderIdentity &expected) {
  OwnedHandle root(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  FolderIdentity found;
  return root.get() != INVALID_HANDLE_VALUE && read_folder_identity(root.get(), &found) &&
         same_folder_identity(found, expected);
}

}  // namespace

void remove_directory_tree(const wchar_t *directory, const std::atomic<bool> *stop, const FolderIdentity *expected,
                           int retries) {
  AcquireSRWLockExclusive(&removal_lock);
  RemovalContext &removal = removal_context;
  removal.stop = stop;
  size_t root_length = build_extended_path(directory, removal.path, kRemovalPathUnits);
  if (root_length != 0 && expected != nullptr && !root_has_identity(removal.path, *expected)) root_length = 0;
  if (root_length != 0 && attempt_removal(removal, root_length)) {
    for (int retry = 0; retry < retries && !removal_called_off(removal) && directory_remains(removal, root_length);
         ++retry) {
      Sleep(kRemovalPauseMs);
      if (!attempt_removal(removal, root_length)) break;
    }
  }
  removal.stop = nullptr;
  ReleaseSRWLockExclusive(&removal_lock);
}

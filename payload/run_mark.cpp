#include "payload/run_mark.h"

#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/owned_handle.h"
#include "base/system_calls.h"
#include "base/undo_steps.h"
#include "paths/directory_removal.h"
#include "payload/extraction.h"

namespace {

// The parent's own handle on its mark, guarded by the interruption lock: the
// main thread and a console event's clean-up both release it.
HANDLE run_mark = INVALID_HANDLE_VALUE;
// The handle is this process's alone and may delete the mark.
bool run_mark_alone;
// Every path here is in its extended form (\\?\), so that a folder deeper
// than MAX_PATH is reached as well: the prefix and a UNC path's longer one fit.
constexpr size_t kExtendedMarkPathUnits = kRunMarkPathUnits + 8;
wchar_t run_mark_path[kExtendedMarkPathUnits];
wchar_t run_directory[kExtendedMarkPathUnits];

// False when path is no full path or does not fit.
bool extend_path(const wchar_t *path, wchar_t (&extended)[kExtendedMarkPathUnits]) {
  return build_extended_path(path, extended, kExtendedMarkPathUnits) != 0;
}

// A final path is the extended form of a path, with its short names long.
constexpr size_t kFinalMarkPathUnits = kExtendedMarkPathUnits + 64;

bool directory_gone(const wchar_t *directory) {
  if (GetFileAttributesW(directory) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Without delete sharing for anyone: fails with ERROR_SHARING_VIOLATION while
// any instance holds the mark.
HANDLE open_mark_alone(const wchar_t *path) {
  return CreateFileW(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// What an open file's checks need of it: its attributes, its names and its
// size. The basic and standard information are read from the file alone;
// GetFileInformationByHandle also asks for the volume's serial, which under
// Wine is a round trip to the mount manager's process.
struct OpenFileShape {
  DWORD attributes;
  DWORD links;
  uint64_t bytes;
};

using GetFileInformationByHandleExFunction = BOOL(WINAPI *)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

bool read_open_file_shape(HANDLE handle, OpenFileShape *shape) {
  const auto get_information = reinterpret_cast<GetFileInformationByHandleExFunction>(
      system_calls.find_kernel_function("GetFileInformationByHandleEx"));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (get_information != nullptr && get_information(handle, FileBasicInfo, &basic, sizeof basic) &&
      get_information(handle, FileStandardInfo, &standard, sizeof standard)) {
    shape->attributes = basic.FileAttributes;
    shape->links = standard.NumberOfLinks;
    shape->bytes = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  shape->attributes = information.dwFileAttributes;
  shape->links = information.nNumberOfLinks;
  shape->bytes = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  return true;
}

// A directory by its own handle, never a reparse point.
bool plain_directory(HANDLE handle) {
  OpenFileShape shape;
  return read_open_file_shape(handle, &shape) && (shape.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (shape.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void mark_for_deletion(HANDLE mark) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(mark, FileDispositionInfo, &disposition, sizeof disposition);
}

// The identity named by the mark open in handle, read from its start: a plain
// file by its own handle (a link, a directory or a file of several names is
// no launcher's mark) that holds a launcher's line and nothing more.
bool read_open_mark(HANDLE mark, FolderIdentity *identity) {
  OpenFileShape shape;
  if (!read_open_file_shape(mark, &shape) ||
      (shape.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || shape.links != 1 ||
      shape.bytes != kRunMarkBytes) {
    return false;
  }
  char text[kRunMarkBytes];
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter.
  return ReadFile(mark, text, sizeof text, &read, nullptr) && read == kRunMarkBytes &&
         read_run_mark_text(text, read, identity);
}

// The final path of handle into path; 0 when the system does not give it or
// it does not fit.
DWORD read_final_path(GetFinalPathNameByHandleWFunction get_final_path, HANDLE handle, wchar_t *path) {
  // The length without the NUL; kFinalMarkPathUnits or more: too small; 0 on failure.
  DWORD length = get_final_path(handle, path, kFinalMarkPathUnits, 0);
  return length < kFinalMarkPathUnits ? length : 0;
}

using NtQueryObjectFunction = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
constexpr int kObjectNameInformation = 1;

// An open file's name as ntdll's NtQueryObject gives it: where the final path
// is refused (Wine gives none longer than MAX_PATH), the object name, which
// names the file the handle reaches in the same way, stands in for it.
DWORD read_object_name(HANDLE handle, wchar_t *path) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");  // in every process; never loaded here
  auto query_object = reinterpret_cast<NtQueryObjectFunction>(
      ntdll == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryObject")));
  if (query_object == nullptr) return 0;
  struct ObjectName {
    USHORT length;  // in bytes, without a NUL
    USHORT maximum_length;
    wchar_t *buffer;
    wchar_t units[kFinalMarkPathUnits + 8];
  } name;
  ULONG returned = 0;  // the bytes written, or needed when the buffer is too small
  if (query_object(handle, kObjectNameInformation, &name, sizeof name, &returned) < 0) return 0;
  size_t units = name.length / sizeof(wchar_t);
  if (units == 0 || units >= kFinalMarkPathUnits) return 0;
  wmemcpy(path, name.buffer, units);
  path[units] = L'\0';
  return static_cast<DWORD>(units);
}

// The final names that a run's folder and its mark have where each is what
// its path says: the final name of the folder that holds both, then their own
// last levels. Wine opens what a Linux link names even with
// FILE_FLAG_OPEN_REPARSE_POINT, and the handle then shows that file's
// attributes: only its final name tells.
struct PlacedNames {
  // Null where the system has no such call: the handles' attributes tell.
  GetFinalPathNameByHandleWFunction get_final_path;
  // The extended paths the folder and its mark were asked by.
  const wchar_t *asked_folder;
  const wchar_t *asked_mark;
  // The names below are read once, on the first handle whose final name is
  // not its path, and shared by the checks after it.
  bool holder_read;
  bool holder_found;
  // Both names are object names, the final path having been refused.
  bool object_names;
  wchar_t folder[kFinalMarkPathUnits];
  wchar_t mark[kFinalMarkPathUnits];
};

void start_placed_names(const wchar_t *directory, const wchar_t *mark, PlacedNames *names) {
  names->get_final_path = system_calls.find_final_path_function();
  names->asked_folder = directory;
  names->asked_mark = mark;
  names->holder_read = false;
  names->holder_found = false;
}

// False when the names cannot be had: nothing there then counts as in place.
bool find_placed_names(PlacedNames *names) {
  const wchar_t *directory = names->asked_folder;
  const wchar_t *leaf = wcsrchr(directory, L'\\');
  if (leaf == nullptr) return false;
  ++leaf;
  // With its backslash, so that a folder at a drive's root is that root.
  size_t parent_units = static_cast<size_t>(leaf - directory);
  wchar_t parent[kExtendedMarkPathUnits];
  if (parent_units >= kExtendedMarkPathUnits) return false;
  wmemcpy(parent, directory, parent_units);
  parent[parent_units] = L'\0';
  OwnedHandle folder(CreateFileW(parent, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return false;
  size_t units = read_final_path(names->get_final_path, folder.get(), names->folder);
  names->object_names = units == 0;
  if (units == 0) units = read_object_name(folder.get(), names->folder);
  if (units == 0) return false;
  // A root's final name ends with its backslash, any other folder's does not.
  if (names->folder[units - 1] != L'\\') names->folder[units++] = L'\\';
  size_t leaf_units = wcslen(leaf), suffix_units = wcslen(kRunMarkSuffix);
  if (units + leaf_units + suffix_units >= kFinalMarkPathUnits) return false;
  wmemcpy(names->folder + units, leaf, leaf_units + 1);
  wmemcpy(names->mark, names->folder, units + leaf_units);
  wmemcpy(names->mark + units + leaf_units, kRunMarkSuffix, suffix_units + 1);
  return true;
}

enum class PlacedEntry : unsigned char { kFolder, kMark };

bool placed_as(PlacedNames &names, HANDLE handle, PlacedEntry entry) {
  if (names.get_final_path == nullptr) return true;
  bool mark = entry == PlacedEntry::kMark;
  wchar_t found[kFinalMarkPathUnits];
  // A final name that is the very path asked by has no link anywhere on the
  // way, so the folder holding it is the final one its path names: the
  // holder's own name would say no more.
  DWORD units = read_final_path(names.get_final_path, handle, found);
  if (units != 0 && wcscmp(found, mark ? names.asked_mark : names.asked_folder) == 0) return true;
  if (!names.holder_read) {
    names.holder_read = true;
    names.holder_found = find_placed_names(&names);
  }
  if (!names.holder_found) return false;
  if (names.object_names) units = read_object_name(handle, found);
  return units != 0 && wcscmp(found, mark ? names.mark : names.folder) == 0;
}

enum class TakenMark : unsigned char { kTaken, kMissing, kHeld, kForeign };

// The mark of directory at path, opened for this process alone; placed is
// then filled with the names both have where they are in place.
TakenMark take_run_mark(const wchar_t *path, const wchar_t *directory, PlacedNames *placed, HANDLE *taken,
                        FolderIdentity *identity) {
  HANDLE opened = open_mark_alone(path);
  if (opened == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TakenMark::kMissing;
    return error == ERROR_SHARING_VIOLATION ? TakenMark::kHeld : TakenMark::kForeign;
  }
  OwnedHandle mark(opened);
  start_placed_names(directory, path, placed);
  if (!read_open_mark(mark.get(), identity) || !placed_as(*placed, mark.get(), PlacedEntry::kMark)) {
    return TakenMark::kForeign;
  }
  *taken = mark.release();
  return TakenMark::kTaken;
}

enum class MarkedFolder : unsigned char { kGone, kBound, kOther };

// The folder at directory as a mark naming identity sees it: gone, the very
// folder the mark was made for (a directory by its own handle, without a
// reparse point, where its path says, of that identity), or anything else.
MarkedFolder find_marked_folder(const wchar_t *directory, PlacedNames &placed, const FolderIdentity &identity) {
  HANDLE opened =
      CreateFileW(directory, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? MarkedFolder::kGone : MarkedFolder::kOther;
  }
  OwnedHandle folder(opened);
  FolderIdentity found;
  bool bound = plain_directory(folder.get()) && placed_as(placed, folder.get(), PlacedEntry::kFolder) &&
               read_folder_identity(folder.get(), &found) && same_folder_identity(found, identity);
  return bound ? MarkedFolder::kBound : MarkedFolder::kOther;
}

// The identity of the directory this run has just made, by a handle on the
// directory itself, never on what a link there names.
bool read_made_directory_identity(const wchar_t *directory, FolderIdentity *identity) {
  OwnedHandle folder(CreateFileW(directory, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return folder.valid() && plain_directory(folder.get()) && read_folder_identity(folder.get(), identity);
}

// Named as the directory is everywhere else, without the extended prefix.
[[noreturn]] void fail_run_mark() {
  wchar_t shown[kRunMarkPathUnits];
  if (!build_run_mark_path(shown, kRunMarkPathUnits, unpack_directory)) silent_guard();
  fail_with_path_line("Error, couldn't create run mark '", shown, "'.");
}

// The mark goes once its directory is gone; while the directory stays, the
// mark stays for a later run to collect both.
void release_run_mark() {
  lock_interruption();
  if (run_mark_path[0] != L'\0') {
    bool gone = directory_gone(run_directory);
    if (run_mark != INVALID_HANDLE_VALUE) {
      if (gone && run_mark_alone) mark_for_deletion(run_mark);
      CloseHandle(run_mark);
      run_mark = INVALID_HANDLE_VALUE;
    }
    // Refused while another instance still holds it.
    if (gone && !run_mark_alone) DeleteFileW(run_mark_path);
    if (gone) run_mark_path[0] = L'\0';
  }
  unlock_interruption();
}

}  // namespace

void create_run_mark() {
  // The name fit when the directory was made.
  if (!extend_path(unpack_directory, run_directory) ||
      !build_run_mark_path(run_mark_path, kExtendedMarkPathUnits, run_directory)) {
    silent_guard();
  }
  FolderIdentity identity;
  if (!read_made_directory_identity(run_directory, &identity)) fail_run_mark();
  char text[kRunMarkBytes];
  write_run_mark_text(identity, text);
  // Made under the lock: a console event's clean-up either comes first and
  // finds no mark, or finds it and releases it with the directory.
  lock_unless_interrupted();
  HANDLE mark = system_calls.create_file(run_mark_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) {
    run_mark = mark;
    // The mark may go only once its directory is gone, so its release runs
    // after the directory's removal: the directory's step comes off, the
    // mark's goes on, then the directory's again above it. The levels made
    // above both stay below them, last to run.
    pop_undo_step(remove_owned_unpack_directory);
    push_undo_step(release_run_mark);
    push_undo_step(remove_owned_unpack_directory);
  }
  unlock_interruption();
  // Another file under the name is not this run's: the undo steps leave it.
  if (mark == INVALID_HANDLE_VALUE) fail_run_mark();
  DWORD written = 0;
  // A successful call that wrote less leaves a mark no instance holds.
  if (!system_calls.write_file(mark, text, kRunMarkBytes, &written, nullptr) || written != kRunMarkBytes) {
    fail_run_mark();
  }
}

ReusedRunName clear_reused_run_name(const wchar_t *named) {
  wchar_t directory[kExtendedMarkPathUnits];
  wchar_t path[kExtendedMarkPathUnits];
  // A name too long for its mark is refused when the mark is made.
  if (!extend_path(named, directory) || !build_run_mark_path(path, kExtendedMarkPathUnits, directory)) {
    return ReusedRunName::kFree;
  }
  PlacedNames placed;
  HANDLE taken = INVALID_HANDLE_VALUE;
  FolderIdentity identity;
  switch (take_run_mark(path, directory, &placed, &taken, &identity)) {
    case TakenMark::kMissing:
      return directory_gone(directory) ? ReusedRunName::kFree : ReusedRunName::kForeignFolder;
    case TakenMark::kHeld:
      return ReusedRunName::kInUse;
    case TakenMark::kForeign:
      return directory_gone(directory) ? ReusedRunName::kForeignMark : ReusedRunName::kForeignFolder;
    case TakenMark::kTaken:
      break;
  }
  OwnedHandle mark(taken);
  switch (find_marked_folder(directory, placed, identity)) {
    case MarkedFolder::kOther:
      return ReusedRunName::kForeignFolder;
    case MarkedFolder::kBound:
      // One attempt, as the collection makes: the run waits for nothing else.
      remove_directory_tree(directory, &run_interrupted, &identity, 0);
      if (!directory_gone(directory)) return ReusedRunName::kStuck;
      break;
    case MarkedFolder::kGone:
      break;
  }
  delete_taken_run_mark(mark.release());
  return ReusedRunName::kFree;
}

RunMarkHold hold_run_mark(const wchar_t *named) {
  wchar_t directory[kExtendedMarkPathUnits];
  wchar_t path[kExtendedMarkPathUnits];
  if (!extend_path(named, directory) || !build_run_mark_path(path, kExtendedMarkPathUnits, directory)) {
    return RunMarkHold::kNone;
  }
  HANDLE opened = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? RunMarkHold::kEnding : RunMarkHold::kNone;
  }
  OwnedHandle mark(opened);
  PlacedNames placed;
  FolderIdentity identity;
  start_placed_names(directory, path, &placed);
  if (!read_open_mark(mark.get(), &identity) || !placed_as(placed, mark.get(), PlacedEntry::kMark) ||
      find_marked_folder(directory, placed, identity) != MarkedFolder::kBound) {
    return RunMarkHold::kNone;
  }
  // Held until the process ends; never closed.
  mark.release();
  return RunMarkHold::kHeld;
}

void wait_for_other_instances() {
  lock_interruption();
  HANDLE own = run_mark;
  run_mark = INVALID_HANDLE_VALUE;
  unlock_interruption();
  if (own == INVALID_HANDLE_VALUE) return;
  CloseHandle(own);
  for (;;) {
    HANDLE alone = open_mark_alone(run_mark_path);
    if (alone != INVALID_HANDLE_VALUE) {
      lock_interruption();
      run_mark = alone;
      run_mark_alone = true;
      unlock_interruption();
      return;
    }
    // Gone or unusable: no instance can be waited for through it.
    if (GetLastError() != ERROR_SHARING_VIOLATION || run_interrupted.load()) return;
    Sleep(kInstancePollMs);
  }
}

HANDLE take_dead_run_mark(const wchar_t *named, FolderIdentity *identity) {
  wchar_t path[kExtendedMarkPathUnits];
  if (!extend_path(named, path)) return INVALID_HANDLE_VALUE;
  size_t path_units = wcslen(path), suffix_units = wcslen(kRunMarkSuffix);
  if (path_units <= suffix_units || wcscmp(path + path_units - suffix_units, kRunMarkSuffix) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  wchar_t directory[kExtendedMarkPathUnits];
  wmemcpy(directory, path, path_units - suffix_units);
  directory[path_units - suffix_units] = L'\0';
  PlacedNames placed;
  HANDLE taken = INVALID_HANDLE_VALUE;
  return take_run_mark(path, directory, &placed, &taken, identity) == TakenMark::kTaken ? taken : INVALID_HANDLE_VALUE;
}

void delete_taken_run_mark(HANDLE mark) {
  mark_for_deletion(mark);
  CloseHandle(mark);
}

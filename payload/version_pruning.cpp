#include "payload/version_pruning.h"

#include <atomic>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/interruption.h"
#include "base/owned_handle.h"
#include "base/run_state.h"
#include "format/constants_section.h"
#include "image/product.h"
#include "paths/directory_removal.h"
#include "paths/folder_identity.h"
#include "payload/kept_directory.h"

namespace {

// How often the waits before the upkeep look whether a console event ended the run.
constexpr DWORD kStartPollMs = 20;
// The application has the machine to itself for this long after its start:
// the upkeep neither slows the files it reads first nor, for a run that ends
// within it, the run's end, which would stop the upkeep before it could
// remove anything anyway.
constexpr DWORD kApplicationSettleMs = 100;

// The upkeep's own, in one place where its fixed buffers need not be on a
// stack. The main thread writes the first part before the thread starts.
struct KeptFolderUpkeep {
  HANDLE start_event;    // the application's start (null: none)
  size_t parent_length;  // the target directory's folder, its backslash included
  const wchar_t *own_leaf;

  // The thread's own.
  wchar_t search[kTargetDirectoryUnits];
  WIN32_FIND_DATAW found;
  wchar_t record_path[kTargetDirectoryUnits];
  wchar_t folder_path[kTargetDirectoryUnits];
  FolderRecord record;

  HANDLE thread;
  // Set when the child has ended: the removal stops between two entries.
  std::atomic<bool> stop{false};
  // Set with stop, so that the waits before the upkeep end at once.
  HANDLE stop_event;
};

KeptFolderUpkeep upkeep{};

bool upkeep_stopped(const KeptFolderUpkeep &upkeep) { return upkeep.stop.load() || run_interrupted.load(); }

// False when the run ends first: the stop event ends the waits at once, a
// console event within a poll.
bool wait_for_application_start(const KeptFolderUpkeep &upkeep) {
  if (upkeep.start_event == nullptr) return true;
  HANDLE handles[2] = {upkeep.stop_event, upkeep.start_event};
  for (;;) {
    DWORD woken = WaitForMultipleObjects(2, handles, FALSE, kStartPollMs);
    if (woken == WAIT_OBJECT_0 + 1) return !upkeep_stopped(upkeep);
    if (woken != WAIT_TIMEOUT || upkeep_stopped(upkeep)) return false;
  }
}

bool let_application_settle(const KeptFolderUpkeep &upkeep) {
  for (DWORD waited = 0; waited < kApplicationSettleMs; waited += kStartPollMs) {
    if (WaitForSingleObject(upkeep.stop_event, kStartPollMs) != WAIT_TIMEOUT || upkeep_stopped(upkeep)) return false;
  }
  return true;
}

// "<parent folder><name>" into path; false when it does not fit.
bool build_beside(const KeptFolderUpkeep &upkeep, wchar_t (&path)[kTargetDirectoryUnits], const wchar_t *name,
                  size_t name_length) {
  if (upkeep.parent_length + name_length >= kTargetDirectoryUnits) return false;
  wmemcpy(path, target_directory, upkeep.parent_length);
  wmemcpy(path + upkeep.parent_length, name, name_length);
  path[upkeep.parent_length + name_length] = L'\0';
  return true;
}

// A record is removed only when it is a plain file by its path and by its
// handle: a link in its place stays, and so does what it names.
void remove_folder_record(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  OwnedHandle file(CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return;
  FILE_BASIC_INFO information;
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &information, sizeof information) ||
      (information.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

bool names_own_folder(const KeptFolderUpkeep &upkeep, const wchar_t *leaf, size_t units) {
  size_t own_units = wcslen(upkeep.own_leaf);
  return units == own_units && CompareStringOrdinal(leaf, static_cast<int>(units), upkeep.own_leaf,
                                                    static_cast<int>(units), TRUE) == CSTR_EQUAL;
}

// One record beside the kept folder; true when its folder was removed. Only
// a record of this product under this spec with another digest counts, and
// only while its folder is that very folder and no run holds its marker. A
// folder that stays in part (a file another program holds) keeps its record,
// so that a later start goes on with it.
bool prune_recorded_folder(KeptFolderUpkeep &upkeep) {
  const WIN32_FIND_DATAW &found = upkeep.found;
  if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
  size_t name_length = wcslen(found.cFileName);
  size_t suffix_length = wcslen(kIdentityMarkerName);
  if (name_length <= suffix_length || wcscmp(found.cFileName + name_length - suffix_length, kIdentityMarkerName) != 0) {
    return false;
  }
  size_t leaf_length = name_length - suffix_length;
  if (names_own_folder(upkeep, found.cFileName, leaf_length)) return false;
  if (!build_beside(upkeep, upkeep.record_path, found.cFileName, name_length) ||
      !build_beside(upkeep, upkeep.folder_path, found.cFileName, leaf_length)) {
    return false;
  }
  FolderIdentity recorded;
  if (!read_folder_record(upkeep.record_path, upkeep.record) ||
      judge_folder_record(upkeep.record.bytes, upkeep.record.size, &recorded) != RecordedBuild::kOtherBuild) {
    return false;
  }
  // The end of the run is waited for one step at most.
  if (upkeep_stopped(upkeep)) return false;
  DWORD attributes = GetFileAttributesW(upkeep.folder_path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    // The folder went before its record could: the record goes now.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) remove_folder_record(upkeep.record_path);
    return false;
  }
  // The removal is bound to the folder as it was found here, which the
  // record names.
  FolderIdentity found_identity;
  if (!is_plain_directory(upkeep.folder_path, &found_identity) || !same_folder_identity(recorded, found_identity) ||
      upkeep_stopped(upkeep) || kept_marker_held(upkeep.folder_path)) {
    return false;
  }
  remove_directory_tree(upkeep.folder_path, &upkeep.stop, &found_identity, 0);
  if (GetFileAttributesW(upkeep.folder_path) != INVALID_FILE_ATTRIBUTES) return false;
  remove_folder_record(upkeep.record_path);
  return true;
}

// "<parent folder>*.travek-identity": the search lists records alone.
void prune_other_versions(KeptFolderUpkeep &upkeep) {
  if (!build_beside(upkeep, upkeep.search, L"*", 1)) return;
  append_wide_string(upkeep.search, kIdentityMarkerName, kTargetDirectoryUnits);
  OwnedFindHandle search(
      FindFirstFileExW(upkeep.search, FindExInfoStandard, &upkeep.found, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return;
  int pruned = 0;
  int looked_at = 0;
  do {
    if (upkeep_stopped(upkeep)) return;
    if (prune_recorded_folder(upkeep)) ++pruned;
  } while (pruned < kPrunedFolderLimit && ++looked_at < kUpkeepEntryLimit &&
           FindNextFileW(search.get(), &upkeep.found));
}

DWORD WINAPI keep_folder_up(void *parameter) {
  KeptFolderUpkeep &upkeep = *static_cast<KeptFolderUpkeep *>(parameter);
  if (!wait_for_application_start(upkeep) || !let_application_settle(upkeep)) return 0;
  // The application goes first for the disk.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  remove_leftover_siblings(&upkeep.stop, kUpkeepEntryLimit);
  if ((travek_launcher_flags & TRAVEK_FLAG_KEEP_OLD_VERSIONS) != 0 || upkeep_stopped(upkeep)) return 0;
  prune_other_versions(upkeep);
  return 0;
}

}  // namespace

void start_kept_folder_upkeep(HANDLE application_started) {
  upkeep.start_event = application_started;
  const wchar_t *last_backslash = wcsrchr(target_directory, L'\\');
  if (last_backslash == nullptr) return;
  upkeep.own_leaf = last_backslash + 1;
  upkeep.parent_length = static_cast<size_t>(upkeep.own_leaf - target_directory);
  // Without its event the upkeep waits for a later start.
  upkeep.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (upkeep.stop_event == nullptr) return;
  upkeep.thread = CreateThread(nullptr, 0, keep_folder_up, &upkeep, 0, nullptr);
  if (upkeep.thread != nullptr) return;
  CloseHandle(upkeep.stop_event);
  upkeep.stop_event = nullptr;
}

void finish_kept_folder_upkeep() {
  if (upkeep.thread == nullptr) return;
  upkeep.stop.store(true);
  SetEvent(upkeep.stop_event);
  WaitForSingleObject(upkeep.thread, INFINITE);
  CloseHandle(upkeep.thread);
  CloseHandle(upkeep.stop_event);
  upkeep.thread = nullptr;
  upkeep.stop_event = nullptr;
}

#include "payload/run_collection.h"

#include <atomic>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/interruption.h"
#include "base/owned_handle.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "image/product.h"
#include "paths/directory_removal.h"
#include "paths/run_folder_pattern.h"
#include "payload/run_mark.h"

namespace {

// The collection's own, in one place where its fixed buffers need not be on
// a stack.
struct Collection {
  // Written by the main thread before the collection thread starts, then
  // only read by it.
  wchar_t run_folder_pattern[kRunFolderPatternUnits];
  wchar_t mark_search[kRunMarkPathUnits];
  size_t parent_folder_length;  // the target directory's folder, its backslash included
  const wchar_t *own_leaf;
  // The parent's event for the application's start (null: none).
  HANDLE start_event;

  // The collection thread's own.
  WIN32_FIND_DATAW found_mark;
  wchar_t dead_folder[kTargetDirectoryUnits];
  wchar_t dead_mark[kRunMarkPathUnits];

  HANDLE thread;
  // Set when the child has ended: the removal under way stops between two
  // entries and no further folder is started.
  std::atomic<bool> winding_down{false};
};

// The one collection of the run.
Collection collection{};

// How often the wait for the application's start looks whether the run ends first.
constexpr DWORD kStartPollMs = 20;

bool collection_stopped(const Collection &collection) {
  return collection.winding_down.load() || run_interrupted.load();
}

// "<parent folder><name>" into path; false when it does not fit.
bool build_sibling(const Collection &collection, wchar_t *path, size_t capacity, const wchar_t *name,
                   size_t name_length) {
  size_t parent_folder_length = collection.parent_folder_length;
  if (parent_folder_length + name_length >= capacity) return false;
  wmemcpy(path, target_directory, parent_folder_length);
  wmemcpy(path + parent_folder_length, name, name_length);
  path[parent_folder_length + name_length] = L'\0';
  return true;
}

// One dead run's folder and its mark; true when a folder was removed.
bool collect_run_folder(Collection &collection, const WIN32_FIND_DATAW &entry) {
  if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  size_t name_length = wcslen(entry.cFileName);
  size_t suffix_length = wcslen(kRunMarkSuffix);
  if (name_length <= suffix_length || wcscmp(entry.cFileName + name_length - suffix_length, kRunMarkSuffix) != 0) {
    return false;
  }
  size_t leaf_length = name_length - suffix_length;
  wchar_t *dead_folder = collection.dead_folder;
  if (!build_sibling(collection, dead_folder, kTargetDirectoryUnits, entry.cFileName, leaf_length) ||
      !build_sibling(collection, collection.dead_mark, kRunMarkPathUnits, entry.cFileName, name_length)) {
    return false;
  }
  const wchar_t *leaf = dead_folder + collection.parent_folder_length;
  if (wcscmp(leaf, collection.own_leaf) == 0 || !run_folder_name_matches(collection.run_folder_pattern, leaf)) {
    return false;
  }

  // Held by a live instance, or not a launcher's: left alone.
  FolderIdentity identity;
  OwnedHandle mark(take_dead_run_mark(collection.dead_mark, &identity));
  if (!mark.valid()) return false;
  DWORD attributes = GetFileAttributesW(dead_folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    // The folder went before its mark could: the mark goes now.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) delete_taken_run_mark(mark.release());
    return false;
  }
  // A link or a file under the folder's name is not what the run made.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  // One attempt, on the folder the mark was made for, opened as itself; the
  // run's end stops it between two entries (and a console event's removal,
  // which it gives way to): what stays is for a later run, and its mark with it.
  remove_directory_tree(dead_folder, &collection.winding_down, &identity, 0);
  if (GetFileAttributesW(dead_folder) == INVALID_FILE_ATTRIBUTES) delete_taken_run_mark(mark.release());
  return true;
}

// Waits for the application's start; false when the run ends first.
bool wait_for_application_start(const Collection &collection) {
  if (collection.start_event == nullptr) return true;
  while (WaitForSingleObject(collection.start_event, kStartPollMs) == WAIT_TIMEOUT) {
    if (collection_stopped(collection)) return false;
  }
  return true;
}

// One pass over the marks: each dead folder is tried once in a run, so that
// one that cannot go costs a single walk and those behind it are reached.
DWORD WINAPI collect_dead_runs(void *parameter) {
  Collection &collection = *static_cast<Collection *>(parameter);
  if (!wait_for_application_start(collection)) return 0;
  // The application goes first for the disk.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  OwnedFindHandle search(FindFirstFileExW(collection.mark_search, FindExInfoStandard, &collection.found_mark,
                                          FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return 0;
  int collected = 0;
  do {
    if (collection_stopped(collection)) break;
    if (collect_run_folder(collection, collection.found_mark)) ++collected;
  } while (collected < kCollectionFolderLimit && FindNextFileW(search.get(), &collection.found_mark));
  return 0;
}

}  // namespace

void start_collection(HANDLE application_started) {
  collection.start_event = application_started;
  if (!build_run_folder_pattern(travek_target_directory_spec, collection.run_folder_pattern)) return;
  const wchar_t *last_backslash = wcsrchr(target_directory, L'\\');
  if (last_backslash == nullptr) return;
  const wchar_t *own_leaf = last_backslash + 1;
  collection.own_leaf = own_leaf;
  // A target directory the pattern does not describe: its siblings are not
  // known to be this launcher's either.
  if (!run_folder_name_matches(collection.run_folder_pattern, own_leaf)) return;
  collection.parent_folder_length = static_cast<size_t>(own_leaf - target_directory);
  // "<parent folder>*.travek-run": the search lists marks alone.
  if (!build_sibling(collection, collection.mark_search, kRunMarkPathUnits, L"*", 1)) return;
  append_wide_string(collection.mark_search, kRunMarkSuffix, kRunMarkPathUnits);
  collection.thread = CreateThread(nullptr, 0, collect_dead_runs, &collection, 0, nullptr);
}

void finish_collection() {
  if (collection.thread == nullptr) return;
  collection.winding_down.store(true);
  WaitForSingleObject(collection.thread, INFINITE);
  CloseHandle(collection.thread);
  collection.thread = nullptr;
}

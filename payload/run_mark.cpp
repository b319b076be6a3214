#include "payload/run_mark.h"

#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/interruption.h"
#include "base/owned_handle.h"
#include "base/undo_steps.h"
#include "payload/extraction.h"

namespace {

// The parent's own handle on its mark, guarded by the interruption lock: the
// main thread and a console event's clean-up both release it.
HANDLE run_mark = INVALID_HANDLE_VALUE;
// The handle is this process's alone and may delete the mark.
bool run_mark_alone;
wchar_t run_mark_path[kRunMarkPathUnits];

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

void mark_for_deletion(HANDLE mark) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(mark, FileDispositionInfo, &disposition, sizeof disposition);
}

// The mark goes once its directory is gone; while the directory stays, the
// mark stays for a later run to collect both.
void release_run_mark() {
  lock_interruption();
  if (run_mark_path[0] != L'\0') {
    bool gone = directory_gone(unpack_directory);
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

bool build_run_mark_path(wchar_t *path, size_t capacity, const wchar_t *directory) {
  if (wcslen(directory) + wcslen(kRunMarkSuffix) >= capacity) return false;
  path[0] = L'\0';
  append_wide_string(path, directory, capacity);
  append_wide_string(path, kRunMarkSuffix, capacity);
  return true;
}

void create_run_mark() {
  if (!build_run_mark_path(run_mark_path, kRunMarkPathUnits, unpack_directory)) return;
  // Made under the lock: a console event's clean-up either comes first and
  // finds no mark, or finds it and releases it with the directory.
  lock_unless_interrupted();
  HANDLE mark = CreateFileW(run_mark_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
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
  if (mark == INVALID_HANDLE_VALUE) {
    run_mark_path[0] = L'\0';
    return;
  }
  // A successful call counts as the whole line written; a mark without it is
  // never collected, only removed with its directory at the end.
  DWORD written = 0;
  WriteFile(mark, kRunMarkText, kRunMarkTextBytes, &written, nullptr);
}

RunMarkHold hold_run_mark(const wchar_t *directory) {
  wchar_t path[kRunMarkPathUnits];
  if (!build_run_mark_path(path, kRunMarkPathUnits, directory)) return RunMarkHold::kNone;
  // Held until the process ends; never closed.
  HANDLE mark = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (mark != INVALID_HANDLE_VALUE) return RunMarkHold::kHeld;
  return GetLastError() == ERROR_SHARING_VIOLATION ? RunMarkHold::kEnding : RunMarkHold::kNone;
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

HANDLE take_dead_run_mark(const wchar_t *path) {
  OwnedHandle mark(open_mark_alone(path));
  if (!mark.valid()) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION information;
  char text[kRunMarkTextBytes + 1];
  DWORD read = 0;
  // A successful read of fewer bytes means the file is shorter.
  bool ours = GetFileInformationByHandle(mark.get(), &information) &&
              (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
              information.nFileSizeHigh == 0 && information.nFileSizeLow == kRunMarkTextBytes &&
              ReadFile(mark.get(), text, sizeof text, &read, nullptr) && read == kRunMarkTextBytes &&
              memcmp(text, kRunMarkText, kRunMarkTextBytes) == 0;
  return ours ? mark.release() : INVALID_HANDLE_VALUE;
}

void delete_taken_run_mark(HANDLE mark) {
  mark_for_deletion(mark);
  CloseHandle(mark);
}

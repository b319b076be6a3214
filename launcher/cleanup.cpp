#include "launcher/cleanup.h"

#include <string.h>
#include <wchar.h>

#include "launcher/role_selection.h"
#include "launcher/shell_functions.h"
#include "payload/extraction.h"

HANDLE child_process_handle;
SRWLOCK child_process_lock = SRWLOCK_INIT;
std::atomic<bool> run_interrupted{false};

namespace {

// The path, its NUL and one more NUL: a list of exactly one path.
constexpr size_t kDeletionListUnits = kTargetDirectoryUnits + 1;

constexpr DWORD kExtractionPollMs = 10;

void interrupt_run() {
  AcquireSRWLockExclusive(&child_process_lock);
  run_interrupted.store(true);
  ReleaseSRWLockExclusive(&child_process_lock);
}

// The main thread stops between two entries once the run is interrupted; the
// removal waits for that (as long as a child's grace period at most), so that
// no file is written into the directory after it is gone.
void wait_for_extraction_to_stop() {
  for (DWORD waited = 0; extraction_in_progress.load() && waited < kChildGracePeriodMs; waited += kExtractionPollMs) {
    Sleep(kExtractionPollMs);
  }
}

// The handle stays in the slot and open: only the main thread closes it.
void stop_child_instance() {
  AcquireSRWLockExclusive(&child_process_lock);
  if (child_process_handle != nullptr &&
      WaitForSingleObject(child_process_handle, kChildGracePeriodMs) != WAIT_OBJECT_0) {
    TerminateProcess(child_process_handle, kTerminatedChildExitCode);
  }
  ReleaseSRWLockExclusive(&child_process_lock);
}

// Built afresh for every attempt, so that nothing a previous attempt wrote
// into the request carries over. The result is not looked at: the attribute
// query after it tells whether the directory is gone.
void request_directory_deletion(const wchar_t *deletion_list) {
  SHFILEOPSTRUCTW request{};
  request.hwnd = nullptr;
  request.wFunc = FO_DELETE;
  request.pFrom = deletion_list;
  request.pTo = L"";
  request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;  // no dialog; no recycle bin
  request.fAnyOperationsAborted = FALSE;
  request.hNameMappings = nullptr;
  request.lpszProgressTitle = L"";
  shell_file_operation(&request);
}

bool target_directory_remains() {
  DWORD attributes = GetFileAttributesW(target_directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void remove_target_directory() {
  wchar_t deletion_list[kDeletionListUnits];
  size_t length = wcslen(target_directory);  // at most kTargetDirectoryUnits - 1 once resolved
  memcpy(deletion_list, target_directory, length * sizeof(wchar_t));
  deletion_list[length] = L'\0';
  deletion_list[length + 1] = L'\0';
  request_directory_deletion(deletion_list);
  for (int retry = 0; retry < kDeletionRetries && target_directory_remains(); ++retry) {
    Sleep(kDeletionPauseMs);
    request_directory_deletion(deletion_list);
  }
}

}  // namespace

BOOL WINAPI console_ctrl_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      interrupt_run();
      cleanup_child_and_directory();
      break;
    default:
      break;
  }
  // Not consumed: the system's default handling ends the process.
  return FALSE;
}

void cleanup_child_and_directory() {
  stop_child_instance();
  if (!extraction_started.load()) return;  // nothing written yet, nothing to remove
  wait_for_extraction_to_stop();
  remove_target_directory();
}

void wait_for_interrupted_end() {
  extraction_in_progress.store(false);
  for (;;) Sleep(INFINITE);
}

#include "launcher/cleanup.h"

#include "paths/directory_removal.h"
#include "launcher/role_selection.h"
#include "payload/extraction.h"

HANDLE child_process_handle;
SRWLOCK child_process_lock = SRWLOCK_INIT;
std::atomic<bool> run_interrupted{false};

namespace {

constexpr DWORD kExtractionPollMs = 10;

void interrupt_run() {
  AcquireSRWLockExclusive(&child_process_lock);
  run_interrupted.store(true);
  ReleaseSRWLockExclusive(&child_process_lock);
}

// The main thread stops between two chunks once the run is interrupted; the
// removal waits for that, so that no file is written into the directory
// while it is removed or after it is gone.
void wait_for_extraction_to_stop() {
  while (extraction_in_progress.load()) Sleep(kExtractionPollMs);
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
  remove_directory_tree(unpack_directory);
}

void remove_target_directory_after_failure() {
  if (!extraction_started.load()) return;  // not made by this run: never removed
  close_entry_file();
  remove_directory_tree(unpack_directory);
}

void wait_for_interrupted_end() {
  extraction_in_progress.store(false);
  for (;;) Sleep(INFINITE);
}

#include "launcher/cleanup.h"

#include "base/interruption.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/undo_steps.h"

HANDLE child_process_handle;
bool child_awaits_folder;
HANDLE child_job_handle;

namespace {

constexpr DWORD kJobEndPollMs = 10;
constexpr DWORD kJobEndWaitMs = 2000;

// Whatever the program started and left in its job ends with it; the folder
// is removed once they have gone, or after kJobEndWaitMs.
void end_job_processes(HANDLE job) {
  TerminateJobObject(job, kTerminatedChildExitCode);
  for (DWORD waited = 0; waited < kJobEndWaitMs; waited += kJobEndPollMs) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    // A count that has never seen a process tells nothing (Wine 8's).
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
        accounting.TotalProcesses == 0 || accounting.ActiveProcesses == 0) {
      return;
    }
    Sleep(kJobEndPollMs);
  }
}

// The handle stays in the slot and open: only the main thread closes it.
void stop_child_instance() {
  lock_interruption();
  if (child_process_handle != nullptr &&
      (child_awaits_folder || WaitForSingleObject(child_process_handle, child_grace_period_ms) != WAIT_OBJECT_0)) {
    TerminateProcess(child_process_handle, kTerminatedChildExitCode);
  }
  if (child_job_handle != nullptr) end_job_processes(child_job_handle);
  unlock_interruption();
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
  // Nothing written yet, or a kept directory placed: nothing to remove.
  if (!unpack_directory_owned.load()) return;
  wait_for_writing_to_stop();
  // The same steps as a failure ending's: the directory, its mark, the
  // levels made above it.
  run_undo_steps();
}

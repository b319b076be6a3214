// Stopping the child and removing the target directory, at the end of a run
// and on a console control event.
#pragma once

#include "base/platform.h"

// An interrupted run must not look like a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The running child's handle, or null; guarded by the interruption lock
// (base/interruption.h). Only the main thread closes it.
extern HANDLE child_process_handle;
// True while that child waits for the parent's word about a kept directory
// and so runs nothing of the application: it is ended without a grace
// period. Guarded by the same lock.
extern bool child_awaits_folder;
// The job of a main program that is an executable, or null: what is left in
// it after the child's grace period is ended with it. Guarded by the same lock.
extern HANDLE child_job_handle;

BOOL WINAPI console_ctrl_handler(DWORD event);
// Stops the child (after child_grace_period_ms, base/system_calls.h), then,
// while the run owns its directory, waits for the writing to stop and runs the
// undo steps (base/undo_steps): at the end of a run and on a console event.
void cleanup_child_and_directory();

// Stopping the child and removing the target directory, at the end of a run,
// on a console control event and after a failure.
#pragma once

#include "base/platform.h"

constexpr DWORD kChildGracePeriodMs = 5000;
// An interrupted run must not look like a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The running child's handle, or null; guarded by the interruption lock
// (base/interruption.h). Only the main thread closes it.
extern HANDLE child_process_handle;

BOOL WINAPI console_ctrl_handler(DWORD event);
void cleanup_child_and_directory();

// On the main thread, before a failure ends the parent: closes the entry file
// being written and removes the target directory, once this run has made it.
void remove_target_directory_after_failure();

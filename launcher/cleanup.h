// Stopping the child and removing the target directory, at the end of a run
// or on a console control event.
#pragma once

#include "launcher/platform.h"

constexpr DWORD kChildGracePeriodMs = 5000;
// An interrupted run must not look like a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT
constexpr int kDeletionRetries = 20;
constexpr DWORD kDeletionPauseMs = 100;

// The running child's handle, or null; guarded by child_process_lock. Only
// the main thread closes it.
extern HANDLE child_process_handle;
extern SRWLOCK child_process_lock;

BOOL WINAPI console_ctrl_handler(DWORD event);
void cleanup_child_and_directory();

// Stopping the child and removing the target directory, at the end of a run
// or on a console control event.
#pragma once

#include <atomic>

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

// Set by a console control event, under child_process_lock: from then on the
// main thread writes no further entry and starts no child, so that the
// clean-up's removal is final.
extern std::atomic<bool> run_interrupted;

// The main thread's end after an interruption: it stops for good, and the
// system's default handling of the event ends the process.
[[noreturn]] void wait_for_interrupted_end();

BOOL WINAPI console_ctrl_handler(DWORD event);
void cleanup_child_and_directory();

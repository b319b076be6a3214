// Stopping the child and removing the target directory, at the end of a run,
// on a console control event and after a failure.
#pragma once

#include <atomic>

#include "base/platform.h"

constexpr DWORD kChildGracePeriodMs = 5000;
// An interrupted run must not look like a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The running child's handle, or null; guarded by child_process_lock. Only
// the main thread closes it.
extern HANDLE child_process_handle;
// Also makes the steps that start something the clean-up must undo (making
// the target directory, starting the child) atomic with an interruption.
extern SRWLOCK child_process_lock;

// Set by a console control event, under child_process_lock: from then on the
// main thread makes no directory, writes no further chunk and starts no
// child, so that the clean-up's removal is final.
extern std::atomic<bool> run_interrupted;

// The main thread's end after an interruption: it stops for good, and the
// system's default handling of the event ends the process.
[[noreturn]] void wait_for_interrupted_end();

BOOL WINAPI console_ctrl_handler(DWORD event);
void cleanup_child_and_directory();

// On the main thread, before a failure ends the parent: closes the entry file
// being written and removes the target directory, once this run has made it.
void remove_target_directory_after_failure();

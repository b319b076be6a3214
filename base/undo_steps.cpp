#include "base/undo_steps.h"

#include <atomic>

#include "base/platform.h"

namespace {

// A silent guard's exit code (base/error_reporting.h), whose failure endings
// run this stack and so cannot be called from it.
constexpr UINT kFullStackExitCode = 3;

// The main thread's failure ending and a console event's thread may both run
// the stack; the lock is held until every step is done, so neither goes on
// before the undoing has ended.
SRWLOCK undo_lock = SRWLOCK_INIT;
UndoStep undo_steps[kUndoStepLimit];
size_t undo_step_count;
// The thread running the steps (null: none). A step that ends in a failure
// ending comes back here on the same thread, which holds the lock already: it
// runs the steps left instead of waiting for itself.
std::atomic<void *> running_thread{nullptr};

// The thread's own environment block names it without a call into the system.
// (GCC 12 takes the header's read of the gs segment for an out-of-bounds one.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void *current_thread() { return NtCurrentTeb(); }
#pragma GCC diagnostic pop

}  // namespace

void push_undo_step(UndoStep step) {
  AcquireSRWLockExclusive(&undo_lock);
  if (undo_step_count == kUndoStepLimit) TerminateProcess(GetCurrentProcess(), kFullStackExitCode);
  undo_steps[undo_step_count++] = step;
  ReleaseSRWLockExclusive(&undo_lock);
}

bool pop_undo_step(UndoStep step) {
  AcquireSRWLockExclusive(&undo_lock);
  size_t at = undo_step_count;
  while (at > 0 && undo_steps[at - 1] != step) --at;
  bool found = at > 0;
  if (found) {
    for (; at < undo_step_count; ++at) undo_steps[at - 1] = undo_steps[at];
    --undo_step_count;
  }
  ReleaseSRWLockExclusive(&undo_lock);
  return found;
}

void run_undo_steps() {
  bool nested = running_thread.load() == current_thread();
  if (!nested) {
    AcquireSRWLockExclusive(&undo_lock);
    running_thread.store(current_thread());
  }
  // Each step is off the stack before it runs, so that none runs twice.
  while (undo_step_count > 0) undo_steps[--undo_step_count]();
  if (nested) return;
  running_thread.store(nullptr);
  ReleaseSRWLockExclusive(&undo_lock);
}

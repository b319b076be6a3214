#include "base/interruption.h"

#include "base/platform.h"

std::atomic<bool> run_interrupted{false};
std::atomic<bool> main_thread_writing{false};

namespace {

constexpr DWORD kWritingPollMs = 10;

SRWLOCK interruption_lock = SRWLOCK_INIT;
std::atomic<int> writer_threads_writing{0};

}  // namespace

bool begin_writing_unless_interrupted() {
  writer_threads_writing.fetch_add(1);
  if (!run_interrupted.load()) return true;
  writer_threads_writing.fetch_sub(1);
  return false;
}

void end_writing() { writer_threads_writing.fetch_sub(1); }

void lock_interruption() { AcquireSRWLockExclusive(&interruption_lock); }

void unlock_interruption() { ReleaseSRWLockExclusive(&interruption_lock); }

void lock_unless_interrupted() {
  lock_interruption();
  if (!run_interrupted.load()) return;
  unlock_interruption();
  wait_for_interrupted_end();
}

void interrupt_run() {
  lock_interruption();
  run_interrupted.store(true);
  unlock_interruption();
}

// The main thread stops between two chunks once the run is interrupted; the
// removal waits for that, so that no file is written into the directory
// while it is removed or after it is gone.
void wait_for_writing_to_stop() {
  while (main_thread_writing.load() || writer_threads_writing.load() > 0) Sleep(kWritingPollMs);
}

void wait_for_interrupted_end() {
  main_thread_writing.store(false);
  for (;;) Sleep(INFINITE);
}
